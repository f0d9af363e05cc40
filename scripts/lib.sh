# Sourced by the scripts: paths and the one configuration of build/ that the
# demo, the tests and the benchmarks share (so none of them reconfigures it
# differently from the others).
TAZU_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAZU_VENV_PY="$TAZU_ROOT/.venv/bin/python"
TAZU_BUILD="$TAZU_ROOT/build"
TAZU_JOBS="$(nproc)"

tazu_configure() {
  cmake -S "$TAZU_ROOT" -B "$TAZU_BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DTAZU_BUILD_PYTHON=ON -DTAZU_PYTHON="$TAZU_VENV_PY" -DTAZU_BUILD_TESTS=ON -DTAZU_BUILD_BENCH=ON -DTAZU_WERROR=ON "$@"
}

# The WebGPU library of the wgpu wheel in .venv (empty when it is not there);
# the GPU backend loads the library named by TAZU_WGPU_LIB.
tazu_wgpu_lib() {
  local f
  for f in "$TAZU_ROOT"/.venv/lib/python3*/site-packages/wgpu/resources/libwgpu_native-release.so; do
    [[ -f $f ]] && { echo "$f"; return 0; }
  done
  return 1
}
