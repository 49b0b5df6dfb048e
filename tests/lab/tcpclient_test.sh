#!/usr/bin/env bash
# The core's TLS transport against the test node in the lab: the client namespace trusts only the lab CA
# through its own /etc/ssl, so these runs exercise the system trust store and the name check for real.
set -euo pipefail
lab=$(realpath "$1") node_bin=$(realpath "$2") probe=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root

lab_begin "$lab" "vtc$$"
state=$(dirname "$LAB_NODE_CERT")

start_node() { start_node_with "$node_bin" "$@"; }

probe() {
  ip netns exec "$LAB_NS_CLIENT" "$probe" post "$@" || {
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
