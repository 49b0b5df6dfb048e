#!/usr/bin/env bash
# The router cores of scripts/router-build on the lab's home router, the foreign ones under qemu's user-mode
# emulation. For x86_64 (natively), aarch64, armv7 and mipsel in turn: the router reports that architecture,
# the real core on the LAN installs the matching build from the download site, the router's service runner
# starts it, it answers "hello" on the LAN, registers with the test node and brings its tunnel up; then the
# LAN's traffic leaves through the tunnel (a page arrives from the node's address) and one stream of 64 MiB
# from the internet reaches a LAN machine through the router's core with its SHA-256.
# Prints a table: install time, registration, tunnel, RSS and CPU of the running core at idle and under the
# stream, and the stream's rate.
#
# The foreign builds run through the lab's emulators (scripts/lab-emulator) when they are built: Debian 12's
# own qemu-user refuses routing-rule netlink messages, so under it (binfmt_misc) a core registers but its
# tunnel cannot come up, and the test stops at the registration for that architecture.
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
# The node's welcome names the client's country, from which a fresh core makes its default rules (everything
# through the tunnel but that country); its resolver answers the names of the core's connectivity check with
# the lab's web server.
cat >"$work/welcome.json" <<JSON
{"client_id":"lab-router","client_location":"Lab City","node_country":"NL","node_city":"Labtown",
 "client_country":"RU","nodes":{"NL":["$LAB_NODE1_DOMAIN:$LAB_NODE1_IP"]}}
JSON
cat >"$work/zone" <<ZONE
captive.apple.com   $LAB_WEB_IP
ifconfig.me         $LAB_WEB_IP
connectivitycheck.gstatic.com $LAB_WEB_IP
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone" \
  --welcome-json="$work/welcome.json"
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

# The stream's bytes and what they must arrive as.
bulk_bytes=$((64 * 1024 * 1024))
head -c "$bulk_bytes" /dev/urandom >"$work/bulk"
want=$(sha256sum "$work/bulk" | cut -d' ' -f1)

results=()
for row in "${rows[@]}"; do
  read -r arch openwrt build machine <<<"$row"
  runs=native
  if [ "$arch" != x86_64 ]; then
    if [ -n "$(router_emulator "$build")" ]; then runs="qemu (lab)"; else runs="qemu (binfmt)"; fi
  fi
  echo "== $arch: the router reports $openwrt; the core runs $runs"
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
  up() { [ "$(router_cmd status | json_get tunnel_up 2>/dev/null)" = true ]; }
  tunnel=no
  if wait_for 30 up; then tunnel=yes; fi
  if [ "$tunnel" = no ]; then
    why=$(grep -o 'tun setup error error="[^"]*"' "$LAB_ROUTER_DIR/tmp/veyra.log" | tail -n1 || true)
    [ "$runs" = "qemu (binfmt)" ] || { dump_logs; tail -n 30 "$LAB_ROUTER_DIR/tmp/veyra.log" >&2; fail "$arch: no tunnel: $why"; }
    echo "$arch: no tunnel under Debian's qemu-user (scripts/lab-emulator builds the lab's): $why"
  fi

  # Idle: memory and CPU over 10 s (sessions and checks included), the emulator's own included.
  read -r _ cpu0 <<<"$(usage "$pid")"
  sleep 10
  read -r rss1 cpu1 <<<"$(usage "$pid")"
  [ -n "$rss1" ] || fail "$arch: the router's core ended"
  idle_cpu=$(printf "%.1f" "$(echo "100 * ($cpu1 - $cpu0) / $hz / 10" | bc -l)")
  stream="—" stream_rss="—" stream_cpu="—"
  if [ "$tunnel" = yes ]; then
    # The LAN's traffic takes the tunnel: the page arrives from the node's address, not the router's.
    check [ "$(in_client curl -s --max-time 10 "http://$LAB_WEB_IP/page.txt")" = hello ]
    grep "GET /page.txt" "$work/web.log" | tail -n 1 | grep -q "^$LAB_NODE1_IP " \
      || { tail -n 3 "$work/web.log" >&2; fail "$arch: the LAN's page did not come through the node"; }
    # One stream from the internet to the LAN machine, through the router's core; its memory sampled while
    # it runs, its CPU over the whole transfer.
    ip netns exec "$LAB_NS_INET" python3 "$here/bulk.py" source "$LAB_WEB_IP" 9001 "$work/bulk" >"$work/bulk-down" &
    bulk_pid=$!
    check wait_for 10 grep -q listening "$work/bulk-down"
    read -r _ cpu0 <<<"$(usage "$pid")"
    ( peak=0
      while kill -0 "$bulk_pid" 2>/dev/null; do
        r=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        [ "${r:-0}" -gt "$peak" ] && peak=$r
        echo "$peak" >"$work/peak"
        sleep 0.2
      done ) &
    sampler=$!
    t0=$(date +%s.%N)
    got=$(in_client python3 "$here/bulk.py" fetch "$LAB_WEB_IP" 9001)
    t1=$(date +%s.%N)
    read -r _ cpu1 <<<"$(usage "$pid")"
    wait "$bulk_pid"
    wait "$sampler"
    [ "$got" = "$want" ] || fail "$arch: the stream arrived with SHA-256 $got, not $want"
    secs=$(echo "$t1 - $t0" | bc)
    stream=$(printf '%.0f Mbit/s' "$(echo "$bulk_bytes * 8 / $secs / 1000000" | bc -l)")
    stream_rss="$(($(cat "$work/peak") / 1024)) MiB"
    stream_cpu=$(printf '%.0f %%' "$(echo "100 * ($cpu1 - $cpu0) / $hz / $secs" | bc -l)")
  fi
  results+=("$(printf '| %s | %s | %s | %.1f s | yes | %s | %s MiB | %s %% | %s | %s | %s |' "$arch" "$build" \
    "$runs" "$took" "$tunnel" "$((rss1 / 1024))" "$idle_cpu" "$stream" "$stream_rss" "$stream_cpu")")
  echo "${results[-1]}"
  in_router /etc/init.d/veyra stop
done

echo
echo "| arch | build | runs | install | registered | tunnel up | RSS idle | CPU idle (10 s) | one stream | RSS (stream) | CPU (stream) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${results[@]}"
echo "PASS router_arch_test"
