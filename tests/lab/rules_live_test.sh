#!/usr/bin/env bash
# Routing rules saved while the tunnel carries traffic, with the real core and the real test node (TUN, NAT,
# DNS with countries), once per capture method. A paced download of 192 MiB (about 24 s) runs through the
# tunnel from the "internet" while a rule is saved five times through the command API; then:
#   - the download arrives whole, with the SHA-256 it left with (no reset, nothing lost);
#   - the session is the same: the node answered one registration, the status's node and connected clock
#     went on (a new session restarts the clock);
#   - each save applies to the next connection: a name added as "return" goes direct (the web server sees the
#     client's own address), one taken out again goes through the node, and (TUN) its bypass route is gone;
#   - a settings change the session is made with (the transport) still starts a new session.
# Between the two capture methods the core is told the new method through the API: it answers with the
# settings object and then ends with status 0 (the service manager would start it again; here the test does).
#
# usage: rules_live_test.sh LAB_SCRIPT VEYRA TESTNODE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"

lab_begin "$lab" "vrl$$"
in_inet() { ip netns exec "$LAB_NS_INET" "$@"; }

# The web server on the lab's web address and on the addresses of four names the rules will send direct.
start_rule_web
for i in 83 84; do in_inet ip addr add "192.0.2.$i/32" dev lo; done
node_nat
cat >"$work/zone" <<ZONE
web.lab.example     $LAB_WEB_IP:NL
a1.lab.example      192.0.2.81:NL
a2.lab.example      192.0.2.82:NL
a3.lab.example      192.0.2.83:NL
a4.lab.example      192.0.2.84:NL
captive.apple.com   $LAB_WEB_IP
ifconfig.me         $LAB_WEB_IP
connectivitycheck.gstatic.com $LAB_WEB_IP
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone"

mkdir -p "$work/app/Veyra" "$work/app/xdg"
printf '1' >"$work/app/Veyra/run.fl"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/app/Veyra/use-node.json"
printf '{"transport":"http_post","capture_method":"tun","connect_country":"","socks5_enabled":false,"socks5_port":1080}' \
  >"$work/app/Veyra/config.json"
echo '{"default_decision":2}' >"$work/app/Veyra/rules.json"

tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
registrations() { grep -c '"message":"welcome answered"' "$work/node.log" || true; }
# Where the request for PATH came from: node, direct (the client's own address), or none.
fetched_via() {
  local src
  src=$(awk -v p="GET $1 " 'index($0, p) { s = $1 } END { print s }' "$work/web.log")
  case $src in
    "$LAB_NODE1_IP") echo node ;;
    "$LAB_CLIENT_IP") echo direct ;;
    "") echo none ;;
    *) echo "other($src)" ;;
  esac
}
# get NAME TAG: fetches the page of NAME with a path of its own; prints where it came from.
get() {
  in_client curl -s -o /dev/null --max-time 10 "http://$1/page.txt?$2" || true
  fetched_via "/page.txt?$2"
}
bypass_route() { in_client ip -4 route show "$1" | grep -q "metric 42420"; }
# save N NAMES...: saves rules that send NAMES direct; the reply must list them.
save() {
  local n=$1 names="" reply
  shift
  for name in "$@"; do names+="${names:+,}\"$name\":{}"; done
  reply=$(cmd routing_rules "{\"default_decision\":2,\"return_domains\":{$names}}")
  [ "$(echo "$reply" | json_get return_domains | tr -d ' ')" = "{$names}" ] || fail "save $n: reply $reply"
}

failures=0
expect() {  # expect WHAT GOT WANT
  if [ "$2" != "$3" ]; then
    echo "MISMATCH $method: $1: $2 (want $3)" >&2
    failures=$((failures + 1))
  fi
}

size=$((192 << 20))
head -c "$size" /dev/urandom >"$work/bulk"
want_hash=$(sha256sum "$work/bulk" | cut -d' ' -f1)
port=9100

run_method() {
  method=$1
  local before_regs status0 node0 fetch_pid source_pid got_hash connected regs went_on
  in_client env -i PATH="$PATH" APPDATA="$work/app" XDG_CONFIG_HOME="$work/app/xdg" "$core_bin" \
    >>"$work/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
  check wait_for 60 tunnel_up
  check [ "$(cmd settings | json_get capture_method)" = "\"$method\"" ]
  expect "page through the tunnel" "$(get web.lab.example "$method-0")" node
  before_regs=$(registrations)
  status0=$(cmd status)
  node0=$(echo "$status0" | json_get node_hash)

  # The download: 192 MiB at 8 MiB/s, about 24 s, through the node.
  port=$((port + 1))
  in_inet python3 "$here/bulk.py" source "$LAB_WEB_IP" "$port" "$work/bulk" $((8 << 20)) \
    >"$work/source-$method.out" &
  source_pid=$!
  check wait_for 10 grep -q listening "$work/source-$method.out"
  in_client python3 "$here/bulk.py" fetch "$LAB_WEB_IP" "$port" >"$work/fetch-$method.out" 2>&1 &
  fetch_pid=$!
  sleep 1

  # Five saves while it runs; each applies to the next connection.
  save 1 a1.lab.example
  expect "save 1: a1" "$(get a1.lab.example "$method-1")" direct
  [ "$method" = tun ] && expect "save 1: a1's bypass route" "$(bypass_route 192.0.2.81 && echo yes || echo no)" yes
  sleep 1
  save 2 a1.lab.example a2.lab.example
  expect "save 2: a2" "$(get a2.lab.example "$method-2")" direct
  sleep 1
  save 3 a2.lab.example
  expect "save 3: a1 taken out" "$(get a1.lab.example "$method-3a")" node
  expect "save 3: a2 kept" "$(get a2.lab.example "$method-3b")" direct
  [ "$method" = tun ] && expect "save 3: a1's bypass route" "$(bypass_route 192.0.2.81 && echo yes || echo no)" no
  sleep 1
  save 4 a2.lab.example a3.lab.example
  expect "save 4: a3" "$(get a3.lab.example "$method-4")" direct
  sleep 1
  save 5 a2.lab.example a3.lab.example a4.lab.example
  expect "save 5: a4" "$(get a4.lab.example "$method-5")" direct
  expect "save 5: a page by name" "$(get web.lab.example "$method-5b")" node
  expect "download still running after the saves" "$(kill -0 "$fetch_pid" 2>/dev/null && echo yes || echo no)" yes

  wait "$fetch_pid" || true
  wait "$source_pid" || true
  got_hash=$(tail -n 1 "$work/fetch-$method.out")
  expect "download SHA-256" "$got_hash" "$want_hash"
  regs=$(registrations)
  expect "registrations during the saves" "$((regs - before_regs))" 0
  status=$(cmd status)
  expect "node" "$(echo "$status" | json_get node_hash)" "$node0"
  connected=$(echo "$status" | json_get connected)
  # The clock was not restarted: it shows at least the download's time (24 s) since the first status.
  went_on=no
  [ "$connected" -ge $(($(echo "$status0" | json_get connected) + 20)) ] && went_on=yes
  expect "connected clock went on" "$went_on" yes
  echo "$method: download of $size bytes intact: $([ "$got_hash" = "$want_hash" ] && echo yes || echo no)," \
    "registrations during the saves: $((regs - before_regs)), connected ${connected}s" | tee -a "$work/table.txt"

  # A setting the session is made with still starts a new one.
  check [ "$(cmd settings '{"transport":"websocket"}' | json_get transport)" = '"websocket"' ]
  new_session() { [ "$(registrations)" -gt "$regs" ] && tunnel_up; }
  expect "transport change: new session" "$(wait_for 30 new_session && echo yes || echo no)" yes
  cmd settings '{"transport":"http_post"}' >/dev/null
}

stop_for_new_method() {  # stop_for_new_method METHOD: the core answers, then ends with status 0
  local reply rc=0
  reply=$(cmd settings "{\"capture_method\":\"$1\"}" || true)
  expect "capture method reply" "$(echo "$reply" | json_get capture_method 2>/dev/null || echo "\"$reply\"")" "\"$1\""
  for _ in $(seq 1 100); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$core_pid" || rc=$?
  expect "exit status after the capture method change" "$rc" 0
}

run_method tun
stop_for_new_method nfqueue
run_method nfqueue
stop_for_new_method tun

cat "$work/table.txt"
if [ "$failures" -ne 0 ]; then
  dump_logs
  fail "$failures mismatch(es)"
fi
echo PASS
