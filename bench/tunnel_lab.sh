# shellcheck shell=bash
# Shared by the lab benchmarks (bench/tunnel, bench/latency): builds the release core and test node,
# brings up a lab of the bench's own with a web server on the "internet" side and the test node forwarding
# through its TUN, starts the core with the tunnel up, and removes everything on exit. Needs root.
#
#   . bench/tunnel_lab.sh; tunnel_lab_up PREFIX [EXTRA_TARGETS...]
# Afterwards: $core_pid, $node_pid, $work, the lab's variables, in_client, api, tunnel_stop, core_restart, and
# "pids+=(PID)" for any process the bench starts itself. VEYRA_BENCH_CAPTURE ("tun" or "nfqueue") and
# VEYRA_BENCH_TRANSPORT ("http_post", "websocket", "quic") are what the core starts with.

[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }

# VEYRA_BENCH_CORE and VEYRA_BENCH_NODE run other builds of the two programs (to compare before and after);
# VEYRA_BENCH_QDISC: see below.
core_bin=${VEYRA_BENCH_CORE:-build/release/core/app/veyra}
node_bin=${VEYRA_BENCH_NODE:-build/release/tools/testnode/veyra_testnode}

tunnel_lab_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  scripts/lab down "$tunnel_lab_prefix" >/dev/null 2>&1 || true
  rm -rf "$work"
}

in_client() { ip netns exec "$LAB_NS_CLIENT" "$@"; }
api() { in_client curl -s --max-time 5 --data "{\"cmd\":\"$1\"}" http://127.0.0.1:52789/cmd; }

tunnel_lab_up() {
  tunnel_lab_prefix=$1
  shift
  cmake --preset release >/dev/null
  cmake --build --preset release --target veyra veyra_testnode "$@" -j "${VEYRA_JOBS:-$(nproc)}" >/dev/null

  work=$(mktemp -d)
  pids=()
  trap tunnel_lab_cleanup EXIT
  scripts/lab up "$tunnel_lab_prefix" >/dev/null
  eval "$(scripts/lab env "$tunnel_lab_prefix")"

  # The lab's links are veth pairs without a queue; VEYRA_BENCH_QDISC (e.g. "pfifo limit 1000") gives the
  # client's uplink a queueing discipline, as a physical network card has, where the kernel can coalesce
  # small sends that are still queued.
  if [ -n "${VEYRA_BENCH_QDISC:-}" ]; then
    # shellcheck disable=SC2086  # the value is a tc argument list
    ip netns exec "$LAB_NS_CLIENT" tc qdisc replace dev eth0 root $VEYRA_BENCH_QDISC
  fi
  mkdir -p "$work/www" && touch "$work/www/hotspot-detect.html" "$work/www/ip"
  head -c 1024 /dev/zero | tr '\0' 'x' >"$work/www/small.html"
  (cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind "$LAB_WEB_IP" 80) \
    >/dev/null 2>&1 &
  pids+=($!)
  ip netns exec "$LAB_NS_NODE" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$LAB_NS_NODE" iptables -t nat -A POSTROUTING -s 10.77.0.0/24 -o eth0 -j MASQUERADE
  printf 'captive.apple.com %s\nifconfig.me %s\nconnectivitycheck.gstatic.com %s\n' "$LAB_WEB_IP" "$LAB_WEB_IP" \
    "$LAB_WEB_IP" >"$work/zone"
  ip netns exec "$LAB_NS_NODE" "$node_bin" --cert="$LAB_NODE_CERT" --key="$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" \
    --tun=vnode0 --dns-zone="$work/zone" 2>"$work/node.log" &
  node_pid=$!
  pids+=("$node_pid")
  sleep 1
  mkdir -p "$work/app/Veyra" "$work/app/xdg"
  printf '1' >"$work/app/Veyra/run.fl"
  printf '{"default_decision":2}' >"$work/app/Veyra/rules.json"
  printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/app/Veyra/use-node.json"
  core_start "${VEYRA_BENCH_CAPTURE:-tun}" "${VEYRA_BENCH_TRANSPORT:-http_post}"
}

# core_start CAPTURE [TRANSPORT]: starts the core with that capture method and transport (default
# http_post) and waits for the tunnel.
core_start() {
  printf '{"transport":"%s","capture_method":"%s"}' "${2:-http_post}" "$1" >"$work/app/Veyra/config.json"
  printf '1' >"$work/app/Veyra/run.fl"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/app" XDG_CONFIG_HOME="$work/app/xdg" \
    "$core_bin" >>"$work/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
  for _ in $(seq 1 300); do api status 2>/dev/null | grep -q '"tunnel_up":true' && break; sleep 0.1; done
  api status | grep -q '"tunnel_up":true' || { tail "$work/core.log"; echo "tunnel did not come up" >&2; exit 1; }
  grep -Eq '"capture_method": ?"'"$1"'"' "$work/app/Veyra/config.json" ||
    { tail "$work/core.log"; echo "the core fell back from capture method $1" >&2; exit 1; }
  grep "node has been successfully connected" "$work/core.log" | tail -n 1 | grep -q "transport=${2:-http_post}" ||
    { tail "$work/core.log"; echo "the core did not connect over ${2:-http_post}" >&2; exit 1; }
}

# core_restart CAPTURE [TRANSPORT]: ends the running core and starts it again with those.
core_restart() {
  kill -TERM "$core_pid"
  wait "$core_pid" 2>/dev/null || true
  core_start "$@"
}

# Stops the tunnel (the core keeps running, paused) and waits for the adapter to go.
tunnel_stop() {
  api stop >/dev/null
  for _ in $(seq 1 100); do in_client ip link show veyra0 >/dev/null 2>&1 || break; sleep 0.1; done
}
