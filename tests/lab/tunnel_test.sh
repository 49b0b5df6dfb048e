#!/usr/bin/env bash
# Real traffic through the real core: the test node forwards through a TUN of its own with NAT, answers DNS
# from its zone (with countries), and the core in the client namespace captures the machine's traffic.
# Shown: pages fetched through the tunnel (the web server sees the node's address), 1 GiB each way arriving
# with the SHA-256 it left with, routing rules acting
# on real traffic (a return domain and a return country reached directly over a bypass route, 20 fresh
# addresses of a return range each reached directly at the first try, a locked name that does not resolve), the counters, the session ended by the keepalive when the node's packets
# are dropped and by the network watch when the check pages stop answering, and the routes restored after
# stop, SIGTERM and SIGKILL.
#
# usage: tunnel_test.sh LAB_SCRIPT VEYRA TESTNODE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"

lab_begin "$lab" "vtu$$"

start_rule_web
# 20 addresses of a return range, none of them ever seen before by the core.
fresh=()
for i in $(seq 100 119); do
  ip netns exec "$LAB_NS_INET" ip addr add "192.0.2.$i/32" dev lo
  fresh+=("192.0.2.$i")
done

# The node: TUN, NAT, and a zone for its DNS service.
node_nat
cat >"$work/zone" <<ZONE
web.lab.example     $LAB_WEB_IP:NL
direct.lab.example  192.0.2.81:NL
de.lab.example      192.0.2.82:DE
ads.lab.example     192.0.2.83:NL
captive.apple.com   $LAB_WEB_IP
ifconfig.me         $LAB_WEB_IP
connectivitycheck.gstatic.com $LAB_WEB_IP
block tracker.lab.example
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone"

routes_before=$(in_client ip -4 route)

# The core: tunnel started, pinned to the node, with routing rules.
start_core() {
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/app" XDG_CONFIG_HOME="$work/app/xdg" \
    "$core_bin" >>"$work/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
}
mkdir -p "$work/app/Veyra" "$work/app/xdg"
printf '1' >"$work/app/Veyra/run.fl"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/app/Veyra/use-node.json"
cat >"$work/app/Veyra/rules.json" <<'RULES'
{"default_decision":2,"return_countries":["DE"],"return_domains":{"direct.lab.example":{}},"lock_domains":{"ads.lab.example":{}},"return_cidrs":["192.0.2.96/27"]}
RULES
start_core
tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
check wait_for 30 tunnel_up

# 1. Through the tunnel: the server sees the node's address.
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello" ]
grep -q "^$LAB_NODE1_IP .*GET /page.txt" "$work/web.log" || { dump_logs; fail "the page did not come through the node"; }
# 1 GiB each way arrives intact: the super-packets the machine hands the adapter are cut into segments on
# the way out and merged again at the other end (and the reverse for the download).
bulk_both_ways $((1 << 30))
status=$(cmd status)
echo "status: $status"
check [ "$(echo "$status" | json_get input)" -gt 0 ]
check [ "$(echo "$status" | json_get output)" -gt 0 ]
check [ "$(echo "$status" | json_get dns_queries)" -gt 0 ]
# The name has no IPv6 address: the empty answer to its AAAA query is no block. A name the node refuses
# (NXDOMAIN) is.
check [ "$(echo "$status" | json_get dns_locked)" -eq 0 ]
if in_client getent ahostsv4 tracker.lab.example. >/dev/null; then fail "a refused name resolved"; fi
locked_one() { [ "$(cmd status | json_get dns_locked)" -eq 1 ]; }
check wait_for 5 locked_one

# 2. Rules on real traffic: a return domain and a return country go around the tunnel. The answer to the
# name teaches the core the verdict and reaches the program only once the bypass route exists, so the very
# first connection goes direct.
bypass() { in_client ip -4 route show "$1" | grep -q "via $LAB_CLIENT_GW dev eth0 .*metric 42420"; }
for pair in direct.lab.example:192.0.2.81 de.lab.example:192.0.2.82; do
  check [ "$(in_client curl -s --max-time 10 "http://${pair%%:*}/page.txt")" = "hello" ]
  check bypass "${pair#*:}"
done
grep -c "^$LAB_CLIENT_IP .*GET /page.txt" "$work/web.log" | grep -qx 2 || { dump_logs; fail "the direct fetches did not come from the client"; }
# A fresh address of a return range: its route is in place before the first packet, so the connection
# starts on the direct way with the machine's own address and no SYN is sent twice.
syn_retrans() { in_client nstat -azs TcpExtTCPSynRetrans | awk '$1 == "TcpExtTCPSynRetrans" {print $2}'; }
retrans_before=$(syn_retrans)
for ip in "${fresh[@]}"; do
  got=$(in_client curl -s --max-time 10 -w '|%{time_connect}' "http://$ip/page.txt") || { dump_logs; fail "$ip was not reached"; }
  check [ "$(tr -d '\n' <<<"${got%|*}")" = "hello" ]
  echo "${got##*|}" >>"$work/fresh-connect"
  grep -q "^$LAB_CLIENT_IP .*GET /page.txt" <(tail -n 1 "$work/web.log") || { dump_logs; fail "$ip was not reached directly"; }
done
check [ "$(syn_retrans)" = "$retrans_before" ]
echo "connect to 20 fresh return-range addresses, seconds: $(sort -n "$work/fresh-connect" | awk '{a[NR]=$1} END {print "median", a[int((NR+1)/2)], "max", a[NR]}')"
# A locked name does not resolve.
queries=$(cmd status | json_get dns_queries)
if in_client curl -s --max-time 5 http://ads.lab.example/page.txt; then fail "a locked name was reached"; fi
check [ "$(cmd status | json_get dns_queries)" -gt "$queries" ]

# 3. The node's packets are dropped: the keepalive ends the session, and the core reconnects once they
# flow again. Then the check pages stop answering: the network watch ends the session.
ip netns exec "$LAB_NS_NODE" iptables -I INPUT -p tcp --dport 443 -j DROP
ip netns exec "$LAB_NS_NODE" iptables -I OUTPUT -p tcp --sport 443 -j DROP
check wait_for 10 grep -q "keepalive seen timeout" "$work/core.log"
ip netns exec "$LAB_NS_NODE" iptables -D INPUT -p tcp --dport 443 -j DROP
ip netns exec "$LAB_NS_NODE" iptables -D OUTPUT -p tcp --sport 443 -j DROP
sessions() { grep -c "send welcome message" "$work/core.log" || true; }
before=$(sessions)
reconnected() { [ "$(sessions)" -gt "$before" ] && tunnel_up; }
check wait_for 60 reconnected
check [ "$(in_client curl -s --max-time 10 http://web.lab.example/page.txt)" = "hello" ]
web_pid=${pids[0]}
stop_pid "$web_pid"
check wait_for 40 grep -q "connection to the network has been lost" "$work/core.log"
(cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind 0.0.0.0 80) \
  >>"$work/web.log" 2>&1 &
pids+=($!)
check wait_for 60 tunnel_up

# 4. Routes restored: after stop ...
cmd stop >/dev/null
routes_restored() { [ "$(in_client ip -4 route)" = "$routes_before" ]; }
check wait_for 10 routes_restored
check wait_for 10 bash -c "! ip netns exec $LAB_NS_CLIENT ip link show veyra0 >/dev/null 2>&1"
# ... after SIGTERM ...
cmd start >/dev/null
check wait_for 30 tunnel_up
kill -TERM "$core_pid"
rc=0
wait "$core_pid" || rc=$?
check [ "$rc" -eq 0 ]
check routes_restored
# ... and after SIGKILL followed by a new start and stop.
start_core
check wait_for 30 tunnel_up
kill -KILL "$core_pid"
wait "$core_pid" 2>/dev/null || true
start_core
check wait_for 30 tunnel_up
cmd stop >/dev/null
check wait_for 10 routes_restored
kill -TERM "$core_pid"
wait "$core_pid" || true
echo "PASS"
