#!/usr/bin/env bash
# Names as a desktop resolves them, in the lab with the home router. The node names come from a real DNS
# server (nothing in the client's hosts file): the internet's resolver knows them, the router's resolver
# forwards to it. Two ways the machine asks, each with the kill switch off and on:
#   plain   resolv.conf names the router (192.168.1.1), a resolver on the LAN
#   stub    resolv.conf names only a local stub resolver (dnsmasq on 127.0.1.1) forwarding to the router
# (systemd-resolved's stub is shown in the booted lab.) For each: the tunnel comes up, a page loads through
# the node, a name under a "return" rule goes direct from its first connection, the node comes back after
# its port was dropped for 6 s, the router's own page loads, and no name a program asked for reached a
# resolver directly (the resolvers log every question with its client; the core's own lookups of node
# names are its work and may). Meanwhile the node pushes "status" every 250 ms; in the plain case a UDP
# stream of 500 datagrams a second runs through the tunnel for 10 s: none leaves directly, and no route of
# the adapter is removed while the tunnel is up (ip monitor route). A table is printed.
#
# usage: dns_test.sh LAB_SCRIPT VEYRA TESTNODE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v dnsmasq >/dev/null || fail "dnsmasq is missing (scripts/setup installs it)"

lab_begin "$lab" "vdn$$" router
in_node() { ip netns exec "$LAB_NS_NODE" "$@"; }
in_inet() { ip netns exec "$LAB_NS_INET" "$@"; }
in_lan_router() { ip netns exec "$LAB_NS_ROUTER" "$@"; }

# --- the resolvers ----------------------------------------------------------------------------------------
# The internet's resolver knows the built-in nodes (n1 has a node behind it) and the web page.
in_inet dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --no-resolv --no-hosts --bind-interfaces \
  --listen-address="$LAB_RESOLVER_IP" --log-queries=extra --log-facility=- \
  --address=/n1.veyra.example/"$LAB_NODE4_IP" --address=/n2.veyra.example/"$LAB_NODE5_IP" \
  --address=/web.lab.example/"$LAB_WEB_IP" >"$work/inet-dns.log" 2>&1 &
pids+=($!)
# The router's resolver forwards to it, as a home router does. (The node's answers to names it does not know
# are lost on the way: the node cannot reach the home LAN. Nothing here needs them.)
in_lan_router dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --no-resolv --no-hosts --bind-interfaces \
  --listen-address="$LAB_ROUTER_IP" --server="$LAB_RESOLVER_IP" --log-queries=extra --log-facility=- \
  >"$work/router-dns.log" 2>&1 &
pids+=($!)
# The machine's own stub resolver (used in the "stub" case only), forwarding to the router.
in_client ip addr add 127.0.1.1/8 dev lo
in_client dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --no-resolv --no-hosts --bind-interfaces \
  --listen-address=127.0.1.1 --server="$LAB_ROUTER_IP" --log-queries=extra --log-facility=- \
  >"$work/stub-dns.log" 2>&1 &
pids+=($!)
check wait_for 10 bash -c "grep -q 'started' $work/inet-dns.log && grep -q started $work/router-dns.log"
# No node name in the client's hosts file: every name comes from a resolver.
printf '127.0.0.1 localhost\n' >"/etc/netns/$LAB_NS_CLIENT/hosts"
resolver() { printf 'nameserver %s\n' "$1" >"/etc/netns/$LAB_NS_CLIENT/resolv.conf"; }

# --- the internet's web server and datagram sink ----------------------------------------------------------
for i in $(seq 100 140); do in_inet ip addr add "192.0.2.$i/32" dev lo; done
in_inet python3 "$here/leak_sink.py" >"$work/sink.log" 2>&1 &
pids+=($!)
in_inet python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 9999))
while True:
    data, peer = s.recvfrom(2048)
    print(peer[0], data.decode("ascii", "replace"), flush=True)
' >"$work/udp.log" 2>&1 &
pids+=($!)
check wait_for 10 grep -q listening "$work/sink.log"

# --- the nodes: the two built-in ones (a node dropped too quickly waits an hour before it is chosen again),
# each with TUN, NAT, a zone with return names and a status push every 250 ms --------------------------------
node_nat
in_node iptables -t nat -A POSTROUTING -s 10.78.0.0/24 -o eth0 -j MASQUERADE
{
  echo "web.lab.example $LAB_WEB_IP:NL"
  for host in captive.apple.com ifconfig.me connectivitycheck.gstatic.com; do echo "$host $LAB_WEB_IP"; done
  for i in $(seq 1 40); do echo "r$i.ret.lab.example 192.0.2.$((99 + i)):NL"; done
} >"$work/zone"
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE4_IP" --tun=vnode0 \
  --dns-zone="$work/zone" --status-every=0.25
start_node_with "$node_bin" node2 "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE5_IP" --tun=vnode1 \
  --pool=10.78.0.0/24 --dns-zone="$work/zone" --status-every=0.25

# --- the core ---------------------------------------------------------------------------------------------
mkdir -p "$work/app/Veyra"
printf '{"transport":"http_post","capture_method":"tun","connect_country":"","socks5_enabled":false,"socks5_port":1080}' \
  >"$work/app/Veyra/config.json"
printf '1' >"$work/app/Veyra/run.fl"
echo '{"default_decision":2,"return_domains":{"ret.lab.example":{}}}' >"$work/app/Veyra/rules.json"
stop_core() {
  kill -TERM "$core_pid"
  wait "$core_pid" 2>/dev/null || true
}
tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
source_of() { awk -v w="$1" '$1 == "http" && $3 == w { s = $2 } END { print s }' "$work/sink.log"; }
# Where a page request went: through the node, direct (the router's address), or nowhere.
page() {
  in_client curl -s -o /dev/null --max-time 5 "http://$1/$2" || true
  case $(source_of "/$2") in
    "$LAB_NODE1_IP") echo node ;;  # the nodes' NAT leaves from the namespace's first address
    "$LAB_ROUTER_WAN_IP") echo direct ;;
    "") echo none ;;
    *) echo other ;;
  esac
}
# Names programs asked for (they carry the mark "p<case>-") that a resolver off the machine saw.
leaked_names() {
  cat "$work/inet-dns.log" "$work/router-dns.log" | grep -o "query\[[A-Z]*\] [^ ]*p$1-[^ ]*" | sort -u || true
}

table="$work/table.txt"
printf '%-6s %-6s %-7s %-7s %-7s %-10s %-7s %-7s\n' case switch tunnel page return reconnect router leaks >"$table"
failures=0
run_case() {  # run_case NAME RESOLVER SWITCH
  local name=$1 ks=$2 tag="$1$2" up=no pg ret rec=no rtr leaks
  cmd settings "{\"kill_switch\":$ks}" >/dev/null  # a new session when it changes
  sleep 2
  wait_for 90 tunnel_up && up=yes
  # A program's lookups and pages: the web page by name through the node, a fresh return name direct.
  in_client getent hosts "p$tag-1.web.lab.example" >/dev/null || true
  pg=$(page web.lab.example "p$tag-page")
  ret_names=$((ret_names + 1))
  ret=$(page "r$ret_names.ret.lab.example" "p$tag-ret")
  # The node's port dropped for 6 s: the session ends, and the core finds its way back by itself.
  node_dropped on
  sleep 6
  node_dropped off
  wait_for 90 tunnel_up && [ "$(page web.lab.example "p$tag-back")" = node ] && rec=yes
  rtr=no
  case $(in_client curl -s --max-time 5 "http://$LAB_ROUTER_IP/cgi-bin/luci/" || true) in *OpenWrt*) rtr=yes ;; esac
  leaks=$(leaked_names "$tag" | wc -l)
  printf '%-6s %-6s %-7s %-7s %-7s %-10s %-7s %-7s\n' "$name" "$ks" "$up" "$pg" "$ret" "$rec" "$rtr" "$leaks" >>"$table"
  if [ "$up $pg $ret $rec $rtr $leaks" != "yes node direct yes yes 0" ]; then
    echo "MISMATCH $name (kill switch $ks): $up $pg $ret $rec $rtr $leaks" >&2
    leaked_names "$tag" >&2
    failures=$((failures + 1))
  fi
}
ret_names=0

# What the core changes besides the kill switch: routes, routing rules, capture rules.
routing() {
  in_client sh -c 'ip -4 route show table all; ip -6 route show table all; ip rule; ip -6 rule; iptables -S;
    ip6tables -S'
}
routes_before=$(routing)

# --- the plain case, and the status pushes under a UDP stream ---------------------------------------------
resolver "$LAB_ROUTER_IP"
start_core
check wait_for 90 tunnel_up
in_client ip monitor route >"$work/monitor.log" 2>&1 &
monitor_pid=$!
pids+=("$monitor_pid")
pushes_before=$(cat "$work"/node*.log | grep -c '"status pushed"' || true)
in_client python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
for i in range(5000):
    s.sendto(b"d%d" % i, ("'"$LAB_WEB_IP"'", 9999))
    delay = start + (i + 1) / 500 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
'
sleep 1
stop_pid "$monitor_pid"
pushes=$(($(cat "$work"/node*.log | grep -c '"status pushed"' || true) - pushes_before))
arrived=$(grep -c ' d' "$work/udp.log" || true)
direct=$(grep -c "^$LAB_ROUTER_WAN_IP " "$work/udp.log" || true)
# Any route of the adapter removed, or added again after the kernel dropped it, is a change here.
changed=$(grep -c 'dev veyra0' "$work/monitor.log" || true)
echo "status pushes during the stream: $pushes; datagrams arrived: $arrived of 5000, direct: $direct;" \
  "route changes of the adapter: $changed" | tee -a "$table"
[ "$pushes" -ge 30 ] || { echo "too few status pushes ($pushes)" >&2; failures=$((failures + 1)); }
[ "$direct" -eq 0 ] && [ "$changed" -eq 0 ] && [ "$arrived" -ge 4500 ] || failures=$((failures + 1))

run_case plain false
run_case plain true
stop_core

# --- the local stub resolver ------------------------------------------------------------------------------
resolver 127.0.1.1
start_core
run_case stub false
run_case stub true

# --- a new capture method ends the core cleanly -----------------------------------------------------------
# With the tunnel up and the kill switch on: the core answers with the settings, ends by itself with status 0,
# the routes, the routing rules and the capture rules are as before it started, and the kill switch's rules
# stay for the next start.
reply=$(cmd settings '{"capture_method":"nfqueue"}' || true)
method=$(echo "$reply" | json_get capture_method 2>/dev/null || true)
rc=0
for _ in $(seq 1 100); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
wait "$core_pid" || rc=$?
routes_now=$(routing)
if [ "$method" != '"nfqueue"' ] || [ "$rc" -ne 0 ] || [ "$routes_now" != "$routes_before" ] ||
  ! in_client nft list table inet veyra_kill_switch >/dev/null; then
  echo "capture method change: reply $reply, exit status $rc; the core's last lines; routes and rules:" >&2
  tail -n 5 "$work/core.log" >&2
  diff <(echo "$routes_before") <(echo "$routes_now") >&2 || true
  failures=$((failures + 1))
else
  echo "capture method change: answered, exit status 0, routes and rules as before, kill switch kept" | tee -a "$table"
fi

cat "$table"
if [ "$failures" -ne 0 ]; then
  dump_logs
  fail "$failures mismatch(es)"
fi
echo PASS
