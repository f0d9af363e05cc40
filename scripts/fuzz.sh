#!/usr/bin/env bash
# Builds the package-file fuzzer with clang (libFuzzer + ASan + UBSan, every
# report fatal) in its own directory, together with the whole library so that
# accepted packages are also loaded and run, makes the seed corpus with the
# package writer, replays every seed, the hostile files of tests/fuzz/corpus
# and the valid packages of tests/fuzz/valid (one per operator family, made
# by tests/fuzz/make_corpus.py) once, then fuzzes for a bounded time with
# TAZU_FUZZ_JOBS jobs, each with its own seed. The target mutates with the
# format in view (tests/fuzz/package_mutator.h: fields set, records copied or
# dropped, the file framed again) as well as byte by byte. Exits non-zero when a build
# fails or the fuzzer finds a crash, a sanitizer report, a hang past one
# second, a leak or an allocation beyond the limits.
#
#   scripts/fuzz.sh              build, replay, and fuzz for TAZU_FUZZ_SECONDS (120)
#   scripts/fuzz.sh --build-only build the fuzzer and the seeds, replay the corpus once
#
# Environment: TAZU_FUZZ_SECONDS, TAZU_FUZZ_JOBS (2), TAZU_FUZZ_SEED (the
# first job's seed, job i takes seed + i; by default from the clock, and
# printed so that a run can be repeated), TAZU_FUZZ_BUILD (default
# build-fuzz/), TAZU_FUZZ_CXX / TAZU_FUZZ_CC (default clang++-19 / clang-19,
# which take libstdc++'s <expected>), TAZU_JOBS (build jobs, 4).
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
# accepted packages can be loaded and run, configured as the checked build of
# the tests (scripts/test.sh builds both in one directory). A warning fails
# the build.
t0=$SECONDS
echo "fuzz.sh: building in $OUT"
tazu_configure_checked "$OUT" >/dev/null
cmake --build "$OUT" -j"${TAZU_JOBS:-4}" --target package_fuzz make_seeds 2>&1 | tee "$OUT/build.log"
if grep -q "warning:" "$OUT/build.log"; then
  echo "fuzz.sh: the build has warnings:"
  grep "warning:" "$OUT/build.log" | sort -u
  exit 1
fi
rm -f "$OUT"/seeds/*
"$OUT/make_seeds" "$OUT/seeds"
echo "fuzz.sh: built in $((SECONDS - t0))s"

# Inputs up to 64 KiB from the start (no slow growth of the length); one
# input may take at most a second and no single allocation may exceed 64 MiB
# (the target also checks that the reader's memory stays within a small
# multiple of the input).
ARGS=(-rss_limit_mb=2048 -malloc_limit_mb=64 -timeout=1 -max_len=65536 -len_control=0 -print_final_stats=1
      -artifact_prefix="$OUT/findings/")
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
CORPORA=("$OUT/seeds" tests/fuzz/corpus tests/fuzz/valid)

t0=$SECONDS
"$OUT/package_fuzz" "${ARGS[@]}" -runs=0 "${CORPORA[@]}"
echo "fuzz.sh: replayed the corpus in $((SECONDS - t0))s"
((BUILD_ONLY)) && exit 0

# New inputs go to $OUT/corpus (kept between runs, shared by the jobs); the
# seeds and the checked-in corpora are only read.
JOBS="${TAZU_FUZZ_JOBS:-2}"
SEED="${TAZU_FUZZ_SEED:-$(( $(date +%s) % 1000000 ))}"
echo "fuzz.sh: $JOBS jobs for ${SECONDS_TO_RUN}s, seeds $SEED to $((SEED + JOBS - 1))"
rm -f "$OUT"/job*.log
pids=()
for ((i = 0; i < JOBS; ++i)); do
  "$OUT/package_fuzz" "${ARGS[@]}" -seed=$((SEED + i)) -max_total_time="$SECONDS_TO_RUN" "$OUT/corpus" \
    "${CORPORA[@]}" >"$OUT/job$i.log" 2>&1 &
  pids+=($!)
done
status=0
for ((i = 0; i < JOBS; ++i)); do
  if ! wait "${pids[$i]}"; then
    echo "fuzz.sh: job $i (seed $((SEED + i))) failed:"
    tail -n 60 "$OUT/job$i.log"
    status=1
  fi
done
grep -h "stat::number_of_executed_units" "$OUT"/job*.log || true
echo "fuzz.sh: done in $((SECONDS - t0))s"
exit $status
