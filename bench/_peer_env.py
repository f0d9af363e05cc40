"""What the benchmark peers share: the environment of a peer's child process
(its BLAS and OpenMP pools sized to `threads` before numpy or ONNX Runtime
load, without the two variables that pin an old OpenBLAS kernel and cache size
on some processors), the rounds that alternate between us and the peers, and
the table of times and ratios."""
import os


# A tier asked for with TAZU_CPU_TIER is measured against peers held to the
# same instruction sets where they can be: torch's own kernels, oneDNN and MKL
# by their switches, OpenBLAS by its core type. ONNX Runtime has no such switch
# and runs what the processor offers.
PEER_ISA = {
    "v3": {"ATEN_CPU_CAPABILITY": "avx2", "ONEDNN_MAX_CPU_ISA": "AVX2", "MKL_ENABLE_INSTRUCTIONS": "AVX2",
           "OPENBLAS_CORETYPE": "Haswell"},
    "v3_vnni": {"ATEN_CPU_CAPABILITY": "avx2", "ONEDNN_MAX_CPU_ISA": "AVX2_VNNI",
                "MKL_ENABLE_INSTRUCTIONS": "AVX2", "OPENBLAS_CORETYPE": "Haswell"},
    "v4_novnni": {"ATEN_CPU_CAPABILITY": "avx512", "ONEDNN_MAX_CPU_ISA": "AVX512_CORE",
                  "MKL_ENABLE_INSTRUCTIONS": "AVX512", "OPENBLAS_CORETYPE": "SkylakeX"},
}


def child_env(threads):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    env.update(PEER_ISA.get(os.environ.get("TAZU_CPU_TIER", ""), {}))
    return env


def parse(text):
    """The "result NAME threads ms ..." lines of a run: {(name, threads): ms}."""
    out = {}
    for line in text.splitlines():
        p = line.split()
        if p and p[0] == "result":
            out[(p[1], int(p[2]))] = float(p[3])
    return out


def best_of(into, results):
    for key, v in results.items():
        into[key] = min(v, into.get(key, v))


def run_rounds(bench, child, threads, min_time, rounds, peers=("onnxruntime", "numpy"), bench_args=()):
    """Runs our benchmark program and each peer's child (python -c `child`
    PEER THREADS MIN_TIME) in turns, so that a busy neighbour on a shared
    machine weighs on all alike; each keeps its best time."""
    import subprocess
    import sys

    ours, theirs = {}, {p: {} for p in peers}
    for _ in range(rounds):
        for t in threads:
            run = subprocess.run([bench, "--threads", str(t), "--min-time", str(min_time), *bench_args], check=True,
                                 capture_output=True, text=True)
            best_of(ours, parse(run.stdout))
            for peer in peers:
                r = subprocess.run([sys.executable, "-c", child, peer, str(t), str(min_time)], env=child_env(t),
                                   capture_output=True, text=True)
                if r.returncode != 0:
                    print(f"{peer} at {t} threads failed:\n{r.stderr}", file=sys.stderr)
                    continue
                best_of(theirs[peer], parse(r.stdout))
    return ours, theirs


def print_table(cases, threads, ours, theirs, width=10, digits=2):
    """Milliseconds of us, ONNX Runtime and numpy, and the ratios peer / ours."""
    print(f"{'case':{width}} {'thr':>3} {'tazu ms':>9} {'ort ms':>9} {'numpy ms':>9} {'ort/tazu':>9} {'np/tazu':>8}")
    for t in threads:
        for c in cases:
            us = ours.get((c, t))
            o = theirs["onnxruntime"].get((c, t))
            n = theirs["numpy"].get((c, t))
            fmt = lambda v: f"{v:9.{digits}f}" if v is not None else f"{'-':>9}"  # noqa: E731
            ratio = lambda p: f"{p / us:8.2f}" if p and us else f"{'-':>8}"  # noqa: E731
            print(f"{c:{width}} {t:3} {fmt(us)} {fmt(o)} {fmt(n)} {ratio(o):>9} {ratio(n)}")
