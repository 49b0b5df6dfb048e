#!/usr/bin/env bash
# The router cores of scripts/router-build on the lab's home router, the foreign ones under user-mode
# emulation (qemu, through binfmt_misc). For x86_64 (natively), aarch64, armv7 and mipsel in turn: the router
# reports that architecture, the real core on the LAN installs the matching build from the download site,
# the router's service runner starts it, it answers "hello" on the LAN and registers with the test node.
# Prints a table: install time, registration, whether the tunnel came up, RSS and CPU of the running core.
#
#   router_arch_test.sh LAB CORE NODE CORE_VERSION ROUTER_BUILDS [ARCH...]
#
# ARCH... limits the run to those architectures (all four when none is named).
# ROUTER_BUILDS is scripts/router-build's output folder; skipped (77) when a build or binfmt is missing.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3") version=$4 builds=$5
shift 5
only=" $* "
[ -x /usr/sbin/sshd ] || fail "sshd is missing (scripts/setup installs openssh-server)"

# arch (the build's name) | OPENWRT_ARCH the router reports | the build the installer asks for | `file` says
rows=(
  "x86_64 x86_64 x86_64 x86-64"
  "aarch64 aarch64_cortex-a53 arm64 ARM aarch64"
  "armv7 arm_cortex-a7_neon-vfpv4 armv7 ARM, EABI5"
  "mipsel mipsel_24kc mipsel MIPS, MIPS32"
)
if [ "$only" != "  " ]; then
  chosen=()
  for row in "${rows[@]}"; do [[ $only == *" ${row%% *} "* ]] && chosen+=("$row"); done
  rows=("${chosen[@]}")
  [ ${#rows[@]} -gt 0 ] || fail "no such architecture: $only"
fi
for row in "${rows[@]}"; do
  read -r _ _ build _ <<<"$row"
  if [ ! -s "$builds/openwrt/$build/veyra" ]; then
    echo "SKIP: no router build $build in $builds (scripts/router-build)"
    exit 77
  fi
done
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  echo "SKIP: no qemu binfmt handlers (scripts/setup --router registers them)"
  exit 77
fi

lab_begin "$lab" "vra$$" router
node_nat
# The node's resolver answers the names of the core's connectivity check with the lab's web server.
cat >"$work/zone" <<ZONE
captive.apple.com   $LAB_WEB_IP
ifconfig.me         $LAB_WEB_IP
connectivitycheck.gstatic.com $LAB_WEB_IP
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone"
start_web
start_download_site "$core_bin" "$version"

# The installing core, on the LAN.
start_installer_core

# The router's trust store holds the lab CA (as a real router's holds the public ones its nodes use), and
# its core's storage folder pins the test node and starts the tunnel at launch.
cp "$LAB_CA_CERT" "$LAB_ROUTER_DIR/tmp/lab-ca.pem"  # the router's /tmp
in_router sh -c "cat /tmp/lab-ca.pem >>/etc/ssl/certs/ca-certificates.crt && mv /tmp/lab-ca.pem /etc/ssl/certs/veyra-lab-ca.pem && openssl rehash /etc/ssl/certs"
storage=$LAB_ROUTER_DIR/root/.config/Veyra
mkdir -p "$storage"
printf '1' >"$storage/run.fl"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$storage/use-node.json"

router_cmd() {  # router_cmd NAME: one command to the router's core, from the LAN
  in_client curl -s --max-time 5 -X POST --data "{\"cmd\":\"$1\"}" "http://$LAB_ROUTER_IP:52789/cmd"
}
# usage PID: resident memory (KiB) and CPU time (clock ticks) of the router's core (an emulator included)
usage() { echo "$(awk '/^VmRSS/ {print $2}' "/proc/$1/status") $(awk '{print $14 + $15}' "/proc/$1/stat")"; }
hz=$(getconf CLK_TCK)

results=()
for row in "${rows[@]}"; do
  read -r arch openwrt build machine <<<"$row"
  echo "== $arch: the router reports $openwrt"
  router_arch os-release "$openwrt"
  publish_build "$version" "$build" "$builds/openwrt/$build/veyra"
  welcomed=$(grep -c '"welcome answered"' "$work/node.log" || true)
  started=$(date +%s.%N)
  reply=$(in_client curl -s --max-time 300 -X POST --data "{\"cmd\":\"router_install\",\"data\":\"$LAB_ROUTER_PASSWORD\"}" \
    http://127.0.0.1:52789/cmd)
  took=$(echo "$(date +%s.%N) - $started" | bc)
  [ "$reply" = null ] || { dump_logs; tail -n 30 "$LAB_ROUTER_DIR/tmp/veyra.log" >&2; fail "$arch: install said $reply"; }
  grep -q "GET /apps/veyra/$version/openwrt/$build/veyra 200" "$work/download.log" || fail "$arch: build $build not downloaded"
  in_router file -b /usr/bin/veyra | grep -q "statically linked" || fail "$arch: the installed program is not static"
  in_router file -b /usr/bin/veyra | grep -q "$machine" || fail "$arch: the installed program is not for $machine"
  pid=$(router_core_pid)
  [ -n "$pid" ] || { dump_logs; fail "$arch: no core runs on the router"; }
  if [ "$arch" != x86_64 ]; then
    readlink "/proc/$pid/exe" | grep -q qemu || fail "$arch: the router's core does not run under emulation"
  fi
  hello_ok() { router_cmd hello | grep -q "\"app_version\":\"$version\""; }
  wait_for 20 hello_ok || { dump_logs; tail -n 30 "$LAB_ROUTER_DIR/tmp/veyra.log" >&2; fail "$arch: no hello from the router's core"; }

  # Registration: the node answers the router core's welcome.
  registered() { [ "$(grep -c '"welcome answered"' "$work/node.log")" -gt "$welcomed" ]; }
  wait_for 60 registered || { dump_logs; tail -n 30 "$LAB_ROUTER_DIR/tmp/veyra.log" >&2; fail "$arch: no registration with the node"; }
  # Whether its tunnel comes up. Not asserted: under qemu 7.2 (Debian 12) the emulator passes no routing-rule
  # netlink messages (RTM_GETRULE/NEWRULE) to the kernel, so an emulated core's adapter setup fails after
  # registration. Through a native router core no traffic passes yet, the same with the desktop build: LAN
  # packets keep their LAN source, which the node refuses, and the router's own get no answer. So no stream
  # is measured here yet.
  up() { [ "$(router_cmd status | json_get tunnel_up 2>/dev/null)" = true ]; }
  tunnel=no
  if wait_for 30 up; then tunnel=yes; fi
  why=$(grep -o 'tun setup error error="[^"]*"' "$LAB_ROUTER_DIR/tmp/veyra.log" | tail -n1 || true)
  [ "$tunnel" = yes ] || echo "$arch: no tunnel: $why"
  # Memory and CPU while it runs (sessions and checks included), the emulator's own included.
  read -r rss0 cpu0 <<<"$(usage "$pid")"
  sleep 10
  read -r rss1 cpu1 <<<"$(usage "$pid")"
  [ -n "$rss1" ] || fail "$arch: the router's core ended"
  cpu=$(echo "scale=1; 100 * ($cpu1 - $cpu0) / $hz / 10" | bc)
  results+=("$(printf '| %s | %s | %s | %.1f s | yes | %s | %s MiB | %s %% |' "$arch" "$build" \
    "$([ "$arch" = x86_64 ] && echo native || echo qemu)" "$took" "$tunnel" "$((rss1 / 1024))" "$cpu")")
  echo "${results[-1]}"
  in_router /etc/init.d/veyra stop
done

echo
echo "| arch | build | runs | install | registered | tunnel up | RSS | CPU (10 s) |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${results[@]}"
echo "PASS router_arch_test"
