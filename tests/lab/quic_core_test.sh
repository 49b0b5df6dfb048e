#!/usr/bin/env bash
# The real core over QUIC in the lab: with the stored transport "quic" it registers with the test node,
# carries a page of the lab's web server through the tunnel and reports "tunnel_up": true; when the node's
# packets are dropped the keepalive ends the session, and the core reconnects once they flow again.
#
# usage: quic_core_test.sh LAB_SCRIPT VEYRA TESTNODE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"

lab_begin "$lab" "vqc$$"

mkdir -p "$work/www" && echo "hello over quic" >"$work/www/page.txt"
touch "$work/www/hotspot-detect.html" "$work/www/ip"
(cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind 0.0.0.0 80) \
  >"$work/web.log" 2>&1 &
pids+=($!)

node_nat
cat >"$work/zone" <<ZONE
web.lab.example     $LAB_WEB_IP:NL
captive.apple.com   $LAB_WEB_IP
ifconfig.me         $LAB_WEB_IP
connectivitycheck.gstatic.com $LAB_WEB_IP
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone"

mkdir -p "$work/app/Veyra" "$work/app/xdg"
printf '1' >"$work/app/Veyra/run.fl"
printf '{"transport":"quic"}' >"$work/app/Veyra/config.json"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/app/Veyra/use-node.json"
printf '{"default_decision":2}' >"$work/app/Veyra/rules.json"
ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/app" XDG_CONFIG_HOME="$work/app/xdg" \
  "$core_bin" >"$work/core.log" 2>&1 &
pids+=($!)

tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
check wait_for 30 tunnel_up
check grep -q 'node has been successfully connected.*"transport":"quic"\|node has been successfully connected.*transport=quic' "$work/core.log"
check grep -q '"transport":"quic"' "$work/node.log"

# A page through the tunnel: the web server sees the node's address.
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello over quic" ]
grep -q "^$LAB_NODE1_IP .*GET /page.txt" "$work/web.log" || { dump_logs; fail "the page did not come through the node"; }

# The node's packets are dropped: the keepalive ends the session; the core reconnects when they flow again.
ip netns exec "$LAB_NS_NODE" iptables -I INPUT -p udp --dport 443 -j DROP
ip netns exec "$LAB_NS_NODE" iptables -I OUTPUT -p udp --sport 443 -j DROP
check wait_for 10 grep -q "keepalive seen timeout" "$work/core.log"
sessions() { grep -c "send welcome message" "$work/core.log" || true; }
before=$(sessions)
ip netns exec "$LAB_NS_NODE" iptables -D INPUT -p udp --dport 443 -j DROP
ip netns exec "$LAB_NS_NODE" iptables -D OUTPUT -p udp --sport 443 -j DROP
reconnected() { [ "$(sessions)" -gt "$before" ] && tunnel_up; }
check wait_for 60 reconnected
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello over quic" ]
# No node address in the core's log.
if grep -q "$LAB_NODE1_IP" "$work/core.log"; then dump_logs; fail "the node's address is in the core's log"; fi
echo "PASS"
