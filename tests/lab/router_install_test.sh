#!/usr/bin/env bash
# The router installer of the real core against the lab's home router (a real SSH server with an OpenWrt
# view of its files): the architecture table, a missing build, a missing or wrong checksum, a wrong password,
# a failing command on the router, a changed host key; the install itself through a redirect of the download
# site, twice (the service restarts; the second time with a password in quotes), the service runner
# restarting a killed core, and a build that exits at once. The password appears in none of the core's log
# lines and files.
#
#   router_install_test.sh LAB CORE CORE_VERSION
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") core_bin=$(realpath "$2") version=$3
command -v sshd >/dev/null || [ -x /usr/sbin/sshd ] || fail "sshd is missing (scripts/setup installs openssh-server)"

lab_begin "$lab" "vri$$" router
start_download_site "$core_bin" "$version"

start_installer_core

# install PASSWORD: "router_install"; prints the reply ("null" or the error text).
install() {
  local reply
  reply=$(in_client curl -s --max-time 120 -X POST --data "{\"cmd\":\"router_install\",\"data\":\"$1\"}" \
    http://127.0.0.1:52789/cmd)
  if [ "$reply" = null ]; then echo null; else printf '%s' "$reply" | json_get error | python3 -c 'import json,sys; print(json.load(sys.stdin))'; fi
}
# expect WHAT GOT WANTED_PREFIX
expect() {
  case $2 in
    "$3"*) echo "ok   $1: $2" | head -c 300; echo ;;
    *) dump_logs; fail "$1: got \"$2\", expected \"$3...\"" ;;
  esac
}
pw=$LAB_ROUTER_PASSWORD

echo "== a wrong password"
expect "wrong password" "$(install wrong-password-1)" "dial error: password authentication failed: "
# The first connection pinned the router's key, only the owner can read it.
[ "$(stat -c %a "$work/core/Veyra/router_known_hosts")" = 600 ] || fail "the pinned key's file is not 0600"

echo "== architectures: the build each one asks the download site for"
table=(
  "os-release aarch64_cortex-a53 arm64"
  "opkg mipsel_24kc mipsel"
  "os-release arm_cortex-a7_neon-vfpv4 armv7"
)
for row in "${table[@]}"; do
  read -r source arch build <<<"$row"
  router_arch "$source" "$arch"
  expect "$arch via $source" "$(install "$pw")" "download core error: invalid status code: 404"
  tail -n1 "$work/download.log" | grep -qx "GET /apps/veyra/$version/openwrt/$build/veyra 404" ||
    fail "$arch: the last request was $(tail -n1 "$work/download.log")"
done
for arch in i386_pentium4 mips_24kc mips64_octeonplus; do
  router_arch os-release "$arch"
  expect "$arch" "$(install "$pw")" "download core error: unsupported architecture: $arch"
done
router_arch uname mips
expect "uname's mips" "$(install "$pw")" "download core error: unsupported architecture: mips"
router_arch uname-fail
expect "no architecture" "$(install "$pw")" "download core error: check architecture error: cannot detect architecture"
[ -z "$(router_core_pid)" ] || fail "a core runs on the router before any install succeeded"

echo "== the checksum file: missing, wrong"
router_arch uname x86_64
publish_build "$version" x86_64 "$core_bin" none
expect "no checksum" "$(install "$pw")" "download core error: checksum file error: invalid status code: 404"
publish_build "$version" x86_64 "$core_bin" "$(printf 'not the build' | sha256sum | cut -d' ' -f1)"
expect "wrong checksum" "$(install "$pw")" "download core error: checksum mismatch"
[ -z "$(router_core_pid)" ] || fail "a core runs on the router after a refused download"
in_router test ! -e /usr/bin/veyra || fail "a refused download reached the router"

echo "== redirects: to plain HTTP refused, then x86_64 installed and started through one"
build_dir=$work/download/apps/veyra/$version/openwrt/x86_64
publish_build "$version" x86_64 "$core_bin"
mkdir -p "$work/download/mirror"
mv "$build_dir/veyra" "$work/download/mirror/veyra"
echo "http://$LAB_DOWNLOAD_DOMAIN/mirror/veyra" >"$build_dir/veyra.302"
expect "redirect to http" "$(install "$pw")" "download core error: Protocol \"http\""
echo "https://$LAB_DOWNLOAD_DOMAIN/mirror/veyra" >"$build_dir/veyra.302"
expect "install" "$(install "$pw")" "null"
grep -q "GET /apps/veyra/$version/openwrt/x86_64/veyra 302" "$work/download.log" || fail "no redirect"
grep -q "GET /mirror/veyra 200" "$work/download.log" || fail "the redirect was not followed"
grep -q "GET /apps/veyra/$version/openwrt/x86_64/veyra.sha256 200" "$work/download.log" || fail "no checksum fetched"
wait_for 10 test -n "$(router_core_pid)" || { dump_logs; fail "no core runs on the router"; }
first=$(router_core_pid)
cmp "$core_bin" <(in_router cat /usr/bin/veyra) || fail "/usr/bin/veyra on the router is not the build"
[ "$(in_router stat -c %a /etc/init.d/veyra)" = 755 ] || fail "the service script is not 755"
in_router test -L /etc/rc.d/S95veyra || fail "the service is not enabled"
# The router's firewall lets the LAN forward into the tunnel: one zone and one forwarding, whatever number
# of installs came before, and the firewall reloaded.
want_fw="firewall.veyra=zone
firewall.veyra.name='veyra'
firewall.veyra.device='veyra0'
firewall.veyra.input='REJECT'
firewall.veyra.output='ACCEPT'
firewall.veyra.forward='REJECT'
firewall.veyra_lan=forwarding
firewall.veyra_lan.src='lan'
firewall.veyra_lan.dest='veyra'"
[ "$(in_router uci show firewall)" = "$want_fw" ] || { in_router uci show firewall >&2; fail "the firewall zone is not as written"; }
grep -qx reload "$LAB_ROUTER_DIR/lab/firewall.log" || fail "the firewall was not reloaded"
wait_for 15 bash -c "ip netns exec $LAB_NS_CLIENT curl -s --max-time 2 -X POST --data '{\"cmd\":\"hello\"}' http://$LAB_ROUTER_IP:52789/cmd | grep -q '\"app_version\":\"$version\"'" ||
  { dump_logs; tail -n 30 "$LAB_ROUTER_DIR/tmp/veyra.log" >&2; fail "the router's core does not answer"; }
echo "router core pid $first answers hello"
# Everything the install wrote lies in the lab's folder, not in this machine's /usr/bin or /etc.
[ ! -e /usr/bin/veyra ] || [ "$(stat -c %i /usr/bin/veyra)" != "$(stat -c %i "$LAB_ROUTER_DIR/upper/usrbin/veyra")" ] ||
  fail "the install reached the real /usr/bin"
[ -f "$LAB_ROUTER_DIR/upper/usrbin/veyra" ] && [ -f "$LAB_ROUTER_DIR/upper/etc/init.d/veyra" ] ||
  fail "the installed files are not in the lab's folder"
[ ! -e /etc/init.d/veyra ] || fail "the real /etc/init.d/veyra exists"

echo "== the service runner restarts a killed core"
kill -KILL "$first"
wait_for 10 bash -c "p=\$(. $here/common.sh; LAB_NS_ROUTER=$LAB_NS_ROUTER router_core_pid); [ -n \"\$p\" ] && [ \"\$p\" != $first ]" ||
  { dump_logs; fail "the killed core was not restarted"; }
second=$(router_core_pid)
echo "killed $first, the runner started $second"

echo "== a second install replaces the program and restarts the service; the password has quotes at both ends"
inode=$(in_router stat -c %i /usr/bin/veyra)
quoted="\"$pw\""
(umask 077 && printf 'root:%s:20000:0:99999:7:::\n' "$(printf '%s' "$quoted" | openssl passwd -6 -stdin)" \
  >"$LAB_ROUTER_DIR/upper/etc/shadow")
expect "second install" "$(install "\\\"$pw\\\"")" "null"
(umask 077 && printf 'root:%s:20000:0:99999:7:::\n' "$(openssl passwd -6 -stdin <"$LAB_ROUTER_DIR/password")" \
  >"$LAB_ROUTER_DIR/upper/etc/shadow")
wait_for 10 bash -c "p=\$(. $here/common.sh; LAB_NS_ROUTER=$LAB_NS_ROUTER router_core_pid); [ -n \"\$p\" ] && [ \"\$p\" != $second ]" ||
  { dump_logs; fail "the service was not restarted"; }
[ "$(in_router stat -c %i /usr/bin/veyra)" != "$inode" ] || fail "the program was not replaced"
echo "service restarted: $second -> $(router_core_pid)"

echo "== a build that exits at once"
printf '#!/bin/sh\necho "lab build: cannot start here" >&2\nexit 1\n' >"$work/bad-build"
publish_build "$version" x86_64 "$work/bad-build"
bad=$(install "$pw")
expect "a build that exits" "$bad" "the core was installed but did not start: "
grep -q "lab build: cannot start here" <<<"$bad" || fail "the error lacks the build's own last lines"

echo "== a failing command on the router"
in_router mv /etc/rc.d /etc/rc.d.saved
in_router touch /etc/rc.d
expect "enable fails" "$(install "$pw")" "enable service error: remote command exited with status 1: mkdir: cannot create directory"
in_router rm /etc/rc.d
in_router mv /etc/rc.d.saved /etc/rc.d

echo "== a changed host key is refused"
router_rekey
wait_for 10 ip netns exec "$LAB_NS_CLIENT" bash -c "exec 3<>/dev/tcp/$LAB_ROUTER_IP/22" 2>/dev/null
expect "changed key" "$(install "$pw")" "dial error: router host key changed since the first connection"

echo "== the password is in no log line and no file of the core"
cmd log_dump >"$work/log_dump.json"
for f in "$work/core.log" "$work/log_dump.json"; do
  ! grep -qF "$pw" "$f" || fail "the password is in $f"
  ! grep -qF "wrong-password-1" "$f" || fail "the wrong password is in $f"
done
! grep -rqF "$pw" "$work/core" || fail "the password is in the storage folder"
grep -q "router install error" "$work/log_dump.json" || fail "the log stream lacks the install errors"
echo "PASS router_install_test"
