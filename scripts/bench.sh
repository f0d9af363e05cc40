#!/usr/bin/env bash
# Builds and runs every benchmark: the programs from bench/*.cpp, then the
# Python peers bench/*.py. Benchmarks print their own ratios; this script only
# runs them and fails when one fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAZU_ROOT"

bash scripts/setup.sh
tazu_configure >/dev/null
cmake --build "$TAZU_BUILD" -j"$TAZU_JOBS"

shopt -s nullglob
status=0
for src in bench/*.cpp; do
  exe="$TAZU_BUILD/bench/$(basename "$src" .cpp)"
  printf '\n===== %s =====\n' "$(basename "$exe")"
  "$exe" || { echo "bench: $(basename "$exe") failed" >&2; status=1; }
done
for py in bench/*.py; do
  # Modules whose name starts with _ are shared by the peers, not benchmarks.
  [[ $(basename "$py") == _* ]] && continue
  printf '\n===== %s =====\n' "$py"
  # Those two variables pin an old OpenBLAS kernel on some processors and slow
  # numpy down: the peer runs with numpy's own choice.
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH="$TAZU_BUILD/python" "$TAZU_VENV_PY" "$py" ||
    { echo "bench: $py failed" >&2; status=1; }
done
exit $status
