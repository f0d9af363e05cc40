"""Shared by the encoder peers and their child processes (not a benchmark
itself): the ONNX Runtime session of a peer, the timed calls of a child, and
the milliseconds per step kind in the "operations" table of a TAZU_PROFILE
summary."""
import re
import time


def ort_session(model, threads):
    """ONNX Runtime on `model` (bytes or a path) with every graph
    optimisation, `threads` intra-op threads and one inter-op thread."""
    import onnxruntime as ort

    so = ort.SessionOptions()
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
