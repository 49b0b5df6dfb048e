#!/usr/bin/env bash
# No leaks, shown in the lab against the real core and the test node. Plain requests from the machine
# (HTTP and DNS, IPv4 and IPv6, and the first connection to a fresh "return" name) are sent in every state
# of the core, with the kill switch off and on; the "internet" logs the source address of each, so every
# probe is told apart as direct (the machine's own address), node (the node's address, or a DNS answer the
# node gave) or blocked (nothing arrived). The table is printed and compared with the promise. Also shown:
# 100 fresh return names in a row each reached directly by their first connection, and the firewall and
# route tables as they were after stop, after the switch is turned off, after SIGTERM, and after kill -9
# followed by a new start and stop.
#
# usage: leak_test.sh LAB_SCRIPT VEYRA TESTNODE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
for tool in nft iptables-save ip6tables-save; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

lab_begin "$lab" "vlk$$"
in_node() { ip netns exec "$LAB_NS_NODE" "$@"; }

# The internet: one server for HTTP and DNS on every address, 120 more addresses for return names.
for i in $(seq 100 219); do ip netns exec "$LAB_NS_INET" ip addr add "192.0.2.$i/32" dev lo; done
ip netns exec "$LAB_NS_INET" python3 "$here/leak_sink.py" "$LAB_RESOLVER_IP" "$LAB_RESOLVER_IP6" >"$work/sink.log" 2>&1 &
pids+=($!)
check wait_for 10 grep -q listening "$work/sink.log"

# The node: TUN, NAT and a zone; names under ret.lab.example are "return" names, each its own address.
node_nat
{
  echo "web.lab.example $LAB_WEB_IP:NL"
  for host in captive.apple.com ifconfig.me connectivitycheck.gstatic.com; do echo "$host $LAB_WEB_IP"; done
  for i in $(seq 1 100); do echo "r$i.ret.lab.example 192.0.2.$((99 + i)):NL"; done
  for i in $(seq 1 20); do echo "m$i.ret.lab.example 192.0.2.$((199 + i)):NL"; done
} >"$work/zone"
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone"

# What the machine's firewall and routes look like without the core.
tables() {
  in_client sh -c 'nft list ruleset; iptables-save | grep -v "^#"; ip6tables-save | grep -v "^#";
    ip -4 route; ip -6 route; ip rule; ip -6 rule'
}
firewall() { in_client nft list ruleset; }
snapshot=$(tables)
firewall_before=$(firewall)
tables_restored() { [ "$(tables)" = "$snapshot" ]; }
no_kill_switch() { [ "$(firewall)" = "$firewall_before" ]; }

mkdir -p "$work/app/Veyra"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/app/Veyra/use-node.json"
echo '{"default_decision":2,"return_domains":{"ret.lab.example":{}}}' >"$work/app/Veyra/rules.json"
tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
count() { grep -c "$1" "$work/core.log" || true; }

# --- probes ------------------------------------------------------------------------------------------------
# Each probe has a name of its own; probes run in subshells, so their counter lives in a file.
echo 0 >"$work/probes"
next_probe() {
  local k
  k=$(($(cat "$work/probes") + 1))
  echo "$k" >"$work/probes"
  echo "$k"
}
verdict() {  # verdict SOURCE [ANSWERED]
  case $1 in
    "$LAB_CLIENT_IP" | "$LAB_CLIENT_IP6") echo direct ;;
    "$LAB_NODE1_IP") echo node ;;
    "") if [ "${2:-}" = reply ]; then echo node; else echo blocked; fi ;;
    *) echo "other:$1" ;;
  esac
}
source_of() { awk -v k="$1" -v w="$2" '$1 == k && $3 == w { s = $2 } END { print s }' "$work/sink.log"; }
probe_http() {  # probe_http HOST: where a plain page request went
  local n
  n=$(next_probe)
  in_client curl -s -o /dev/null --max-time 4 "http://$1/p$n" || true
  verdict "$(source_of http "/p$n")"
}
probe_dns() {  # probe_dns SERVER: where a DNS query went
  local name answered
  name="q$(next_probe).probe.example"
  answered=$(in_client python3 - "$1" "$name" <<'PY'
import socket, struct, sys
server, name = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET6 if ":" in server else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0\0\1\0\1"
try:
    s.sendto(q, (server, 53))
    s.recv(4096)
    print("reply")
except OSError:
    print("none")
PY
)
  verdict "$(source_of dns "$name")" "$answered"
}
echo 0 >"$work/names"
probe_return() {  # the first connection to a return name nobody asked for before
  local m n
  m=$(($(cat "$work/names") + 1))
  echo "$m" >"$work/names"
  n=$(next_probe)
  in_client curl -s -o /dev/null --max-time 4 "http://m$m.ret.lab.example/p$n" || true
  verdict "$(source_of http "/p$n")"
}

matrix="$work/matrix.txt"
printf '%-12s %-6s %-8s %-8s %-8s %-8s %-8s\n' state switch http-v4 http-v6 dns-v4 dns-v6 return >"$matrix"
failures=0
row() {  # row STATE SWITCH EXPECTED...: probes once, records the row, compares it with the promise
  local state=$1 switch=$2
  shift 2
  local got
  got="$(probe_http "$LAB_WEB_IP") $(probe_http "[$LAB_WEB_IP6]") $(probe_dns "$LAB_RESOLVER_IP")"
  got+=" $(probe_dns "$LAB_RESOLVER_IP6") $(probe_return)"
  # shellcheck disable=SC2086
  printf '%-12s %-6s %-8s %-8s %-8s %-8s %-8s\n' "$state" "$switch" $got >>"$matrix"
  if [ "$got" != "$*" ]; then
    echo "MISMATCH $state (switch $switch): got \"$got\", promised \"$*\"" | tee -a "$matrix" >&2
    failures=$((failures + 1))
  fi
}

# One pass through the states. The IPv6 routes that block IPv6 outlive a killed core until its next start
# (IPv6 is never let around the tunnel); the kill switch's rules outlive it on purpose.
states() {  # states off|on
  local sw=$1 on=false up_row=(node blocked node blocked direct) down_row
  [ "$sw" = on ] && on=true
  if $on; then down_row=(blocked blocked blocked blocked blocked); else down_row=(direct direct direct direct direct); fi
  row paused "$sw" direct direct direct direct direct

  node_dropped on
  local before
  before=$(count "node try connect")
  cmd start >/dev/null
  check wait_for 10 bash -c "[ \$(grep -c 'node try connect' $work/core.log) -gt $before ]"
  row connecting "$sw" "${down_row[@]}"
  node_dropped off
  check wait_for 60 tunnel_up
  [ "$(cmd status | json_get kill_switch)" = "$on" ] || { dump_logs; fail "status kill_switch is not $on"; }
  row up "$sw" "${up_row[@]}"

  before=$(count "keepalive seen timeout")
  node_dropped on
  local dropped_at=$SECONDS
  check wait_for 10 bash -c "[ \$(grep -c 'keepalive seen timeout' $work/core.log) -gt $before ]"
  row reconnecting "$sw" "${down_row[@]}"
  sleep $((6 - (SECONDS - dropped_at) > 0 ? 6 - (SECONDS - dropped_at) : 0))
  node_dropped off
  check wait_for 60 tunnel_up

  kill -KILL "$core_pid"
  wait "$core_pid" 2>/dev/null || true
  if $on; then row killed "$sw" "${down_row[@]}"; else row killed "$sw" direct blocked direct blocked direct; fi
  start_core
  check wait_for 60 tunnel_up
  row restarted "$sw" "${up_row[@]}"

  cmd stop >/dev/null
  check wait_for 10 tables_restored
  row stopped "$sw" direct direct direct direct direct
}

start_core
states off
check [ "$(cmd settings '{"kill_switch":true}' | json_get kill_switch)" = "true" ]
check no_kill_switch  # paused: nothing in force yet
states on

# 100 fresh return names in a row, the kill switch on: each first connection goes direct.
cmd start >/dev/null
check wait_for 60 tunnel_up
for i in $(seq 1 100); do
  in_client curl -s -o /dev/null --max-time 4 "http://r$i.ret.lab.example/first$i" || true
done
direct_first=$(for i in $(seq 1 100); do source_of http "/first$i"; done | grep -cx "$LAB_CLIENT_IP" || true)
echo "first connections of 100 fresh return names that went direct: $direct_first" | tee -a "$matrix"
[ "$direct_first" -eq 100 ] || failures=$((failures + 1))

# The switch turned off while the tunnel runs: the rules go at once (the routes stay with the tunnel).
cmd settings '{"kill_switch":false}' >/dev/null
check no_kill_switch
check [ "$(cmd status | json_get kill_switch)" = "false" ]
# A clean exit with the switch on leaves nothing behind.
cmd settings '{"kill_switch":true}' >/dev/null
check wait_for 60 tunnel_up
kill -TERM "$core_pid"
rc=0
wait "$core_pid" || rc=$?
check [ "$rc" -eq 0 ]
check tables_restored

cat "$matrix"
[ "$failures" -eq 0 ] || { dump_logs; fail "$failures rows broke the promise"; }
echo "PASS"
