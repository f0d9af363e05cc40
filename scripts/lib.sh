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

# A clang build of the C++ tests in the given directory (no Python module, no
# benchmarks, debug info as line tables, ccache when it is there and not
# disabled by CCACHE_DISABLE); the caller adds the checks.
tazu_configure_clang() {
  local dir=$1 launcher=()
  shift
  command -v ccache >/dev/null && [[ -z ${CCACHE_DISABLE:-} ]] &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$TAZU_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g1 \
    -DCMAKE_CXX_COMPILER="${TAZU_FUZZ_CXX:-clang++-19}" -DCMAKE_C_COMPILER="${TAZU_FUZZ_CC:-clang-19}" \
    -DTAZU_WERROR=ON -DTAZU_BUILD_TESTS=ON -DTAZU_BUILD_PYTHON=OFF -DTAZU_BUILD_BENCH=OFF "${launcher[@]}" "$@"
}

# The kernel tiers this processor runs (v3 always), as TAZU_KERNEL_TIERS takes
# them: the checked builds compile only these. The others' tests would be
# skipped on it, and compiling their kernels took nearly half of such a build.
tazu_host_tiers() {
  local flags tiers=v3
  flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
  tazu_has_flags() {
    local f
    for f; do [[ $flags == *" $f "* ]] || return 1; done
  }
  tazu_has_flags avx_vnni && tiers+=";v3_vnni"
  if tazu_has_flags avx512f avx512cd avx512bw avx512dq avx512vl; then
    tiers+=";v4_novnni"
    tazu_has_flags avx512_vnni && tiers+=";v4"
  fi
  echo "$tiers"
}

# The checked build (scripts/test.sh: build-asan/): the C++ tests and the package
# fuzzer from one set of library objects, compiled with the address and
# undefined-behaviour checks and the fuzzer's coverage, so the library is
# compiled once for both.
tazu_configure_checked() {
  local dir=$1
  shift
  tazu_configure_clang "$dir" -DTAZU_SANITIZE=ON -DTAZU_FUZZ=ON "-DTAZU_KERNEL_TIERS=$(tazu_host_tiers)" "$@"
}

# The thread-checked build (scripts/test.sh: build-tsan/): the C++ tests of the
# areas that run work on several threads (the pool, the storage manager's
# lending, the executors, the C interface), with ThreadSanitizer.
tazu_configure_tsan() {
  local dir=$1
  shift
  tazu_configure_clang "$dir" -DTAZU_TSAN=ON "-DTAZU_KERNEL_TIERS=$(tazu_host_tiers)" "$@"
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
