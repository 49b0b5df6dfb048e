#!/usr/bin/env bash
# Why traffic goes where it goes, with the real core and the real test node, once per capture method. The
# rules send everything through the node but one "return" domain and block one "lock" domain; curl fetches
# a page through the node (1 MiB), a page of the return domain, and the locked name. Then:
#   - "connections" lists each with its decision and rule: the page through the node (default), the return
#     page (return_domains; with TUN its connection bypasses the adapter, so only its DNS query is listed),
#     and the locked name's DNS query (lock_domains; it never gets an address); never the node's address;
#   - the bytes of the page through the node are within 10 % of what curl reports for the direction that
#     carries the payload (bytes_in against curl's body and response headers); its bytes out at least
#     carry the request curl sent (they also hold every ACK, so they are no measure of the request size);
#   - "rule_hits" equals the new flows per rule that "connections" shows since the rules were saved;
#   - "explain" names the rules for the two names and for the node page's address, and with "resolve" it
#     looks up a name never seen, through the tunnel, so that its address is learned;
#   - "selection" names the pinned node by hash only.
#
# usage: why_test.sh LAB_SCRIPT VEYRA TESTNODE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"

lab_begin "$lab" "vwy$$"
in_inet() { ip netns exec "$LAB_NS_INET" "$@"; }

start_rule_web  # also on 192.0.2.81 and .82
in_inet ip addr add 192.0.2.84/32 dev lo
head -c $((1 << 20)) /dev/urandom >"$work/www/big.bin"
node_nat
cat >"$work/zone" <<ZONE
site.lab.example        192.0.2.82:NL
direct.lab.example      192.0.2.81:NL
new.direct.lab.example  192.0.2.84:NL
ads.lab.example         192.0.2.83:NL
captive.apple.com       $LAB_WEB_IP
ifconfig.me             $LAB_WEB_IP
connectivitycheck.gstatic.com $LAB_WEB_IP
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone"

mkdir -p "$work/app/Veyra" "$work/app/xdg"
printf '1' >"$work/app/Veyra/run.fl"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/app/Veyra/use-node.json"
echo '{"default_decision":2}' >"$work/app/Veyra/rules.json"
rules='{"default_decision":2,"return_domains":{"direct.lab.example":{}},"lock_domains":{"ads.lab.example":{}}}'

tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
# An "explain" reply in one line: decision, rule, seen_in_dns, resolved, address=decision:list;...
explain_py=$(cat <<'PY'
import json, sys
j = json.load(sys.stdin)
a = ";".join(f"{x['address']}={x['decision']}:{x['rule']['list']}" for x in j["addresses"])
print(j["decision"], j["rule"]["list"] + ":" + j["rule"]["entry"], j["seen_in_dns"], j["resolved"], a)
PY
)

failures=0
expect() {  # expect WHAT GOT WANT
  if [ "$2" != "$3" ]; then
    echo "MISMATCH $method: $1: $2 (want $3)" >&2
    failures=$((failures + 1))
  fi
}

# checks METHOD CONNECTIONS HITS CURL_SITE CURL_DIRECT: prints one line per check, "ok ..." or "bad ...".
checks() {
  python3 - "$@" "$LAB_NODE1_IP" <<'PY'
import json, sys
method, conns, hits, site, direct, node_ip = sys.argv[1:7]
conns, hits = json.loads(conns), json.loads(hits)
rows = conns["connections"]
def say(ok, what): print(("ok " if ok else "bad ") + what)
def rule(r): return f'{r["rule"]["list"]}:{r["rule"]["entry"]}'

say(all(r["address"] != node_ip for r in rows), "no row names the node's address")
say(len(rows) <= 512, "at most 512 rows")
say(all(rows[i]["first_seen"] >= rows[i + 1]["first_seen"] for i in range(len(rows) - 1)), "newest first")

# The page through the node: one TCP row to its address, port 80.
site_rows = [r for r in rows if r["address"] == "192.0.2.82" and r["proto"] == "tcp" and r["port"] == 80]
say(len(site_rows) == 1, f"one row for the page through the node (got {len(site_rows)})")
if site_rows:
    r = site_rows[0]
    size_down, size_header, size_request = map(int, site.split())
    want_in = size_down + size_header
    say(r["decision"] == 2 and rule(r) == "default:", f"node page: decision {r['decision']} rule {rule(r)}")
    ratio = r["bytes_in"] / want_in
    say(0.9 <= ratio <= 1.1, f"node page: bytes_in {r['bytes_in']} vs curl body+headers {want_in} (ratio {ratio:.3f})")
    say(r["bytes_out"] >= size_request, f"node page: bytes_out {r['bytes_out']} >= curl's request {size_request}")
    print(f"table {method} node page: bytes_in {r['bytes_in']} curl {want_in} ratio {ratio:.3f}; "
          f"bytes_out {r['bytes_out']} (request {size_request} + ACKs)")

# The return page: with packet diversion its connection is judged (and counted out) packet by packet; with TUN
# it takes the bypass route from its first packet and never enters the adapter.
direct_rows = [r for r in rows if r["address"] == "192.0.2.81" and r["proto"] == "tcp"]
if method == "nfqueue":
    say(len(direct_rows) == 1, f"one row for the return page (got {len(direct_rows)})")
    for r in direct_rows:
        _, _, size_request = map(int, direct.split())
        say(r["decision"] == 1 and rule(r) == "return_domains:direct.lab.example" and r["name"] == "direct.lab.example",
            f"return page: decision {r['decision']} rule {rule(r)} name {r['name']!r}")
        say(r["bytes_out"] >= size_request and r["bytes_in"] == 0,
            f"return page: bytes_out {r['bytes_out']} >= request {size_request}, bytes_in {r['bytes_in']} (replies bypass the capture)")
        print(f"table {method} return page: bytes_out {r['bytes_out']} bytes_in {r['bytes_in']}")
else:
    say(not direct_rows, "TUN: the return page's connection bypasses the adapter")
    for r in direct_rows: print("table unexpected", r)

# The DNS queries: each with the name asked for; the locked name's refused by its rule.
def dns_rows(name): return [r for r in rows if r["proto"] == "udp" and r["port"] == 53 and r["name"] == name]
lock = dns_rows("ads.lab.example")
say(len(lock) >= 1 and all(r["decision"] == 3 and rule(r) == "lock_domains:ads.lab.example" for r in lock),
    f"locked name: {len(lock)} DNS row(s), {[rule(r) for r in lock]}")
for name in ("site.lab.example", "direct.lab.example"):
    q = dns_rows(name)
    say(len(q) >= 1 and all(r["decision"] == 2 and rule(r) == "dns:" and r["bytes_in"] > 0 for r in q),
        f"{name}: {len(q)} DNS row(s) through the node, answered")
print(f"table {method} locked name: {len(lock)} DNS queries blocked by lock_domains:ads.lab.example")

# rule_hits: the new flows per rule since the rules were saved, as "connections" shows them.
since = hits["since"]
counted = {}
for r in rows:
    if r["first_seen"] < since: continue
    key = r["rule"]["list"]
    if key in ("default", "private", "dns"):
        counted[key] = counted.get(key, 0) + 1
    else:
        counted.setdefault(key, {})
        counted[key][r["rule"]["entry"]] = counted[key].get(r["rule"]["entry"], 0) + 1
say(counted == hits["hits"], f"rule_hits {json.dumps(hits['hits'], sort_keys=True)} == connections {json.dumps(counted, sort_keys=True)}")
print(f"table {method} rule_hits {json.dumps(hits['hits'], sort_keys=True)}")
print("done")
PY
}

run_method() {
  method=$1
  local site direct conns hits line explain
  printf '{"transport":"http_post","capture_method":"%s","connect_country":"","socks5_enabled":false,"socks5_port":1080}' \
    "$method" >"$work/app/Veyra/config.json"
  start_core
  check wait_for 60 tunnel_up
  check [ "$(cmd settings | json_get capture_method)" = "\"$method\"" ]
  # The rules, saved now: the hit counts start here.
  cmd routing_rules "$rules" >/dev/null
  sleep 0.5

  # curl's own counts: body, response headers, request (headers and body) as sent.
  site=$(in_client curl -s -o /dev/null --max-time 20 -w '%{size_download} %{size_header} %{size_request}' \
    http://site.lab.example/big.bin || true)
  direct=$(in_client curl -s -o /dev/null --max-time 20 -w '%{size_download} %{size_header} %{size_request}' \
    http://direct.lab.example/page.txt || true)
  in_client curl -s -o /dev/null --max-time 4 http://ads.lab.example/page.txt && fail "$method: the locked name loaded"
  expect "curl through the node" "${site%% *}" $((1 << 20))
  expect "curl direct" "${direct%% *}" 6
  sleep 1  # the last ACKs and the connections' ends

  conns=$(cmd connections)
  hits=$(cmd rule_hits)
  echo "$conns" >"$work/connections-$method.json"
  local checked=no
  while read -r line; do
    case $line in
      ok*) ;;
      done) checked=yes ;;
      table*) echo "${line#table }" >>"$work/table.txt" ;;
      *) echo "MISMATCH $method: ${line#bad }" >&2; failures=$((failures + 1)) ;;
    esac
  done < <(checks "$method" "$conns" "$hits" "$site" "$direct")
  expect "the checks of the replies ran to the end" "$checked" yes

  # explain: the two names, the node page's address, a name never seen looked up through the tunnel.
  explain() { cmd explain "$1" | python3 -c "$explain_py"; }
  expect "explain direct.lab.example" "$(explain '{"target":"direct.lab.example"}')" \
    "1 return_domains:direct.lab.example True False 192.0.2.81=1:return_domains"
  expect "explain ads.lab.example" "$(explain '{"target":"ads.lab.example"}')" \
    "3 lock_domains:ads.lab.example False False "
  expect "explain 192.0.2.82" "$(explain '{"target":"192.0.2.82"}')" "2 default: False False "
  expect "explain new.direct.lab.example, resolved" "$(explain '{"target":"new.direct.lab.example","resolve":true}')" \
    "1 return_domains:direct.lab.example True True 192.0.2.84=1:return_domains"
  expect "explain an invalid target" "$(cmd explain '{"target":"no such/name"}' | json_get error)" \
    '"invalid target: not a host name or an IP address"'

  # selection: the pinned node by its hash, never its address.
  local sel
  sel=$(cmd selection)
  expect "selection names no address" "$(echo "$sel" | grep -c "$LAB_NODE1_IP" || true)" 0
  expect "selection's chosen node is the status's" "$(echo "$sel" | json_get chosen)" "$(cmd status | json_get node_hash)"

  stop_pid "$core_pid"
}

run_method nfqueue
run_method tun

echo "--- why (connections and rule hits against curl)"
cat "$work/table.txt"
if [ "$failures" -ne 0 ]; then
  dump_logs
  fail "$failures mismatch(es)"
fi
echo PASS
