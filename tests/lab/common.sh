# shellcheck shell=bash
# Shared by the lab tests: the root check, failing, stopping a started process by its pid, the lab's
# lifetime, and the few helpers every test of the core uses (commands to its API, waiting, checks that show
# the logs when they fail).

# ctest reads exit status 77 as "skipped".
require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces)"
    exit 77
  fi
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# stop_pid PID: TERM, up to five seconds for it to end, then KILL.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# lab_begin LAB PREFIX [router]: brings a lab of this test's own up (with the home router when asked),
# loads its variables, and on exit stops every process recorded in $pids and removes the lab and the
# scratch folder $work.
lab_begin() {
  lab_script=$1 lab_prefix=$2
  work=$(mktemp -d)
  pids=()
  trap lab_end EXIT
  "$lab_script" up "$lab_prefix" ${3:+"$3"} >/dev/null
  eval "$("$lab_script" env "$lab_prefix")"
}

lab_end() {
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  # VEYRA_KEEP_LOGS=DIR keeps the scratch folder (logs) of the test for a look afterwards.
  if [ -n "${VEYRA_KEEP_LOGS:-}" ]; then mkdir -p "$VEYRA_KEEP_LOGS" && cp -r "$work" "$VEYRA_KEEP_LOGS/"; fi
  "$lab_script" down "$lab_prefix" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# start_node_with BINARY NAME CERT KEY FLAGS...: one test node in the node namespace, logging to
# $work/NAME.log; returns once it listens.
start_node_with() {
  local bin=$1 name=$2 cert=$3 key=$4 i
  shift 4
  ip netns exec "$LAB_NS_NODE" "$bin" --cert="$cert" --key="$key" "$@" 2>"$work/$name.log" &
  pids+=($!)
  for i in $(seq 1 100); do
    grep -q '"message":"listening"' "$work/$name.log" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/$name.log" >&2; fail "node $name exited"; }
    sleep 0.1
  done
  fail "node $name is not listening"
}

# node_dropped on|off: the node namespace drops (or lets through again) TCP port 443 both ways, as a network
# that loses the node for a while.
node_dropped() {
  local op=-I
  [ "$1" = on ] || op=-D
  ip netns exec "$LAB_NS_NODE" iptables "$op" INPUT -p tcp --dport 443 -j DROP
  ip netns exec "$LAB_NS_NODE" iptables "$op" OUTPUT -p tcp --sport 443 -j DROP
}

# node_nat: the node namespace forwards the test node's tunnel pool (10.77.0.0/24, its --pool default) to the
# internet behind its own address, so pages fetched through the tunnel arrive from the node.
node_nat() {
  ip netns exec "$LAB_NS_NODE" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$LAB_NS_NODE" iptables -t nat -A POSTROUTING -s 10.77.0.0/24 -o eth0 -j MASQUERADE
}

# start_xvfb [WxHxD [FIRST]]: a virtual X screen (default 1280x800x24) inside the client namespace on the first
# free display number from FIRST (default 90), stopped with the lab; sets $display. The X socket lives in
# /tmp, shared by every namespace.
start_xvfb() {
  local screen=${1:-1280x800x24}
  display=${2:-90}
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  ip netns exec "$LAB_NS_CLIENT" Xvfb ":$display" -nolisten tcp -screen 0 "$screen" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
  [ -e "/tmp/.X11-unix/X$display" ] || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
}

# start_core: the core $core_bin in the client namespace with the storage folder $work/app/Veyra, logging to
# $work/core.log; returns once its command API answers. $core_pid is the core itself (ip netns exec execs
# it), so wait reports its own exit status.
start_core() {
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/app" XDG_CONFIG_HOME="$work/app/xdg" \
    "$core_bin" >>"$work/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
  check wait_for 10 bash -c "ip netns exec $LAB_NS_CLIENT curl -s --max-time 1 -X POST --data '{\"cmd\":\"status\"}' http://127.0.0.1:52789/cmd >/dev/null"
}

# in_client COMMAND...: runs a command inside the lab's client namespace (after lab_begin).
in_client() { ip netns exec "$LAB_NS_CLIENT" "$@"; }

# The last lines of every log of the test, on standard error.
dump_logs() { for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 40 "$log" >&2; done; }

# check COMMAND...: the command must succeed; otherwise the logs are shown and the test fails.
check() { "$@" || { dump_logs; fail "$*"; }; }

# wait_for SECONDS COMMAND...: until the command succeeds, polled every 0.1 s for at most that long.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$end" ]; do "$@" && return 0; sleep 0.1; done
  "$@"
}

# start_web [BODY]: the lab's web server in the "internet", on every address there, logging to
# $work/web.log; its /page.txt holds BODY (default "hello"), and it answers the capture device's network
# checks.
start_web() {
  mkdir -p "$work/www" && echo "${1:-hello}" >"$work/www/page.txt"
  touch "$work/www/hotspot-detect.html" "$work/www/ip"
  (cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind 0.0.0.0 80) \
    >"$work/web.log" 2>&1 &
  pids+=($!)
  # Back once it answers on the lab's web address.
  local _
  for _ in $(seq 1 50); do
    ip netns exec "$LAB_NS_INET" bash -c "exec 3<>/dev/tcp/$LAB_WEB_IP/80" 2>/dev/null && break
    sleep 0.1
  done
}

# start_rule_web: the web server of the routing-rule tests, also on 192.0.2.81 and .82.
start_rule_web() {
  local extra
  for extra in 192.0.2.81 192.0.2.82; do ip netns exec "$LAB_NS_INET" ip addr add "$extra/32" dev lo; done
  start_web
}

# bulk_both_ways BYTES: random bytes from the client to the lab's web address and back, over TCP (bulk.py);
# each way must arrive with the SHA-256 it left with.
bulk_both_ways() {
  local want bulk_pid
  head -c "$1" /dev/urandom >"$work/bulk"
  want=$(sha256sum "$work/bulk" | cut -d' ' -f1)
  ip netns exec "$LAB_NS_INET" python3 "$here/bulk.py" sink "$LAB_WEB_IP" 9000 >"$work/bulk-up" &
  bulk_pid=$!
  check wait_for 10 grep -q listening "$work/bulk-up"
  in_client python3 "$here/bulk.py" send "$LAB_WEB_IP" 9000 "$work/bulk"
  wait "$bulk_pid"
  check [ "$(tail -n 1 "$work/bulk-up")" = "$want" ]
  ip netns exec "$LAB_NS_INET" python3 "$here/bulk.py" source "$LAB_WEB_IP" 9001 "$work/bulk" >"$work/bulk-down" &
  bulk_pid=$!
  check wait_for 10 grep -q listening "$work/bulk-down"
  check [ "$(in_client python3 "$here/bulk.py" fetch "$LAB_WEB_IP" 9001)" = "$want" ]
  wait "$bulk_pid"
  rm -f "$work/bulk"
}

# cmd NAME [DATA]: one command to the API of the core in the client namespace; prints the reply body.
cmd() {
  local body
  if [ $# -ge 2 ]; then body="{\"cmd\":\"$1\",\"data\":$2}"; else body="{\"cmd\":\"$1\"}"; fi
  in_client curl -s --max-time 5 -X POST --data "$body" http://127.0.0.1:52789/cmd
}

# json_get KEY...: the member (list elements by index) of the JSON on standard input, as JSON.
json_get() {
  python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[int(k)] if isinstance(v, list) else v[k]
print(json.dumps(v))' "$@"
}

# --- the home router of "lab up PREFIX router" ------------------------------------------------------------

# publish_build VERSION BUILD FILE [SUM]: FILE as the router build BUILD of VERSION on the download site, with
# its checksum file (SUM instead of FILE's own SHA-256 when given; "none" leaves the checksum file out).
publish_build() {
  local dir=$work/download/apps/veyra/$1/openwrt/$2 sum=${4:-}
  mkdir -p "$dir"
  cp "$3" "$dir/veyra"
  rm -f "$dir/veyra.sha256" "$dir/veyra.302"
  [ -n "$sum" ] || sum=$(sha256sum "$3" | cut -d' ' -f1)
  [ "$sum" = none ] || printf '%s  veyra\n' "$sum" >"$dir/veyra.sha256"
}

# start_download_site CORE VERSION: the download site on the internet, serving CORE as the x86_64 router
# build of VERSION with its checksum (every other build is missing: 404); requests are logged to
# $work/download.log. A file's sibling NAME.302 makes the site redirect NAME to the address it holds.
start_download_site() {
  publish_build "$2" x86_64 "$1"
  ip netns exec "$LAB_NS_INET" python3 "$(dirname "${BASH_SOURCE[0]}")/download_site.py" "$LAB_DOWNLOAD_IP" 443 \
    "$work/download" "$LAB_DOWNLOAD_CERT" "$LAB_DOWNLOAD_KEY" >"$work/download.out" 2>"$work/download.log" &
  pids+=($!)
  for _ in $(seq 1 100); do grep -qs listening "$work/download.out" && return 0; sleep 0.1; done
  cat "$work/download.log" >&2
  fail "the download site is not listening"
}

# start_installer_core: the core $core_bin on the router's LAN (the client namespace) with the storage folder
# $work/core/Veyra, logging to $work/core.log; returns once its command API listens.
start_installer_core() {
  mkdir -p "$work/core/Veyra" "$work/core/xdg"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/core" XDG_CONFIG_HOME="$work/core/xdg" LANG=C \
    "$core_bin" >"$work/core.log" 2>&1 &
  pids+=($!)
  wait_for 10 in_client bash -c 'exec 3<>/dev/tcp/127.0.0.1/52789' 2>/dev/null || { dump_logs; fail "core not serving"; }
}

# in_router COMMAND...: runs a command on the router as its own programs see it (its namespace and its
# OpenWrt view of the files).
in_router() {
  ip netns exec "$LAB_NS_ROUTER" nsenter --mount="/proc/$(cat "$LAB_ROUTER_DIR/sshd.pid")/ns/mnt" "$@"
}

# router_arch SOURCE TEXT: the router tells its architecture TEXT through SOURCE only (os-release, opkg or
# uname); "uname-fail" leaves it without any answer.
router_arch() {
  local r=$LAB_ROUTER_DIR source=$1 text=${2:-}
  rm -f "$r/lab/opkg-arch" "$r/lab/uname-m" "$r/lab/uname-fail"
  # Rewritten in place: the router's /usr/lib/os-release is a bind mount of this very file.
  if [ "$source" = os-release ]; then
    printf 'NAME="OpenWrt"\nID="openwrt"\nOPENWRT_ARCH="%s"\n' "$text" >"$r/os-release"
  else
    printf 'NAME="OpenWrt"\nID="openwrt"\n' >"$r/os-release"
  fi
  case $source in
    opkg) printf '%s\n' "$text" >"$r/lab/opkg-arch" ;;
    uname) printf '%s\n' "$text" >"$r/lab/uname-m" ;;
    uname-fail) touch "$r/lab/uname-fail" ;;
  esac
}

# router_core_pid: the process id of the core the router's service runs (none: empty). A build for another
# machine runs under qemu, through binfmt_misc ("<interpreter> /usr/bin/veyra /usr/bin/veyra") or through the
# lab's emulator (router_emulator: ".../qemu-<arch> /usr/bin/veyra").
router_core_pid() {
  local pid line
  for pid in $(ip netns pids "$LAB_NS_ROUTER" 2>/dev/null); do
    line=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null) || continue
    case $line in
      "/usr/bin/veyra " | *"-binfmt-P /usr/bin/veyra /usr/bin/veyra " | */qemu-*" /usr/bin/veyra ")
        echo "$pid"
        return 0
        ;;
    esac
  done
}

# router_emulator BUILD: the router runs its service's program through the lab's emulator for BUILD
# (scripts/lab-emulator) from now on; prints the emulator, or nothing (and binfmt_misc runs foreign programs
# again) when that emulator was not built or BUILD is x86_64.
router_emulator() {
  local emu=""
  [ "$1" = x86_64 ] || emu=$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/lab-emulator" path "$1")
  if [ -n "$emu" ] && [ -x "$emu" ]; then
    echo "$emu" >"$LAB_ROUTER_DIR/lab/emulator"
    echo "$emu"
  else
    rm -f "$LAB_ROUTER_DIR/lab/emulator"
  fi
}

# router_rekey: the router's SSH server presents a new host key from now on.
router_rekey() {
  local key=$LAB_ROUTER_DIR/ssh_host_ed25519_key
  rm -f "$key" "$key.pub"
  ssh-keygen -q -t ed25519 -N '' -f "$key"
  kill -HUP "$(cat "$LAB_ROUTER_DIR/sshd.pid")"
  sleep 0.5
}
