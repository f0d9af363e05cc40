"""Environment of a peer's child process: its BLAS and OpenMP pools sized to
`threads` before numpy or ONNX Runtime load, and without the two variables
that pin an old OpenBLAS kernel and cache size on some processors."""
import os


def child_env(threads):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    return env
