"""Shared by the encoder peers and their child processes (not a benchmark
itself): the ONNX Runtime session of a peer, the timed calls of a child, and
the milliseconds per step kind in the "operations" table of a TAZU_PROFILE
summary."""
import json
import os
import re
import time


def ort_session(model, threads, profile=False):
    """ONNX Runtime on `model` (bytes or a path) with every graph
    optimisation, `threads` intra-op threads and one inter-op thread;
    `profile` records each node's time (see ort_ops)."""
    import onnxruntime as ort

    so = ort.SessionOptions()
    if profile:
        import tempfile

        so.enable_profiling = True
        so.profile_file_prefix = os.path.join(tempfile.gettempdir(), f"ort_ops_{os.getpid()}")
    so.intra_op_num_threads = threads
    so.inter_op_num_threads = 1
    so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    return ort.InferenceSession(model, so, providers=["CPUExecutionProvider"])


def time_calls(call, calls, out_path, before=None):
    """Two calls to warm up (the first one's output saved to `out_path`
    unless it is "-"), `before()` if given, then `calls` timed calls; prints
    their milliseconds on the line "times" that the parent reads."""
    import numpy as np

    out = call()
    call()
    if before:
        before()
    secs = []
    for _ in range(calls):
        t0 = time.perf_counter()
        call()
        secs.append(time.perf_counter() - t0)
    if out_path != "-":
        np.save(out_path, out)
    print("times", *(f"{s * 1e3:.4f}" for s in secs), flush=True)


def step_ms(report):
    """{step kind: ms} from the last report in `report` (standard error of a
    profiled run)."""
    last = report[report.rfind("[tazu-profile]"):]
    ms = {}
    for line in last.splitlines():
        m = re.match(r"\s*CPU\s+([\d.]+) ms\s+x\d+\s+(\w+)\s*$", line)
        if m:
            ms[m.group(2)] = ms.get(m.group(2), 0.0) + float(m.group(1))
    return ms


def ort_ops(sess, runs):
    """Prints "op TYPE COUNT MS" per operator type of a profiled session:
    its nodes' milliseconds per run over `runs` runs (the fused graph's
    types, as ONNX Runtime ran them); removes the profile file."""
    path = sess.end_profiling()
    with open(path) as f:
        events = json.load(f)
    os.remove(path)
    ms, count = {}, {}
    for e in events:
        if e.get("cat") == "Node" and e.get("name", "").endswith("_kernel_time"):
            op = e.get("args", {}).get("op_name", "?")
            # The exported graph's scores, mask and weighted sum of the values
            # are plain nodes under the attention's name: count them there.
            name = e["name"]
            if "/attention/self/" in name and not any(f"/{p}/" in name for p in ("query", "key", "value")):
                op = f"attention({op})"
            ms[op] = ms.get(op, 0.0) + e["dur"] / 1e3 / runs
            count[op] = count.get(op, 0) + 1
    for op, v in sorted(ms.items(), key=lambda kv: -kv[1]):
        print("op", op, count[op] // runs, f"{v:.4f}")
