"""Shared by the peers of models ported as users write them (not a benchmark
itself): the command line they share, the child process that builds one side
and times its calls, the rounds that alternate the sides, the table of
medians and ratios, the check of the outputs against the peer's, and the
step-by-step profile of ours next to the peer's operators.

A port script calls `main_or_child(...)`: run with "--child" it is the child of
one (side, threads, case) cell; otherwise it is the parent, which prepares the
weights and inputs once (into a scratch folder), then runs the children."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

from _encoder_common import step_ms, time_calls
from _peer_common import processor  # noqa: F401 (the ports print it)
from _peer_env import child_env
from _peer_util import take

HERE = os.path.dirname(os.path.abspath(__file__))

# Our step kinds and the peer's operators gathered under one name per step of
# a model. The peer's operators are matched by the first group whose needle is
# in their name, in this order.
STEPS = {
    "products": ("MatMulTiled", "MatMulNTTiled"),
    "convolutions": ("Conv1DTiled", "Conv2DTiled"),
    "attention": ("AttentionTiled", "SoftmaxTiled"),
    "norms": ("LayerNormTiled", "RMSNormTiled"),
    "unary": ("UnaryTiled",),
    "element-wise": ("ElemwiseBinaryTiled",),
    "reductions": ("ReduceAxis", "ReduceAll"),
    "gathers": ("GatherRowsTiled", "GatherTiled"),
    "copies": ("ReshapeScalar", "ReTileCopyScalar", "Transpose2DScalar", "CopyTiled", "SliceNDScalar",
               "ConcatScalar"),
}
PEER_STEPS = {
    "convolutions": ("conv", "Conv"),
    "products": ("addmm", "aten::mm", "linear", "matmul", "bmm", "MatMul", "Gemm"),
    "attention": ("scaled_dot_product", "flash_attention", "_efficient_attention", "softmax", "baddbmm",
                  "Attention", "Softmax"),
    "norms": ("layer_norm", "group_norm", "native_layer_norm", "LayerNorm", "GroupNorm"),
    "unary": ("gelu", "Gelu", "tanh", "Tanh", "Erf", "sqrt", "Sqrt"),
    "element-wise": ("aten::add", "aten::sub", "aten::mul", "aten::div", "masked_fill", "aten::where", "Add",
                     "Sub", "Mul", "Div", "Where"),
    "reductions": ("aten::mean", "aten::sum", "ReduceSum", "ReduceMean"),
    "gathers": ("embedding", "index_select", "Gather"),
    "copies": ("aten::copy_", "aten::clone", "aten::contiguous", "aten::cat", "constant_pad", "Transpose",
               "Reshape", "Concat", "Pad"),
}


class Options:
    """--rounds N --calls N --threads 1,4 --cases A,B --ours ROOT --base ROOT
    --profile, plus the flags a script names in `flags`."""

    def __init__(self, doc, cases, threads, flags=()):
        args = sys.argv[1:]
        if "-h" in args or "--help" in args:
            print(doc.strip())
            sys.exit(0)
        self.rounds = int(take(args, "--rounds", 3))
        self.calls = int(take(args, "--calls", 5))
        self.threads = [int(t) for t in str(take(args, "--threads", threads)).split(",")]
        self.cases = [c for c in str(take(args, "--cases", cases)).split(",") if c]
        self.ours = take(args, "--ours", os.path.join(HERE, "..", "build", "python"))
        self.base = take(args, "--base", None)
        known = {"--profile", *flags}
        if any(a not in known for a in args):
            sys.exit(f"unknown arguments {[a for a in args if a not in known]}; --help gives the usage")
        self.profile = "--profile" in args
        self.flags = {f for f in flags if f in args}


def child(builders, peer):
    """In the child: argv is SIDE THREADS CASE CALLS OUT DATA PROFILE; builds
    `builders[SIDE](threads, case, data)` (a call returning the output) and
    times it. A profiled torch peer also prints each operator's own time per
    call over CALLS more calls as "op NAME COUNT MS"."""
    side, threads, case, calls, out_path, data, profile = sys.argv[2:9]
    threads, calls = int(threads), int(calls)
    call = builders[side](threads, case, data)

    def torch_ops():
        from torch.profiler import ProfilerActivity, profile as tprofile

        with tprofile(activities=[ProfilerActivity.CPU]) as prof:
            for _ in range(calls):
                call()
        for e in prof.key_averages():
            if e.self_cpu_time_total > 0:
                print("op", e.key.replace(" ", "_"), e.count // calls, f"{e.self_cpu_time_total / 1e3 / calls:.4f}")

    time_calls(call, calls, out_path, torch_ops if profile == "1" and side == peer == "torch" else None)


def run_child(script, opts, side, threads, case, out_path, data, profile=False):
    """Times of one child's calls, its standard output and standard error."""
    root = opts.base if side == "base" else opts.ours
    env = child_env(threads)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, HERE) if p)
    if profile:
        env.update({"TAZU_PROFILE": "summary", "TAZU_PROFILE_SKIP": "2", "TAZU_PROFILE_COUNT": str(opts.calls),
                    "TAZU_PROFILE_TOP": "40"})
    kind = "tazu" if side == "base" else side
    r = subprocess.run([sys.executable, script, "--child", kind, str(threads), case, str(opts.calls), out_path, data,
                        "1" if profile else "0"], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        print(f"{side} {case} at {threads} threads failed:\n{r.stderr[-4000:]}", file=sys.stderr)
        return [], "", ""
    line = next(ln for ln in r.stdout.splitlines() if ln.startswith("times"))
    return [float(v) for v in line.split()[1:]], r.stdout, r.stderr


def cosines(x, y):
    x, y = x.reshape(-1, x.shape[-1]), y.reshape(-1, y.shape[-1])
    return (x * y).sum(1) / np.linalg.norm(x, axis=1) / np.linalg.norm(y, axis=1)


def measure(script, opts, sides, peer, data, tmp):
    """Rounds over threads, cases and sides in turns; {(case, threads, side):
    [ms]}. The first round at the first thread count saves every output."""
    times = {}
    for rnd in range(opts.rounds):
        for t in opts.threads:
            for case in opts.cases:
                for side in sides + [peer]:
                    out = os.path.join(tmp, f"{side}_{case}.npy") if rnd == 0 and t == opts.threads[0] else "-"
                    secs, _, _ = run_child(script, opts, side, t, case, out, data)
                    times.setdefault((case, t, side), []).extend(secs)
    return times


def print_table(title, opts, sides, peer, times):
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print(f"{title}\n{processor()}, tier {os.environ.get('TAZU_CPU_TIER', 'best')}; ms per call (median of "
          f"{opts.rounds} rounds x {opts.calls} calls); load {load}")
    print("the ratios of the medians, then (in brackets) of the best calls, which a busy machine disturbs less")
    head = f"{'case':<10}{'thr':>4}{peer:>10}"
    for s in sides:
        head += f"{s:>10}{peer + '/' + s:>{max(16, len(peer) + len(s) + 3)}}"
    print(head)
    for case in opts.cases:
        for t in opts.threads:
            cell = {s: v for (c, th, s), v in times.items() if c == case and th == t and v}
            if peer not in cell:
                continue
            med = {s: statistics.median(v) for s, v in cell.items()}
            row = f"{case:<10}{t:>4}{med[peer]:>10.2f}"
            for s in sides:
                w = max(16, len(peer) + len(s) + 3)
                ratio = f"{med[peer] / med[s]:.2f} ({min(cell[peer]) / min(cell[s]):.2f})" if s in med else "-"
                row += f"{med[s]:>10.2f}{ratio:>{w}}" if s in med else f"{'-':>10}{ratio:>{w}}"
            print(row)


def check_outputs(opts, sides, peer, tmp, reference=None, least=0.9999):
    """Each side's output against the peer's (and `reference(case)`, an array
    or None, as a third opinion): lowest row cosine and largest difference.
    Returns False when a side differs."""
    ok = True
    for case in opts.cases:
        path = os.path.join(tmp, f"{peer}_{case}.npy")
        if not os.path.exists(path):
            continue
        want = np.load(path)
        ref = reference(case) if reference else None
        for s in sides:
            p = os.path.join(tmp, f"{s}_{case}.npy")
            if not os.path.exists(p):
                continue
            got = np.load(p)
            if got.shape != want.shape:
                print(f"{case} {s}: shape {got.shape}, {peer} gives {want.shape}: DIFFER")
                ok = False
                continue
            cos = cosines(got, want).min()
            good = cos >= least
            ok &= bool(good)
            line = (f"{case} {s}: {'match' if good else 'DIFFER'}, lowest row cosine to {peer} {cos:.7f}, "
                    f"largest difference {np.abs(got - want).max():.2e}")
            if ref is not None:
                line += f"; to the reference {cosines(got, ref).min():.7f} ({peer} {cosines(want, ref).min():.7f})"
            print(line)
    return ok


def peer_steps(stdout):
    ms = {name: 0.0 for name in PEER_STEPS}
    ms["other"] = 0.0
    for line in stdout.splitlines():
        if not line.startswith("op "):
            continue
        _, key, _, total = line.split()
        name = "attention" if key.startswith("attention(") else \
            next((n for n, needles in PEER_STEPS.items() if any(nd in key for nd in needles)), "other")
        ms[name] += float(total)
    return ms


def our_steps(report):
    """Milliseconds per model step: of the last summary in `report`, or per
    step kind the median over every summary in it (several profiled calls)."""
    reports = [r for r in report.split("[tazu-profile]")[1:] if "operations:" in r]
    per_call = [step_ms("[tazu-profile]" + r) for r in reports] or [step_ms(report)]
    kinds = {k: statistics.median(c.get(k, 0.0) for c in per_call) for c in per_call for k in c}
    ms = {name: sum(kinds.pop(k, 0.0) for k in ks) for name, ks in STEPS.items()}
    ms["other"] = sum(kinds.values())
    return ms


def print_steps(title, ours, peer, theirs):
    """Milliseconds per model step of each of our sides ({side: steps}) and
    of the peer (None: not profiled), with the ratio peer / ours."""
    sides = list(ours)
    print(f"--- {title}: ms per step (peer / ours) ---")
    print(f"{'step':<14}" + "".join(f"{s:>20}" for s in sides) + (f"{peer:>10}" if theirs else ""))
    for name in list(STEPS) + ["other"]:
        row = f"{name:<14}"
        for s in sides:
            o = ours[s][name]
            ratio = f"({theirs[name] / o:.2f})" if theirs and o and theirs[name] else ""
            row += f"{o:>12.2f}{ratio:>8}"
        print(row + (f"{theirs[name]:>10.2f}" if theirs else ""))
    total = lambda m: sum(m.values())  # noqa: E731
    print(f"{'total':<14}" + "".join(f"{total(ours[s]):>12.2f}{'':>8}" for s in sides) +
          (f"{total(theirs):>10.2f}" if theirs else ""))


def print_profiles(script, opts, sides, peer, data):
    """For each case and thread count, CALLS profiled calls of each of our
    sides (TAZU_PROFILE summary; the median per step kind) and of a torch peer
    (torch.profiler; the mean), gathered by model step, with the peer / ours
    ratio of each step; then our last full summaries."""
    reports = []
    for case in opts.cases:
        for t in opts.threads:
            ours = {}
            for s in sides:
                _, _, err = run_child(script, opts, s, t, case, "-", data, profile=True)
                ours[s] = our_steps(err)
                reports.append((case, t, s, err[err.rfind("[tazu-profile]"):].rstrip()))
            theirs = None
            if peer == "torch":
                _, out, _ = run_child(script, opts, peer, t, case, "-", data, profile=True)
                theirs = peer_steps(out)
            print_steps(f"{case} at {t} threads, per call", ours, peer, theirs)
    for case, t, s, report in reports:
        print(f"--- our profile: {s} {case} at {t} threads ---\n{report}")


def main_or_child(doc, builders, peer, sides, prepare, title, cases, threads, flags=(), reference=None):
    """The script's entry: `builders` {side: build(threads, case, data)},
    `peer` the name of the peer side, `sides` ours (the first is the port as
    users write it), `prepare(data, opts)` writes what the children read into
    the folder `data` and returns False when a peer is missing (its message
    printed), `title(opts)` names the table. Exits non-zero when an output
    differs from the peer's."""
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(builders, peer)
        return
    opts = Options(doc, cases, threads, flags)
    sides = sides(opts) if callable(sides) else list(sides)
    if opts.base:
        sides = sides + ["base"]
    script = os.path.abspath(sys.argv[0])
    tmp = tempfile.mkdtemp(prefix="port_peer_")
    try:
        data = os.path.join(tmp, "data")
        os.mkdir(data)
        if not prepare(data, opts):
            return
        ok = True
        if opts.rounds:
            times = measure(script, opts, sides, peer, data, tmp)
            print_table(title(opts), opts, sides, peer, times)
            ok = check_outputs(opts, sides, peer, tmp, (lambda c: reference(data, c)) if reference else None)
        if opts.profile:
            print_profiles(script, opts, sides, peer, data)
    finally:
        shutil.rmtree(tmp)
    if not ok:
        sys.exit(1)
