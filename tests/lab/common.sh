# shellcheck shell=bash
# Shared by the lab tests: the root check, failing, and stopping a started process by its pid.

# ctest reads exit status 77 as "skipped".
require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces)"
    exit 77
  fi
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# stop_pid PID: TERM, up to five seconds for it to end, then KILL.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
