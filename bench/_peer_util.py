"""Shared by the Python peers (not a benchmark itself): command-line option
taking and the start of a numpy child limited to a thread count (its
environment comes from _peer_env), and the streaming read the one-row
peers measure their products against."""

from _peer_common import take as take_as

# Start of a numpy child script: its thread count and minimum time from the
# command line, its BLAS limited to that count before numpy loads.
CHILD_PRELUDE = r"""
import statistics, sys, time
threads, min_time = int(sys.argv[1]), float(sys.argv[2])
try:
    from threadpoolctl import threadpool_limits
    threadpool_limits(threads)
except ImportError:
    pass
import numpy as np
rng = np.random.default_rng(1)
"""


def take(args, flag, default):
    """The text after ``flag`` in ``args`` (both removed), or ``default``."""
    return take_as(args, flag, default, kind=str)


def stream_read(arrays, pool, threads):
    """Sums every array in ``threads`` row bands at once: a read of all their
    bytes at the machine's streaming bandwidth."""
    def part(i):
        s = 0.0
        for a in arrays:
            rows = a.shape[0]
            s += float(a[i * rows // threads:(i + 1) * rows // threads].sum())
        return s

    return sum(pool.map(part, range(threads)))
