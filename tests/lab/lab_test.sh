#!/usr/bin/env bash
# scripts/lab: "up" twice and "down" twice succeed; the topology routes, resolves and trusts as the core
# expects; "down" leaves no namespace, no /etc/netns folder, no state and no process behind.
set -euo pipefail
lab=$(realpath "$1")
here=$(dirname "$0")
. "$here/common.sh"
require_root

prefix=vtl$$
sleeper=""
cleanup() {
  [ -z "$sleeper" ] || stop_pid "$sleeper"
  "$lab" down "$prefix" >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$lab" up "$prefix" >/dev/null || fail "first up"
"$lab" up "$prefix" >/dev/null || fail "second up"
eval "$("$lab" env "$prefix")"


# Routing through the internet namespace: every node address, and the internet's hosts.
for entry in $LAB_NODES; do
  in_client ping -c 1 -W 2 "${entry#*:}" >/dev/null || fail "client cannot reach ${entry%%:*} (${entry#*:})"
  # ahostsv4: an IPv4 lookup that the hosts file answers (no AAAA query goes to the absent resolver).
  [ "$(in_client getent ahostsv4 "${entry%%:*}" | awk 'NR == 1 {print $1}')" = "${entry#*:}" ] ||
    fail "${entry%%:*} does not resolve to ${entry#*:} in the client namespace"
done
in_client ping -c 1 -W 2 "$LAB_RESOLVER_IP" >/dev/null || fail "client cannot reach the resolver address"
ip netns exec "$LAB_NS_NODE" ping -c 1 -W 2 "$LAB_CLIENT_IP" >/dev/null || fail "node cannot reach the client"
grep -qx "nameserver $LAB_RESOLVER_IP" <(in_client cat /etc/resolv.conf) || fail "client resolv.conf"

# The root namespace got none of the lab's addresses.
root_addrs=$(ip -o -4 addr show | awk '{print $4}')
lab_addrs=("$LAB_CLIENT_IP" "$LAB_CLIENT_GW" "$LAB_RESOLVER_IP" "$LAB_WEB_IP" "$LAB_INET_IP")
for entry in $LAB_NODES; do lab_addrs+=("${entry#*:}"); done
for addr in "${lab_addrs[@]}"; do
  if grep -qF "$addr/" <<<"$root_addrs"; then fail "lab address $addr in the root namespace"; fi
done

# The client namespace trusts the lab CA and nothing else, through both default verify paths.
cd "$LAB_DIR"
in_client openssl verify -no-CApath -CAfile /etc/ssl/certs/ca-certificates.crt \
  -verify_hostname "$LAB_NODE_DOMAIN" node.crt >/dev/null || fail "bundle does not verify the node certificate"
in_client openssl verify -no-CAfile -CApath /etc/ssl/certs -verify_hostname n1.veyra.example node.crt >/dev/null ||
  fail "hashed directory does not verify the node certificate"
if in_client openssl verify rogue.crt >/dev/null 2>&1; then fail "certificate of an unknown CA verifies"; fi
if in_client openssl verify -verify_hostname "$LAB_NODE_DOMAIN" other.crt >/dev/null 2>&1; then
  fail "certificate for $LAB_OTHER_DOMAIN verifies for $LAB_NODE_DOMAIN"
fi
in_client openssl verify -verify_hostname "$LAB_OTHER_DOMAIN" other.crt >/dev/null || fail "other.crt"
[ "$(in_client /usr/bin/python3 -c 'import ssl; print(len(ssl.create_default_context().get_ca_certs()))')" = 1 ] ||
  fail "the client namespace trusts more than the lab CA"
cd /

# A process left in a namespace must not keep it (and its veth pairs) alive after "down".
ip netns exec "$LAB_NS_NODE" sleep 300 &
sleeper=$!
node_ns_inode=$(stat -L -c %i "/run/netns/$LAB_NS_NODE")

"$lab" down "$prefix" >/dev/null || fail "first down"
"$lab" down "$prefix" >/dev/null || fail "second down"

for ns in "$LAB_NS_CLIENT" "$LAB_NS_NODE" "$LAB_NS_INET"; do
  ! ip netns list | grep -qw "$ns" || fail "namespace $ns left"
  [ ! -e "/etc/netns/$ns" ] || fail "/etc/netns/$ns left"
done
[ ! -e "$LAB_DIR" ] || fail "$LAB_DIR left"
if kill -0 "$sleeper" 2>/dev/null; then fail "process in the node namespace survived down"; fi
sleeper=""
for link in /proc/[0-9]*/ns/net; do
  if [ "$(readlink "$link" 2>/dev/null)" = "net:[$node_ns_inode]" ]; then fail "the node namespace is still alive"; fi
done
echo "ok: lab up/down"

# The router variant: fixed at the first "up", the client behind the router's NAT, the router's SSH and web
# servers answer, and "down" ends them and everything mounted for them.
rprefix=vtr$$
cleanup_router() { "$lab" down "$rprefix" >/dev/null 2>&1 || true; }
trap 'cleanup; cleanup_router' EXIT
"$lab" up "$rprefix" router >/dev/null || fail "router up"
"$lab" up "$rprefix" >/dev/null || fail "second up of the router lab"
eval "$("$lab" env "$rprefix")"
[ "${LAB_ROUTER:-}" = 1 ] && [ "$LAB_CLIENT_GW" = 192.168.1.1 ] || fail "the router variant is not recorded"
[ "$(ip -n "$LAB_NS_CLIENT" route show default | awk '{print $3}')" = 192.168.1.1 ] || fail "client default"
in_client ping -c1 -W2 "$LAB_WEB_IP" >/dev/null || fail "the client does not reach the internet through the router"
in_client bash -c "exec 3<>/dev/tcp/$LAB_ROUTER_IP/22" || fail "the router's SSH server does not answer"
in_client curl -s --max-time 3 "http://$LAB_ROUTER_IP/cgi-bin/luci/" | grep -q OpenWrt || fail "no OpenWrt page"

sshd_pid=$(cat "$LAB_ROUTER_DIR/sshd.pid")
"$lab" down "$rprefix" >/dev/null || fail "router down"
# (an ended process may stay a zombie for a moment, until it is reaped)
wait_for 5 bash -c "! kill -0 $sshd_pid 2>/dev/null" || fail "the router's sshd survived down"
! grep -qs "$LAB_ROUTER_DIR" /proc/[0-9]*/mountinfo || fail "a mount of the router is left"
[ ! -e "$LAB_DIR" ] || fail "$LAB_DIR left"
echo "ok: lab up/down with the router"
