#!/usr/bin/env bash
# The real window finds its cores: the real core in the client namespace ("127.0.0.1") and a stand-in
# core on the client's default gateway (the home router, 198.51.100.1 in the internet namespace), drawn
# on a virtual X screen inside the client namespace. Also writes the screenshots of the main layout.
#
#   gui_test.sh LAB CORE STANDIN WINDOWTEST CORE_VERSION SHOTS_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
require_root
lab=$(realpath "$1") core_bin=$(realpath "$2") standin=$(realpath "$3") windowtest=$(realpath "$4")
core_version=$5 shots=$6
command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/setup installs it)"

lab_begin "$lab" "vgu$$"
router=$LAB_CLIENT_GW

start_xvfb

start_core() {
  mkdir -p "$work/core/Veyra" "$work/core/xdg"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" APPDATA="$work/core" XDG_CONFIG_HOME="$work/core/xdg" \
    LANG=C "$core_bin" >"$work/core.log" 2>&1 &
  core_pid=$!
  pids+=("$core_pid")
  for _ in $(seq 1 100); do
    ip netns exec "$LAB_NS_CLIENT" bash -c 'exec 3<>/dev/tcp/127.0.0.1/52789' 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$work/core.log"; fail "core does not serve its command API"
}
# start_router DELAY_MS VERSION: the router's stand-in core.
start_router() {
  ip netns exec "$LAB_NS_INET" "$standin" --listen="$router" --port=52789 --delay-ms="$1" \
    --app-version="$2" --device-type=router >"$work/router.log" 2>&1 &
  router_pid=$!
  pids+=("$router_pid")
  for _ in $(seq 1 100); do grep -q listening "$work/router.log" && return 0; sleep 0.1; done
  cat "$work/router.log"; fail "router stand-in is not listening"
}
# window LANG ARGS...: one run of the window test as a user would start it, with its own preferences.
run=0
window() {
  local lang=$1 rc=0
  shift
  run=$((run + 1))
  mkdir -p "$work/gui$run/xdg" "$work/gui$run/run"
  chmod 700 "$work/gui$run/run"
  ip netns exec "$LAB_NS_CLIENT" env -i PATH="$PATH" HOME="$work/gui$run" XDG_CONFIG_HOME="$work/gui$run/xdg" \
    XDG_RUNTIME_DIR="$work/gui$run/run" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG="$lang" \
    timeout 60 "$windowtest" "$@" >"$work/gui$run.log" 2>&1 || rc=$?
  grep -E '^(PASS|FAIL|screenshot)' "$work/gui$run.log" || true
  if [ "$rc" -ne 0 ]; then
    cat "$work/gui$run.log" >&2
    fail "window test ($lang $*) ended with status $rc"
  fi
}

echo "== the local core answers, the router's needs 600 ms: the layout opens with the local core"
start_core
start_router 600 9.9.9
window ru_RU.UTF-8 --expect=started --address=127.0.0.1 --version="$core_version" --shots="$shots"
window en_US.UTF-8 --expect=started --address=127.0.0.1 --version="$core_version" --shots="$shots"
window de_DE.UTF-8 --expect=started --address=127.0.0.1

echo "== both answer: the dialog, the router's core chosen by a click"
stop_pid "$router_pid"
start_router 0 9.9.9
window en_US.UTF-8 --expect=dialog --choose="$router" --version=9.9.9 --shots="$shots"

echo "== only the router's core answers: the layout opens with it"
stop_pid "$core_pid"
window ru_RU.UTF-8 --expect=started --address="$router" --version=9.9.9

echo "== nothing answers: the error face with Retry"
stop_pid "$router_pid"
window en_US.UTF-8 --expect=error --shots="$shots"

echo "PASS gui_test"
