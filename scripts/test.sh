#!/usr/bin/env bash
# Builds everything and runs every test:
#   build/       Release: C++ tests, the C link test (ctest) and the Python tests (pytest)
#   build-asan/  clang, AddressSanitizer + UndefinedBehaviorSanitizer: the C++ tests again, then the package
#                fuzzer (libFuzzer; accepted packages are also run): the corpora, then a bounded time
#   build-tsan/  clang, ThreadSanitizer: the C++ tests of the threaded areas (core, storage, cpu, api)
# The two clang builds compile only the kernel tiers this processor runs (lib.sh: tazu_host_tiers).
# Exits non-zero when any step fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAZU_ROOT"

ASAN_BUILD="$TAZU_ROOT/build-asan"
TSAN_BUILD="$TAZU_ROOT/build-tsan"
results=()
failed=0
start_all=$SECONDS

# step NAME COMMAND...: runs it, records status and time.
step() {
  local name=$1 t0=$SECONDS rc
  shift
  printf '\n===== %s =====\n' "$name"
  "$@"
  rc=$?
  results+=("$(printf '%-34s %-7s %4ds' "$name" "$([[ $rc -eq 0 ]] && echo ok || echo FAILED)" $((SECONDS - t0)))")
  ((rc == 0)) || failed=1
  return $rc
}

skip() { results+=("$(printf '%-34s %-7s' "$1" skipped)"); }

summary() {
  printf '\n===== summary =====\n'
  printf '%s\n' "${results[@]}"
  printf 'total %ds\n' $((SECONDS - start_all))
  if ((failed)); then
    echo "test.sh: FAILED"
    exit 1
  fi
  echo "test.sh: all steps passed"
  exit 0
}

run_pytest() {
  PYTHONPATH="$TAZU_BUILD/python" "$TAZU_VENV_PY" -m pytest -q -p no:cacheprovider "$TAZU_ROOT/tests/python"
  local rc=$?
  # 5: no tests collected, which is not a failure here.
  ((rc == 5)) && { echo "pytest: no tests collected"; return 0; }
  return $rc
}

step "setup" bash "$TAZU_ROOT/scripts/setup.sh" || summary
# CI has a WebGPU adapter (Mesa's lavapipe): there a GPU test that finds none
# fails instead of skipping. The Python tests load the wheel's library.
[[ ${CI:-} == true ]] && export TAZU_REQUIRE_GPU=1
TAZU_WGPU_LIB="${TAZU_WGPU_LIB:-$(tazu_wgpu_lib)}" && export TAZU_WGPU_LIB
step "include layering" bash "$TAZU_ROOT/scripts/check_includes.sh"

# --- Release build with the Python module -------------------------------------
if step "configure build/" tazu_configure && step "build build/" cmake --build "$TAZU_BUILD" -j"$TAZU_JOBS" \
     --target tazu tazu_cxx_tests tazu_c_link tazu_cxx_header; then
  step "ctest build/" ctest --test-dir "$TAZU_BUILD" -j"$TAZU_JOBS" --output-on-failure
  step "pytest tests/python" run_pytest
else
  skip "ctest build/"
  skip "pytest tests/python"
fi

# --- Checked build: the C++ tests under the sanitizers, then the fuzzer -------
# One clang build (tazu_configure_checked) serves both: the library is
# compiled once with the address and undefined-behaviour checks and the
# fuzzer's coverage.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if step "configure build-asan/" tazu_configure_checked "$ASAN_BUILD" &&
   step "build build-asan/ (tests, fuzzer)" cmake --build "$ASAN_BUILD" -j"$TAZU_JOBS" \
     --target tazu_cxx_tests package_fuzz make_seeds; then
  step "ctest build-asan/ (ASan+UBSan)" ctest --test-dir "$ASAN_BUILD" -j"$TAZU_JOBS" --output-on-failure -LE '^c_link$'
  # --- Fuzzing of the package reader and the expression evaluator -------------
  # libFuzzer with ASan+UBSan (every report fatal): the committed corpora of
  # hostile and valid packages replayed once, then TAZU_FUZZ_JOBS jobs, each
  # with its own seed, for a bounded time (TAZU_FUZZ_SECONDS, default 120).
  step "fuzz packages" env TAZU_FUZZ_BUILD="$ASAN_BUILD" bash "$TAZU_ROOT/scripts/fuzz.sh"
else
  skip "ctest build-asan/ (ASan+UBSan)"
  skip "fuzz packages"
fi

# --- Thread-checked build: the tests whose work runs on several threads -------
# (the pool, the storage manager's lending, the parallel executors, one
# context or model used from several threads); every report fails the step.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
if step "configure build-tsan/" tazu_configure_tsan "$TSAN_BUILD" &&
   step "build build-tsan/ (threaded tests)" cmake --build "$TSAN_BUILD" -j"$TAZU_JOBS" \
     --target test_core test_storage test_cpu test_api; then
  step "ctest build-tsan/ (TSan)" ctest --test-dir "$TSAN_BUILD" -j"$TAZU_JOBS" --output-on-failure \
    -L '^(core|storage|cpu|api)$'
else
  skip "ctest build-tsan/ (TSan)"
fi

summary
