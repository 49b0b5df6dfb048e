#!/usr/bin/env bash
# The real window used with the keyboard alone, against the real core and the test node, in the lab: the
# window draws on a virtual X screen inside the client namespace, the node forwards real traffic through a
# TUN of its own and answers DNS from a small zone. One run per interface language, each with a core of its
# own (rules start empty); screenshots of the focused states go to SHOTS_DIR.
#
#   gui_keyboard_test.sh LAB CORE NODE KEYBOARDTEST SHOTS_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3") keyboardtest=$(realpath "$4") shots=$5
command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/setup installs it)"

lab_begin "$lab" "vky$$"
domain=web.lab.example

# The internet: the check pages the core fetches once the tunnel is up.
mkdir -p "$work/www"
touch "$work/www/hotspot-detect.html" "$work/www/ip"
(cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind "$LAB_WEB_IP" 80) \
  >"$work/web.log" 2>&1 &
pids+=($!)

node_nat
printf '%s %s:NL\ncaptive.apple.com %s\nifconfig.me %s\nconnectivitycheck.gstatic.com %s\n' "$domain" \
  "$LAB_WEB_IP" "$LAB_WEB_IP" "$LAB_WEB_IP" "$LAB_WEB_IP" >"$work/zone"
cat >"$work/welcome.json" <<JSON
{"client_location":"Lab City","node_city":"Labtown","client_country":"RU","client_id":"lab-client-keys",
 "nodes":{"NL":["n1.veyra.example:198.51.100.10"],"DE":["n2.veyra.example:198.51.100.11"]}}
JSON
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --welcome-json="$work/welcome.json" \
  --tun=vnode0 --dns-zone="$work/zone"

start_xvfb

# run LANG: a fresh core (paused, no rules) and one walk by keys.
run() {
  local lang=$1 dir="$work/$1" rc=0 core_pid
  mkdir -p "$dir/core/Veyra" "$dir/core/xdg" "$dir/gui/xdg" "$dir/gui/run"
  chmod 700 "$dir/gui/run"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$dir/core" XDG_CONFIG_HOME="$dir/core/xdg" LANG=C \
    "$core_bin" >"$dir/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
  for _ in $(seq 1 100); do
    ip netns exec "$LAB_NS_CLIENT" bash -c 'exec 3<>/dev/tcp/127.0.0.1/52789' 2>/dev/null && break
    sleep 0.1
  done
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" HOME="$dir/gui" XDG_CONFIG_HOME="$dir/gui/xdg" \
    XDG_RUNTIME_DIR="$dir/gui/run" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG="$lang" \
    timeout 300 "$keyboardtest" --domain="$domain" --shots="$shots" >"$dir/gui.log" 2>&1 || rc=$?
  grep -E '^(==|PASS|FAIL|screenshot|focus:|page|keyboard:)' "$dir/gui.log" || true
  if [ "$rc" -ne 0 ]; then
    cat "$dir/gui.log" >&2
    tail -n 40 "$dir/core.log" >&2
    fail "keyboard test ($lang) ended with status $rc"
  fi
  # The rule saved by keys is the core's stored rule.
  grep -q "$domain" "$dir/core/Veyra/rules.json" || fail "rules.json lacks the direct domain"
  stop_pid "$core_pid"
  for _ in $(seq 1 50); do ip netns exec "$LAB_NS_CLIENT" ip link show veyra0 >/dev/null 2>&1 || break; sleep 0.1; done
}

echo "== Russian"
run ru_RU.UTF-8
echo "== English"
run en_US.UTF-8
echo "PASS gui_keyboard_test"
