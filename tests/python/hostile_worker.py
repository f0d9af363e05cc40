"""Loads and runs package files named on stdin, one per line, and answers
each with one JSON line: the verdict, the last-error message, the processor
seconds taken (all threads; wall time would follow the machine's load) and
the process's peak resident memory so far. Started by test_hostile_packages.py in a child
process under an address-space limit, so a package that asks for too much
fails here and not in the test runner."""

import json
import resource
import sys
import time

import numpy as np

import tazu
from tazu import LoadedModel, TazuError


def verdict(e, other):
    """OUT_OF_MEMORY: the package asked for more than the child's
    address-space limit; INTERNAL_ERROR: a fault of the file surfaced as the
    library's own."""
    if e.status == tazu.lib.TAZU_OUT_OF_MEMORY:
        return "exhausted"
    return "internal" if e.status == tazu.lib.TAZU_INTERNAL_ERROR else other


def run_one(ctx, path, inputs):
    """The verdict and the last-error message."""
    try:
        m = LoadedModel.load(ctx, path, absolute=True)
    except TazuError as e:
        return verdict(e, "refused"), e.message
    try:
        for name in m.input_names:
            if name not in inputs:
                return "unbound", ""
        for _ in range(2):
            m.run({name: np.zeros(shape, np.float32) for name, shape in inputs.items()})
        return "ran", ""
    except TazuError as e:
        return verdict(e, "failed"), e.message
    finally:
        m.close()


def main():
    inputs = {k: tuple(v) for k, v in json.loads(sys.argv[1]).items()}
    with tazu.Context(threads=2) as ctx:
        for line in sys.stdin:
            t0 = time.process_time()
            what, message = run_one(ctx, line.strip(), inputs)
            seconds = time.process_time() - t0
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
            print(json.dumps({"verdict": what, "message": message, "seconds": seconds, "peak": peak}), flush=True)


if __name__ == "__main__":
    main()
