#!/usr/bin/env bash
# The window says why traffic goes where it goes, against the real core and the test node in the lab: the
# selection popover, the check field of the routing page, the connections page with flows made by curl in
# the client namespace, a rule added from a row and the next flow to the site going directly. The core
# diverts packets ("capture_method": "nfqueue"), so it sees the direct flows too. One run per interface
# language, each with a core of its own (no rules yet).
#
#   gui_decisions_test.sh LAB CORE NODE DECISIONSTEST SHOTS_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3") wintest=$(realpath "$4") shots=$5
command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/setup installs it)"
command -v curl >/dev/null || fail "curl is missing (scripts/setup installs it)"
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"

lab_begin "$lab" "vgd$$"
domain=web.lab.example

start_web "a page of the lab's internet"
node_nat
printf '%s %s:NL\ncaptive.apple.com %s\nifconfig.me %s\nconnectivitycheck.gstatic.com %s\n' "$domain" \
  "$LAB_WEB_IP" "$LAB_WEB_IP" "$LAB_WEB_IP" "$LAB_WEB_IP" >"$work/zone"
cat >"$work/welcome.json" <<JSON
{"client_location":"Lab City","node_city":"Labtown","client_country":"RU","client_id":"lab-client-5d2e",
 "nodes":{"NL":["n1.veyra.example:198.51.100.10"],"DE":["n2.veyra.example:198.51.100.11"]}}
JSON
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --welcome-json="$work/welcome.json" \
  --tun=vnode0 --dns-zone="$work/zone"

start_xvfb

# run LANG: a fresh core (paused, no rules, packet diversion) and one walk.
run() {
  local lang=$1 dir="$work/$1" rc=0 core_pid
  mkdir -p "$dir/core/Veyra" "$dir/core/xdg" "$dir/gui/xdg" "$dir/gui/run"
  chmod 700 "$dir/gui/run"
  printf '{"transport":"http_post","capture_method":"nfqueue","connect_country":"","socks5_enabled":false,"socks5_port":1080}' \
    >"$dir/core/Veyra/config.json"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$dir/core" XDG_CONFIG_HOME="$dir/core/xdg" LANG=C \
    "$core_bin" >"$dir/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
  # The window starts once the core answers its commands (not only once its port is open).
  check wait_for 20 bash -c "ip netns exec $LAB_NS_CLIENT curl -s --max-time 1 -X POST --data '{\"cmd\":\"hello\",\"data\":null}' http://127.0.0.1:52789/cmd | grep -q app_version"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" HOME="$dir/gui" XDG_CONFIG_HOME="$dir/gui/xdg" \
    XDG_RUNTIME_DIR="$dir/gui/run" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG="$lang" \
    timeout 300 "$wintest" --domain="$domain" --web="$LAB_WEB_IP" --shots="$shots" >"$dir/gui.log" 2>&1 || rc=$?
  grep -E '^(==|PASS|FAIL|screenshot)' "$dir/gui.log" || true
  if [ "$rc" -ne 0 ]; then
    cat "$dir/gui.log" >&2
    tail -n 60 "$dir/core.log" >&2
    fail "decisions window test ($lang) ended with status $rc"
  fi
  # The rule the window saved is the core's stored rule, and the last fetch came straight from the client.
  grep -qE "$domain|$LAB_WEB_IP" "$dir/core/Veyra/rules.json" || fail "rules.json lacks the rule added from the row"
  tail -n 1 <(grep '"GET /page.txt' "$work/web.log") | grep -q "^$LAB_CLIENT_IP " ||
    fail "the last fetch did not come directly"
  stop_pid "$core_pid"
  for _ in $(seq 1 50); do in_client iptables -S 2>/dev/null | grep -q VEYRA_CAPTURE || break; sleep 0.1; done
}

echo "== Russian"
run ru_RU.UTF-8
echo "== English"
run en_US.UTF-8
echo "PASS gui_decisions_test"
