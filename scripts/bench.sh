#!/usr/bin/env bash
# Builds and runs every benchmark: the programs from bench/*.cpp, then the
# Python peers bench/*.py. Benchmarks print their own ratios; this script only
# runs them and fails when one fails.
#
#   bash scripts/bench.sh [NAME...] [-- ARG...]
#
# With names (file names without extension, e.g. decoder_1b) only those run,
# each given the ARGs (e.g. -- --dtypes q8_0 --threads all).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAZU_ROOT"

bash scripts/setup.sh
tazu_configure >/dev/null
cmake --build "$TAZU_BUILD" -j"$TAZU_JOBS"

names=()
while (($#)) && [[ $1 != -- ]]; do names+=("$1"); shift; done
(($#)) && shift
chosen() {
  ((${#names[@]} == 0)) && return 0
  local n
  for n in "${names[@]}"; do [[ $n == "$1" ]] && return 0; done
  return 1
}

shopt -s nullglob
status=0
for src in bench/*.cpp; do
  chosen "$(basename "$src" .cpp)" || continue
  exe="$TAZU_BUILD/bench/$(basename "$src" .cpp)"
  printf '\n===== %s =====\n' "$(basename "$exe")"
  "$exe" "$@" || { echo "bench: $(basename "$exe") failed" >&2; status=1; }
done
for py in bench/*.py; do
  # Modules whose name starts with _ are shared by the peers, not benchmarks.
  [[ $(basename "$py") == _* ]] && continue
  chosen "$(basename "$py" .py)" || continue
  printf '\n===== %s =====\n' "$py"
  # Those two variables pin an old OpenBLAS kernel on some processors and slow
  # numpy down: the peer runs with numpy's own choice.
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH="$TAZU_BUILD/python" "$TAZU_VENV_PY" "$py" "$@" ||
    { echo "bench: $py failed" >&2; status=1; }
done
exit $status
