#!/usr/bin/env bash
# Sets up, builds libtazu.so with its Python module and runs the demos: a
# small network, views on a GPU, and a LLaMA-shaped decoder generating tokens
# with growable key/value caches, always on the CPU and, when a WebGPU adapter
# is found, on the GPU too, each checked against numpy. Without an adapter the
# GPU parts say they were skipped; the CPU parts still run and are checked.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAZU_ROOT"

bash scripts/setup.sh
tazu_configure >/dev/null
cmake --build "$TAZU_BUILD" -j"$TAZU_JOBS" --target tazu
PYTHONPATH="$TAZU_BUILD/python" "$TAZU_VENV_PY" "$TAZU_ROOT/examples/mlp.py"
# The GPU part of the demo loads the wgpu wheel's WebGPU library.
TAZU_WGPU_LIB="${TAZU_WGPU_LIB:-$(tazu_wgpu_lib)}" && export TAZU_WGPU_LIB
# Mesa wants a private runtime directory and complains on stderr without one.
XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}" && export XDG_RUNTIME_DIR
PYTHONPATH="$TAZU_BUILD/python" "$TAZU_VENV_PY" "$TAZU_ROOT/examples/gpu_views.py"
PYTHONPATH="$TAZU_BUILD/python" "$TAZU_VENV_PY" "$TAZU_ROOT/examples/decoder.py" --gpu
