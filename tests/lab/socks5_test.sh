#!/usr/bin/env bash
# The core's SOCKS5 proxy in the lab's client namespace, listening on every interface there: curl fetches
# a page of the lab's web server through it; a client from the machine's own WAN address (outside the
# served networks) is turned away; CONNECTs to the machine's loopback services are refused, also when a
# name resolves to loopback and to a public address at once. Decoy servers on the client's loopback
# answer differently from the web server, so a proxy that reached them would be seen.
set -euo pipefail
lab=$(realpath "$1") probe=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root

lab_begin "$lab" "vs5$$"

readonly PORT=1080
readonly API_PORT=52789
readonly MIXED=mixed.lab.example


dump_logs() {
  local log
  for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 30 "$log" >&2; done
}

# wait_http NS URL: up to ten seconds for URL to answer from inside NS.
wait_http() {
  local ns=$1 url=$2
  for _ in $(seq 1 100); do
    ip netns exec "$ns" curl -sf --max-time 2 -o /dev/null "$url" && return 0
    sleep 0.1
  done
  dump_logs
  fail "no answer from $url"
}

# serve NS NAME ADDRESS PORT BODY: a static web server whose /hello.txt holds BODY.
serve() {
  local ns=$1 name=$2 address=$3 port=$4 body=$5
  mkdir -p "$work/$name"
  printf '%s\n' "$body" >"$work/$name/hello.txt"
  ip netns exec "$ns" /usr/bin/python3 -m http.server --bind "$address" --directory "$work/$name" "$port" \
    >"$work/$name.log" 2>&1 &
  pids+=($!)
  wait_http "$ns" "http://$address:$port/"
}

serve "$LAB_NS_INET" web "$LAB_WEB_IP" 80 "lab web page"
serve "$LAB_NS_CLIENT" decoy-web 127.0.0.1 80 "loopback decoy"
serve "$LAB_NS_CLIENT" decoy-api 127.0.0.1 "$API_PORT" "command api decoy"

# A name with a loopback and a public address; the proxy resolves it with the client's hosts file.
printf '127.0.0.1 %s\n%s %s\n' "$MIXED" "$LAB_WEB_IP" "$MIXED" >>"/etc/netns/$LAB_NS_CLIENT/hosts"
in_client getent ahostsv4 "$MIXED" | grep -q '^127\.0\.0\.1 ' || fail "$MIXED does not resolve to loopback too"

in_client "$probe" "$PORT" >"$work/probe.log" 2>&1 &
pids+=($!)
for i in $(seq 1 100); do
  grep -q '"message":"SOCKS5 server is running"' "$work/probe.log" && break
  kill -0 "${pids[-1]}" 2>/dev/null || { dump_logs; fail "the proxy exited"; }
  [ "$i" -lt 100 ] || { dump_logs; fail "the proxy is not running"; }
  sleep 0.1
done
grep '"message":"SOCKS5 server is running"' "$work/probe.log" | grep -q "\"port\":$PORT" ||
  fail "the start line does not name port $PORT"

# fetch PROXY URL: the body curl gets through the proxy (the proxy resolves names).
fetch() { in_client curl -sS --max-time 10 --socks5-hostname "$1" "$2" 2>"$work/curl.err"; }

body=$(fetch "127.0.0.1:$PORT" "http://$LAB_WEB_IP/hello.txt") || { dump_logs; cat "$work/curl.err" >&2; fail "fetch"; }
[ "$body" = "lab web page" ] || fail "fetch through the proxy got: $body"

body=$(fetch "127.0.0.1:$PORT" "http://$MIXED/hello.txt") || { dump_logs; cat "$work/curl.err" >&2; fail "mixed"; }
[ "$body" = "lab web page" ] || fail "$MIXED through the proxy got: $body"

# From the client's own WAN address the proxy sees a client outside the served networks.
if fetch "$LAB_CLIENT_IP:$PORT" "http://$LAB_WEB_IP/hello.txt" >/dev/null; then
  fail "a client at $LAB_CLIENT_IP was served"
fi
grep '"message":"connection not allowed"' "$work/probe.log" | grep -q "\"remote addr\":\"$LAB_CLIENT_IP:" ||
  { dump_logs; fail "no 'connection not allowed' warning for $LAB_CLIENT_IP"; }

# A raw CONNECT to the command API's loopback port: reply code 2, then the proxy closes.
reply=$(in_client /usr/bin/python3 - "$PORT" "$API_PORT" <<'EOF'
import socket, sys

def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data

proxy_port, api_port = int(sys.argv[1]), int(sys.argv[2])
with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as s:
    s.sendall(b"\x05\x01\x00")
    if read_exactly(s, 2) != b"\x05\x00":
        sys.exit("no 05 00 to the greeting")
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + api_port.to_bytes(2, "big"))
    print(read_exactly(s, 11).hex())
EOF
) || { dump_logs; fail "raw CONNECT client"; }
[ "$reply" = "05020001000000000000" ] || fail "CONNECT to 127.0.0.1:$API_PORT got reply $reply"

# The same through curl, by name: refused, and curl reports the proxy's reply code 2.
if fetch "127.0.0.1:$PORT" "http://localhost:$API_PORT/hello.txt" >/dev/null; then
  fail "curl reached the command API port through the proxy"
fi
grep -q 'SOCKS5 connection.*(2)' "$work/curl.err" || { cat "$work/curl.err" >&2; fail "curl did not see reply 2"; }

warnings=$(grep '"message":"target not allowed"' "$work/probe.log") || fail "no 'target not allowed' warning"
grep -q "\"port\":$API_PORT" <<<"$warnings" || fail "the warning does not name port $API_PORT"
if grep -Eq '127\.0\.0\.1|localhost' <<<"$warnings"; then fail "a warning names the destination: $warnings"; fi
if grep -q '"GET /hello.txt' "$work/decoy-web.log" "$work/decoy-api.log"; then
  fail "a loopback decoy was reached"
fi
echo "PASS"
