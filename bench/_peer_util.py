"""Shared by the Python peers (not a benchmark itself): command-line option
taking and the start of a numpy child limited to a thread count (its
environment comes from _peer_env)."""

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
