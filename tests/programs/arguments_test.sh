#!/usr/bin/env bash
# The command lines of the daemons: --help and --version answer on stdout with status 0 and start nothing;
# an unknown option or a stray argument is named on stderr with status 2.
#
# usage: arguments_test.sh VEYRA TESTNODE VERSION
set -euo pipefail
core=$1 node=$2 version=$3
failures=0

# expect PROGRAM STATUS STREAM PATTERN ARGS...: STREAM (out or err) matches the extended regex PATTERN.
expect() {
  local program=$1 want=$2 stream=$3 pattern=$4 rc=0 out err
  shift 4
  out=$(mktemp) err=$(mktemp)
  timeout 10 "$program" "$@" >"$out" 2>"$err" || rc=$?
  local text
  if [ "$stream" = out ]; then text=$(cat "$out"); else text=$(cat "$err"); fi
  if [ "$rc" -ne "$want" ] || ! grep -qE -- "$pattern" <<<"$text"; then
    echo "FAIL: $(basename "$program") $*: status $rc (want $want), $stream:" >&2
    sed 's/^/  /' "$out" "$err" >&2
    failures=$((failures + 1))
  else
    echo "ok: $(basename "$program") $* -> $rc"
  fi
  rm -f "$out" "$err"
}

v=${version//./\\.}
for program in "$core" "$node"; do
  name=$(basename "$program")
  expect "$program" 0 out "^usage: $name " --help
  expect "$program" 0 out "^usage: $name " -h
  expect "$program" 0 out "^$name $v\$" --version
  expect "$program" 0 out "^$name $v\$" -V
done
# Help wins over whatever else is on the line, so a packaging script can always ask.
expect "$core" 0 out "^usage: veyra " --bogus --help
expect "$core" 2 err "^veyra: unknown option '--bogus'" --bogus
expect "$core" 2 err "^veyra: unknown option '-x'" -x
expect "$core" 2 err "^veyra: unexpected argument 'start'" start
expect "$core" 2 err "--help" --config=/etc/veyra
expect "$node" 2 err "^veyra_testnode: unknown flag --bogus" --cert=a --key=b --bogus
expect "$node" 2 err "^veyra_testnode: unexpected argument \"start\"" start
expect "$node" 2 err "^veyra_testnode: --cert and --key are required"

# The boot-time kill switch reads the stored settings and does nothing unless they want the rules (the rules
# themselves are shown in the booted lab); with a second argument it is an ordinary unknown argument.
appdata=$(mktemp -d)
trap 'rm -rf "$appdata"' EXIT
rc=0
out=$(APPDATA=$appdata timeout 10 "$core" --boot-kill-switch 2>&1) || rc=$?
if [ "$rc" -ne 0 ] || ! grep -q '"kill switch not wanted at boot"' <<<"$out"; then
  echo "FAIL: veyra --boot-kill-switch with fresh settings: status $rc:" >&2
  sed 's/^/  /' <<<"$out" >&2
  failures=$((failures + 1))
else
  echo "ok: veyra --boot-kill-switch -> 0 (not wanted)"
fi
expect "$core" 2 err "^veyra: unexpected argument 'now'" --boot-kill-switch now

[ "$failures" -eq 0 ] || { echo "FAIL: $failures case(s)"; exit 1; }
echo PASS
