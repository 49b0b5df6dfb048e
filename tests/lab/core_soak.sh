#!/usr/bin/env bash
# Memory over a long run: the real core against a test node that drops every link after a few seconds,
# so the core reconnects all the time, while the command API is polled every second as the GUI does.
# Prints the core's resident set size at the start and then once a minute. Not part of the test suite.
#
# usage: core_soak.sh LAB_SCRIPT VEYRA TESTNODE [MINUTES]
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3") minutes=${4:-10}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root

lab_begin "$lab" "vsk$$"
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE4_IP" --close-after=5
mkdir -p "$work/core/Veyra" "$work/core/xdg"
ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/core" XDG_CONFIG_HOME="$work/core/xdg" \
  "$core_bin" >"$work/core.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")

rss() { awk '/^VmRSS/ {print $2}' "/proc/$core_pid/status"; }
sessions() { grep -c "send welcome message" "$work/core.log" || true; }
for _ in $(seq 1 300); do grep -q "send welcome message" "$work/core.log" && break; sleep 0.1; done
echo "minute 0: rss ${rss_kb:=$(rss)} kB, sessions $(sessions)"
end=$((SECONDS + minutes * 60)) next=$((SECONDS + 60)) minute=0
while [ $SECONDS -lt $end ]; do
  ip netns exec "$LAB_NS_CLIENT" curl -s --max-time 2 -o /dev/null --data '{"cmd":"status"}' \
    http://127.0.0.1:52789/cmd || true
  if [ $SECONDS -ge $next ]; then
    minute=$((minute + 1)) next=$((next + 60))
    echo "minute $minute: rss $(rss) kB, sessions $(sessions)"
  fi
  sleep 1
done
kill -0 "$core_pid" || fail "core ended during the run"
echo "end: rss $(rss) kB after $(sessions) sessions"
