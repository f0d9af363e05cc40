#!/usr/bin/env bash
# The leak check of the checked build excuses what a library keeps in its own
# globals when it is unloaded (keep_modules.c), and nothing else.
# Usage: leak_check_test.sh PROBE MODULE KEEP_MODULES_LIB
set -u
probe=$1 module=$2 keep=$3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
fails=0

# expect NAME PASS|LEAK PRELOAD MODE
expect() {
  local name=$1 want=$2 preload=$3 mode=$4 got
  LD_PRELOAD=$preload "$probe" "$mode" "$module" >"$out" 2>&1
  local rc=$?
  if ((rc == 0)); then
    got=PASS
  elif grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$out"; then
    got=LEAK
  else
    got="error (exit $rc)"
  fi
  if [[ $got == "$want" ]]; then
    echo "ok: $name: $got"
  else
    echo "FAILED: $name: expected $want, got $got"
    cat "$out"
    fails=1
  fi
}

expect "driver's global, driver unloaded, modules kept" PASS "$keep" held
expect "driver's global, driver unloaded, nothing kept" LEAK "" held
expect "our own leak while the driver is open" LEAK "$keep" ours
exit $fails
