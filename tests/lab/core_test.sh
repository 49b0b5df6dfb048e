#!/usr/bin/env bash
# The real core in the lab's client namespace against test nodes: start-up paused, node selection by fast
# ping, registration over TLS, the command API and the SOCKS5 proxy through real clients, the session's
# reactions to misbehaving nodes, and the exit statuses.
#
# Until the capture device exists the core runs paused, and a paused core never blames a node; the
# session reactions are therefore shown with the session probe: the same engine and TLS transport with a
# capture device that accepts everything.
#
# usage: core_test.sh LAB_SCRIPT VEYRA TESTNODE SEALING_KEY SESSION_PROBE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3") key=$4 probe=$(realpath "$5")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root

lab_begin "$lab" "vco$$"

node_hash() { printf '%s' "$1" | sha256sum | cut -c1-4; }

# start_core NAME: the core with its own storage folder, console output in $work/core-NAME.log.
start_core() {
  local name=$1
  mkdir -p "$work/$name/Veyra" "$work/$name/xdg"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/$name" XDG_CONFIG_HOME="$work/$name/xdg" \
    LANG=C "$core_bin" >"$work/core-$name.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
}
# wait_log NAME TEXT SECONDS
wait_log() {
  local i
  for i in $(seq 1 $(($3 * 10))); do
    grep -qF -- "$2" "$work/core-$1.log" && return 0
    kill -0 "$core_pid" 2>/dev/null || break
    sleep 0.1
  done
  dump_logs
  fail "no \"$2\" in $1 within $3 s"
}
# stop_core: SIGTERM; the core must end with status 0.
stop_core() {
  local rc=0
  kill -TERM "$core_pid"
  wait "$core_pid" || rc=$?
  [ "$rc" -eq 0 ] || { dump_logs; fail "core ended with status $rc after SIGTERM"; }
}
use_node() {  # use_node NAME DOMAIN IP: pins the core's node
  mkdir -p "$work/$1/Veyra"
  printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$2" "$3" >"$work/$1/Veyra/use-node.json"
}

cat >"$work/welcome.json" <<JSON
{"client_id":"lab-client-1","client_location":"Lab City","node_country":"NL","node_city":"Labtown",
 "client_country":"RU","notification_banner":"welcome to the lab",
 "nodes":{"NL":["$LAB_NODE1_DOMAIN:$LAB_NODE1_IP","$LAB_NODE4_DOMAIN:$LAB_NODE4_IP"],"DE":["$LAB_NODE2_DOMAIN:$LAB_NODE2_IP"]},
 "cdns":["cdn.lab.example:pq"],"links":[{"icon":"star","title":"Help","url":"https://help.example/"}]}
JSON

# ---- 1. Start-up paused, selection among the built-in nodes, registration, command API --------------
# The built-in list holds n1 (NL, 198.51.100.10) and n2 (DE, 198.51.100.11); only n1 has a node and the
# user prefers NL. The bootstrap records cannot be fetched in the lab, so the built-in list is used.
start_node_with "$node_bin" builtin "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE4_IP" \
  --welcome-json="$work/welcome.json" --log-level=debug
mkdir -p "$work/main/Veyra"
printf '{"transport":"http_post","capture_method":"tun","connect_country":"NL","socks5_enabled":true,"socks5_port":1080,"sn":"","sc":""}' \
  >"$work/main/Veyra/config.json"
start_core main
wait_log main "get nodes error" 60
wait_log main "The best node from the preferred ones was selected" 30
wait_log main "send welcome message" 15

status=""
for _ in $(seq 1 100); do
  status=$(cmd status || true)
  [ "$(echo "$status" | json_get link_up 2>/dev/null)" = "true" ] && break
  sleep 0.1
done
echo "status: $status"
check [ "$(echo "$status" | json_get link_up)" = "true" ]
check [ "$(echo "$status" | json_get paused)" = "true" ]
check [ "$(echo "$status" | json_get tunnel_up)" = "false" ]
check [ "$(echo "$status" | json_get node_hash)" = "\"$(node_hash "$LAB_NODE4_IP")\"" ]
check [ "$(echo "$status" | json_get node_country)" = '"NL"' ]
check [ "$(echo "$status" | json_get input)" = "0" ]

info=$(cmd client_info)
echo "client_info: $info"
check [ "$(echo "$info" | json_get ip)" = "\"$LAB_CLIENT_IP\"" ]
check [ "$(echo "$info" | json_get client_id)" = '"lab-client-1"' ]
check [ "$(echo "$info" | json_get location)" = '"Lab City"' ]
check [ "$(echo "$info" | json_get banner)" = '"welcome to the lab"' ]
check [ "$(echo "$info" | json_get nodes)" = '{"DE": 1, "NL": 2}' ]
check [ "$(echo "$info" | json_get links 0 title)" = '"Help"' ]
echo "$info" | json_get interface_ip | grep -qE '^"10\.77\.0\.[0-9]+/' || fail "interface_ip: $info"

# config.json now holds the node and reserve lists the node sent, sealed.
sn=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sn"])' "$work/main/Veyra/config.json")
lines=$(python3 "$here/open_sealed.py" "$key" "$sn")
echo "stored nodes: $(echo "$lines" | tr '\n' ' ')"
for want in "$LAB_NODE1_DOMAIN:$LAB_NODE1_IP:NL" "$LAB_NODE4_DOMAIN:$LAB_NODE4_IP:NL" \
            "$LAB_NODE2_DOMAIN:$LAB_NODE2_IP:DE"; do
  echo "$lines" | grep -qxF "$want" || fail "config.json lacks $want"
done
grep -q '"sc": "v=1;data=' "$work/main/Veyra/config.json" || fail "config.json lacks the reserve list"

# The command API over real HTTP.
http() { in_client curl -s --max-time 5 -o "$work/body" -w '%{http_code}' "$@"; }
check [ "$(http -X GET http://127.0.0.1:52789/cmd)" = 400 ]
check [ "$(cat "$work/body")" = "bad json" ]
check [ "$(http --data '{"cmd":"no_such_command"}' http://127.0.0.1:52789/cmd)" = 200 ]
check [ "$(cat "$work/body")" = "null" ]
check [ "$(http --data '{"cmd":"hello"}' http://127.0.0.1:52789/other)" = 404 ]
hello=$(cmd hello)
check [ "$(echo "$hello" | json_get app_version)" = '"26.11.22"' ]
# Requests a browser could send are refused; a desktop core does not answer on its other addresses at all.
check [ "$(http -H 'Origin: http://evil.example' --data '{"cmd":"stop"}' http://127.0.0.1:52789/cmd)" = 403 ]
check [ "$(http -H 'Host: evil.example:52789' --data '{"cmd":"stop"}' http://127.0.0.1:52789/cmd)" = 403 ]
check [ "$(http --data '{"cmd":"stop"}' "http://$LAB_CLIENT_IP:52789/cmd" || true)" = 000 ]
check [ "$(echo "$(cmd status)" | json_get paused)" = "true" ]
# Settings: one key changes, the others stay.
settings=$(cmd settings '{"connect_country":"DE"}')
check [ "$(echo "$settings" | json_get connect_country)" = '"DE"' ]
check [ "$(echo "$settings" | json_get socks5_port)" = "1080" ]
check [ "$(cmd settings '{"socks5_port":"x"}')" = '{"error":"invalid settings"}' ]
check [ "$(cmd ban_node '"ffff"')" = '{"error":"node is not active"}' ]
check [ "$(cmd unban_node 5)" = '{"error":"invalid node hash"}' ]

# The SOCKS5 proxy with a real client: a web server in the "internet" namespace, reached through the core.
mkdir -p "$work/www" && echo "hello through the proxy" >"$work/www/page.txt"
(cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind "$LAB_WEB_IP" 80 \
  >"$work/web.log" 2>&1) &
pids+=($!)
for _ in $(seq 1 50); do
  in_client curl -s --max-time 1 -o /dev/null "http://$LAB_WEB_IP/page.txt" && break
  sleep 0.1
done
check [ "$(in_client curl -s --max-time 5 --socks5-hostname 127.0.0.1:1080 "http://$LAB_WEB_IP/page.txt")" = \
  "hello through the proxy" ]
# A client outside the allowed networks is turned away.
if in_client curl -s --max-time 5 --socks5-hostname "$LAB_CLIENT_IP:1080" "http://$LAB_WEB_IP/page.txt"; then
  fail "proxy served a client outside the allowed networks"
fi
grep -qF "connection not allowed" "$work/core-main.log" || fail "no refusal logged"
# The core's own loopback services are not reachable through the proxy: reply 2 (not allowed by ruleset).
reply=$(in_client python3 - <<'PY'
import socket
s = socket.create_connection(("127.0.0.1", 1080), timeout=5)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x01" + bytes([127, 0, 0, 1]) + (52789).to_bytes(2, "big"))
print(s.recv(10).hex())
PY
)
check [ "$reply" = "05020001000000000000" ]

# SIGTERM while a session runs: status 0.
stop_core
echo "main scenario passed"

# ---- 2. Session reactions to misbehaving nodes (three probes side by side) ---------------------------
# mute: never answers the registration; dropper: drops the link 10 s after it; slowdrop: after 61 s.
start_node_with "$node_bin" mute "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --no-welcome
start_node_with "$node_bin" dropper "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE2_IP" --close-after=10 \
  --log-level=debug
start_node_with "$node_bin" slowdrop "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE3_IP" --close-after=61
run_probe() {  # run_probe NAME DOMAIN IP SESSIONS
  mkdir -p "$work/$1/xdg"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/$1" XDG_CONFIG_HOME="$work/$1/xdg" \
    "$probe" "$2" "$3" "$4" >"$work/$1.out" 2>"$work/probe-$1.log" &
  pids+=($!)
  probe_pids+=($!)
}
probe_pids=()
run_probe mute "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" 1
run_probe drop "$LAB_NODE2_DOMAIN" "$LAB_NODE2_IP" 2
run_probe slow "$LAB_NODE3_DOMAIN" "$LAB_NODE3_IP" 1
for pid in "${probe_pids[@]}"; do wait "$pid" || { dump_logs; fail "a session probe failed"; }; done
for f in mute drop slow; do echo "$f: $(tr '\n' ' ' <"$work/$f.out")"; done
check [ "$(sed -n 1p "$work/mute.out")" = \
  '{"error":"welcome response timeout after 5s","quarantined":false,"session":1}' ]
check [ "$(sed -n 1p "$work/drop.out")" = '{"error":"connection was lost too quickly","quarantined":true,"session":1}' ]
check [ "$(sed -n 1p "$work/slow.out")" = '{"error":"","quarantined":false,"session":1}' ]
# The registration after the quick drop names the dropped node, the first one does not.
check [ "$(grep -c 'dropped_node\\":\\"node2.lab.example' "$work/dropper.log")" -eq 1 ]
check [ "$(grep -c 'dropped_node\\":\\"\\"' "$work/dropper.log")" -eq 1 ]
echo "session scenarios passed"

# ---- 5. A wall clock in the past: "connected" still counts ---------------------------------------------
# A router's clock stands before its first time sync at power-on (and jumps when it syncs); the connected
# time is measured on a monotonic clock. The core starts with the tunnel on, under a clock set to 2020.
# (libfaketime preloaded into the core itself: the faketime wrapper would stand between it and our signals)
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
[ -n "$faketime_lib" ] || fail "libfaketime is missing (scripts/setup installs faketime)"
check [ "$(env LD_PRELOAD="$faketime_lib" FAKETIME="@2020-01-01 00:00:00" date -u +%Y)" = 2020 ]
mkdir -p "$work/past/Veyra" "$work/past/xdg"
printf '1' >"$work/past/Veyra/run.fl"
ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/past" XDG_CONFIG_HOME="$work/past/xdg" \
  LD_PRELOAD="$faketime_lib" FAKETIME="@2020-01-01 00:00:00" "$core_bin" >"$work/core-past.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
answers() { cmd status >/dev/null 2>&1; }
check wait_for 15 answers
check [ "$(cmd status | json_get paused)" = "false" ]
sleep 2.2
connected=$(cmd status | json_get connected)
echo "connected after 2.2 s with the clock in 2020: $connected"
check [ "$connected" -ge 2 ]
stop_core

# ---- 6. A storage folder that cannot be used: status 1 --------------------------------------------
rc=0
in_client env -i PATH="$PATH" APPDATA=/dev/null/nowhere "$core_bin" >"$work/bad.log" 2>&1 || rc=$?
check [ "$rc" -eq 1 ]
grep -qF '"message":"init config failed"' "$work/bad.log" || { cat "$work/bad.log"; fail "no fatal line"; }
echo "PASS"
