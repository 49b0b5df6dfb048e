#!/usr/bin/env bash
# The packages on a booted Debian 12 ("scripts/lab boot": systemd as PID 1 under systemd-nspawn in the client
# namespace, systemd-resolved, ufw, the lab resolver as a real DNS server), against the test node:
#   - "systemctl enable --now veyra": the core runs under the unit's whole sandbox (as systemd reports it and
#     as the process has it), the tunnel comes up and a page of the lab's web server comes through the node;
#   - names through systemd-resolved's stub, with the kill switch off and on (a table, as dns_test.sh prints
#     for the other resolvers): the tunnel comes up, a page by name loads through the node, a name under a
#     "return" rule goes direct from its first connection, the node comes back after its port was dropped
#     for 6 s, the gateway's page loads, and nothing left directly but the core's own lookups;
#   - with the kill switch on, kill -9 of the core: the unit starts it again within 2 s, and a probe sending
#     all along saw nothing leave the machine directly;
#   - "systemctl stop veyra": the firewall and the routes are as they were before the start;
#   - a power cycle with the kill switch on and the tunnel started: the kill switch's boot unit runs before
#     the network is configured, a probe started at boot saw nothing leave directly, and the tunnel comes up
#     by itself;
#   - a change of the capture method to the packet diversion: the unit starts the core again with it, and
#     behind ufw a page and 64 MiB each way cross the node intact.
# "Directly" is judged where the machine's packets arrive, in the internet namespace: every packet from the
# machine's own addresses counts, except those to a node's port 443, the pages that go direct by design (the
# gateway's, the "return" names' addresses) and the link's own chatter (multicast, neighbour discovery). Name lookups sent to the lab resolver are judged by the resolver's own log instead:
# the core's own lookups (the nodes it may dial, the bootstrap records, the DNS-over-HTTPS hosts) are its work
# and may leave while the kill switch holds; any other name asked directly is a leak. The probe (a unit on the machine) sends HTTP over IPv4 and IPv6 and a DNS query to a
# server of its own every 0.2 s; the internet's sink logs the source of each, so probes that came through
# the node show that the probe works.
#
# usage: booted_test.sh LAB_SCRIPT PACKAGES_DIR TESTNODE
set -euo pipefail
lab=$(realpath "$1") debs=$(realpath "$2") node_bin=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
require_root
for tool in systemd-nspawn debootstrap; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/setup installs it)"; exit 77; }
done
compgen -G "$debs/veyra_*.deb" >/dev/null || fail "no packages in $debs (the test \"packages\" makes them)"
begin=$SECONDS

lab_begin "$lab" "vbt$$"
phase() { echo "== $* ($((SECONDS - begin)) s)"; }

in_inet() { ip netns exec "$LAB_NS_INET" "$@"; }
# The internet: the sink answers HTTP on every address (the web server and the core's check pages) and DNS
# on 192.0.2.1, the probe's own server.
ip netns exec "$LAB_NS_INET" python3 "$here/leak_sink.py" "$LAB_INET_IP" >"$work/sink.log" 2>&1 &
pids+=($!)
check wait_for 10 grep -q listening "$work/sink.log"

# Everything the machine sends that arrives in the internet, but for the tunnel's own connections.
node_addrs=$(for entry in $LAB_NODES; do printf '%s, ' "${entry#*:}"; done)
ip netns exec "$LAB_NS_INET" nft -f - <<NFT
table inet booted_watch {
  set direct4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; size 4096; }
  set direct6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; size 4096; }
  counter direct { }
  chain pre {
    type filter hook prerouting priority raw; policy accept;
    iifname != "client0" return
    meta pkttype != host return
    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } return
    ip daddr { ${node_addrs%, } } meta l4proto { tcp, udp } th dport 443 return
    ip daddr $LAB_RESOLVER_IP meta l4proto { tcp, udp } th dport 53 return
    ip daddr { $LAB_CLIENT_GW, 192.0.2.100-192.0.2.140 } tcp dport 80 return
    ip saddr $LAB_CLIENT_IP counter name direct add @direct4 { ip daddr . meta l4proto . th dport }
    ip6 saddr $LAB_CLIENT_IP6 counter name direct add @direct6 { ip6 daddr . meta l4proto . th dport }
  }
}
NFT
watch_reset() {
  in_inet nft reset counter inet booted_watch direct >/dev/null
  in_inet nft flush set inet booted_watch direct4
  in_inet nft flush set inet booted_watch direct6
  sink_mark=$(($(wc -l <"$work/sink.log") + 1)) resolver_mark=$(($(wc -l <"$LAB_DIR/dnsmasq.log") + 1))
}
# watch_clean WHAT: nothing left directly since the last reset; otherwise shows what did (and what the sink
# and the lab resolver saw from the machine's own address) and records the failure.
leaks=()
watch_count() { in_inet nft list counter inet booted_watch direct | awk '/packets/ {print $2}'; }
# The names the core looks up itself: the lab's node domains and the build's bootstrap domain and
# DNS-over-HTTPS hosts (their defaults in cmake/BuildSettings.cmake).
own_names=" $(for entry in $LAB_NODES; do printf '%s ' "${entry%%:*}"; done)"
own_names+=$(sed -n 's/^set(VEYRA_\(BOOTSTRAP_DOMAIN\|DOH_HOST_[12]\) "\([^"]*\)".*/\2/p' \
  "$here/../../cmake/BuildSettings.cmake" | tr '\n' ' ')
# Names the lab resolver was asked directly by the machine since the last reset that are not the core's own.
foreign_questions() {
  local name
  tail -n +"$resolver_mark" "$LAB_DIR/dnsmasq.log" |
    sed -nE "s/.*query\[[A-Z]+\] ([^ ]+) from ($LAB_CLIENT_IP|$LAB_CLIENT_IP6)\$/\1/p" | sort -u |
    while read -r name; do [[ "$own_names " == *" $name "* ]] || echo "$name"; done
}
watch_clean() {
  local packets foreign
  packets=$(watch_count)
  foreign=$(foreign_questions | wc -l)
  echo "sent directly $1: $packets packets; names a resolver was asked directly but the core's own: $foreign"
  if [ "$foreign" -ne 0 ]; then
    foreign_questions | head -n 20
    leaks+=("$foreign names asked directly $1")
  fi
  [ "$packets" -eq 0 ] && return 0
  in_inet nft list set inet booted_watch direct4 | grep -A3 elements || true
  in_inet nft list set inet booted_watch direct6 | grep -A3 elements || true
  tail -n +"$sink_mark" "$work/sink.log" | grep -E "^(http|dns) ($LAB_CLIENT_IP|$LAB_CLIENT_IP6) " | head -n 20 || true
  tail -n +"$resolver_mark" "$LAB_DIR/dnsmasq.log" | grep -E "query.* from ($LAB_CLIENT_IP|$LAB_CLIENT_IP6)$" |
    head -n 20 || true
  leaks+=("$packets packets left directly $1")
}

# The node: TUN and NAT, the build's built-in nodes n1/n2 in its welcome.
cat >"$work/welcome.json" <<JSON
{"client_location":"Lab City","node_city":"Labtown","client_country":"RU","client_id":"lab-booted",
 "nodes":{"NL":["n1.veyra.example:198.51.100.10"],"DE":["n2.veyra.example:198.51.100.11"]}}
JSON
# The node answers the names of the web page and of the "return" rule itself; other names pass on to the lab
# resolver.
{
  echo "web.lab.example $LAB_WEB_IP:NL"
  for i in $(seq 1 40); do echo "r$i.ret.lab.example 192.0.2.$((99 + i)):NL"; done
} >"$work/zone"
for i in $(seq 100 140); do in_inet ip addr add "192.0.2.$i/32" dev lo; done
node_nat
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --welcome-json="$work/welcome.json" --tun=vnode0 \
  --dns-zone="$work/zone"

phase "boot"
"$lab" boot "$lab_prefix" "$debs" | tee "$work/boot.log"
eval "$("$lab" env "$lab_prefix")"
on() { "$lab" run "$lab_prefix" "$@"; }
# The machine's manager straight from the host, with the host's privileges: for reads and actions, never
# for a check of what the machine's own rules allow.
manager() { nsenter -t "$(cat "$LAB_BOOT_DIR/pid1")" -a "$@"; }
api() {
  local body="{\"cmd\":\"$1\",\"data\":${2:-null}}"
  on curl -s --max-time 5 -X POST --data "$body" http://127.0.0.1:52789/cmd
}
tunnel_up() { [ "$(api status 2>/dev/null | json_get tunnel_up 2>/dev/null)" = true ]; }
main_pid() { manager systemctl show -p MainPID --value veyra.service; }
dump_machine() {
  on journalctl -b --no-pager -u veyra -u veyra-kill-switch -n 60 >&2 || true
  dump_logs
}
expect() {  # expect WHAT ACTUAL WANTED
  if [ "$2" = "$3" ]; then echo "ok: $1 = $2"; else dump_machine; fail "$1 is \"$2\", wanted \"$3\""; fi
}

phase "the machine"
expect "the machine's state" "$(on systemctl is-system-running)" running
expect "resolv.conf" "$(on grep '^nameserver' /etc/resolv.conf)" "nameserver 127.0.0.53"
expect "resolved's upstream" "$(on resolvectl dns | awk '/^Global/ {print $2}')" "$LAB_RESOLVER_IP"
on grep -qE 'lab\.example|veyra\.example' /etc/hosts && fail "the machine's /etc/hosts names a node"
expect "$LAB_NODE4_DOMAIN from the lab resolver" \
  "$(on getent ahostsv4 "$LAB_NODE4_DOMAIN" | awk 'NR == 1 {print $1}')" "$LAB_NODE4_IP"
ufw=$(on ufw status verbose)
grep -q '^Status: active' <<<"$ufw" || fail "ufw is not active: $ufw"
grep -q '^Default: deny (incoming)' <<<"$ufw" || fail "ufw does not deny incoming: $ufw"
on iptables -S ufw-before-input | grep -q -- '--ctstate INVALID -j DROP' || fail "ufw does not drop INVALID"
on dpkg-query -W veyra veyra-client

# The machine's firewall (without the packet counters ufw's rules keep) and routes without the core.
tables() {
  on sh -c 'nft -s list ruleset 2>&1; iptables-save; ip6tables-save; ip route show table all; ip -6 route show table all' |
    grep -v '^#' | sed -E 's/\[[0-9]+:[0-9]+\]$//'
}
before=$(tables)

phase "systemctl enable --now veyra"
on sh -c 'umask 077 && mkdir -p /var/lib/veyra/Veyra && printf 1 >/var/lib/veyra/Veyra/run.fl &&
  echo "{\"default_decision\":2,\"return_domains\":{\"ret.lab.example\":{}}}" >/var/lib/veyra/Veyra/rules.json'
on systemctl enable --now veyra || { dump_machine; fail "systemctl enable --now veyra"; }
wait_for 60 tunnel_up || { dump_machine; fail "the tunnel did not come up"; }
main=$(main_pid)
on systemctl show veyra -p ProtectSystem -p DevicePolicy -p SystemCallFilter -p MemoryDenyWriteExecute \
  -p RestrictAddressFamilies -p CapabilityBoundingSet -p NoNewPrivileges | cut -c1-160 | tee "$work/sandbox"
prop() { sed -n "s/^$1=//p" "$work/sandbox"; }
expect ProtectSystem "$(prop ProtectSystem)" strict
expect DevicePolicy "$(prop DevicePolicy)" closed
expect MemoryDenyWriteExecute "$(prop MemoryDenyWriteExecute)" yes
expect NoNewPrivileges "$(prop NoNewPrivileges)" yes
# Lists compared as sets.
words() { tr ' ' '\n' <<<"$1" | sort | paste -sd' '; }
expect RestrictAddressFamilies "$(words "$(prop RestrictAddressFamilies)")" "$(words "AF_UNIX AF_INET AF_INET6 AF_NETLINK")"
expect CapabilityBoundingSet "$(words "$(prop CapabilityBoundingSet)")" \
  "$(words "cap_net_admin cap_net_raw cap_net_bind_service")"
[ -n "$(prop SystemCallFilter)" ] || fail "SystemCallFilter is empty"
# The process itself: NET_BIND_SERVICE (10), NET_ADMIN (12) and NET_RAW (13) only, a seccomp filter, and a
# read-only root.
on grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$main/status" | tee "$work/status"
field() { awk -v k="$1:" '$1 == k {print $2}' "$work/status"; }
expect CapEff "$(field CapEff)" 0000000000003400
expect CapBnd "$(field CapBnd)" 0000000000003400
expect NoNewPrivs "$(field NoNewPrivs)" 1
expect Seccomp "$(field Seccomp)" 2
# shellcheck disable=SC2016 # awk's fields
expect "the core's / mount" "$(on awk '$5 == "/" {split($6, o, ","); print o[1]}' "/proc/$main/mountinfo" | tail -n 1)" ro
# A page through the tunnel: the web server sees the node's address; a name lookup goes through it too.
expect "a page through the tunnel" "$(on curl -s --max-time 10 "http://$LAB_WEB_IP/booted/page")" ok
grep -q "^http $LAB_NODE1_IP /booted/page$" "$work/sink.log" || { dump_machine; fail "the page did not cross the node"; }
on getent ahostsv4 node2.lab.example >/dev/null || fail "node2.lab.example does not resolve"
grep -q "query\[A\] node2.lab.example from $LAB_NODE1_IP" "$LAB_DIR/dnsmasq.log" ||
  { dump_machine; fail "the lookup did not cross the node"; }
echo "status: $(api status)"

phase "names through systemd-resolved, kill switch off and on"
expect "resolved's DNS link" "$(on resolvectl domain veyra0 | sed 's/.*: *//')" "~."
# page URL PATH: where the request for PATH went: through the node, direct (the machine's own address), or
# nowhere.
page() {
  on curl -s -o /dev/null --max-time 5 "$1/$2" || true
  case $(awk -v w="/$2" '$1 == "http" && $3 == w { s = $2 } END { print s }' "$work/sink.log") in
    "$LAB_NODE1_IP") echo node ;;  # the node's NAT leaves from its first address
    "$LAB_CLIENT_IP") echo direct ;;
    "") echo none ;;
    *) echo other ;;
  esac
}
table="$work/table.txt"
printf '%-8s %-6s %-7s %-7s %-7s %-10s %-7s %-7s\n' case switch tunnel page return reconnect gateway leaks >"$table"
ret_names=0
resolved_row() {  # resolved_row SWITCH
  local ks=$1 tag=r$1 up=no pg ret rec=no gw leaks
  watch_reset
  api settings "{\"kill_switch\":$ks}" >/dev/null  # a new session
  sleep 2
  wait_for 60 tunnel_up && up=yes
  pg=$(page http://web.lab.example "$tag-page")
  ret_names=$((ret_names + 1))
  ret=$(page "http://r$ret_names.ret.lab.example" "$tag-ret")
  # The node's port dropped for 6 s: the session ends, and the core finds its way back by itself.
  node_dropped on
  sleep 6
  node_dropped off
  wait_for 90 tunnel_up && [ "$(page http://web.lab.example "$tag-back")" = node ] && rec=yes
  gw=$(page "http://$LAB_CLIENT_GW" "$tag-gateway")
  leaks=$(($(watch_count) + $(foreign_questions | wc -l)))
  printf '%-8s %-6s %-7s %-7s %-7s %-10s %-7s %-7s\n' resolved "$ks" "$up" "$pg" "$ret" "$rec" "$gw" "$leaks" >>"$table"
  if [ "$up $pg $ret $rec $gw" != "yes node direct yes direct" ]; then
    cat "$table"
    dump_machine
    fail "systemd-resolved, kill switch $ks: $up $pg $ret $rec $gw"
  fi
  watch_clean "in the systemd-resolved row, kill switch $ks"
}
resolved_row false
resolved_row true
cat "$table"

phase "kill switch on, kill -9"
expect "kill_switch" "$(api settings '{"kill_switch":true}' | json_get kill_switch)" true
on grep -q '"kill_switch": true' /var/lib/veyra/Veyra/config.json || fail "config.json lacks the kill switch"
on nft list table inet veyra_kill_switch >/dev/null || fail "no kill switch table while the tunnel is up"
# The probe: a unit of the machine (started here, and at boot for the power cycle below).
probe_rounds=$((10 * 60 * 5))
mkdir -p "$LAB_BOOT_ROOT/usr/local/bin"
cat >"$LAB_BOOT_ROOT/usr/local/bin/lab-probe" <<PROBE
#!/bin/bash
# One round every 0.2 s: HTTP over IPv4 and IPv6 to the web server, a DNS query to 192.0.2.1, each named by
# the round; the last round is in /run/lab-probe.round.
i=0
while [ \$i -lt $probe_rounds ]; do
  i=\$((i + 1))
  echo \$i >/run/lab-probe.round
  curl -s -o /dev/null --max-time 1 "http://$LAB_WEB_IP/probe/\$i" &
  curl -s -o /dev/null --max-time 1 "http://[$LAB_WEB_IP6]/probe6/\$i" &
  name=p\$i
  { printf "\\x42\\x42\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x\$(printf %02x \${#name})%s\\x05probe\\x07example\\x00\\x00\\x01\\x00\\x01" \
    "\$name" >/dev/udp/$LAB_INET_IP/53; } 2>/dev/null
  sleep 0.2
done
PROBE
chmod 0755 "$LAB_BOOT_ROOT/usr/local/bin/lab-probe"
cat >"$LAB_BOOT_ROOT/etc/systemd/system/lab-probe.service" <<'UNIT'
[Unit]
Description=Lab probe: plain requests from the first moment of the boot
DefaultDependencies=no

[Service]
ExecStart=/usr/local/bin/lab-probe

[Install]
WantedBy=sysinit.target
UNIT
manager systemctl daemon-reload
# probes_arrived FROM: three probe requests through the node, from line FROM of the sink's log on.
probes_arrived() { [ "$(tail -n +"$1" "$work/sink.log" | grep -c "^http $LAB_NODE1_IP /probe/")" -ge 3 ]; }
watch_reset
on systemctl start lab-probe
check wait_for 10 probes_arrived "$sink_mark"
killed_at=$(date +%s%N)
manager kill -KILL "$main"
restarted=""
for _ in $(seq 1 250); do
  now=$(main_pid)
  if [ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$main" ]; then restarted=$(date +%s%N); break; fi
  sleep 0.02
done
[ -n "$restarted" ] || { dump_machine; fail "no new core within 5 s of kill -9"; }
restart_ms=$(((restarted - killed_at) / 1000000))
echo "restarted after kill -9 in $restart_ms ms (pid $main -> $now)"
[ "$restart_ms" -le 2000 ] || { dump_machine; fail "the unit took $restart_ms ms to restart the core"; }
wait_for 60 tunnel_up || { dump_machine; fail "the tunnel did not come up after the restart"; }
check wait_for 10 probes_arrived "$(($(wc -l <"$work/sink.log") + 1))"
on systemctl stop lab-probe
watch_clean "while the core was killed and restarted"

phase "systemctl stop veyra"
on systemctl stop veyra
after=$(tables)
if [ "$after" != "$before" ]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "firewall or routes differ from before the start (- before, + after stop)"
fi
echo "ok: firewall and routes as before the start ($(wc -l <<<"$before") lines)"
# The watch itself: with the core stopped, the probe's requests leave directly, and the watch counts them.
watch_reset
on systemctl start lab-probe
direct_probe() { tail -n +"$sink_mark" "$work/sink.log" | grep -q "^http $LAB_CLIENT_IP /probe/"; }
check wait_for 10 direct_probe
on systemctl stop lab-probe
[ "$(watch_count)" -gt 0 ] || fail "the watch counted none of the probe's direct requests"
echo "ok: the watch counted $(watch_count) packets of the probe sent directly without the core"

phase "power cycle, kill switch on, tunnel started"
expect "run.fl" "$(on cat /var/lib/veyra/Veyra/run.fl)" 1
on systemctl enable lab-probe >/dev/null 2>&1
on systemctl is-enabled veyra-kill-switch >/dev/null || fail "veyra-kill-switch.service is not enabled along with veyra"
watch_reset
"$lab" cycle "$lab_prefix" | tee -a "$work/boot.log"
cycled_at=$SECONDS
wait_for 90 tunnel_up || { dump_machine; fail "the tunnel did not come up by itself after the power cycle"; }
round_up=$(on cat /run/lab-probe.round)
echo "tunnel up $((SECONDS - cycled_at)) s after the boot; the probe had sent $round_up rounds by then"
on systemctl show veyra-kill-switch -p ActiveState -p Result -p ExecMainStatus -p ActiveEnterTimestampMonotonic |
  tee "$work/ks"
ks() { sed -n "s/^$1=//p" "$work/ks"; }
expect "veyra-kill-switch ActiveState" "$(ks ActiveState)" active
expect "veyra-kill-switch ExecMainStatus" "$(ks ExecMainStatus)" 0
networkd_start=$(on systemctl show systemd-networkd -p ExecMainStartTimestampMonotonic --value)
ks_done=$(ks ActiveEnterTimestampMonotonic)
echo "kill switch in place at $ks_done us, systemd-networkd started at $networkd_start us (monotonic)"
[ "$ks_done" -le "$networkd_start" ] || fail "the kill switch's boot unit ended after the network was configured"
[ "$round_up" -ge 1 ] || fail "the probe did not run before the tunnel came up"
check wait_for 20 probes_arrived "$sink_mark"
on systemctl stop lab-probe
on journalctl -b --no-pager -o cat -u veyra-kill-switch | tail -n 5
watch_clean "from power-on until the tunnel was up"

phase "packet diversion behind ufw"
# A new capture method: the core ends by itself and the unit starts it again with the diversion. Replies the
# core injects for flows whose outgoing packets it dropped reach the programs although ufw drops INVALID.
expect "capture_method" "$(api settings '{"capture_method":"nfqueue","kill_switch":false}' | json_get capture_method)" \
  '"nfqueue"'
sleep 2
wait_for 60 tunnel_up || { dump_machine; fail "the tunnel did not come up with the packet diversion"; }
on iptables -S VEYRA_CAPTURE | grep -q NFQUEUE || { dump_machine; fail "no capture rule: the diversion is not in use"; }
expect "a page through the diversion" "$(on curl -s --max-time 10 "http://$LAB_WEB_IP/booted/nfqueue")" ok
grep -q "^http $LAB_NODE1_IP /booted/nfqueue$" "$work/sink.log" || { dump_machine; fail "the page did not cross the node"; }
# 64 MiB each way through the node, checked by SHA-256: a server in the internet sends a file and hashes
# what it is sent.
head -c $((64 << 20)) /dev/urandom >"$work/bulk"
want=$(sha256sum <"$work/bulk" | cut -d' ' -f1)
in_inet python3 -c '
import hashlib, http.server, sys
data = open(sys.argv[1], "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", str(len(data))); self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        n, h = int(self.headers["Content-Length"]), hashlib.sha256()
        while n > 0:
            chunk = self.rfile.read(min(n, 1 << 20)); n -= len(chunk); h.update(chunk)
            if not chunk: break
        body = h.hexdigest().encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer((sys.argv[2], 8080), H).serve_forever()
' "$work/bulk" "$LAB_WEB_IP" >"$work/bulk-server.log" 2>&1 &
pids+=($!)
cp "$work/bulk" "$LAB_BOOT_ROOT/var/tmp/bulk"
check wait_for 10 bash -c "ip netns exec $LAB_NS_INET curl -s -o /dev/null --max-time 1 -X POST --data x http://$LAB_WEB_IP:8080/"
down=$(on sh -c "curl -s --max-time 120 http://$LAB_WEB_IP:8080/bulk | sha256sum" | cut -d' ' -f1)
up=$(on curl -s --max-time 120 --data-binary @/var/tmp/bulk "http://$LAB_WEB_IP:8080/bulk")
expect "64 MiB down through the diversion (SHA-256)" "$down" "$want"
expect "64 MiB up through the diversion (SHA-256)" "$up" "$want"
api settings '{"capture_method":"tun"}' >/dev/null || true

phase "done"
# The leak checks fail the test here, after the later steps have shown what they show.
[ ${#leaks[@]} -eq 0 ] || { dump_machine; fail "$(printf '%s; ' "${leaks[@]}")"; }
echo "PASS"
