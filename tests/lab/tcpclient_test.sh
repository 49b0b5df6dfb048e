#!/usr/bin/env bash
# The core's TLS transport against the test node in the lab: the client namespace trusts only the lab CA
# through its own /etc/ssl, so these runs exercise the system trust store and the name check for real.
set -euo pipefail
lab=$(realpath "$1") node_bin=$(realpath "$2") probe=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root

prefix=vtc$$
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  "$lab" down "$prefix" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$lab" up "$prefix" >/dev/null
eval "$("$lab" env "$prefix")"
state=$(dirname "$LAB_NODE_CERT")

# start_node NAME CERT KEY FLAGS...
start_node() {
  local name=$1 cert=$2 key=$3 i
  shift 3
  ip netns exec "$LAB_NS_NODE" "$node_bin" --cert="$cert" --key="$key" "$@" 2>"$work/$name.log" &
  pids+=($!)
  for i in $(seq 1 100); do
    grep -q '"message":"listening"' "$work/$name.log" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/$name.log" >&2; fail "node $name exited"; }
    sleep 0.1
  done
  fail "node $name is not listening"
}

probe() {
  ip netns exec "$LAB_NS_CLIENT" "$probe" "$@" || {
    for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 20 "$log" >&2; done
    fail "probe: $*"
  }
}

start_node good "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP"
start_node closing "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE2_IP" --close-after=1
start_node other-name "$state/other.crt" "$state/other.key" --listen="$LAB_NODE3_IP"
start_node unknown-ca "$state/rogue.crt" "$state/rogue.key" --listen="$LAB_NODE4_IP"

probe session "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP"
probe eof "$LAB_NODE2_DOMAIN" "$LAB_NODE2_IP"
probe refused "$LAB_NODE3_DOMAIN" "$LAB_NODE3_IP"
probe refused "$LAB_NODE4_DOMAIN" "$LAB_NODE4_IP"
echo "PASS"
