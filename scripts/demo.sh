#!/usr/bin/env bash
# Sets up, builds libtazu.so with its Python module and runs the demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAZU_ROOT"

bash scripts/setup.sh
tazu_configure >/dev/null
cmake --build "$TAZU_BUILD" -j"$TAZU_JOBS" --target tazu
PYTHONPATH="$TAZU_BUILD/python" "$TAZU_VENV_PY" "$TAZU_ROOT/examples/mlp.py"
