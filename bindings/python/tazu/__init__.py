"""Tazu inference runtime.

The C interface of libtazu.so is reachable as tazu._tazu_cffi (``ffi`` and
``lib``); importing this package runs nothing of the library. Above it sits a
thin layer: contexts and tensors as Python objects that free their handles,
tensors made from and read into numpy arrays, and failures raised as
``TazuError`` carrying the status and the context's last-error text.

Every call into the library releases the interpreter lock while it runs
(CFFI's API mode wraps each C call), so other Python threads keep going while
a context works; one context and what is made from it are still used by one
thread at a time.
"""

import enum
import os
import weakref

from tazu._tazu_cffi import ffi, lib

__all__ = ["ffi", "lib", "TazuError", "DType", "Device", "Context", "Tensor"]


class DType(enum.IntEnum):
    F32 = lib.TAZU_DTYPE_F32
    F16 = lib.TAZU_DTYPE_F16
    I8 = lib.TAZU_DTYPE_I8
    Q4_0 = lib.TAZU_DTYPE_Q4_0
    Q8_0 = lib.TAZU_DTYPE_Q8_0
    I32 = lib.TAZU_DTYPE_I32


class Device(enum.IntEnum):
    CPU = lib.TAZU_DEVICE_CPU
    GPU = lib.TAZU_DEVICE_GPU


class TazuError(Exception):
    """A call that returned a status other than TAZU_OK.

    ``status`` is the TazuStatus number, ``status_name`` its text
    ("TAZU_INVALID_ARGUMENT", ...), ``message`` the context's last-error text
    ("tensor_create: InvalidArgument"), empty when the call wrote none.
    """

    def __init__(self, status, message="", call=""):
        self.status = int(status)
        self.status_name = ffi.string(lib.tazu_status_string(status)).decode()
        self.message = message
        self.call = call
        text = self.status_name
        if message:
            text += ": " + message
        if call:
            text = call + ": " + text
        super().__init__(text)


def _last_error(ctx_ptr):
    if ctx_ptr is None:
        return ""
    n = ffi.new("size_t *")
    lib.tazu_context_last_error_message(ctx_ptr, ffi.NULL, 0, n)
    buf = ffi.new("char[]", n[0] + 1)
    lib.tazu_context_last_error_message(ctx_ptr, buf, n[0] + 1, n)
    return ffi.unpack(buf, n[0]).decode("utf-8", "replace")


def check(status, ctx=None, call=""):
    """Raises TazuError for a status other than TAZU_OK; ``ctx`` (a Context)
    supplies the last-error text."""
    if status != lib.TAZU_OK:
        raise TazuError(status, _last_error(ctx._handle() if ctx is not None else None), call)


def _numpy():
    import numpy

    return numpy


def _np_dtype(dtype):
    np = _numpy()
    table = {DType.F32: np.float32, DType.F16: np.float16, DType.I8: np.int8, DType.I32: np.int32}
    if dtype not in table:
        raise TypeError(f"{DType(dtype).name} tensors have no numpy element type")
    return np.dtype(table[dtype])


def _dtype_of_array(arr):
    np = _numpy()
    kinds = {np.dtype(np.float32): DType.F32, np.dtype(np.float16): DType.F16,
             np.dtype(np.int8): DType.I8, np.dtype(np.int32): DType.I32,
             # Python floats arrive as float64: taken as f32.
             np.dtype(np.float64): DType.F32}
    try:
        return kinds[arr.dtype]
    except KeyError:
        raise TypeError(f"no tensor element type for numpy {arr.dtype}") from None


def _shape(shape):
    dims = [int(d) for d in shape]
    return dims, ffi.new("size_t[]", dims or [0])


class _ContextRoot:
    """Counts the live handles made from one context, the Context object
    itself included; the context is destroyed when the last of them goes.
    So a handle is always destroyed before its context, whatever order the
    interpreter frees objects in (at exit, for one)."""

    __slots__ = ("ptr", "refs", "destroy")

    def __init__(self, ptr):
        self.ptr = ptr
        self.refs = 1
        # Held here: module globals may already be gone at interpreter exit.
        self.destroy = lib.tazu_context_destroy

    def retain(self):
        self.refs += 1

    def release(self):
        self.refs -= 1
        if self.refs == 0 and self.ptr is not None:
            ptr, self.ptr = self.ptr, None
            self.destroy(ptr)


def _owned(ptr, destroy, ctx):
    """``ptr`` freed by ``destroy`` once unreachable (or at ``ffi.release``);
    its context stays alive until then."""
    root = ctx._root
    root.retain()

    def release(p, _root=root, _destroy=destroy):
        _destroy(p)
        _root.release()

    return ffi.gc(ptr, release)


class _Handle:
    """Owns one C handle in ``_ptr``: ``close()`` frees it (again: nothing),
    and leaving a ``with`` block closes it."""

    _what = "object"  # named in the error for a closed handle
    _ptr = None

    def _handle(self):
        if self._ptr is None:
            raise ValueError(f"the {self._what} is closed")
        return self._ptr

    def close(self):
        if self._ptr is None:
            return
        ptr, self._ptr = self._ptr, None
        ffi.release(ptr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Context(_Handle):
    """A library context: CPU threads, optional GPU devices, every tensor made
    from it. ``close()`` (or leaving a ``with`` block) destroys the context;
    objects made from it are closed first."""

    _what = "context"

    def __init__(self, threads=None, gpus=()):
        """``threads``: CPU pool size (default: the CPUs this process may use).
        ``gpus``: one (power, backend, adapter_index) triple or dict per GPU device."""
        if threads is None:
            threads = len(os.sched_getaffinity(0)) or 1
        records = [self._gpu_record(g) for g in gpus]
        arr = ffi.new("TazuGpuOptions[]", records) if records else ffi.NULL
        out = ffi.new("TazuContext **")
        check(lib.tazu_context_create(threads, arr, len(records), out), call="context_create")
        self._root = root = _ContextRoot(out[0])
        self._ptr = ffi.gc(out[0], lambda _p, _root=root: _root.release())
        self._children = weakref.WeakSet()

    @staticmethod
    def _gpu_record(g):
        if isinstance(g, dict):
            return {"power": g.get("power", 0), "backend": g.get("backend", 0),
                    "adapter_index": g.get("adapter_index", -1)}
        power, backend, adapter = g
        return {"power": power, "backend": backend, "adapter_index": adapter}

    def _adopt(self, obj):
        """Registers an object holding a handle made from this context; it
        must offer close(), which close() of the context calls first."""
        self._children.add(obj)

    @property
    def closed(self):
        return self._ptr is None

    def close(self):
        if self._ptr is None:
            return
        for child in list(self._children):
            child.close()
        super().close()

    @property
    def last_error(self):
        """The last-error text of the context (empty after a successful call)."""
        return _last_error(self._handle())

    def check(self, status, call=""):
        """Raises TazuError with this context's last-error text unless TAZU_OK."""
        check(status, self, call)

    # ---- tensors ------------------------------------------------------------

    def tensor(self, values, dtype=None):
        """A host tensor holding a copy of ``values`` (an array-like of rank 1
        to 8). ``dtype`` defaults to the array's own: float32, float16, int8,
        int32, or float64 taken as f32."""
        np = _numpy()
        arr = np.asarray(values)
        dtype = _dtype_of_array(arr) if dtype is None else DType(dtype)
        arr = np.ascontiguousarray(arr, dtype=_np_dtype(dtype))
        dims, shape = _shape(arr.shape)
        out = ffi.new("TazuTensor **")
        data = ffi.from_buffer(arr) if arr.size else ffi.NULL
        self.check(lib.tazu_tensor_create(self._handle(), dtype, len(dims), shape, data, arr.size, out),
                   "tensor_create")
        return Tensor(self, out[0])

    def empty(self, shape, dtype=DType.F32, tile_shape=None):
        """A zero-filled host tensor, tiled by the default rule or by ``tile_shape``."""
        dims, c_shape = _shape(shape)
        out = ffi.new("TazuTensor **")
        if tile_shape is None:
            status = lib.tazu_tensor_create_empty(self._handle(), dtype, len(dims), c_shape, out)
        else:
            tdims, c_tile = _shape(tile_shape)
            if len(tdims) != len(dims):
                raise ValueError("tile_shape needs one extent per axis")
            status = lib.tazu_tensor_create_empty_tiled(self._handle(), dtype, len(dims), c_shape, c_tile, out)
        self.check(status, "tensor_create_empty")
        return Tensor(self, out[0])

    def quantize(self, values, axis=0, dtype=DType.Q8_0):
        """A quantized tensor from f32 values, with blocks of 32 along ``axis``."""
        np = _numpy()
        arr = np.ascontiguousarray(values, dtype=np.float32)
        dims, shape = _shape(arr.shape)
        out = ffi.new("TazuTensor **")
        data = ffi.from_buffer("float[]", arr) if arr.size else ffi.NULL
        self.check(lib.tazu_tensor_quantize(self._handle(), dtype, len(dims), shape, axis, data, arr.size, out),
                   "tensor_quantize")
        return Tensor(self, out[0])

    def quantized(self, blocks, shape, dtype, axis=0):
        """A q4_0 or q8_0 tensor from packed blocks (bytes-like) in row-major
        order of the block grid (``shape`` with extent[axis] / 32)."""
        dims, c_shape = _shape(shape)
        buf = ffi.from_buffer(blocks)
        out = ffi.new("TazuTensor **")
        self.check(lib.tazu_tensor_create_quant(self._handle(), dtype, len(dims), c_shape, axis, buf, len(buf),
                                                out),
                   "tensor_create_quant")
        return Tensor(self, out[0])


class Tensor(_Handle):
    """A handle on one tensor of a context. ``close()`` frees the handle; the
    stored tensor lives as long as its context."""

    _what = "tensor"

    def __init__(self, ctx, ptr):
        self.context = ctx
        self._ptr = _owned(ptr, lib.tazu_tensor_destroy, ctx)
        ctx._adopt(self)

    @property
    def rank(self):
        return lib.tazu_tensor_rank(self._handle())

    @property
    def shape(self):
        n = self.rank
        dims = ffi.new("size_t[]", max(n, 1))
        self.context.check(lib.tazu_tensor_shape(self._handle(), dims, n), "tensor_shape")
        return tuple(dims[i] for i in range(n))

    @property
    def dtype(self):
        return DType(lib.tazu_tensor_dtype(self._handle()))

    @property
    def device(self):
        """(Device, index) of where the data lives."""
        kind = ffi.new("TazuDeviceKind *")
        index = ffi.new("uint32_t *")
        self.context.check(lib.tazu_tensor_device(self._handle(), kind, index), "tensor_device")
        return Device(kind[0]), index[0]

    def to(self, device, index=0):
        """Moves the data to the host (Device.CPU) or GPU device ``index``."""
        self.context.check(lib.tazu_tensor_to(self._handle(), device, index), "tensor_to")
        return self

    def numpy(self):
        """A new numpy array with the tensor's elements (host tensors of
        unquantized types)."""
        np = _numpy()
        arr = np.empty(self.shape, dtype=_np_dtype(self.dtype))
        self.context.check(lib.tazu_tensor_read(self._handle(), self.dtype,
                                                ffi.from_buffer(arr, require_writable=True), arr.size),
                           "tensor_read")
        return arr

    def write(self, values):
        """Overwrites every element from an array-like of the tensor's shape."""
        np = _numpy()
        arr = np.ascontiguousarray(values, dtype=_np_dtype(self.dtype))
        if arr.shape != self.shape:
            raise ValueError(f"shape {arr.shape} does not match the tensor's {self.shape}")
        self.context.check(lib.tazu_tensor_write(self._handle(), self.dtype, ffi.from_buffer(arr), arr.size),
                           "tensor_write")

    def item(self):
        """The element of a one-element tensor as a Python number."""
        out = _numpy().zeros(1, dtype=_np_dtype(self.dtype))
        self.context.check(lib.tazu_tensor_read_scalar(self._handle(), self.dtype,
                                                       ffi.from_buffer(out, require_writable=True)),
                           "tensor_read_scalar")
        return out[0].item()

    def __repr__(self):
        if self._ptr is None:
            return "<tazu.Tensor closed>"
        return f"<tazu.Tensor {self.dtype.name} {self.shape}>"


# The builder module uses the names above, so it comes last.
from tazu.builder import Builder, CompiledModel  # noqa: E402

__all__ += ["Builder", "CompiledModel"]

from tazu.model import LoadedModel  # noqa: E402

__all__ += ["LoadedModel"]
