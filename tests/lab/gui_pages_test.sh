#!/usr/bin/env bash
# Every page of the real window against the real core and the test node, in the lab: the window draws on a
# virtual X screen inside the client namespace, the node forwards real traffic through a TUN of its own and
# answers DNS from a small zone, and the lab's web server stands for the internet. One run per interface
# language, each with a core of its own (bans, rules and settings start empty) and a Downloads folder of its
# own for the logs' export.
#
#   gui_pages_test.sh LAB CORE NODE PAGESTEST SHOTS_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") core_bin=$(realpath "$2") node_bin=$(realpath "$3") pagestest=$(realpath "$4") shots=$5
command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/setup installs it)"
command -v curl >/dev/null || fail "curl is missing (scripts/setup installs it)"

lab_begin "$lab" "vpg$$"
domain=web.lab.example

# The internet: a page and a 4 MiB download.
mkdir -p "$work/www"
echo "a page of the lab's internet" >"$work/www/page.txt"
head -c $((4 << 20)) /dev/urandom >"$work/www/big.bin"
touch "$work/www/hotspot-detect.html" "$work/www/ip"
(cd "$work/www" && exec ip netns exec "$LAB_NS_INET" python3 -m http.server --bind "$LAB_WEB_IP" 80) \
  >"$work/web.log" 2>&1 &
pids+=($!)

# The node: forwarding with NAT, DNS from the zone, a registration reply with a location and a banner. The
# core picks among its two built-in nodes, both answered by this node.
node_nat
printf '%s %s:NL\ncaptive.apple.com %s\nifconfig.me %s\nconnectivitycheck.gstatic.com %s\n' "$domain" \
  "$LAB_WEB_IP" "$LAB_WEB_IP" "$LAB_WEB_IP" "$LAB_WEB_IP" >"$work/zone"
# Its node list names the core's two built-in nodes with their countries (the settings page counts them); a
# client ID and one useful link for the about page.
cat >"$work/welcome.json" <<JSON
{"client_location":"Lab City","node_city":"Labtown","client_country":"RU","client_id":"lab-client-7f1c2a9e",
 "notification_banner":"Welcome to the <a href=\"https://example.com/\">veyra</a> lab",
 "nodes":{"NL":["n1.veyra.example:198.51.100.10"],"DE":["n2.veyra.example:198.51.100.11"]},
 "links":[{"icon":"📘","title":"Lab guide","url":"https://example.com/guide"}]}
JSON
start_node_with "$node_bin" node "$LAB_NODE_CERT" "$LAB_NODE_KEY" --welcome-json="$work/welcome.json" \
  --tun=vnode0 --dns-zone="$work/zone"

start_xvfb

# run LANG: a fresh core (paused, nothing banned, no rules) and one walk through the pages.
run() {
  local lang=$1 dir="$work/$1" rc=0 core_pid
  mkdir -p "$dir/core/Veyra" "$dir/core/xdg" "$dir/gui/xdg" "$dir/gui/run"
  chmod 700 "$dir/gui/run"
  # The window's Downloads folder, as the desktop names it; made by the export itself.
  echo 'XDG_DOWNLOAD_DIR="$HOME/lab-downloads"' >"$dir/gui/xdg/user-dirs.dirs"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$dir/core" XDG_CONFIG_HOME="$dir/core/xdg" LANG=C \
    "$core_bin" >"$dir/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
  for _ in $(seq 1 100); do
    ip netns exec "$LAB_NS_CLIENT" bash -c 'exec 3<>/dev/tcp/127.0.0.1/52789' 2>/dev/null && break
    sleep 0.1
  done
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" HOME="$dir/gui" XDG_CONFIG_HOME="$dir/gui/xdg" \
    XDG_RUNTIME_DIR="$dir/gui/run" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG="$lang" \
    timeout 420 "$pagestest" --web="$LAB_WEB_IP" --domain="$domain" --core-config="$dir/core/Veyra/config.json" \
    --downloads="$dir/gui/lab-downloads" --shots="$shots" >"$dir/gui.log" 2>&1 || rc=$?
  grep -E '^(==|PASS|FAIL|screenshot|logs:|socks5:)' "$dir/gui.log" || true
  if [ "$rc" -ne 0 ]; then
    cat "$dir/gui.log" >&2
    tail -n 40 "$dir/core.log" >&2
    fail "pages test ($lang) ended with status $rc"
  fi
  # The download went through the node, the fetch of the direct name straight from the client.
  grep '"GET /big.bin' "$work/web.log" | grep -qv "^$LAB_CLIENT_IP " || fail "the download did not come through the node"
  grep '"GET /page.txt' "$work/web.log" | grep -q "^$LAB_CLIENT_IP " || fail "the direct name did not come directly"
  ! grep '"GET /page.txt' "$work/web.log" | grep -qv "^$LAB_CLIENT_IP " || fail "the direct name came through the node"
  # The rules the window saved are the core's stored rules.
  grep -q "$domain" "$dir/core/Veyra/rules.json" || fail "rules.json lacks the direct domain"
  # The settings the window saved last are the core's stored settings.
  python3 - "$dir/core/Veyra/config.json" <<'PY' || fail "config.json lacks the saved settings"
import json, sys
c = json.load(open(sys.argv[1]))
print("config.json:", {k: c.get(k) for k in ("transport", "connect_country", "capture_method", "socks5_enabled", "socks5_port")})
sys.exit(0 if c.get("transport") == "http_post" and c.get("connect_country") in ("NL", "DE")
         and c.get("socks5_enabled") is True and c.get("socks5_port") == 1081 else 1)
PY
  # The export is where the window said, and nowhere else.
  ls "$dir/gui/lab-downloads"/veyra-logs-*.log >/dev/null || fail "no export in the Downloads folder"
  stop_pid "$core_pid"
  for _ in $(seq 1 50); do ip netns exec "$LAB_NS_CLIENT" ip link show veyra0 >/dev/null 2>&1 || break; sleep 0.1; done
}

echo "== Russian"
run ru_RU.UTF-8
echo "== English"
run en_US.UTF-8
echo "PASS gui_pages_test"
