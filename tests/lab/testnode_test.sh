#!/usr/bin/env bash
# The test node in a lab's node namespace, reached from the client namespace by an independent Python
# client that verifies the node's certificate against the client's trust store (the lab CA).
set -euo pipefail
lab=$(realpath "$1") node_bin=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
client=$here/node_client.py
. "$here/common.sh"
require_root

lab_begin "$lab" "vtn$$"

# start_node NAME FLAGS...: a node with the lab's node certificate.
start_node() {
  local name=$1
  shift
  start_node_with "$node_bin" "$name" "$LAB_NODE_CERT" "$LAB_NODE_KEY" "$@"
}

run_client() {
  ip netns exec "$LAB_NS_CLIENT" /usr/bin/python3 "$client" "$@" || {
    for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 30 "$log" >&2; done
    fail "client: $*"
  }
}

echo '{"node_name":"lab-node-1","node_country":"NL"}' >"$work/welcome.json"
echo '{"notification_banner":"lab banner"}' >"$work/status.json"

start_node node1 --listen="$LAB_NODE1_IP" --echo --welcome-json="$work/welcome.json" \
  --status-json="$work/status.json" --status-every=0.5 --head-log="$work/heads"
start_node node2 --listen="$LAB_NODE2_IP" --no-welcome
start_node node3 --listen="$LAB_NODE3_IP" --close-after=1
start_node node4 --listen="$LAB_NODE4_IP" --stall-read --status-every=0.2

run_client session "$LAB_NODE1_DOMAIN" --heads-out="$work/sent-heads" --client-ip="$LAB_CLIENT_IP" \
  --node-name=lab-node-1 --status-json="$work/status.json"
cmp -s "$work/heads" "$work/sent-heads" || fail "the node's head log differs from the heads sent"
run_client no-welcome "$LAB_NODE2_DOMAIN"
run_client refused "$LAB_NODE2_DOMAIN"
run_client close-after "$LAB_NODE3_DOMAIN"
run_client stall-read "$LAB_NODE4_DOMAIN"

# SIGTERM stops every node cleanly.
for i in "${!pids[@]}"; do
  kill -TERM "${pids[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  [ "$status" -eq 0 ] || { tail -n 20 "$work/node$((i + 1)).log" >&2; fail "node$((i + 1)) exited with $status"; }
done
pids=()
echo "ok: test node"
