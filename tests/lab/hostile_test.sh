#!/usr/bin/env bash
# The real core with its tunnel up, attacked as a hostile neighbour would, and fed a node that refuses.
# Shown, with the figures printed for the record (only the resource bounds are checked, never speeds):
#   1. From the WAN neighbour: 3,000 idle connections and 200 connections sending 8 MB bodies to the command
#      API, and a slowloris: the core's threads, descriptors and memory stay where they were, "status" from
#      loopback keeps answering (its time is printed), the tunnel stays up.
#   2. A neighbour on a private range of the WAN link and its IPv6 link-local address get no answer.
#   3. On the machine itself: a slowloris is closed by the head time limit; a peer holding many half-sent
#      8 MB bodies is held to its connection cap and the body budget.
#   4. SOCKS5: a CONNECT to each of the machine's own addresses (the tunnel's included) is refused; relays
#      whose client has closed while the target stays silent are closed after the half-close time, and the
#      descriptors come back.
#   5. A node that refuses connections on 443 for 20 s: the sessions attempted and the CPU time spent.
#
# usage: hostile_test.sh LAB_SCRIPT VEYRA TESTNODE
set -euo pipefail
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
command -v iptables >/dev/null || fail "iptables is missing (scripts/setup installs it)"

lab_begin "$lab" "vho$$"
in_inet() { ip netns exec "$LAB_NS_INET" "$@"; }
figure() { echo "FIGURE $*"; }
# Threads, descriptors and resident memory (KiB) of the core.
threads() { awk '/^Threads:/ {print $2}' "/proc/$core_pid/status"; }
fds() { find "/proc/$core_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$core_pid/status"; }
usage() { figure "$1: threads $(threads), descriptors $(fds), rss $(rss_kib) KiB"; }
# The slowest of five "status" round trips from loopback, in milliseconds.
status_ms() {
  local worst=0 t
  for _ in 1 2 3 4 5; do
    t=$(in_client curl -s -o /dev/null --max-time 5 -w '%{time_total}' --data '{"cmd":"status"}' \
      http://127.0.0.1:52789/cmd || echo 5)
    worst=$(python3 -c "print(max($worst, round($t * 1000, 1)))")
  done
  echo "$worst"
}
tunnel_up() { [ "$(cmd status | json_get tunnel_up 2>/dev/null)" = "true" ]; }
# under_attack NAME SETTLE COMMAND...: runs the attack in the background, records the core's figures and the
# status time once it has run SETTLE seconds, and waits for its end; sets $peak_threads and $peak_rss.
under_attack() {
  local name=$1 settle=$2 pid
  shift 2
  "$@" >"$work/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  sleep "$settle"
  usage "under the $name"
  figure "under the $name: status $(status_ms) ms"
  peak_threads=$(threads) peak_rss=$(rss_kib)
  wait "$pid" || true
  figure "$name: $(tr '\n' ' ' <"$work/$name.out")"
}
sessions() { grep -c 'node try connect' "$work/core.log" || true; }

# ---- the machine with its tunnel up (as in the tunnel test) ----------------------------------------------
start_web
node_nat
cat >"$work/zone" <<ZONE
web.lab.example     $LAB_WEB_IP:NL
captive.apple.com   $LAB_WEB_IP
ifconfig.me         $LAB_WEB_IP
connectivitycheck.gstatic.com $LAB_WEB_IP
ZONE
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --listen="$LAB_NODE1_IP" --tun=vnode0 \
  --dns-zone="$work/zone"

# A neighbour on the WAN link with a private address, as on a home or office network.
in_inet ip addr add 192.168.77.1/24 dev client0
in_client ip addr add 192.168.77.2/24 dev eth0

mkdir -p "$work/app/Veyra" "$work/app/xdg"
printf '1' >"$work/app/Veyra/run.fl"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE1_DOMAIN" "$LAB_NODE1_IP" >"$work/app/Veyra/use-node.json"
printf '{"default_decision":2}' >"$work/app/Veyra/rules.json"
printf '{"transport":"http_post","capture_method":"tun","connect_country":"","socks5_enabled":true,"socks5_port":1080,"sn":"","sc":""}' \
  >"$work/app/Veyra/config.json"
ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/app" XDG_CONFIG_HOME="$work/app/xdg" \
  "$core_bin" >>"$work/core.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
check wait_for 30 tunnel_up
page() { [ "$(in_client curl -s --max-time 3 http://web.lab.example/page.txt)" = "hello" ]; }
check wait_for 15 page
tunnel_ip=$(in_client ip -4 -o addr show dev veyra0 | awk '{print $4}' | cut -d/ -f1)
[ -n "$tunnel_ip" ] || { dump_logs; fail "the tunnel has no address"; }
sleep 1
usage "baseline"
figure "baseline: status $(status_ms) ms"
base_threads=$(threads) base_fds=$(fds)

# ---- 1. the WAN neighbour attacks the command API ------------------------------------------------------
# attack.py HOST PORT IDLE BODIES HOLD [SOURCE...]: opens IDLE idle connections and BODIES connections that
# each try to send 7.99 MB of an 8 MB body, from the given source addresses in turn. Prints how many
# connections the server kept past its first second, and, after HOLD seconds of sending, how many it has
# turned away meanwhile. slowloris.py sends a header line every EVERY seconds until closed or LIMIT.
# Every loop is bounded by time.
cat >"$work/attack.py" <<'PY'
import os, select, socket, sys, time
host, port, idle, bodies, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
sources = sys.argv[6:] or [None]
head = b"POST /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\n\r\n"
chunk = b"x" * 65536
partial = 8388608 - 10000  # 7.99 MB: the body never completes
conns = []
def open_one(i):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    src = sources[i % len(sources)]
    if src: s.bind((src, 0))
    s.setblocking(False)
    try: s.connect((host, port))
    except BlockingIOError: pass
    except OSError: s.close(); return None
    return s
for i in range(idle + bodies):
    s = open_one(i)
    if s: conns.append([s, i >= idle, 0])
time.sleep(1)
# Connected, and not closed by the server in its first second: kept.
live = []
for c in conns:
    s = c[0]
    try:
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0: raise OSError
        s.getpeername()
        r, _, _ = select.select([s], [], [], 0)
        if r and s.recv(1, socket.MSG_PEEK) == b"": raise OSError
        live.append(c)
    except OSError:
        s.close()
print("kept", len(live), "of", idle + bodies, flush=True)
for c in live:
    if c[1]:
        try: c[0].send(head)
        except OSError: pass
end = time.time() + hold
while time.time() < end:
    writers = [c[0] for c in live if c[1] and c[2] < partial]
    if not writers: time.sleep(0.2); continue
    _, w, _ = select.select([], writers, [], 0.2)
    for c in live:
        if c[0] in w:
            try: c[2] += c[0].send(chunk[:partial - c[2]])
            except OSError: c[2] = partial + 1  # turned away
# Turned away meanwhile: an answer (503, 413) or the end of the connection.
closed = sum(1 for c in live if select.select([c[0]], [], [], 0)[0])
print("closed by the server", closed, "sent", sum(c[2] for c in live if c[1] and c[2] <= partial), flush=True)
PY
cat >"$work/slowloris.py" <<'PY'
import socket, sys, time
host, port, every, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
try:
    s = socket.create_connection((host, port), timeout=5)
except OSError as e:
    print("not connected:", e.strerror); sys.exit(0)
s.send(b"POST /cmd HTTP/1.1\r\n")
began = time.time()
i = 0
while time.time() - began < limit:
    time.sleep(every)
    try:
        s.send(b"X-Slow-%d: 1\r\n" % i)
        i += 1
        s.settimeout(0.05)
        if s.recv(1) == b"": raise ConnectionResetError
    except socket.timeout:
        pass
    except OSError:
        print("closed after %.1f s" % (time.time() - began)); sys.exit(0)
print("still open after %.1f s" % limit); sys.exit(1)
PY
under_attack "WAN attack (3,000 idle, 200 bodies)" 2 in_inet python3 "$work/attack.py" "$LAB_CLIENT_IP" 52789 3000 200 5
grep -q "^kept 0 of" "$work/WAN attack (3,000 idle, 200 bodies).out" || { dump_logs; fail "the WAN reached the command API"; }
check [ "$peak_threads" -lt 40 ]
check [ "$peak_rss" -lt $((64 * 1024)) ]
wan_slow=$(in_inet python3 "$work/slowloris.py" "$LAB_CLIENT_IP" 52789 1 3 2>&1 || true)
figure "WAN slowloris: $wan_slow"
check tunnel_up

# ---- 2. neighbours on the WAN link get no answer --------------------------------------------------------
code=$(in_inet curl -s -o /dev/null --max-time 3 -w '%{http_code}' --data '{"cmd":"stop"}' \
  http://192.168.77.2:52789/cmd || true)
figure "private-range neighbour: http code $code"
check [ "$code" = "000" ]
lladdr=""
for _ in $(seq 1 50); do
  lladdr=$(in_client ip -6 -o addr show dev eth0 scope link 2>/dev/null | grep -v tentative | awk '{print $4}' | cut -d/ -f1)
  [ -n "$lladdr" ] && break
  sleep 0.1
done
if [ -n "$lladdr" ]; then
  code=$(in_inet curl -s -o /dev/null --max-time 3 -w '%{http_code}' -g --data '{"cmd":"stop"}' \
    "http://[$lladdr%client0]:52789/cmd" || true)
  figure "link-local neighbour: http code $code"
  check [ "$code" = "000" ]
else
  echo "no IPv6 link-local address on the lab link: link-local neighbour not tried"
fi
check [ "$(cmd status | json_get paused)" = "false" ]

# ---- 3. hostile programs on the machine itself -----------------------------------------------------------
in_client python3 "$work/slowloris.py" 127.0.0.1 52789 2 30 >"$work/slowloris.out" 2>&1 &
slow_pid=$!
pids+=("$slow_pid")
under_attack "local attack (200 bodies from one peer)" 4 in_client python3 "$work/attack.py" 127.0.0.1 52789 0 200 6 \
  127.0.0.2
grep -q "^kept 8 of 200" "$work/local attack (200 bodies from one peer).out" || { dump_logs; fail "the per-peer cap did not hold"; }
check [ "$peak_threads" -lt 40 ]
check [ "$peak_rss" -lt $((64 * 1024)) ]

# ---- 4. SOCKS5: own addresses and silent targets ------------------------------------------------------
cat >"$work/socks.py" <<'PY'
import socket, sys
def connect(host, port):
    s = socket.create_connection(("127.0.0.1", 1080), timeout=5)
    s.sendall(b"\x05\x01\x00"); assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big"))
    return s, s.recv(10)
if sys.argv[1] == "own":
    for host in sys.argv[2:]:
        s, reply = connect(host, 52789)
        print(host, reply[1]); s.close()
else:  # silent N HOST PORT: N relays whose client closes its side at once; waits for the proxy to close
    import time
    n, host, port = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    relays = []
    for _ in range(n):
        s, reply = connect(host, port)
        assert reply[1] == 0, reply
        s.shutdown(socket.SHUT_WR); relays.append(s)
    print("relays", len(relays), flush=True)
    began = time.time()
    for s in relays:
        s.settimeout(max(0.1, 60 - (time.time() - began)))
        try: s.recv(1)
        except OSError: pass
    print("closed after %.1f s" % (time.time() - began), flush=True)
PY
own=$(in_client python3 "$work/socks.py" own "$tunnel_ip" "$LAB_CLIENT_IP" 192.168.77.2 127.0.0.1)
figure "SOCKS5 CONNECT to own addresses (reply codes): $(echo "$own" | tr '\n' ' ')"
check [ "$(echo "$own" | awk '$2 != 2' | wc -l)" -eq 0 ]
check [ "$(echo "$own" | wc -l)" -eq 4 ]

# A target that accepts and never says a word.
in_inet python3 -c '
import socket, time
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("'"$LAB_WEB_IP"'", 9009)); l.listen(512)
held = []
end = time.time() + 120
l.settimeout(1)
while time.time() < end:
    try: held.append(l.accept()[0])
    except socket.timeout: pass
' &
pids+=($!)
sleep 0.5
before=$(fds)
in_client python3 "$work/socks.py" silent 50 "$LAB_WEB_IP" 9009 >"$work/silent.out" 2>&1 &
silent_pid=$!
pids+=("$silent_pid")
sleep 2
during=$(fds)
wait "$silent_pid" || true
sleep 0.5
after=$(fds)
figure "SOCKS5 silent targets: $(tr '\n' ' ' <"$work/silent.out"); descriptors before $before, with the relays $during, after $after"
grep -q "^relays 50" "$work/silent.out" || { dump_logs; fail "relays not set up"; }
check [ "$after" -le $((before + 2)) ]  # a status request of the test may be open
figure "slowloris on loopback: $(cat "$work/slowloris.out")"
grep -q "^closed after" "$work/slowloris.out" || { dump_logs; fail "a slowloris was not closed"; }
check tunnel_up
check [ "$(sessions)" -eq 1 ]
usage "after the attacks"
figure "sessions during the attacks: $(sessions)"
stop_pid "$core_pid"

# ---- 5. a node that refuses on 443 --------------------------------------------------------------------
# The pinned node's address answers, but nothing listens on its port 443.
mkdir -p "$work/refuse/Veyra" "$work/refuse/xdg"
printf '1' >"$work/refuse/Veyra/run.fl"
printf '{"Domain":"%s","Ip":"%s","Country":"NL"}' "$LAB_NODE2_DOMAIN" "$LAB_NODE2_IP" >"$work/refuse/Veyra/use-node.json"
ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/refuse" XDG_CONFIG_HOME="$work/refuse/xdg" \
  "$core_bin" >"$work/refuse.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
sleep 20
ticks=$(awk '{print $14 + $15}' "/proc/$core_pid/stat")
attempts=$(grep -c 'node try connect' "$work/refuse.log" || true)
figure "node refusing on 443 for 20 s: $attempts sessions attempted, CPU $(python3 -c "print($ticks / $(getconf CLK_TCK))") s"
stop_pid "$core_pid"
check [ "$attempts" -lt 100 ]
echo "PASS"
