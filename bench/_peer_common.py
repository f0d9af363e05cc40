"""Pieces shared by the single-thread peers that time numpy next to a bench
binary printing "key value" lines."""
import os
import subprocess
import sys
import time

from _host import cpuinfo
from _peer_env import child_env


def take(args, flag, default, kind=int):
    """Removes `flag value` from args and returns the value, else default."""
    if flag in args:
        i = args.index(flag)
        value = kind(args[i + 1])
        del args[i : i + 2]
        return value
    return default


def pin_one_blas_thread(cpu):
    """One BLAS thread with the BLAS's own kernel choice, on one CPU; call
    before numpy is imported."""
    env = child_env(1)
    os.environ.clear()
    os.environ.update(env)
    os.sched_setaffinity(0, {cpu})
    try:
        from threadpoolctl import threadpool_limits

        threadpool_limits(1)
    except ImportError:
        pass


def setup(bench_name):
    """Reads [path/to/bench] [--reps N] [--rounds N] [--cpu N] from the command
    line and pins this process (and so the bench it starts) to that CPU with
    one BLAS thread; call before numpy is imported. Returns (reps, rounds,
    cpu, bench path)."""
    args = sys.argv[1:]
    reps = take(args, "--reps", 5)
    rounds = take(args, "--rounds", 3)
    cpu = take(args, "--cpu", 2)
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    bench = args[0] if args else os.path.join(here, "..", "build", "bench", bench_name)
    pin_one_blas_thread(cpu)
    return reps, rounds, cpu, bench


def best_time(fn, reps):
    fn()
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def run_key_values(cmd):
    """Runs a bench binary and reads its "key value" lines (numbers as float)."""
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    vals = {}
    for line in res.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                vals[parts[0]] = float(parts[1])
            except ValueError:
                vals[parts[0]] = parts[1]
    return vals


def keep_best(into, new):
    """Per key the larger number (text values are taken as they come)."""
    for key, v in new.items():
        into[key] = max(into.get(key, 0.0), v) if isinstance(v, float) else v


def processor():
    """The model name with its family and model numbers, and the widest
    vector extension (the name alone can be as short as "AMD EPYC")."""
    info = cpuinfo()
    flags = set(info.get("flags", "").split())
    isa = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else "no AVX2"
    return (f"{info.get('model name', 'unknown processor')} (family {info.get('cpu family', '?')} model "
            f"{info.get('model', '?')}, {isa}{', VNNI' if {'avx512_vnni', 'avx_vnni'} & flags else ''})")


def tier_runs(script, tiers, args):
    """Runs `script --child args` once per kernel tier (TAZU_CPU_TIER), printing a heading for each;
    yields (tier, the child's output lines) for those that succeed and prints why the others failed."""
    for tier in tiers:
        out = subprocess.run([sys.executable, script, "--child"] + args, env=dict(os.environ, TAZU_CPU_TIER=tier),
                             capture_output=True, text=True)
        if out.returncode != 0:
            print(f"\ntier {tier}: failed\n{out.stdout.strip()}\n{out.stderr.strip()}")
            continue
        print(f"\ntier {tier}")
        yield tier, out.stdout.splitlines()


def race(fns, min_time):
    """Best time of each of ``fns``, run in turn call by call for at least
    ``min_time`` seconds each, so that load from elsewhere that comes and goes
    weighs on all of them alike."""
    for fn in fns:
        fn()
    best, reps, start = [float("inf")] * len(fns), 0, time.perf_counter()
    while reps < 3 or time.perf_counter() - start < min_time * len(fns):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
        reps += 1
    return best
