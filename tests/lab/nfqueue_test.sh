#!/usr/bin/env bash
# The packet-diversion capture ("capture_method": "nfqueue") with the real core and the real test node:
# the machine's routes are never touched, yet pages go through the node (the web server sees the node's
# address), 64 MiB each way arrive with the SHA-256 they left with, a return domain and a return country go
# direct, a locked name does not resolve, the SOCKS5 proxy answers a LAN host, ICMP to anything but the node
# is dropped, a reply from the node for a flow that never went through it is dropped, the kill switch
# holds, and the routes and firewall equal their snapshot after stop, SIGTERM and SIGKILL followed by a new
# start and stop. Last, a machine without iptables falls back to "tun" and stores it.
#
# usage: nfqueue_test.sh LAB_SCRIPT VEYRA TESTNODE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"

lab_begin "$lab" "vnq$$"
# A LAN host of this test's own beside the client: 192.168.77.2, the client 192.168.77.1.
lan="vnq$$-lan"
trap 'ip netns del "$lan" 2>/dev/null; lab_end' EXIT
ip netns add "$lan"
ip link add lanc netns "$LAB_NS_CLIENT" type veth peer name lanh netns "$lan"
in_client ip addr add 192.168.77.1/24 dev lanc
in_client ip link set lanc up
ip netns exec "$lan" ip addr add 192.168.77.2/24 dev lanh
ip netns exec "$lan" ip link set lanh up
ip netns exec "$lan" ip link set lo up

start_rule_web

node_nat
cat >"$work/zone" <<ZONE
web.lab.example     $LAB_WEB_IP:NL
direct.lab.example  192.0.2.81:NL
de.lab.example      192.0.2.82:DE
ads.lab.example     192.0.2.83:NL
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone"

routes() { in_client ip -4 route; in_client ip -6 route; }
# The filter tables' rules, and whether a kill switch table exists. (The first use of iptables-nft leaves its
# empty base chains in nftables' ruleset, policy accept: they change nothing and are not compared.)
firewall() { in_client iptables -S; in_client ip6tables -S; in_client nft list tables | grep veyra || true; }
routes_before=$(routes)
firewall_before=$(firewall)
restored() { [ "$(routes)" = "$routes_before" ] && [ "$(firewall)" = "$firewall_before" ]; }
# check_restored: up to ten seconds for routes and firewall to equal their snapshot; the differences if not.
check_restored() {
  wait_for 10 restored && return 0
  diff <(echo "$routes_before") <(routes) >&2 || true
  diff <(echo "$firewall_before") <(firewall) >&2 || true
  dump_logs
  fail "routes or firewall differ from the snapshot"
}

mkdir -p "$work/app/Veyra" "$work/app/xdg"
printf '1' >"$work/app/Veyra/run.fl"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/app/Veyra/use-node.json"
cat >"$work/app/Veyra/config.json" <<'CONFIG'
{"transport":"http_post","capture_method":"nfqueue","connect_country":"","socks5_enabled":true,"socks5_port":1080,"kill_switch":false,"sn":"","sc":""}
CONFIG
cat >"$work/app/Veyra/rules.json" <<'RULES'
{"default_decision":2,"return_countries":["DE"],"return_domains":{"direct.lab.example":{}},"lock_domains":{"ads.lab.example":{}}}
RULES
# start_core [PATH]: the core in the client namespace (the PATH it sees: this one by default).
start_core() {
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="${1:-$PATH}" APPDATA="$work/app" XDG_CONFIG_HOME="$work/app/xdg" \
    "$core_bin" >>"$work/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
}
tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
start_core
check wait_for 30 tunnel_up
check grep -q 'NFQUEUE opened' "$work/core.log"
check [ "$(routes)" = "$routes_before" ]  # no route, address or adapter of the machine changed
in_client ip link show veyra0 >/dev/null 2>&1 && fail "an adapter was made"

# 1. Through the node: the server sees the node's address; 64 MiB each way arrive intact.
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello" ]
grep -q "^$LAB_NODE1_IP .*GET /page.txt" "$work/web.log" || { dump_logs; fail "the page did not come through the node"; }
bulk_both_ways $((64 << 20))
status=$(cmd status)
echo "status: $status"
check [ "$(echo "$status" | json_get input)" -gt $((64 << 20)) ]
check [ "$(echo "$status" | json_get output)" -gt $((64 << 20)) ]
check [ "$(echo "$status" | json_get dns_queries)" -gt 0 ]

# 2. Rules on real traffic: a return domain and a return country go direct; a locked name does not resolve.
for name in direct.lab.example de.lab.example; do
  check [ "$(in_client curl -s --max-time 10 "http://$name/page.txt")" = "hello" ]
done
grep -c "^$LAB_CLIENT_IP .*GET /page.txt" "$work/web.log" | grep -qx 2 || { dump_logs; fail "the direct fetches did not come from the client"; }
if in_client curl -s --max-time 5 http://ads.lab.example/page.txt; then fail "a locked name was reached"; fi

# 3. The proxy's replies to a LAN host go back untouched (through the node they would never arrive).
check [ "$(ip netns exec "$lan" curl -s --max-time 10 --socks5 192.168.77.1:1080 "http://$LAB_WEB_IP/page.txt")" = "hello" ]

# 4. ICMP: dropped on its way to anything but the node; the node itself answers (it is never captured).
if in_client ping -c 1 -W 2 "$LAB_WEB_IP" >/dev/null; then fail "a ping to the web server went out"; fi
check in_client ping -c 1 -W 2 "$LAB_NODE1_IP" >/dev/null

# 5. Replies from the node go in only for flows that went through it: a datagram crafted in the node's
# namespace as if the web server answered reaches the client's port 5556 (which sent to it through the node)
# and not port 5555 (which never did).
# Both directions untracked in the node's namespace: its connection tracking would otherwise give the
# crafted twin of the NATed flow another source port.
ip netns exec "$LAB_NS_NODE" iptables -t raw -A PREROUTING -p udp --dport 9999 -j NOTRACK
ip netns exec "$LAB_NS_NODE" iptables -t raw -A OUTPUT -p udp --sport 9999 -j NOTRACK
in_client python3 "$here/udp_probe.py" listen 5555 60 >"$work/udp-stranger" &
stranger=$!
in_client python3 "$here/udp_probe.py" ask 5556 "$LAB_WEB_IP" 9999 60 >"$work/udp-flow" &
flow=$!
check wait_for 5 grep -q listening "$work/udp-stranger"
check wait_for 5 grep -q listening "$work/udp-flow"
tunnel_addr=$(grep -o 'interfaceIp=[0-9.]*' "$work/core.log" | tail -n 1 | cut -d= -f2)
[ -n "$tunnel_addr" ] || { dump_logs; fail "no tunnel address in the log"; }
sleep 0.5  # the "out" datagram has gone through the node
# In this order: once the second has arrived, the first has been judged too (one link, one writer).
for port in 5555 5556; do
  ip netns exec "$LAB_NS_NODE" python3 "$here/udp_probe.py" craft "$LAB_WEB_IP" 9999 "$tunnel_addr" "$port" crafted
done
wait "$flow" || true
check [ "$(tail -n 1 "$work/udp-flow")" = "crafted" ]
kill "$stranger" 2>/dev/null || true
wait "$stranger" 2>/dev/null || true
check [ "$(cat "$work/udp-stranger")" = "listening" ]

# 6. The kill switch holds with the diversion: through the node and direct (a return name) both work while
# it is on; after SIGKILL nothing leaves but to the node, until a new start.
kill_switch_on() { [ "$(cmd status | json_get kill_switch)" = "true" ]; }
check [ "$(cmd settings '{"kill_switch":true}' | json_get kill_switch)" = "true" ]
check wait_for 30 kill_switch_on
check wait_for 30 tunnel_up
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello" ]
direct_before=$(grep -c "^$LAB_CLIENT_IP .*GET /page.txt" "$work/web.log")
check [ "$(in_client curl -s --max-time 10 http://direct.lab.example/page.txt)" = "hello" ]
check [ "$(grep -c "^$LAB_CLIENT_IP .*GET /page.txt" "$work/web.log")" -eq $((direct_before + 1)) ]
kill -KILL "$core_pid"
wait "$core_pid" 2>/dev/null || true
if in_client curl -s --max-time 3 "http://$LAB_WEB_IP/page.txt" >/dev/null; then fail "traffic left directly after a crash with the kill switch on"; fi
start_core
check wait_for 30 tunnel_up
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello" ]
cmd settings '{"kill_switch":false}' >/dev/null

# 7. Restored: after stop ...
cmd stop >/dev/null
check_restored
# ... after SIGTERM ...
cmd start >/dev/null
check wait_for 30 tunnel_up
kill -TERM "$core_pid"
rc=0
wait "$core_pid" || rc=$?
check [ "$rc" -eq 0 ]
check_restored
# ... and after SIGKILL (the rule stays, letting traffic pass while nobody has the queue) followed by a new
# start and stop.
start_core
check wait_for 30 tunnel_up
kill -KILL "$core_pid"
wait "$core_pid" 2>/dev/null || true
check in_client iptables -S VEYRA_CAPTURE >/dev/null
check [ "$(in_client curl -s --max-time 10 "http://$LAB_WEB_IP/page.txt")" = "hello" ]
start_core
check wait_for 30 tunnel_up
cmd stop >/dev/null
check_restored
kill -TERM "$core_pid"
wait "$core_pid" || true

# 8. Without iptables the device cannot be made: the core says so, runs the TUN device and stores "tun".
printf '1' >"$work/app/Veyra/run.fl"
start_core /usr/bin:/bin
check wait_for 30 tunnel_up
check grep -q 'nfqueue unavailable, falling back to tun' "$work/core.log"
check grep -q '"capture_method": "tun"' "$work/app/Veyra/config.json"
check in_client ip link show veyra0 >/dev/null
cmd stop >/dev/null
kill -TERM "$core_pid"
wait "$core_pid" || true
check_restored
echo "PASS"
