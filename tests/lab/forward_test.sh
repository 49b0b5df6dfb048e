#!/usr/bin/env bash
# The test node forwarding real traffic: a TUN device and NAT in the node namespace, a zone for its DNS
# service, the lab resolver and web server in the internet namespace, and a probe in the client namespace
# that registers over TLS and sends hand-built packets through the node.
set -euo pipefail
lab=$(realpath "$1") node_bin=$(realpath "$2") probe=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"
command -v dnsmasq >/dev/null || fail "dnsmasq is missing (scripts/setup installs it)"

lab_begin "$lab" "vfw$$"

dump_logs() {
  for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 30 "$log" >&2; done
}

# NAT of the tunnel pool towards the internet namespace.
node_nat

# The lab resolver knows a name the node's zone does not, so that its answer proves the pass-through.
ip netns exec "$LAB_NS_INET" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --pid-file= --bind-interfaces --listen-address="$LAB_RESOLVER_IP" \
  --address=/pass.lab.example/"$LAB_INET_IP" 2>"$work/dnsmasq.log" &
pids+=($!)
mkdir -p "$work/www"
(cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind "$LAB_WEB_IP" 80) \
  >"$work/web.log" 2>&1 &
pids+=($!)

cat >"$work/zone" <<EOF2
# names the node answers itself
web.lab.example  $LAB_WEB_IP:NL
block ads.lab.example
EOF2

start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone" --log-level=debug
ip netns exec "$LAB_NS_NODE" ip -4 route show dev vnode0 | grep -q '^10\.77\.0\.0/24' ||
  { dump_logs; fail "no route of the pool to the device"; }

# The web server listens once it answers on its address.
for _ in $(seq 1 50); do
  ip netns exec "$LAB_NS_INET" bash -c "exec 3<>/dev/tcp/$LAB_WEB_IP/80" 2>/dev/null && break
  sleep 0.1
done

ip netns exec "$LAB_NS_CLIENT" "$probe" "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" "$LAB_WEB_IP" "$LAB_RESOLVER_IP" ||
  { dump_logs; fail "forward probe"; }

# The node stops cleanly and takes its device with it.
kill -TERM "${pids[-1]}"
status=0
wait "${pids[-1]}" || status=$?
[ "$status" -eq 0 ] || { dump_logs; fail "node exited with $status"; }
unset 'pids[-1]'
if ip netns exec "$LAB_NS_NODE" ip link show vnode0 >/dev/null 2>&1; then fail "vnode0 outlived the node"; fi
echo "PASS"
