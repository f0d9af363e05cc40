"""Tazu inference runtime.

The C interface of libtazu.so is reachable as tazu._tazu_cffi (``ffi`` and
``lib``); importing this package runs nothing of the library. Above it sits a
thin layer: contexts and tensors as Python objects that free their handles,
tensors made from and read into numpy arrays, and failures raised as
``TazuError`` carrying the status and the context's last-error text.

Every call into the library releases the interpreter lock while it runs
(CFFI's API mode wraps each C call), so threads working on separate contexts
run in parallel. Calls that share one context (its tensors, builders and
models) are serialised by one lock per context, held across a whole model
call (run and reading its outputs), so threads sharing a model each get
their own answer.
"""

import enum
import numbers
import os
import threading
import weakref

from tazu._tazu_cffi import ffi, lib

__all__ = ["ffi", "lib", "TazuError", "InputError", "DType", "Device", "Context", "Tensor", "__version__"]

__version__ = f"{lib.tazu_version_major()}.{lib.tazu_version_minor()}.{lib.tazu_version_patch()}"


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
    ("tensor_create: InvalidArgument"), empty when the call wrote none;
    ``detail`` what the Python layer adds (which input, which shapes).
    """

    def __init__(self, status, message="", call="", detail=""):
        self.status = int(status)
        self.status_name = ffi.string(lib.tazu_status_string(status)).decode()
        self.message = message
        self.call = call
        self.detail = detail
        text = self.status_name
        if message:
            text += ": " + message
        if call:
            text = call + ": " + text
        if detail:
            text += " (" + detail + ")"
        super().__init__(text)

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class InputError(TazuError, ValueError):
    """A value refused for a named input or parameter: a lossy conversion,
    a wrong rank or shape, an unknown name. ``input`` is the name,
    ``expected`` and ``given`` what was wanted and what came (a dtype or a
    shape); refused by the layer before calling the library, or by the
    library, whose message is then ``message``."""

    def __init__(self, name, problem, expected=None, given=None, message="", call=""):
        self.input = name
        self.problem = problem
        self.expected = expected
        self.given = given
        super().__init__(lib.TAZU_INVALID_ARGUMENT, message, call)
        text = f"{name}: {problem}"
        if expected is not None:
            text += f"; expected {expected}, given {given}"
        if message:
            text += f" (library: {message})"
        self.args = (text,)


class InputTypeError(InputError, TypeError):
    """An array whose element type cannot be converted to the input's
    without changing a value."""


class UnknownInputError(InputError, KeyError):
    """A name that is no input of the model."""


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
    """The tensor type an array converts to when none is asked for: its own,
    int32 for other integers and bools (checked by ``_convert``), f32 for
    float64."""
    np = _numpy()
    kinds = {np.dtype(np.float32): DType.F32, np.dtype(np.float16): DType.F16,
             np.dtype(np.int8): DType.I8, np.dtype(np.int32): DType.I32,
             np.dtype(np.float64): DType.F32}
    # Arrays in the other byte order (">f4" from a file) have the type of
    # their native twin; the conversion swaps the bytes.
    found = kinds.get(arr.dtype.newbyteorder("="))
    if found is not None:
        return found
    if arr.dtype.kind in "iub":
        return DType.I32
    raise TypeError(f"no tensor element type for numpy {arr.dtype}")


# Integers every value of which a float type holds exactly.
_EXACT_INTS = {DType.F32: 1 << 24, DType.F16: 1 << 11}
_INT_RANGES = {DType.I32: (-(1 << 31), (1 << 31) - 1), DType.I8: (-128, 127)}


def _c_ready(arr):
    """``arr`` as the library reads it: C-contiguous and aligned to its
    element size (a copy only when it is not)."""
    np = _numpy()
    if arr.flags.c_contiguous and arr.flags.aligned:
        return arr
    return np.require(arr, requirements=("C", "A"))


def _convert(values, dtype, what, asked=False):
    """``values`` as a C-contiguous, aligned array of ``dtype``'s numpy type,
    by one rule for inputs, parameters and tensors:

    - floats of any width into a float type are rounded to nearest (a value
      beyond the type's range becomes an infinity), without a warning;
    - bools and integers into a float type are taken when every value lies
      within the type's exact integers (2**24 in magnitude for float32,
      2**11 for float16), else refused;
    - into an integer type: bools and integers within its range; never
      floats.

    A refusal raises InputTypeError naming ``what``. ``asked`` is kept for
    callers that name the type; it changes nothing."""
    np = _numpy()
    arr = values if isinstance(values, np.ndarray) else np.asarray(values)
    if arr.ndim == 0:
        # A scalar is a one-element vector whatever its type, as numpy's own
        # conversions below already make it.
        arr = arr.reshape(1)
    target = _np_dtype(dtype)
    src = arr.dtype
    if src == target:
        return _c_ready(arr)

    def refuse(problem):
        raise InputTypeError(what, problem, expected=target.name, given=src.name)

    kind = src.kind
    if kind not in "biuf":
        refuse("no conversion to a tensor element type")
    if dtype in _INT_RANGES:
        if kind == "f":
            refuse("floats are not converted to integers (round them and convert with .astype first)")
        lo, hi = _INT_RANGES[dtype]
        if kind != "b" and arr.size and (int(arr.min()) < lo or int(arr.max()) > hi):
            refuse(f"values outside the range of {target.name}")
        return np.ascontiguousarray(arr, dtype=target)
    if kind in "iu":
        limit = _EXACT_INTS[dtype]
        if arr.size and (int(arr.min()) < -limit or int(arr.max()) > limit):
            refuse(f"integers beyond {limit} in magnitude are not all exact in {target.name}")
    if kind == "f" and src.itemsize > target.itemsize:
        with np.errstate(over="ignore"):
            return np.ascontiguousarray(arr, dtype=target)
    return np.ascontiguousarray(arr, dtype=target)


def _check_extents(what, shape, expected=None):
    """Refuses an axis of extent 0, which no tensor has, naming ``what``."""
    for axis, extent in enumerate(shape):
        if extent == 0:
            raise InputError(what, f"axis {axis} has extent 0; extents must be at least 1",
                             expected=expected or "every extent at least 1",
                             given="(" + ", ".join(str(d) for d in shape) + ")")


def _shape(shape):
    dims = [int(d) for d in shape]
    return dims, ffi.new("size_t[]", dims or [0])


class _ContextRoot:
    """Counts the live handles made from one context, the Context object
    itself included; the context is destroyed when the last of them goes,
    or by ``Context.close()`` whatever the count. So a handle is always
    destroyed before its context, whatever order the interpreter frees
    objects in (at exit, for one).

    An asynchronous exception (KeyboardInterrupt from a signal handler) may
    come between any two calls of Python code. Here bookkeeping is done by
    plain statements (no call between them, so no handler runs) before the
    call that destroys, and a handle is queued before anything else: an
    interrupt can then leave a handle undestroyed until the context goes,
    never destroyed twice, and never leaves the lock taken."""

    __slots__ = ("ptr", "refs", "destroy", "lock", "pending")

    def __init__(self, box):
        # The context lives in box[0], written by the call that makes it: the
        # root owns it from that moment, with no Python step between in which
        # an interrupt could leave it unowned (NULL until then).
        self.ptr = box
        self.refs = 1
        # Held here: module globals may already be gone at interpreter exit.
        self.destroy = lib.tazu_context_destroy
        # Serialises every call on the context; re-entrant, as calls nest.
        self.lock = threading.RLock()
        # Handles freed and not destroyed yet (see flush).
        self.pending = []

    def free(self, destroy, ptr):
        """Queues a handle and destroys it now if the lock is free or held by
        this thread, else leaves it to the thread holding the lock: the
        collector may run anywhere, and waiting there could deadlock."""
        self.pending.append((destroy, ptr))
        lock = self.lock
        depth = lock._recursion_count()
        try:
            if lock.acquire(blocking=False):
                self.flush()
        finally:
            # An interrupt just after acquire returned would leave the lock
            # taken: give back what this call took.
            while lock._recursion_count() > depth:
                lock.release()

    def flush(self):
        """Destroys the queued handles; call with the lock held."""
        pending = self.pending
        while pending:
            destroy, ptr = pending[-1]
            del pending[-1]
            self.refs -= 1
            last = None
            if self.refs == 0:
                last, self.ptr = self.ptr, None
            try:
                # The context's own handles went with it when it is gone.
                if last is not None or self.ptr is not None:
                    destroy(ptr)
            finally:
                if last is not None and last[0]:
                    self.destroy(last[0])

    def close(self):
        """Destroys the context now, with the queued handles first."""
        try:
            self.flush()
        finally:
            ptr, self.ptr = self.ptr, None
            if ptr is not None and ptr[0]:
                self.destroy(ptr[0])

    def retain(self):
        self.refs += 1


def _fs_path(path):
    """A file name as the system spells it, for the library's C strings;
    refuses an embedded NUL, which would cut the name short there (as
    Python's own file functions refuse it)."""
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw


def _keep(_ptr):
    """The destroy step of the context's own handle: the context goes with
    the last handle made from it (``_ContextRoot.release``)."""


def _owned(ptr, destroy, ctx):
    """``ptr`` freed by ``destroy`` once unreachable (or at ``ffi.release``);
    its context stays alive until then."""
    root = ctx._root
    root.retain()

    def release(p, _root=root, _destroy=destroy):
        _root.free(_destroy, p)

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

    @property
    def closed(self):
        return self._ptr is None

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
        """``threads``: CPU pool size, at least 1 (default: the CPUs this
        process may use; a larger count is capped there).
        ``gpus``: one (power, backend, adapter_index) triple or dict per GPU device."""
        if threads is None:
            threads = len(os.sched_getaffinity(0)) or 1
        elif isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
            raise TypeError(f"threads is a whole number of at least 1, or None for every CPU this process "
                            f"may use; given {threads!r}")
        elif threads < 1:
            raise InputError("threads", "a context needs at least 1 thread",
                             expected="a whole number of at least 1, or None for every CPU this process may use",
                             given=repr(threads))
        threads = int(threads)
        records = [self._gpu_record(g) for g in gpus]
        arr = ffi.new("TazuGpuOptions[]", records) if records else ffi.NULL
        out = ffi.new("TazuContext **")
        # Owner first, context second: an interrupt anywhere after the create
        # call leaves a context that goes with this object, destroyed once.
        self._root = root = _ContextRoot(out)
        self._lock = root.lock
        # The count changes only under the lock, as for every other handle.
        self._owner = ffi.gc(out, lambda _b, _root=root: _root.free(_keep, _b))
        self._children = weakref.WeakSet()
        check(lib.tazu_context_create(threads, arr, len(records), out), call="context_create")
        self._ptr = out[0]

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

    def close(self):
        """Closes every object made from the context, then destroys it (also
        after an interrupt on the way)."""
        if self._ptr is None:
            return
        with self._lock:
            try:
                for child in list(self._children):
                    child.close()
            finally:
                # Closed before the context goes: no call reaches it after.
                self._ptr = None
                try:
                    self._root.close()
                finally:
                    self._owner = None

    @property
    def last_error(self):
        """The last-error text of the context (empty after a successful call).
        Read it while holding ``lock`` together with the failing call, or
        another thread's call may have replaced it."""
        with self._lock:
            return _last_error(self._handle())

    @property
    def lock(self):
        """The lock every call of the layer on this context holds (re-entrant).
        Hold it around a series of direct ``lib`` calls that must not
        interleave with other threads' calls on the context."""
        return self._lock

    def check(self, status, call=""):
        """Raises TazuError with this context's last-error text unless TAZU_OK."""
        check(status, self, call)

    # ---- tensors ------------------------------------------------------------

    def tensor(self, values, dtype=None, what="tensor"):
        """A host tensor holding a copy of ``values`` (an array-like of rank 1
        to 8; a scalar is a one-element vector). ``dtype`` defaults to the
        array's own: float32, float16, int8, int32; other integers and bools
        become int32 (refused beyond its range), float64 f32 (rounded to
        nearest). Conversions follow ``_convert``: floats are rounded to a
        float type, integers taken where the type holds them exactly, floats
        never made integers. Arrays the library cannot read as they are
        (strided, unaligned) are copied. ``what`` names the values in errors."""
        np = _numpy()
        arr = values if isinstance(values, np.ndarray) else np.asarray(values)
        dtype = _dtype_of_array(arr) if dtype is None else DType(dtype)
        arr = _convert(arr, dtype, what)
        _check_extents(what, arr.shape)
        dims, shape = _shape(arr.shape)
        out = ffi.new("TazuTensor **")
        data = ffi.from_buffer(arr) if arr.size else ffi.NULL
        with self._lock:
            self.check(lib.tazu_tensor_create(self._handle(), dtype, len(dims), shape, data, arr.size, out),
                       "tensor_create")
            return Tensor(self, out[0])

    def empty(self, shape, dtype=DType.F32, tile_shape=None):
        """A zero-filled host tensor, tiled by the default rule or by ``tile_shape``."""
        dims, c_shape = _shape(shape)
        out = ffi.new("TazuTensor **")
        with self._lock:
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
        with np.errstate(over="ignore"):
            arr = _c_ready(np.ascontiguousarray(values, dtype=np.float32))
        dims, shape = _shape(arr.shape)
        out = ffi.new("TazuTensor **")
        data = ffi.from_buffer("float[]", arr) if arr.size else ffi.NULL
        with self._lock:
            self.check(lib.tazu_tensor_quantize(self._handle(), dtype, len(dims), shape, axis, data, arr.size, out),
                       "tensor_quantize")
            return Tensor(self, out[0])

    def quantized(self, blocks, shape, dtype, axis=0):
        """A q4_0 or q8_0 tensor from packed blocks (bytes-like) in row-major
        order of the block grid (``shape`` with extent[axis] / 32)."""
        dims, c_shape = _shape(shape)
        buf = ffi.from_buffer(blocks)
        out = ffi.new("TazuTensor **")
        with self._lock:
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
        self._lock = ctx._lock
        self._ptr = _owned(ptr, lib.tazu_tensor_destroy, ctx)
        ctx._adopt(self)

    @property
    def rank(self):
        with self._lock:
            return lib.tazu_tensor_rank(self._handle())

    @property
    def shape(self):
        with self._lock:
            n = lib.tazu_tensor_rank(self._handle())
            dims = ffi.new("size_t[]", max(n, 1))
            self.context.check(lib.tazu_tensor_shape(self._handle(), dims, n), "tensor_shape")
            return tuple(dims[i] for i in range(n))

    @property
    def dtype(self):
        with self._lock:
            return DType(lib.tazu_tensor_dtype(self._handle()))

    @property
    def device(self):
        """(Device, index) of where the data lives."""
        kind = ffi.new("TazuDeviceKind *")
        index = ffi.new("uint32_t *")
        with self._lock:
            self.context.check(lib.tazu_tensor_device(self._handle(), kind, index), "tensor_device")
        return Device(kind[0]), index[0]

    def to(self, device, index=0):
        """Moves the data to the host (Device.CPU) or GPU device ``index``."""
        with self._lock:
            self.context.check(lib.tazu_tensor_to(self._handle(), device, index), "tensor_to")
        return self

    def numpy(self):
        """A new numpy array with the tensor's elements (host tensors of
        unquantized types)."""
        np = _numpy()
        with self._lock:
            dtype = self.dtype
            arr = np.empty(self.shape, dtype=_np_dtype(dtype))
            self.context.check(lib.tazu_tensor_read(self._handle(), dtype,
                                                    ffi.from_buffer(arr, require_writable=True), arr.size),
                               "tensor_read")
        return arr

    def write(self, values):
        """Overwrites every element from an array-like of the tensor's shape;
        a conversion that would change a value is refused (InputTypeError)."""
        with self._lock:
            dtype = self.dtype
            arr = _convert(values, dtype, "tensor")
            if arr.shape != self.shape:
                raise ValueError(f"shape {arr.shape} does not match the tensor's {self.shape}")
            self.context.check(lib.tazu_tensor_write(self._handle(), dtype, ffi.from_buffer(arr), arr.size),
                               "tensor_write")

    def item(self):
        """The element of a one-element tensor as a Python number."""
        with self._lock:
            dtype = self.dtype
            out = _numpy().zeros(1, dtype=_np_dtype(dtype))
            self.context.check(lib.tazu_tensor_read_scalar(self._handle(), dtype,
                                                           ffi.from_buffer(out, require_writable=True)),
                               "tensor_read_scalar")
        return out[0].item()

    def __repr__(self):
        if self._ptr is None:
            return "<tazu.Tensor closed>"
        return f"<tazu.Tensor {self.dtype.name} {self.shape}>"


# The builder module uses the names above, so it comes last.
from tazu.builder import Builder, CompiledModel, Value  # noqa: E402

__all__ += ["Builder", "CompiledModel", "Value", "InputTypeError", "UnknownInputError"]

from tazu.model import LoadedModel  # noqa: E402

__all__ += ["LoadedModel"]
