#!/usr/bin/env bash
# Builds the package-file fuzzer with clang (libFuzzer + ASan + UBSan) in its
# own directory, together with the whole library so that accepted packages
# are also loaded and run, makes the seed corpus with the package writer, and
# runs the fuzzer for a bounded time over the seeds and the hostile files kept
# in tests/fuzz/corpus. Exits non-zero when a build fails or the fuzzer finds a
# crash, a hang past one second, a leak or an allocation beyond the limits.
#
#   scripts/fuzz.sh              build and run for TAZU_FUZZ_SECONDS (120)
#   scripts/fuzz.sh --build-only build the fuzzer and the seeds, replay the corpus once
#
# Environment: TAZU_FUZZ_SECONDS, TAZU_FUZZ_BUILD (default build-fuzz/),
# TAZU_FUZZ_CXX / TAZU_FUZZ_CC (default clang++-19 / clang-19, which take
# libstdc++'s <expected>), TAZU_JOBS (build jobs, 4).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAZU_ROOT"

OUT="${TAZU_FUZZ_BUILD:-$TAZU_ROOT/build-fuzz}"
SECONDS_TO_RUN="${TAZU_FUZZ_SECONDS:-120}"
CXX="${TAZU_FUZZ_CXX:-clang++-19}"
BUILD_ONLY=0
[[ "${1:-}" == "--build-only" ]] && BUILD_ONLY=1

command -v "$CXX" >/dev/null || { echo "fuzz.sh: $CXX not found (scripts/setup.sh installs clang)"; exit 1; }
mkdir -p "$OUT/seeds" "$OUT/corpus" "$OUT/findings"

# The whole library (no Python module) with the fuzzer's instrumentation, so
# accepted packages can be loaded and run; ccache keeps rebuilds short.
t0=$SECONDS
echo "fuzz.sh: building in $OUT"
LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$TAZU_ROOT" -B "$OUT" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_COMPILER="${TAZU_FUZZ_CC:-clang-19}" -DTAZU_FUZZ=ON -DTAZU_BUILD_TESTS=OFF -DTAZU_BUILD_PYTHON=OFF \
  -DTAZU_BUILD_BENCH=OFF "${LAUNCHER[@]}" >/dev/null
cmake --build "$OUT" -j"${TAZU_JOBS:-4}" --target package_fuzz make_seeds
rm -f "$OUT"/seeds/*
"$OUT/make_seeds" "$OUT/seeds"
echo "fuzz.sh: built in $((SECONDS - t0))s"

# Inputs up to 16 KiB; one input may take at most a second and no single
# allocation may exceed 64 MiB (the target also checks that the reader's
# memory stays within a small multiple of the input).
ARGS=(-rss_limit_mb=2048 -malloc_limit_mb=64 -timeout=1 -max_len=16384 -print_final_stats=1
      -artifact_prefix="$OUT/findings/")
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

if ((BUILD_ONLY)); then
  "$OUT/package_fuzz" "${ARGS[@]}" -runs=0 "$OUT/seeds" tests/fuzz/corpus
  exit 0
fi
# New inputs go to $OUT/corpus (kept between runs); seeds and the checked-in
# corpus are only read.
"$OUT/package_fuzz" "${ARGS[@]}" -max_total_time="$SECONDS_TO_RUN" "$OUT/corpus" "$OUT/seeds" tests/fuzz/corpus
echo "fuzz.sh: done in $((SECONDS - t0))s"
