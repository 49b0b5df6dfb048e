#!/usr/bin/env bash
# The QUIC transport in the lab, against the test node and against independent QUIC software:
# - tshark decodes the client's Initial packet: the node's domain as server name, exactly "h3" as ALPN;
# - the QUIC library's own example client (Debian's ngtcp2-client) completes a handshake with the test
#   node's QUIC listener;
# - QuicClient registers and gets its ping answered, reads a clean end when the node closes, and refuses
#   nodes whose certificate does not verify for the name against the namespace's trust store.
#
# usage: quic_test.sh LAB_SCRIPT TESTNODE LINK_PROBE
set -euo pipefail
lab=$(realpath "$1") node_bin=$(realpath "$2") probe=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v tshark >/dev/null || fail "tshark is missing (scripts/setup installs it)"
command -v gtlsclient >/dev/null || fail "gtlsclient is missing (scripts/setup installs ngtcp2-client)"

lab_begin "$lab" "vqu$$"
state=$(dirname "$LAB_NODE_CERT")

probe() {
  in_client "$probe" quic "$@" || { dump_logs; fail "probe: $*"; }
}

start_node_with "$node_bin" good "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP"
start_node_with "$node_bin" closing "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE2_IP" --close-after=1
start_node_with "$node_bin" other-name "$state/other.crt" "$state/other.key" --listen="$LAB_NODE3_IP"
start_node_with "$node_bin" unknown-ca "$state/rogue.crt" "$state/rogue.key" --listen="$LAB_NODE4_IP"

# 1. A session, with the client's first packets captured on the client's link.
in_client tshark -n -i eth0 -f "udp port 443" -w "$work/quic.pcapng" 2>"$work/tshark.log" &
pids+=($!)
tshark_pid=$!
check wait_for 10 grep -q "Capturing on" "$work/tshark.log"
probe session "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP"
sleep 0.5
stop_pid "$tshark_pid"
# The Initial carrying the ClientHello, decoded with QUIC's public Initial keys.
hello=$(tshark -n -r "$work/quic.pcapng" -Y "quic.long.packet_type == 0 && tls.handshake.type == 1" \
  -T fields -E separator='|' -e tls.handshake.extensions_server_name -e tls.handshake.extensions_alpn_str 2>/dev/null |
  head -n 1)
echo "client hello: $hello"
check [ "$hello" = "$LAB_NODE1_DOMAIN|h3" ]

# 2. The library's example client against the test node: the handshake completes and is confirmed, with
# "h3" agreed (the node insists on it). Its HTTP/3 request then finds no HTTP/3 server, and it gives up.
handshakes() { grep -c '"alpn":"h3","time".*"quic handshake done"\|"quic handshake done".*"alpn":"h3"' "$work/good.log" || true; }
before=$(handshakes)
in_client timeout 20 gtlsclient --timeout=3s --exit-on-all-streams-close "$LAB_NODE1_DOMAIN" 443 \
  "https://$LAB_NODE1_DOMAIN/" >"$work/gtlsclient.log" 2>&1 || true
check grep -q "QUIC handshake has been confirmed" "$work/gtlsclient.log"
check [ "$(handshakes)" -gt "$before" ]

# 3. The node ends the link: a clean end of stream. Certificates that do not verify are refused.
probe eof "$LAB_NODE2_DOMAIN" "$LAB_NODE2_IP"
probe refused "$LAB_NODE3_DOMAIN" "$LAB_NODE3_IP"
probe refused "$LAB_NODE4_DOMAIN" "$LAB_NODE4_IP"
echo "PASS"
