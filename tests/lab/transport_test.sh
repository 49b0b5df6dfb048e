#!/usr/bin/env bash
# One transport of the real core against the test node in the lab, chosen by the stored "transport":
#  1. pinned to the node with the tunnel started: it registers over that transport, a page of the lab's web
#     server comes through the tunnel, 1 GiB each way arrives with its SHA-256 (WebSocket and QUIC), "status"
#     says "tunnel_up": true; the node's packets dropped end the
#     session by the keepalive, and the core reconnects once they flow again;
#  2. a reserve node given by name, with only the reserve answering: selected, its name resolved, dialled
#     over that transport and registered; neither its name nor its address appears in the core's log.
#
# usage: transport_test.sh LAB_SCRIPT VEYRA TESTNODE SEALING_KEY TRANSPORT
#   TRANSPORT: http_post, websocket or quic
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3") key=$4 transport=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"
case $transport in
  http_post) letter=p ;;
  websocket) letter=w ;;
  quic) letter=q ;;
  *) fail "unknown transport $transport" ;;
esac

lab_begin "$lab" "vtr$$"

start_web "hello over $transport"
node_nat
cat >"$work/zone" <<ZONE
web.lab.example     $LAB_WEB_IP:NL
captive.apple.com   $LAB_WEB_IP
ifconfig.me         $LAB_WEB_IP
connectivitycheck.gstatic.com $LAB_WEB_IP
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone" --head-log="$work/heads"

# start_core NAME: the core with the storage folder $work/NAME, console output in $work/core-NAME.log.
start_core() {
  mkdir -p "$work/$1/Veyra" "$work/$1/xdg"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/$1" XDG_CONFIG_HOME="$work/$1/xdg" \
    "$core_bin" >>"$work/core-$1.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
}
stop_core() {
  kill -TERM "$core_pid"
  wait "$core_pid" || true
}
settings() {  # settings NAME [EXTRA_JSON_MEMBERS]
  mkdir -p "$work/$1/Veyra"
  printf '{"transport":"%s","capture_method":"tun","connect_country":"","socks5_enabled":false,"socks5_port":1080%s}' \
    "$transport" "${2:-}" >"$work/$1/Veyra/config.json"
}
connected_over() { grep -q "node has been successfully connected.*transport=$transport" "$work/core-$1.log"; }

# ---- 1. Pinned node, tunnel started ------------------------------------------------------------------
settings pinned
printf '1' >"$work/pinned/Veyra/run.fl"
printf '{"default_decision":2}' >"$work/pinned/Veyra/rules.json"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/pinned/Veyra/use-node.json"
start_core pinned
tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
check wait_for 30 tunnel_up
check connected_over pinned
case $transport in
  http_post) check grep -q "^POST /sync/upload?sId=" "$work/heads" ;;
  websocket) check grep -q "^GET /sync/data?v=2&sId=" "$work/heads"
             check grep -qx "Host: $LAB_NODE1_IP"$'\r' "$work/heads" ;;
esac
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello over $transport" ]
grep -q "^$LAB_NODE1_IP .*GET /page.txt" "$work/web.log" || { dump_logs; fail "the page did not come through the node"; }
# 1 GiB each way arrives with the SHA-256 it left with, through the batched sends and receives of this
# transport (the POST transport's gigabyte is in the tunnel test).
[ "$transport" = http_post ] || bulk_both_ways $((1 << 30))

# The node's packets dropped (both TCP and UDP port 443): the keepalive ends the session; the core
# reconnects once they flow again.
rules=("INPUT -p tcp --dport 443" "OUTPUT -p tcp --sport 443" "INPUT -p udp --dport 443" "OUTPUT -p udp --sport 443")
for r in "${rules[@]}"; do ip netns exec "$LAB_NS_NODE" iptables -I $r -j DROP; done
check wait_for 10 grep -q "keepalive seen timeout" "$work/core-pinned.log"
sessions() { grep -c "send welcome message" "$work/core-pinned.log" || true; }
before=$(sessions)
for r in "${rules[@]}"; do ip netns exec "$LAB_NS_NODE" iptables -D $r -j DROP; done
reconnected() { [ "$(sessions)" -gt "$before" ] && tunnel_up; }
check wait_for 60 reconnected
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello over $transport" ]
stop_core

# ---- 2. A reserve node given by name -----------------------------------------------------------------
# The only candidate is an address where no node listens; the reserve entry names node 1 and allows only
# this transport. The core starts paused: it registers without capturing.
sn=$(python3 "$here/seal.py" "$key" "dead.lab.example:$LAB_NODE3_IP:NL")
sc=$(python3 "$here/seal.py" "$key" "$LAB_NODE1_DOMAIN:$letter")
settings reserve ",\"sn\":\"$sn\",\"sc\":\"$sc\""
start_core reserve
registered() { [ "$(cmd status | json_get link_up 2>/dev/null)" = "true" ]; }
check wait_for 40 registered
check connected_over reserve
node_hash=$(printf '%s' "$LAB_NODE1_DOMAIN" | sha256sum | cut -c1-4)
check [ "$(cmd status | json_get node_hash)" = "\"$node_hash\"" ]
for secret in "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" "$LAB_NODE3_IP"; do
  if grep -qF "$secret" "$work/core-reserve.log" "$work/core-pinned.log"; then dump_logs; fail "a node address or name is in the core's log"; fi
done
stop_core
echo "PASS"
