#!/usr/bin/env bash
# The real window shows nothing stale or false, against the real core and the test node in the lab and a
# stand-in core on the client's default gateway (the router, with a banned node of its own). The core runs as
# its service manager runs it: started again a second after it ends (a capture-method change ends it), unless
# the window test holds it back to show a dead core. See client/tests/truth_window_test.cpp for the steps.
#
#   gui_truth_test.sh LAB CORE NODE STANDIN TRUTHTEST SHOTS_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3") standin=$(realpath "$4")
truthtest=$(realpath "$5") shots=$6
command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/setup installs it)"

lab_begin "$lab" "vtr$$"
router=$LAB_CLIENT_GW

# The internet: the capture device's checks.
mkdir -p "$work/www"
touch "$work/www/hotspot-detect.html" "$work/www/ip"
(cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind "$LAB_WEB_IP" 80) \
  >"$work/web.log" 2>&1 &
pids+=($!)

# The node answers for the core's two built-in nodes (so a ban moves the core to the other one).
node_nat
printf 'captive.apple.com %s\nifconfig.me %s\nconnectivitycheck.gstatic.com %s\n' "$LAB_WEB_IP" "$LAB_WEB_IP" \
  "$LAB_WEB_IP" >"$work/zone"
cat >"$work/welcome.json" <<JSON
{"client_location":"Lab City","node_city":"Labtown","client_country":"RU","client_id":"lab-client-truth",
 "nodes":{"NL":["n1.veyra.example:198.51.100.10"],"DE":["n2.veyra.example:198.51.100.11"]}}
JSON
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --welcome-json="$work/welcome.json" \
  --tun=vnode0 --dns-zone="$work/zone"

# The router's core: a stand-in with a banned node of its own.
ip netns exec "$LAB_NS_INET" "$standin" --listen="$router" --port=52789 --device-type=router \
  --banned=7e57b0b0:NL >"$work/router.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q listening "$work/router.log" || fail "router stand-in is not listening"

start_xvfb

# The core under a service manager of our own: started again 1 s after it ends (as veyra.service's
# Restart=always, RestartSec=1), held back while $work/hold exists, ended for good by $work/stop. The pid of the
# running core is in $work/core.pid.
mkdir -p "$work/core/Veyra" "$work/core/xdg"
supervise() {
  local pid
  while [ ! -e "$work/stop" ]; do
    if [ -e "$work/hold" ]; then sleep 0.1; continue; fi
    ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/core" XDG_CONFIG_HOME="$work/core/xdg" \
      LANG=C "$core_bin" >>"$work/core.log" 2>&1 &
    pid=$!
    echo "$pid" >"$work/core.pid"
    wait "$pid" || true
    echo "supervisor: the core (pid $pid) ended" >>"$work/core.log"
    [ -e "$work/stop" ] || sleep 1
  done
}
supervise &
supervisor=$!
# On the way out: no new start, the running core ended by its pid, then the supervisor.
end_supervised() {
  touch "$work/stop"
  rm -f "$work/hold"
  local pid
  pid=$(cat "$work/core.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then kill -CONT "$pid" 2>/dev/null || true; stop_pid "$pid"; fi
  stop_pid "$supervisor"
}
trap 'end_supervised; lab_end' EXIT
wait_for 10 in_client bash -c 'exec 3<>/dev/tcp/127.0.0.1/52789' 2>/dev/null || { dump_logs; fail "core not serving"; }

mkdir -p "$work/gui/xdg" "$work/gui/run"
chmod 700 "$work/gui/run"
rc=0
ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" HOME="$work/gui" XDG_CONFIG_HOME="$work/gui/xdg" \
  XDG_RUNTIME_DIR="$work/gui/run" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=ru_RU.UTF-8 \
  timeout 300 "$truthtest" --router="$router" --core-config="$work/core/Veyra/config.json" \
  --core-pid="$work/core.pid" --hold="$work/hold" --shots="$shots" >"$work/gui.log" 2>&1 || rc=$?
grep -E '^(==|PASS|FAIL|screenshot|truth:)' "$work/gui.log" || true
if [ "$rc" -ne 0 ]; then
  cat "$work/gui.log" >&2
  dump_logs
  fail "truth test ended with status $rc"
fi
# The core ended itself once for the capture method (status 0) and was killed once.
grep -q 'capture method changed, exiting' "$work/core.log" || fail "the core did not end itself for the capture method"
echo "PASS gui_truth_test"
