#!/usr/bin/env bash
# The router installation from the real window, in the lab with its home router: the client sits on the
# router's LAN (the window finds the router as its default gateway), the real core installs itself on the
# router over SSH from the lab's download site, and the router's service runner starts it. Two runs of the
# window: the install (Russian), which records the local core's version for the router; then, as after an
# upgrade of the application (the router's recorded version older than the local core's), the update
# (English); after each the window switches to the router's core. Between them the router's core is killed
# and must come back under its service runner.
#
#   gui_router_test.sh LAB CORE ROUTERTEST CORE_VERSION SHOTS_DIR [ROUTER_BUILDS]
#
# With ROUTER_BUILDS (scripts/router-build's output) the router is an aarch64 one: it gets the static aarch64
# core, which runs under qemu's user-mode emulation (skipped, 77, without that build or the emulator).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") core_bin=$(realpath "$2") routertest=$(realpath "$3") version=$4 shots=$5 builds=${6:-}
command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/setup installs it)"
[ -x /usr/sbin/sshd ] || fail "sshd is missing (scripts/setup installs openssh-server)"
if [ -n "$builds" ] && { [ ! -s "$builds/openwrt/arm64/veyra" ] || [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; }; then
  echo "SKIP: no aarch64 router build in $builds or no qemu-aarch64 (scripts/setup --router; scripts/router-build)"
  exit 77
fi

lab_begin "$lab" "vgr$$" router
start_download_site "$core_bin" "$version"
if [ -n "$builds" ]; then
  router_arch os-release aarch64_cortex-a53
  publish_build "$version" arm64 "$builds/openwrt/arm64/veyra"
fi
start_xvfb 1280x800x24 116

mkdir -p "$work/gui/xdg" "$work/gui/run"
chmod 700 "$work/gui/run"
start_installer_core

# window LANG MODE [ROUTER_RECORDED]: one run of the window, with the preferences of the runs before it.
window() {
  local lang=$1 mode=$2 recorded=${3:-} rc=0
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" HOME="$work/gui" XDG_CONFIG_HOME="$work/gui/xdg" \
    XDG_RUNTIME_DIR="$work/gui/run" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG="$lang" \
    VEYRA_ROUTER_PASSWORD="$LAB_ROUTER_PASSWORD" \
    timeout 300 "$routertest" --mode="$mode" --router="$LAB_ROUTER_IP" --local-version="$version" \
    ${recorded:+--router-recorded="$recorded"} --shots="$shots" >"$work/gui-$mode.log" 2>&1 || rc=$?
  grep -E '^(PASS|FAIL|screenshot)' "$work/gui-$mode.log" || true
  if [ "$rc" -ne 0 ]; then
    cat "$work/gui-$mode.log" >&2
    dump_logs
    fail "window ($mode) ended with status $rc"
  fi
}

# The router's core, and that the service runner is its parent.
supervised_core() {
  local pid parent
  pid=$(router_core_pid)
  [ -n "$pid" ] || return 1
  parent=$(awk '{print $4}' "/proc/$pid/stat")
  grep -q 'while \[ \$i -lt 1000 \]' "/proc/$parent/cmdline" || return 1
  echo "$pid"
}

echo "== install from the sidebar"
[ -z "$(router_core_pid)" ] || fail "a core runs on the router before the install"
window ru_RU.UTF-8 install
first=$(supervised_core) || { dump_logs; fail "the router does not run /usr/bin/veyra under its service runner"; }
echo "the router runs /usr/bin/veyra (pid $first) under its service runner"
if [ -n "$builds" ]; then
  readlink "/proc/$first/exe" | grep -q qemu-aarch64 || fail "the router's core is not the aarch64 build under qemu"
  echo "it is the aarch64 build, under $(readlink "/proc/$first/exe")"
fi

echo "== the service runner restarts the router's core"
kill -KILL "$first"
wait_for 10 bash -c "p=\$(. $here/common.sh; LAB_NS_ROUTER=$LAB_NS_ROUTER router_core_pid); [ -n \"\$p\" ] && [ \"\$p\" != $first ]" ||
  { dump_logs; fail "the killed core was not restarted"; }
second=$(supervised_core) || fail "the restarted core is not under the service runner"
echo "killed $first, the service runner started $second"

echo "== update from the sidebar (the router's core recorded by an older application)"
older=$(( ${version%%.*} - 1 )).${version#*.}
window en_US.UTF-8 update "$older"
third=$(supervised_core) || fail "no core under the service runner after the update"
[ "$third" != "$second" ] || fail "the update did not restart the service"
echo "updated: the service restarted ($second -> $third)"

# The password is in no log line of the core and no file of its storage folder.
! grep -qF "$LAB_ROUTER_PASSWORD" "$work/core.log" || fail "the password is in the core's log"
! grep -rqF "$LAB_ROUTER_PASSWORD" "$work/core" || fail "the password is in the core's storage folder"
echo "PASS gui_router_test"
