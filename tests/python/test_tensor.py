"""Tensors through the Python layer: numpy round trips, errors, lifetimes."""

import threading

import numpy as np
import pytest

import tazu
from tazu import DType, Device, TazuError, lib


@pytest.mark.parametrize(
    "dtype, values",
    [
        (np.float32, [[1.5, -2.0, 3.25], [0.0, 1e30, -1e-30]]),
        (np.float16, [[1.0, -2.0], [65504.0, 0.5]]),
        (np.int8, [-128, 0, 5, 127]),
        (np.int32, [[[-(2**31), 0], [7, 2**31 - 1]]]),
    ],
)
def test_numpy_round_trip(ctx, dtype, values):
    a = np.array(values, dtype=dtype)
    t = ctx.tensor(a)
    assert t.shape == a.shape
    assert t.rank == a.ndim
    back = t.numpy()
    assert back.dtype == a.dtype
    np.testing.assert_array_equal(back, a)


def test_large_tensor_is_tiled_and_read_back_in_order(ctx):
    # 1000 x 1000 is stored as 64 x 64 tiles; reading gathers packed row-major order.
    a = np.arange(1000 * 1000, dtype=np.float32).reshape(1000, 1000)
    np.testing.assert_array_equal(ctx.tensor(a).numpy(), a)
    b = np.random.default_rng(1).standard_normal((4, 3, 70000)).astype(np.float32)
    np.testing.assert_array_equal(ctx.tensor(b).numpy(), b)


def test_non_contiguous_and_python_float_inputs(ctx):
    a = np.arange(12, dtype=np.float32).reshape(3, 4).T  # a transposed view
    np.testing.assert_array_equal(ctx.tensor(a).numpy(), a)
    t = ctx.tensor([[0.1, 0.2]])  # float64 from Python: stored as f32
    assert t.dtype == DType.F32
    np.testing.assert_array_equal(t.numpy(), np.array([[0.1, 0.2]], dtype=np.float32))
    assert ctx.tensor(np.array([1, 2], dtype=np.int64)).dtype == DType.I32  # values that fit


@pytest.mark.parametrize("order, want", [(">f4", DType.F32), (">f2", DType.F16), (">f8", DType.F32),
                                         (">i4", DType.I32)])
def test_arrays_in_the_other_byte_order_keep_their_type(ctx, b, order, want):
    # As np.load gives weights stored big-endian: the values go in, not the bytes.
    values = np.array([[1.5, -2.0, 3.0]]).astype(order)
    t = ctx.tensor(values)
    assert t.dtype == want
    np.testing.assert_array_equal(t.numpy(), values)
    assert b.value_dtype(b.param(values, "w")) == want


@pytest.mark.parametrize("scalar", [np.float32(2.5), np.array(2.5, np.float32), np.float16(2.5), np.array(3, np.int32),
                                    np.float64(2.5), 3])
def test_a_scalar_of_any_type_is_a_one_element_vector(ctx, b, scalar):
    # torch gives 0-d arrays for scalar weights (a temperature, a logit scale).
    want = np.asarray(scalar).reshape(1)
    np.testing.assert_array_equal(ctx.tensor(scalar).numpy(), want)
    assert b.value_shape(b.param(scalar, "s")) == (1,)
    x = b.input([1], dtype=ctx.tensor(scalar).dtype, name="x")
    b.mark_output(b.add(x, x), "y")
    np.testing.assert_array_equal(b.compile()(x=scalar)["y"], want + want)


def test_write_item_and_empty(ctx):
    t = ctx.empty((2, 3), DType.I32)
    np.testing.assert_array_equal(t.numpy(), np.zeros((2, 3), dtype=np.int32))
    t.write(np.arange(6).reshape(2, 3))
    np.testing.assert_array_equal(t.numpy(), np.arange(6, dtype=np.int32).reshape(2, 3))
    with pytest.raises(ValueError):
        t.write(np.arange(5))
    assert ctx.tensor(np.array([[[2.5]]], dtype=np.float32)).item() == 2.5
    tiled = ctx.empty((10, 10), DType.F16, tile_shape=(4, 5))
    assert tiled.numpy().shape == (10, 10)


def test_errors_carry_status_and_message(ctx):
    with pytest.raises(TazuError) as e:
        ctx.empty((2, 3), DType.Q8_0)  # 6 elements: not whole blocks
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert e.value.status_name == "TAZU_INVALID_ARGUMENT"
    assert e.value.message == "tensor_create_empty: InvalidArgument"
    assert ctx.last_error == "tensor_create_empty: InvalidArgument"

    t = ctx.tensor(np.ones((2, 2), dtype=np.float32))
    with pytest.raises(TazuError) as e:
        t.to(Device.GPU, 0)  # this context has no GPU device
    assert e.value.message == "tensor_to: InvalidArgument"
    # A refusal the entry makes itself writes no message.
    status = lib.tazu_tensor_read(t._handle(), lib.TAZU_DTYPE_F16, tazu.ffi.NULL, 4)
    with pytest.raises(TazuError) as e:
        ctx.check(status)
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT and e.value.message == ""
    t.to(Device.CPU)
    assert t.device == (Device.CPU, 0)
    assert ctx.last_error == ""


def test_quantize(ctx):
    w = np.linspace(-1, 1, 64 * 4, dtype=np.float32).reshape(64, 4)
    q = ctx.quantize(w, axis=0)
    assert q.dtype == DType.Q8_0 and q.shape == (64, 4)
    with pytest.raises(TypeError):
        q.numpy()  # blocks have no numpy element type
    with pytest.raises(TazuError) as e:
        ctx.quantize(w, axis=0, dtype=DType.Q4_0)
    assert e.value.status == lib.TAZU_UNSUPPORTED
    assert e.value.message == ("tensor_quantize: UnsupportedFeature (values are quantized to q8_0 only; q4_0 tensors "
                               "come as packed blocks through tazu_tensor_create_quant)")
    with pytest.raises(TazuError) as e:
        ctx.quantize(np.ones((48, 2), dtype=np.float32), axis=0)
    assert e.value.message == ("tensor_quantize: InvalidArgument (the blocks of 32 run along axis 0, whose extent 48 is "
                               "not a multiple of 32)")
    blocks = bytes(range(256)) + bytes(16)  # 8 q8_0 blocks of 34 bytes
    p = ctx.quantized(blocks, (64, 4), DType.Q8_0, axis=0)
    assert p.shape == (64, 4)


def test_context_creation_and_close():
    with pytest.raises(TazuError) as e:
        tazu.Context(threads=0)
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    with pytest.raises(TazuError) as e:
        tazu.Context(threads=1, gpus=[(0, 0, 1000)])  # no such adapter anywhere
    assert e.value.status == lib.TAZU_UNSUPPORTED

    c = tazu.Context(threads=1)
    t = c.tensor(np.ones(3, dtype=np.float32))
    c.close()  # closes the tensor first
    assert c.closed
    with pytest.raises(ValueError):
        t.numpy()
    with pytest.raises(ValueError):
        c.tensor([1.0])
    c.close()  # again: nothing


def test_contexts_in_two_threads():
    # Each thread has its own context; the calls run outside the interpreter
    # lock, so the reads of both threads overlap.
    a = np.arange(4 * 1024 * 1024, dtype=np.float32)
    results = []

    def work():
        with tazu.Context(threads=1) as c:
            t = c.tensor(a)
            for _ in range(5):
                results.append(bool((t.numpy() == a).all()))

    threads = [threading.Thread(target=work) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [True] * 10


@pytest.mark.parametrize(
    "script",
    [
        # Handles still open when the interpreter exits: whatever order it
        # frees them in, the context must go last.
        "ctx = tazu.Context(threads=2)\nts = [ctx.tensor(np.ones(6, np.float32)) for _ in range(50)]\n",
        "class H: pass\nh = H()\nh.t = tazu.Context(threads=2).tensor(np.ones(4, np.float32))\n",
        "ctx = tazu.Context(threads=2)\nb = tazu.Builder(ctx)\nt = ctx.tensor(np.ones(4, np.float32))\n",
    ],
)
def test_open_handles_at_interpreter_exit(script):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", "import numpy as np\nimport tazu\n" + script], env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
