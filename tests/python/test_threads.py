"""Threads sharing one model through the Python layer: every call holds the
context's lock from binding to reading its outputs, so each thread gets its
own answer, whatever the other threads do meanwhile; and interrupts
(KeyboardInterrupt from a signal handler) landing anywhere in the layer
leave no context alive after close."""

import gc
import os
import signal
import sys
import threading
import time

import numpy as np
import pytest

import tazu


def _call(m, x):
    return m(x=x)["y"]


def _run_then_read(m, x):
    # Two calls that belong together: held under the context's lock.
    with m.context.lock:
        m.run(x=x)
        return m.output("y")


def _through_a_tensor(m, x):
    t = m.context.tensor(x)
    with m.context.lock:
        m.bind("x", t)
        m.run()
        return m.output_tensor("y").numpy()


@pytest.mark.parametrize("call", [_call, _run_then_read, _through_a_tensor])
def test_threads_sharing_a_model_each_get_their_own_answer(call):
    threads, calls = 8, 300
    w = np.random.default_rng(2).standard_normal((16, 8)).astype(np.float32)
    with tazu.Context(threads=2) as ctx, tazu.Builder(ctx) as b:
        x = b.input([1, 16], name="x", dims={0: "n"})
        b.mark_output(b.matmul(x, b.param(w)), "y")
        m = b.compile()
        failures = []
        start = threading.Barrier(threads)

        def work(k):
            rng = np.random.default_rng(100 + k)
            start.wait()
            try:
                for i in range(calls):
                    # Each thread its own rows (1 to 3, so shapes change too) and values.
                    xv = rng.standard_normal((1 + (k + i) % 3, 16)).astype(np.float32) + k
                    y = call(m, xv)
                    if y.shape != (xv.shape[0], 8) or not np.allclose(y, xv @ w, rtol=1e-4, atol=1e-4):
                        failures.append(f"thread {k} call {i}: wrong output")
                        return
            except Exception as e:  # noqa: BLE001 - any exception is the fault reported
                failures.append(f"thread {k}: {type(e).__name__}: {e}")

        pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        assert not failures, failures[:4]


def _task_count():
    return len(os.listdir("/proc/self/task"))


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _context_cycle():
    with tazu.Context(threads=2) as c:
        t = c.tensor(np.ones((4, 4), np.float32))
        b = tazu.Builder(c)
        x = b.input([2, 4], name="x", dims={0: "n"})
        b.mark_output(b.relu(x), "y")
        m = b.compile()
        m(x=np.ones((3, 4), np.float32))
        del t, m  # freed by the collector, not by close()
        b.close()


def test_interrupts_while_handles_are_made_and_freed_leave_no_context_behind():
    """A timer raising KeyboardInterrupt every 30 us, anywhere in a cycle of
    making and closing a context with a tensor, a builder and a model: no
    context (each with a worker thread) survives, and memory stays flat."""
    for _ in range(20):
        _context_cycle()
    gc.collect()
    threads_before, bytes_before = _task_count(), _resident_bytes()
    armed = False

    def interrupt(*_):
        if armed:
            raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    # An interrupt inside a collector callback is reported, not raised; a
    # hook in C (no Python frame an interrupt could land in) keeps them.
    unraisable, old_hook = [], sys.unraisablehook
    sys.unraisablehook = unraisable.append
    cycles = interrupted = 0
    end = time.monotonic() + 2.0
    signal.setitimer(signal.ITIMER_REAL, 3e-5, 3e-5)
    try:
        while time.monotonic() < end:
            cycles += 1
            try:
                try:
                    armed = True
                    _context_cycle()
                finally:
                    armed = False  # no handler runs between entering finally and this store
            except KeyboardInterrupt:
                interrupted += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        sys.unraisablehook = old_hook
    gc.collect()
    assert interrupted > 100, (cycles, interrupted)
    assert all(u.exc_type is KeyboardInterrupt for u in unraisable), \
        [(u.exc_type, u.err_msg) for u in unraisable if u.exc_type is not KeyboardInterrupt][:3]
    # A joined worker may still be listed until the kernel reaps it; a
    # leaked context's workers never leave.
    settle = time.monotonic() + 5.0
    while _task_count() > threads_before and time.monotonic() < settle:
        time.sleep(0.001)
    assert _task_count() == threads_before
    assert _resident_bytes() - bytes_before < 16 << 20
    _context_cycle()  # and everything still works
