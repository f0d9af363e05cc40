"""The graph builder as a Python object.

``Builder`` reads like the model it builds: inputs with their name and
symbolic axes (``input([1, 8], name="x", dims={0: "batch", 1: "seq"})``),
one method per operation with keyword arguments (``matmul``, ``add``,
``rms_norm``, ``attention``, ...), and ``compile()`` giving a model that runs
at once. The ``tazu_builder_*`` functions stay reachable one method each
(``op`` takes any operation record).

Values are ``Value`` objects, each of one builder: they print their id, and
a method given anything else for a value (a number, a value of another
builder) raises ``TypeError`` naming the argument. They have no Python
arithmetic: ``b.add(h, b.param(np.float32([2.0])))``, not ``h + 2``.

Failures raise ``TazuError`` with the status and the context's last-error
text ("builder_op: ShapeMismatch"); a refused operation adds its name and its
operands' types and shapes ("matmul(a: F32 [2, 4], b: F32 [5, 3])").
"""

import enum
import functools
import inspect
import math

from tazu import Context, Device, DType, TazuError, Tensor, _fs_path, _Handle, _last_error, _owned, check
from tazu._tazu_cffi import ffi, lib
from tazu.model import CachePolicy, LoadedModel, _path_problem, _text

__all__ = ["Builder", "CompiledModel", "Value", "Op", "BinaryOp", "UnaryOp", "ReduceOp", "PadMode", "RoleKind",
           "WINDOW_UNBOUNDED", "FULL_WINDOW", "CAUSAL_WINDOW"]

# No limit on one side of an attention window.
WINDOW_UNBOUNDED = lib.TAZU_WINDOW_UNBOUNDED
FULL_WINDOW = (WINDOW_UNBOUNDED, WINDOW_UNBOUNDED, 0)
CAUSAL_WINDOW = (WINDOW_UNBOUNDED, 0, 0)


class Op(enum.IntEnum):
    MATMUL = lib.TAZU_OP_MATMUL
    MATMUL_NT = lib.TAZU_OP_MATMUL_NT
    ELEMWISE = lib.TAZU_OP_ELEMWISE
    UNARY = lib.TAZU_OP_UNARY
    SOFTMAX = lib.TAZU_OP_SOFTMAX
    LAYERNORM = lib.TAZU_OP_LAYERNORM
    RMSNORM = lib.TAZU_OP_RMSNORM
    ATTENTION = lib.TAZU_OP_ATTENTION
    RELPOS_MHA = lib.TAZU_OP_RELPOS_MHA
    CONV1D = lib.TAZU_OP_CONV1D
    CONV2D = lib.TAZU_OP_CONV2D
    COPY = lib.TAZU_OP_COPY
    ROPE1D = lib.TAZU_OP_ROPE1D
    SEQUENCE_APPEND = lib.TAZU_OP_SEQUENCE_APPEND
    REDUCE = lib.TAZU_OP_REDUCE
    CONCAT = lib.TAZU_OP_CONCAT
    RESHAPE = lib.TAZU_OP_RESHAPE
    SQUEEZE = lib.TAZU_OP_SQUEEZE
    UNSQUEEZE = lib.TAZU_OP_UNSQUEEZE
    TRANSPOSE2D = lib.TAZU_OP_TRANSPOSE2D
    SLICE = lib.TAZU_OP_SLICE
    LSTM_CELL = lib.TAZU_OP_LSTM_CELL
    RFFT = lib.TAZU_OP_RFFT
    STFT = lib.TAZU_OP_STFT
    CAST = lib.TAZU_OP_CAST
    ARGMAX = lib.TAZU_OP_ARGMAX
    SCATTER_ROW = lib.TAZU_OP_SCATTER_ROW
    GATHER = lib.TAZU_OP_GATHER
    DIM = lib.TAZU_OP_DIM
    IOTA = lib.TAZU_OP_IOTA


class BinaryOp(enum.IntEnum):
    ADD = lib.TAZU_BINARY_ADD
    SUB = lib.TAZU_BINARY_SUB
    MUL = lib.TAZU_BINARY_MUL
    DIV = lib.TAZU_BINARY_DIV
    EQ = lib.TAZU_BINARY_EQ
    NE = lib.TAZU_BINARY_NE
    LT = lib.TAZU_BINARY_LT
    GT = lib.TAZU_BINARY_GT
    LE = lib.TAZU_BINARY_LE
    GE = lib.TAZU_BINARY_GE


class UnaryOp(enum.IntEnum):
    RELU = lib.TAZU_UNARY_RELU
    GELU = lib.TAZU_UNARY_GELU
    SILU = lib.TAZU_UNARY_SILU
    SIGMOID = lib.TAZU_UNARY_SIGMOID
    TANH = lib.TAZU_UNARY_TANH
    SQRT = lib.TAZU_UNARY_SQRT
    LOG = lib.TAZU_UNARY_LOG


class ReduceOp(enum.IntEnum):
    SUM = lib.TAZU_REDUCE_SUM
    MEAN = lib.TAZU_REDUCE_MEAN


class PadMode(enum.IntEnum):
    ZERO = lib.TAZU_PAD_ZERO
    REFLECT = lib.TAZU_PAD_REFLECT


class RoleKind(enum.IntEnum):
    SEQUENCE_CACHE = lib.TAZU_ROLE_SEQUENCE_CACHE
    CACHE_WRITE_INDEX = lib.TAZU_ROLE_CACHE_WRITE_INDEX
    CACHE_VISIBLE_END = lib.TAZU_ROLE_CACHE_VISIBLE_END
    POSITIONS = lib.TAZU_ROLE_POSITIONS
    TOKENS = lib.TAZU_ROLE_TOKENS
    STATE = lib.TAZU_ROLE_STATE


# Attribute fields that are C arrays: (member, field) -> the field holding
# their length, or None when the length is that of another array.
_SIZE_ARRAYS = {("norm", "normalized_shape"): "normalized_shape_len",
                ("reshape", "shape"): "shape_len",
                ("slice", "starts"): "len",
                ("slice", "lens"): None}
_NAME_ARRAYS = {("reshape", "shape_symbols"), ("slice", "len_symbols")}


def _no_arithmetic(self, *_):
    raise TypeError("builder values have no Python arithmetic or comparison: use the builder's methods "
                    "(b.add(x, y), b.mul(x, b.param(...)); constants come from param)")


class Value:
    """One value of a graph under construction (a graph input, a parameter,
    an operation's output), usable only with the builder that made it.
    ``id`` is the builder's number for it, which ``str`` prints; equal when
    of the same builder and id. It has no Python arithmetic: the builder's
    methods make new values."""

    __slots__ = ("id", "_owner")
    __array_ufunc__ = None  # numpy operators defer to the ones below, which refuse

    def __init__(self, owner, value_id):
        self.id = value_id
        self._owner = owner

    def __eq__(self, other):
        if not isinstance(other, Value):
            return NotImplemented
        return self.id == other.id and self._owner is other._owner

    def __hash__(self):
        return hash((self.id, id(self._owner)))

    def __str__(self):
        return str(self.id)

    def __repr__(self):
        return f"Value({self.id})"

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _no_arithmetic
    __truediv__ = __rtruediv__ = __floordiv__ = __rfloordiv__ = __mod__ = __rmod__ = _no_arithmetic
    __pow__ = __rpow__ = __matmul__ = __rmatmul__ = __neg__ = __pos__ = __abs__ = _no_arithmetic
    __and__ = __rand__ = __or__ = __ror__ = __xor__ = __rxor__ = __invert__ = _no_arithmetic
    __lshift__ = __rlshift__ = __rshift__ = __rrshift__ = _no_arithmetic
    __lt__ = __le__ = __gt__ = __ge__ = _no_arithmetic


def _takes(*singles, lists=()):
    """Declares which arguments of a builder method are values (``lists``:
    lists of values); a single one whose default is None may be None."""
    def mark(method):
        method._value_params = (singles, lists)
        return method

    return mark


_DTYPE_NAMES = {"f32": DType.F32, "float32": DType.F32, "f16": DType.F16, "float16": DType.F16,
                "half": DType.F16, "i32": DType.I32, "int32": DType.I32, "i8": DType.I8, "int8": DType.I8,
                "q8_0": DType.Q8_0, "q4_0": DType.Q4_0}
_DTYPE_EXPECTED = ("a tazu.DType, one of the names " + ", ".join(sorted(_DTYPE_NAMES))
                   + ", or numpy float32, float16, int32 or int8")


def _dtype_arg(dtype, what="dtype"):
    """A DType from a DType, an integer (checked by the library), a name
    ("float32", "f16", ...) or a numpy type of the same meaning."""
    if isinstance(dtype, int) and not isinstance(dtype, bool):
        return dtype
    if isinstance(dtype, str):
        found = _DTYPE_NAMES.get(dtype.lower())
        if found is None:
            raise ValueError(f"{what}: no element type is called {dtype!r}; expected {_DTYPE_EXPECTED}")
        return found
    import numpy as np

    try:
        np_dtype = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"{what}: {dtype!r} is no element type; expected {_DTYPE_EXPECTED}") from None
    kinds = {np.dtype(np.float32): DType.F32, np.dtype(np.float16): DType.F16, np.dtype(np.int32): DType.I32,
             np.dtype(np.int8): DType.I8}
    if np_dtype not in kinds:
        raise TypeError(f"{what}: numpy {np_dtype} has no tensor element type; expected {_DTYPE_EXPECTED}")
    return kinds[np_dtype]


def _copy_out(fn, *args):
    """Calls a copy-out function twice: once for the length, once for the text."""
    n = ffi.new("size_t *")
    check(fn(*args, ffi.NULL, 0, n))
    buf = ffi.new("char[]", n[0] + 1)
    check(fn(*args, buf, n[0] + 1, n))
    return ffi.unpack(buf, n[0]).decode("utf-8", "replace")


class CompiledModel(LoadedModel):
    """A loaded model made by ``Builder.compile``, ready to run: ``run``,
    ``bind``, ``outputs`` and the rest of ``LoadedModel``. ``handle`` is the
    ``TazuLoadedModel *`` for the ``tazu_loaded_model_*`` functions;
    ``close()`` (or closing its context) destroys it. It knows its inputs'
    shapes with their symbols, so a wrong extent is named before the run,
    and binds zeros to a ``kv_cache`` left unbound."""

    _what = "model"

    def __init__(self, ctx, ptr, shapes=None, caches=(), auto=None, auto_inputs=False):
        super().__init__(ctx, ptr, shapes=shapes, caches=caches, auto=auto, auto_inputs=auto_inputs)

    @property
    def handle(self):
        return self._handle()


class Builder(_Handle):
    """A graph under construction, bound to a Context. ``close()`` (or
    closing the context, or leaving a ``with`` block) destroys it; the
    constants it made go with it unless a compiled model still uses them."""

    _what = "builder"

    def __init__(self, ctx):
        if not isinstance(ctx, Context):
            raise TypeError("Builder needs a tazu.Context")
        out = ffi.new("TazuBuilder **")
        with ctx.lock:
            ctx.check(lib.tazu_builder_create(ctx._handle(), out), "builder_create")
            self._ptr = _owned(out[0], lib.tazu_builder_destroy, ctx)
        self.context = ctx
        self._lock = ctx.lock
        self._tag = object()  # the owner its values carry
        self._depth = 0  # nesting of the public calls under way (the outermost explains a failure)
        self._input_values = []  # graph inputs made by input(), for the model's checks
        self._role_values = set()
        self._marked = []  # (name, value) of the marked outputs, in order
        self._token_roles = {}  # the TOKENS input -> its token axis
        ctx._adopt(self)

    def _check(self, status, call):
        self.context.check(status, call)

    def _value(self, value_id):
        return Value(self._tag, value_id)

    def _value_call(self, call, fn, *args):
        out = ffi.new("TazuValueId *")
        self._check(fn(self._handle(), *args, out), call)
        return self._value(out[0])

    def _own(self, value, what):
        """Refuses anything but a value of this builder."""
        if type(value) is Value and value._owner is self._tag:
            return
        if isinstance(value, Value):
            raise TypeError(f"{what} is a value of another builder")
        text = repr(value)
        text = text if len(text) <= 40 else text[:37] + "..."
        raise TypeError(f"{what} must be a value of this builder (a tazu.builder.Value), given "
                        f"{type(value).__name__} {text}; constants come from param")

    # ---- values, parameters and constants ------------------------------------

    def input(self, shape, dtype=DType.F32, name=None, dims=None, role=None, role_axis=None):
        """A graph input of ``shape`` (its build-time extents). ``name`` names
        it; ``dims`` maps axes to dimension symbols (``{0: "batch"}``), whose
        size then follows the bound tensor; ``role`` (a ``RoleKind``, with
        ``role_axis``) declares its role in stateful decoding. Rank 1 to 8;
        an axis without a symbol takes only its build-time extent. ``dtype``
        is a ``DType``, a name ("float32", "f16", "int32") or a numpy type
        (``np.float32``, ``np.int32``)."""
        sizes = [int(d) for d in shape]
        v = self._value_call("builder_input", lib.tazu_builder_input, int(_dtype_arg(dtype)), len(sizes),
                             ffi.new("size_t[]", sizes or [0]))
        self._input_values.append(v)
        if name is not None:
            self.name(v, name)
        for axis, symbol in (dims or {}).items():
            self.add_dim_symbol(v, axis, symbol)
        if role is not None:
            self.add_input_role(v, role, axis=role_axis)
        return v

    def param(self, tensor, name=None, dtype=None, quant_axis=0):
        """A parameter (weights) of rank 1 to 8 from a tensor, or from an
        array-like copied into a new tensor of ``dtype`` (Q8_0: quantized
        in blocks of 32 along ``quant_axis``, the axis a product sums over:
        0 for a [K, N] weight, 1 for [N, K] with ``transpose_b`` or a gathered
        table; Q4_0 weights are not quantized
        here: give a tensor made with ``Context.quantized`` from packed
        blocks). Without ``dtype`` the array's own type is kept, but other
        integers and bools become int32 (a value outside its range is
        refused by name) and float64 becomes f32, rounded to nearest (0.1 to
        the nearest f32, 1e40 to inf), as ``Context.tensor`` converts.
        Inside a scope the name gets the scope path as prefix; unnamed, it is
        "param@<id>". This is also how constants enter the graph:
        ``b.param(np.float32([2.0]))``."""
        if not isinstance(tensor, Tensor):
            if dtype is not None:
                dtype = _dtype_arg(dtype)
            if dtype is not None and DType(dtype) in (DType.Q8_0, DType.Q4_0):
                tensor = self.context.quantize(tensor, axis=quant_axis, dtype=dtype)
            else:
                what = f"parameter '{name}'" if name is not None else "parameter"
                tensor = self.context.tensor(tensor, dtype=dtype, what=what)
        if name is None:
            return self._value_call("builder_param", lib.tazu_builder_param, tensor._handle())
        return self._value_call("builder_param_named", lib.tazu_builder_param_named, tensor._handle(), _text(name))

    def has_param_named(self, name):
        """Whether a parameter (or a constant the builder made) has exactly this stored name, scope prefix
        included."""
        found = ffi.new("uint8_t *")
        self._check(lib.tazu_builder_has_param_named(self._handle(), _text(name), found), "builder_has_param_named")
        return bool(found[0])

    @_takes("value")
    def param_kind(self, value):
        """1 for a parameter added by the caller, 2 for a constant made by the
        builder, 0 otherwise."""
        kind = ffi.new("uint32_t *")
        self._check(lib.tazu_builder_param_kind(self._handle(), value.id, kind), "builder_param_kind")
        return kind[0]

    def constant(self, value):
        """The f32 scalar ``value`` as a [1] constant; equal bit patterns share one value (0.0 and -0.0 differ)."""
        return self._value_call("builder_constant", lib.tazu_builder_constant, float(value))

    def filled_vec(self, dim, fill):
        """An f32 vector [dim] of zeros or ones: ``fill`` must be 0.0 or 1.0 and ``dim`` non-zero; one value per
        length and fill."""
        return self._value_call("builder_filled_vec", lib.tazu_builder_filled_vec, dim, float(fill))

    @_takes("value")
    def name(self, value, name):
        """Names ``value`` exactly as given (no scope prefix), replacing an automatic name; the model's inputs
        are known by these names."""
        self._check(lib.tazu_builder_name(self._handle(), value.id, _text(name)), "builder_name")

    # ---- scopes ----------------------------------------------------------------

    def begin_scope(self, name):
        """Enters a scope; returns the depth to hand to end_scope."""
        depth = ffi.new("size_t *")
        self._check(lib.tazu_builder_begin_scope(self._handle(), _text(name), depth), "builder_begin_scope")
        return depth[0]

    def begin_auto_scope(self, base):
        """Enters the scope "<base>#<n>"; returns (depth, scope name)."""
        depth = ffi.new("size_t *")
        n = ffi.new("size_t *")
        # base + "#" + up to 20 digits always fits.
        raw = _text(base)
        buf = ffi.new("char[]", len(raw) + 24)
        self._check(lib.tazu_builder_begin_auto_scope(self._handle(), raw, depth, buf, len(raw) + 24, n),
                    "builder_begin_auto_scope")
        return depth[0], ffi.unpack(buf, n[0]).decode("utf-8", "replace")

    def end_scope(self, depth):
        """Leaves the scopes entered since ``depth`` (the value begin_scope returned); a depth not below the
        current one changes nothing."""
        self._check(lib.tazu_builder_end_scope(self._handle(), depth), "builder_end_scope")

    @property
    def scope_path(self):
        """The open scopes joined by "/" (empty at the root)."""
        return _copy_out(lib.tazu_builder_scope_path, self._handle())

    # ---- reading values back ---------------------------------------------------

    @_takes("value")
    def value_dtype(self, value):
        """The DType of a value (inferred for operation outputs)."""
        out = ffi.new("TazuDType *")
        self._check(lib.tazu_builder_value_dtype(self._handle(), value.id, out), "builder_value_dtype")
        return DType(out[0])

    @_takes("value")
    def value_rank(self, value):
        """The number of axes of a value."""
        out = ffi.new("size_t *")
        self._check(lib.tazu_builder_value_rank(self._handle(), value.id, out), "builder_value_rank")
        return out[0]

    @_takes("value")
    def value_shape(self, value):
        """The build-time extents of a value; an axis with a symbol follows the symbol when the model runs."""
        rank = self.value_rank(value)
        dims = ffi.new("size_t[]", rank)
        self._check(lib.tazu_builder_value_shape(self._handle(), value.id, dims, rank), "builder_value_shape")
        return tuple(dims[i] for i in range(rank))

    @_takes("value")
    def value_name(self, value):
        """The name of a value, automatic ("matmul#3", "scope/add#0") or given; empty when it has none."""
        return _copy_out(lib.tazu_builder_value_name, self._handle(), value.id)

    @_takes("value")
    def value_dim_symbol(self, value, axis):
        """The symbol of one axis of a value, or "" for a fixed axis."""
        return _copy_out(lib.tazu_builder_value_dim_symbol, self._handle(), value.id, axis)

    def symbol_size(self, name):
        """The build-time extent of a dimension symbol (from its first registration)."""
        out = ffi.new("size_t *")
        self._check(lib.tazu_builder_symbol_size(self._handle(), _text(name), out), "builder_symbol_size")
        return out[0]

    def add_metadata(self, key, value):
        """Adds a key/value text pair written into an exported package (duplicate keys are kept)."""
        self._check(lib.tazu_builder_add_metadata(self._handle(), _text(key), _text(value)), "builder_add_metadata")

    @_takes("value")
    def add_dim_symbol(self, value, axis, name):
        """Makes axis ``axis`` of the graph input ``value`` the dimension symbol ``name``: its extent then
        follows the bound tensor, and every input axis with the same symbol must agree. Only graph inputs may
        carry symbols (compile and export refuse others)."""
        self._check(lib.tazu_builder_add_dim_symbol(self._handle(), value.id, axis, _text(name)),
                    "builder_add_dim_symbol")

    # ---- operations ------------------------------------------------------------

    @_takes(lists=("inputs",))
    def op(self, op, inputs, **attr):
        """Adds one operation. ``attr`` takes one keyword, the member of
        TazuOpAttr the operation reads, as a dict of its fields; arrays
        (normalized_shape, shape, starts, lens) are lists, symbol arrays
        lists of names or None. DIM and IOTA take ``axis=`` instead.
        Example: ``b.op(Op.ELEMWISE, [x, y], elemwise={"op": BinaryOp.ADD})``."""
        spec = ffi.new("TazuOpSpec *")
        spec.op = int(op)
        ids = [v.id for v in inputs]
        keep = []  # arrays must live through the call
        if ids:
            arr = ffi.new("TazuValueId[]", ids)
            keep.append(arr)
            spec.inputs = arr
        spec.inputs_len = len(ids)
        if "axis" in attr and op in (Op.DIM, Op.IOTA):
            spec.attr.softmax.axis = attr.pop("axis")
        if len(attr) > 1:
            raise TypeError("op takes one attribute member")
        for member, fields in attr.items():
            target = getattr(spec.attr, member)
            for field, val in fields.items():
                if (member, field) in _SIZE_ARRAYS:
                    dims = [int(d) for d in val]
                    arr = ffi.new("size_t[]", dims or [0])
                    keep.append(arr)
                    setattr(target, field, arr)
                    length_field = _SIZE_ARRAYS[(member, field)]
                    if length_field is not None:
                        setattr(target, length_field, len(dims))
                elif (member, field) in _NAME_ARRAYS:
                    if val is None:
                        continue
                    names = [ffi.new("char[]", _text(n)) if n is not None else ffi.NULL for n in val]
                    keep.extend(names)
                    arr = ffi.new("char *[]", names)
                    keep.append(arr)
                    setattr(target, field, arr)
                elif field == "window":
                    w = val if isinstance(val, dict) else dict(zip(("left", "right", "chunk"), val))
                    for k, v in w.items():
                        setattr(target.window, k, v)
                else:
                    setattr(target, field, val)
        out = ffi.new("TazuValueId *")
        self._check(lib.tazu_builder_op(self._handle(), spec, out), "builder_op")
        return self._value(out[0])

    @_takes("x")
    def topk(self, x, k, axis=-1, largest=True):
        """The ``k`` largest (or smallest) elements along ``axis`` of an f32
        or f16 value: returns (values, i32 indices), each with extent ``k`` on
        that axis."""
        values = ffi.new("TazuValueId *")
        indices = ffi.new("TazuValueId *")
        self._check(lib.tazu_builder_topk(self._handle(), x.id, k, axis, 1 if largest else 0, values, indices),
                    "builder_topk")
        return self._value(values[0]), self._value(indices[0])

    # ---- one method per operation ---------------------------------------------------

    def _named(self, value, name):
        if name is not None:
            self.name(value, name)
        return value

    @_takes("a", "b")
    def matmul(self, a, b, alpha=1.0, beta=0.0, transpose_b=False, name=None):
        """alpha * a @ b over the last two axes, batched over the leading
        ones (a of lower rank than b gets leading axes of extent 1). An f32 a
        takes f32, q8_0 or q4_0 weights and gives f32; an f16 a takes f16
        weights and gives f16 (an f32 a with f16 weights is refused).
        Quantized weights are blocked along K: axis 0 of [K, N] (rank - 2
        when batched); one blocked along another axis is refused, naming the
        axis. With ``transpose_b``, b is stored [N, K] (rank 2): an f32 a
        with f32 or q8_0 b (blocked along axis 1). On the CPU a product with
        q8_0 (or q4_0) weights, in either form, rounds a to 8-bit integers in
        blocks of 32 along K (scale: the block's largest magnitude / 127)
        before multiplying: against the exact product with the stored
        weights, about 0.55% relative RMS error for random normal data, at
        most 0.19% of sum |a||w| per output (README, Numerics); a GPU
        multiplies in f32. ``beta`` scales what the output tensor
        already holds and adds it (C = alpha * a @ b + beta * C); the graph
        gives no C of its own, so keep 0 unless accumulating into the output
        of the previous run is meant (beta 0 never reads C)."""
        op = Op.MATMUL_NT if transpose_b else Op.MATMUL
        return self._named(self.op(op, [a, b], matmul={"alpha": alpha, "beta": beta}), name)

    # add, sub, mul, div, eq, ne, lt, gt, le, ge (a, b broadcast) and relu,
    # gelu, silu, sigmoid, tanh, sqrt, log (x) are made below the class.

    @_takes("x")
    def softmax(self, x, axis=-1, name=None):
        """Softmax along ``axis`` (any axis; negative counts from the end) of an f32 or f16 value; same shape and
        type."""
        return self._named(self.op(Op.SOFTMAX, [x], softmax={"axis": axis}), name)

    def _norm(self, op, x, gamma, beta, eps, name):
        shape = list(self.value_shape(gamma))
        if beta is None:
            if len(shape) != 1:
                raise ValueError("a gamma of rank above 1 needs an explicit beta")
            beta = self.filled_vec(shape[0], 0.0)
            if self.value_dtype(gamma) != DType.F32:
                # Filled vectors are f32; the norm takes one type throughout.
                beta = self.cast(beta, self.value_dtype(gamma))
        return self._named(self.op(op, [x, gamma, beta], norm={"eps": eps, "normalized_shape": shape}), name)

    @_takes("x", "gamma", "beta")
    def layer_norm(self, x, gamma, beta=None, eps=1e-5, name=None):
        """Normalises over the trailing axes of gamma's shape; beta defaults to zeros."""
        return self._norm(Op.LAYERNORM, x, gamma, beta, eps, name)

    @_takes("x", "gamma", "beta")
    def rms_norm(self, x, gamma, beta=None, eps=1e-6, name=None):
        """x / rms(x) * gamma + beta over the trailing axes of gamma's shape."""
        return self._norm(Op.RMSNORM, x, gamma, beta, eps, name)

    @staticmethod
    def _window(window, causal):
        if window is None:
            return CAUSAL_WINDOW if causal else FULL_WINDOW
        if causal:
            raise ValueError("give either causal=True or a window")
        w = tuple(window.get(k, 0) for k in ("left", "right", "chunk")) if isinstance(window, dict) else \
            tuple(window) + (0,) * (3 - len(window))
        # None on a side means no limit there.
        return tuple(WINDOW_UNBOUNDED if v is None else int(v) for v in w)

    @_takes("q", "k", "v", "positions", "kv_lengths")
    def attention(self, q, k, v, positions=None, kv_lengths=None, scale=None, causal=False, window=None,
                  soft_cap=0.0, name=None):
        """Attention of q [B, Sq, Hq, D] over k [B, Sk, Hkv, D] and v [B, Sk,
        Hkv, Dv], Hq a multiple of Hkv. The window is full unless ``causal``
        or ``window`` = (left, right[, chunk]) is given (None on a side: no
        limit); ``positions`` are the query positions (i32), ``kv_lengths``
        the valid keys per batch row (i32 [B]); ``scale`` defaults to
        1/sqrt(D)."""
        if scale is None:
            scale = 1.0 / math.sqrt(self.value_shape(q)[-1])
        left, right, chunk = self._window(window, causal)
        inputs = [q, k, v] + [i for i in (positions, kv_lengths) if i is not None]
        attr = {"scale": scale, "window": {"left": left, "right": right, "chunk": chunk},
                "attn_logits_soft_cap": soft_cap, "has_query_positions": int(positions is not None),
                "has_kv_lengths": int(kv_lengths is not None)}
        return self._named(self.op(Op.ATTENTION, inputs, attention=attr), name)

    @_takes("q", "k", "v", "pos_emb", "pos_bias_u", "pos_bias_v", "mask")
    def relpos_attention(self, q, k, v, pos_emb, pos_bias_u, pos_bias_v, mask=None, scale=None, window=None,
                         relative_zero_index=0, soft_cap=0.0, name=None):
        """Relative-position multi-head attention of q [B, Tq, H, D] over k and
        v [B, Tk, H, D] (Tq <= Tk), all f32, with the position table pos_emb
        [H, P, D], the biases pos_bias_u and pos_bias_v [H, D] and an optional
        additive ``mask`` [Tq, Tk]; the result is [B, Tq, H, D]. Query i sits
        at position p = i + Tk - Tq, and its logit for key j of head h is

            (dot(q_i + u_h, k_j) + dot(q_i + v_h, pos_emb[h, j - p + relative_zero_index])) * scale

        then ``soft_cap`` * tanh(logit / ``soft_cap``) when ``soft_cap`` > 0, then
        plus mask[i, j]; each row is the softmax of its logits over the keys
        the window shows, applied to their v. Table row
        ``relative_zero_index`` (below P) belongs to distance 0, the key at
        the query's own position, and row ``relative_zero_index`` + d to the
        key d positions later (d < 0: earlier); a key whose row falls outside
        [0, P) gets no position term (0), only the content term. u_h
        (``pos_bias_u``) is added to the query for its products with the
        keys, v_h (``pos_bias_v``) for those with the table's rows. A row
        whose keys are all masked to -inf is zeros. ``window`` and ``scale``
        as for ``attention`` (scale defaults to 1/sqrt(D))."""
        if scale is None:
            scale = 1.0 / math.sqrt(self.value_shape(q)[-1])
        left, right, chunk = self._window(window, False)
        inputs = [q, k, v, pos_emb, pos_bias_u, pos_bias_v] + ([mask] if mask is not None else [])
        attr = {"scale": scale, "window": {"left": left, "right": right, "chunk": chunk},
                "relative_zero_index": relative_zero_index, "attn_logits_soft_cap": soft_cap}
        return self._named(self.op(Op.RELPOS_MHA, inputs, relpos_mha=attr), name)

    @staticmethod
    def _pair(v, n):
        return (v,) * n if isinstance(v, int) else tuple(v)

    @_takes("x", "w", "bias")
    def conv1d(self, x, w, bias=None, stride=1, dilation=1, padding=0, groups=1, pad_mode=PadMode.ZERO, name=None):
        """``padding``: one count for both sides or (left, right)."""
        left, right = self._pair(padding, 2)
        attr = {"stride": stride, "dilation": dilation, "pad_left": left, "pad_right": right, "groups": groups,
                "pad_mode": pad_mode}
        inputs = [x, w] + ([bias] if bias is not None else [])
        return self._named(self.op(Op.CONV1D, inputs, conv1d=attr), name)

    @_takes("x", "w", "bias")
    def conv2d(self, x, w, bias=None, stride=1, dilation=1, padding=0, groups=1, pad_mode=PadMode.ZERO, name=None):
        """``stride``, ``dilation``: one value or (h, w); ``padding``: one
        count or (top, bottom, left, right)."""
        sh, sw = self._pair(stride, 2)
        dh, dw = self._pair(dilation, 2)
        top, bottom, left, right = self._pair(padding, 4)
        attr = {"stride_h": sh, "stride_w": sw, "dilation_h": dh, "dilation_w": dw, "pad_top": top,
                "pad_bottom": bottom, "pad_left": left, "pad_right": right, "groups": groups, "pad_mode": pad_mode}
        inputs = [x, w] + ([bias] if bias is not None else [])
        return self._named(self.op(Op.CONV2D, inputs, conv2d=attr), name)

    @_takes("x")
    def copy(self, x, name=None):
        """A copy of x (any type), same shape."""
        return self._named(self.op(Op.COPY, [x]), name)

    @_takes("x", "positions")
    def rope(self, x, positions, base=10000.0, scale=1.0, proportion=1.0, name=None):
        """Rotary position embedding of x [B, S, H, D] at the i32 ``positions``
        [B, S]. Element i of each head is paired with element i + D // 2 (the
        halves, not neighbours), and the pair (a, b) becomes (a cos t - b sin t,
        a sin t + b cos t) with t = position * ``scale`` * ``base`` ** (-2i / D).
        Only the first floor(D // 2 * ``proportion``) pairs turn (``proportion``
        in [0, 1]); the others, and the last element of an odd D, are copied.
        The frequencies follow D even when not every pair turns. ``scale``
        multiplies every position: with 0.25, position 4p turns as p did at
        1 (linear position interpolation over a four times longer context).
        ``base`` and ``scale`` must be positive and finite."""
        attr = {"base_frequency": base, "scale_factor": scale, "rope_proportion": proportion}
        return self._named(self.op(Op.ROPE1D, [x, positions], rope1d=attr), name)

    @_takes("cache", "rows", "start")
    def sequence_append(self, cache, rows, start, name=None):
        """Writes rows [B, t, H, D] into cache [B, T, H, D] at the i32 start
        positions [B]; the result reads the cache."""
        return self._named(self.op(Op.SEQUENCE_APPEND, [cache, rows, start]), name)

    @_takes("x")
    def reduce(self, x, op=ReduceOp.SUM, axis=None, name=None):
        """Sum or mean over ``axis`` (dropped; a rank-1 input gives [1]), or
        over every element into [1]; the type is kept (mean refuses i32). On a
        GPU only reductions over the last axis run."""
        attr = {"op": op, "axis": 0 if axis is None else axis, "has_axis": int(axis is not None)}
        return self._named(self.op(Op.REDUCE, [x], reduce=attr), name)

    @_takes("x")
    def sum(self, x, axis=None, name=None):
        """Sum over ``axis``, or over every element into [1] (see ``reduce``)."""
        return self.reduce(x, ReduceOp.SUM, axis, name)

    @_takes("x")
    def mean(self, x, axis=None, name=None):
        """Mean over ``axis``, or over every element into [1] (see ``reduce``; not for i32)."""
        return self.reduce(x, ReduceOp.MEAN, axis, name)

    @_takes(lists=("values",))
    def concat(self, values, axis=0, name=None):
        """Joins 1 to 16 values of one type and rank along ``axis``; every other extent must agree (not
        q4_0/q8_0)."""
        return self._named(self.op(Op.CONCAT, list(values), concat={"axis": axis}), name)

    def _sizes(self, sizes):
        """Build-time extents and symbol names of a mixed list: a str entry
        is a dimension symbol (its build-time size from its registration)."""
        symbols = [d if isinstance(d, str) else None for d in sizes]
        extents = [self.symbol_size(d) if isinstance(d, str) else int(d) for d in sizes]
        return extents, (symbols if any(symbols) else None)

    @_takes("x")
    def reshape(self, x, shape, name=None):
        """``shape`` entries are extents or dimension-symbol names."""
        extents, symbols = self._sizes(shape)
        return self._named(self.op(Op.RESHAPE, [x], reshape={"shape": extents, "shape_symbols": symbols}), name)

    @_takes("x")
    def squeeze(self, x, axis=None, name=None):
        """Drops axis ``axis`` (its extent must be 1), or every axis of extent 1 without ``axis``; a view, no
        copy."""
        attr = {"axis": 0 if axis is None else axis, "has_axis": int(axis is not None)}
        return self._named(self.op(Op.SQUEEZE, [x], squeeze=attr), name)

    @_takes("x")
    def unsqueeze(self, x, axis, name=None):
        """Inserts an axis of extent 1 at ``axis`` (inputs of rank up to 7); a view, no copy."""
        return self._named(self.op(Op.UNSQUEEZE, [x], unsqueeze={"axis": axis}), name)

    @_takes("x")
    def transpose2d(self, x, name=None):
        """The transpose [d1, d0] of a rank-2 value."""
        return self._named(self.op(Op.TRANSPOSE2D, [x]), name)

    @_takes("x")
    def slice(self, x, starts, lens, name=None):
        """``lens`` entries are extents or dimension-symbol names."""
        extents, symbols = self._sizes(lens)
        attr = {"starts": [int(s) for s in starts], "lens": extents, "len_symbols": symbols}
        return self._named(self.op(Op.SLICE, [x], slice=attr), name)

    @_takes("x", "h", "c", "w_ih", "w_hh", "b_ih", "b_hh")
    def lstm_cell(self, x, h, c, w_ih, w_hh, b_ih=None, b_hh=None, name=None):
        """One LSTM step: x [B, I], h and c [B, H], w_ih [I, 4H], w_hh [H, 4H], optional biases [4H] (both or
        neither), all f32 or all f16; returns [B, 2H], the new hidden state then the new cell state side by
        side."""
        biases = [] if b_ih is None and b_hh is None else [b_ih, b_hh]
        if None in biases:
            raise ValueError("give both biases or neither")
        return self._named(self.op(Op.LSTM_CELL, [x, h, c, w_ih, w_hh] + biases), name)

    @_takes("x")
    def rfft(self, x, name=None):
        """Real FFT of each row of the last axis of an f32 value, n a power of two of at least 4; the last axis
        becomes n + 2: the real parts of bins 0 to n/2, then their imaginary parts."""
        return self._named(self.op(Op.RFFT, [x]), name)

    @_takes("signal", "window")
    def stft(self, signal, window, n_fft, hop_length, center=True, name=None):
        """Short-time Fourier transform of an f32 signal [B, L] with an f32 window [n_fft] (n_fft a power of two
        of at least 4, hop_length non-zero); returns [B, frames, n_fft + 2], each frame as in ``rfft``. With
        ``center`` the frames span L, else L - n_fft (L must reach n_fft)."""
        attr = {"n_fft": n_fft, "hop_length": hop_length, "center": int(bool(center))}
        return self._named(self.op(Op.STFT, [signal, window], stft=attr), name)

    @_takes("x")
    def cast(self, x, dtype, name=None):
        """Converts the element type: to itself, f16 <-> f32, f32 -> i32 and i32 -> f32 (q4_0/q8_0 neither way).
        ``dtype`` as for ``input``."""
        return self._named(self.op(Op.CAST, [x], cast={"to_dtype": int(_dtype_arg(dtype))}), name)

    @_takes("x")
    def argmax(self, x, axis=-1, name=None):
        """The i32 index of the largest element along ``axis`` of an f32 or f16 value; that axis is dropped (a
        rank-1 input gives [1])."""
        return self._named(self.op(Op.ARGMAX, [x], argmax={"axis": axis}), name)

    @_takes("buffer", "row", "source")
    def scatter_row(self, buffer, row, source, name=None):
        """Writes ``source`` as the row ``row`` (an i32 [1] value) of ``buffer`` (same type, not q4_0/q8_0); the
        result reads the buffer."""
        return self._named(self.op(Op.SCATTER_ROW, [buffer, row, source]), name)

    @_takes("data", "indices")
    def gather(self, data, indices, axis=0, batch_dims=0, name=None):
        """Rows of a table by i32 indices. The supported forms: ``axis`` 0, ``batch_dims`` 0: rows of a rank-2
        table [V, D] (f32, f16, or q8_0 with D a multiple of 32, giving f32) at rank-2 indices [B, L], giving
        [B, L, D]; and ``axis`` 1, ``batch_dims`` 1: data [B, N, D] (f32 or f16) at indices [B, L], giving [B,
        L, D]. An index out of range fails the run with TAZU_INVALID_ARGUMENT."""
        return self._named(self.op(Op.GATHER, [data, indices], gather={"axis": axis, "batch_dims": batch_dims}),
                           name)

    @_takes("x")
    def dim(self, x, axis, name=None):
        """The size of one axis as a one-element i32 value."""
        return self._named(self.op(Op.DIM, [x], axis=axis), name)

    @_takes("x")
    def iota(self, x, axis, name=None):
        """i32 values of x's shape, each its coordinate along ``axis``."""
        return self._named(self.op(Op.IOTA, [x], axis=axis), name)

    # ---- key/value caches ----------------------------------------------------------

    @_takes("rows", "start")
    def kv_cache(self, name, rows, start, length="cache_len", initial_capacity=16, growth=(3, 2),
                 max_capacity=0):
        """Declares a growable cache input ``name`` [B, capacity, H, D] that
        keeps ``rows`` [B, t, H, D] appended at the i32 ``start`` positions
        [B] (a graph input, e.g. the CACHE_WRITE_INDEX one), and returns the
        cache after this run's append. Axis 1 follows the symbol ``length``,
        the appended cache is the output "<name>.next" carried into the input,
        and the growable policy is set at ``compile`` (roles for ``export``).
        The model needs a TOKENS input telling how many rows a run appends;
        ``max_capacity`` 0 means no limit (for a package: load with
        ``cache_growable=True`` and a ``cache_capacity_tokens`` limit).
        A compiled model starts the cache as zeros of ``initial_capacity``
        rows unless one is bound. When an append needs more rows than the
        capacity, the capacity steps up by ``growth`` (numerator,
        denominator; at least one row per step) until the rows fit, then
        becomes the larger of the next power of two and four times the old
        capacity (capped at ``max_capacity``); stored rows keep their place."""
        shape = self.value_shape(rows)
        if len(shape) != 4:
            raise ValueError(f"kv_cache: rows must be [B, t, H, D], given {_describe(self, rows)}")
        b, _, heads, size = shape
        dims = {1: length}
        batch_symbol = self.value_dim_symbol(rows, 0)
        if batch_symbol:
            dims[0] = batch_symbol
        cache = self.input([b, initial_capacity, heads, size], self.value_dtype(rows), name=name, dims=dims)
        out = self.sequence_append(cache, rows, start)
        self.mark_output(out, name + ".next")
        self.add_output_alias(cache, out)
        self._caches().append((cache, name, length, initial_capacity, growth, max_capacity))
        return out

    def _caches(self):
        if not hasattr(self, "_cache_list"):
            self._cache_list = []
            self._cache_roles_added = False
        return self._cache_list

    # ---- regions and control flow ------------------------------------------------

    def begin_region(self):
        """Opens a region (the body of ``if_`` or ``loop``): operations added until ``end_region`` go into it.
        Regions do not nest."""
        self._check(lib.tazu_builder_begin_region(self._handle()), "builder_begin_region")

    @_takes(lists=("outputs",))
    def end_region(self, outputs):
        """Closes the open region with 1 to 16 output values; returns its id (a number, for ``if_`` and
        ``loop``)."""
        ids = [v.id for v in outputs]
        out = ffi.new("TazuRegionId *")
        self._check(lib.tazu_builder_end_region(self._handle(), ffi.new("TazuValueId[]", ids or [0]), len(ids), out),
                    "builder_end_region")
        return out[0]

    @_takes("cond")
    def if_(self, cond, then_region, else_region):
        """An If of the i32 [1] condition ``cond``: the output of ``then_region`` when it is non-zero, else of
        ``else_region`` (regions of one output each, same shape and type)."""
        return self._value_call("builder_if", lib.tazu_builder_if, cond.id, then_region, else_region)

    @_takes(lists=("carried",))
    def loop(self, carried, body_region, trip, cond_carry=None, check_before=False):
        """A loop of at most ``trip`` iterations of ``body_region`` (a region of one output per carried value)
        over the ``carried`` values; with ``cond_carry`` (an index into ``carried``) that carried value is the
        condition to continue, tested before each iteration when ``check_before``. Returns one output value per
        carried value."""
        ids = [v.id for v in carried]
        outs = ffi.new("TazuValueId[]", max(len(ids), 1))
        self._check(lib.tazu_builder_loop(self._handle(), ffi.new("TazuValueId[]", ids or [0]), len(ids),
                                          body_region, trip, cond_carry or 0, cond_carry is not None,
                                          1 if check_before else 0, outs),
                    "builder_loop")
        return [self._value(outs[i]) for i in range(len(ids))]

    # ---- model interface ---------------------------------------------------------

    @_takes("value")
    def mark_output(self, value, name):
        """Makes ``value`` a model output called ``name``, which also becomes
        the value's name, unless the value is a graph input: an input keeps
        its own name. Names must be distinct among the inputs, among the
        outputs and between the two (``compile`` and ``export`` check)."""
        self._check(lib.tazu_builder_mark_output(self._handle(), value.id, _text(name)), "builder_mark_output")
        self._marked.append((str(name), value))

    def clear_outputs(self):
        """Forgets every marked output (the values keep their names)."""
        self._check(lib.tazu_builder_clear_outputs(self._handle()), "builder_clear_outputs")
        self._marked.clear()

    @_takes("input_value", "output_value")
    def add_output_alias(self, input_value, output_value):
        """Makes ``output_value`` (a marked output) state: after each run it is carried into the graph input
        ``input_value``."""
        self._check(lib.tazu_builder_add_output_alias(self._handle(), input_value.id, output_value.id),
                    "builder_add_output_alias")

    @_takes("value")
    def add_input_role(self, value, kind, axis=None, capacity_symbol=None, zero_init=False, allow_growable=False,
                       retained_history_tokens=0):
        """Declares the role of a graph input in stateful decoding (``RoleKind``): TOKENS (its ``axis`` counts
        the new tokens), POSITIONS, CACHE_WRITE_INDEX and CACHE_VISIBLE_END (filled by the model from its
        position), SEQUENCE_CACHE (a cache along ``axis`` of ``capacity_symbol``; export only, ``compile``
        refuses a capacity symbol) and STATE."""
        sym = _text(capacity_symbol) if capacity_symbol is not None else ffi.NULL
        self._role_values.add(value)
        if int(kind) == RoleKind.TOKENS:
            self._token_roles[value] = axis or 0
        self._check(lib.tazu_builder_add_input_role(self._handle(), value.id, int(kind), axis or 0, axis is not None,
                                                    sym, 1 if zero_init else 0, 1 if allow_growable else 0,
                                                    retained_history_tokens),
                    "builder_add_input_role")

    def compile(self, device=Device.CPU, index=0, auto_init_inputs=False):
        """A model of the graph on the CPU or GPU device ``index``, ready to
        run; caches declared with ``kv_cache`` get their growable policy and
        start as zeros. Every top-level operation is inferred again; roles
        with a capacity symbol are refused (they are for ``export``), as are
        a builder with no marked output and a name used twice among the
        inputs and outputs (an unnamed input is "input<position>"). An
        input without a role or a state alias must be bound before a run
        (``InputError`` names it) unless ``auto_init_inputs`` asks for zeros
        in every unbound input. A GPU model reads its own copy of each host
        weight, taken now; the weights stay on the host for CPU models."""
        self._check_names("builder_compile", unnamed=True)
        out = ffi.new("TazuLoadedModel **")
        st = lib.tazu_builder_compile(self._handle(), int(device), index, out)
        if st:
            self._refused(st, "builder_compile")
        model = CompiledModel(self.context, out[0], shapes=self._input_shapes(),
                              caches=self._cache_seeds(), auto=self._role_names(),
                              auto_inputs=bool(auto_init_inputs))
        model._token_axis = {self.value_name(v): axis for v, axis in self._token_roles.items()}
        for _, name, _, initial, growth, max_capacity in self._caches():
            model.set_state_input_policy(name, CachePolicy.GROWABLE, initial_capacity_tokens=initial, growth=growth,
                                         max_capacity_tokens=max_capacity)
        return model

    def _input_shapes(self):
        """name -> (build-time shape, per-axis symbol or "") of the inputs."""
        shapes = {}
        for v in self._input_values:
            name = self.value_name(v)
            if name and name not in shapes:
                shape = self.value_shape(v)
                shapes[name] = (shape, tuple(self.value_dim_symbol(v, a) for a in range(len(shape))))
        return shapes

    def _role_names(self):
        return {self.value_name(v) for v in self._role_values}

    def _cache_seeds(self):
        seeds = []
        for cache, name, _, _, _, _ in self._caches():
            shape = self.value_shape(cache)
            seeds.append((name, shape, self.value_dim_symbol(cache, 0)))
        return seeds

    def export(self, path):
        """Writes the graph with its parameter data as a package file. Caches
        declared with ``kv_cache`` become sequence-cache roles (a later
        ``compile`` of this builder is then refused: compile first). Every
        input must be named; names are checked as for ``compile``."""
        self._check_names("builder_export", unnamed=False)
        if not self._caches_roles_done():
            for cache, _, length, _, _, _ in self._caches():
                self.add_input_role(cache, RoleKind.SEQUENCE_CACHE, axis=1, capacity_symbol=length,
                                    allow_growable=True)
            self._cache_roles_added = True
        st = lib.tazu_builder_export_path(self._handle(), _fs_path(path))
        if st:
            self._refused(st, "builder_export", path=path)

    def _refused(self, status, call, path=None):
        """Raises for a refused compile or export with the library's
        message and, for an export, what the layer can tell about the path."""
        message = _last_error(self.context._handle())
        detail = ""
        if path is not None:
            detail = _path_problem(path, writing=True)
        raise TazuError(status, message, call, detail=detail)

    def _check_names(self, call, unnamed):
        """Refuses a name used twice among the inputs, among the outputs or
        between the two, naming it; ``unnamed``: an unnamed input counts as
        "input<position>", as compile names it (export refuses it)."""
        seen = {}
        for position, v in enumerate(self._input_values):
            name = self.value_name(v)
            if not name and unnamed:
                name = f"input{position}"
            if name:
                self._claim(seen, name, "input", call)
        for name, _ in self._marked:
            self._claim(seen, name, "output", call)

    @staticmethod
    def _claim(seen, name, kind, call):
        earlier = seen.get(name)
        if earlier is not None:
            both = f"two {kind}s" if earlier == kind else f"an {earlier} and an {kind}"
            raise TazuError(lib.TAZU_INVALID_ARGUMENT, "", call,
                            detail=f"the name {name!r} is given to {both}; names must differ among the inputs, "
                            "among the outputs and between inputs and outputs")
        seen[name] = kind

    def _caches_roles_done(self):
        self._caches()
        return self._cache_roles_added


def _binary_method(kind):
    @_takes("a", "b")
    def method(self, a, b, name=None):
        return self._named(self.op(Op.ELEMWISE, [a, b], elemwise={"op": kind}), name)

    method.__name__ = method.__qualname__ = kind.name.lower()
    method.__doc__ = (f"Element-wise {kind.name.lower()} of a and b of one type, broadcast from the right "
                      "(extents equal or 1). " + ("Comparisons take i32 and give i32 (1 or 0)."
                                                  if kind >= BinaryOp.EQ else "f32, f16 or i32."))
    return method


def _unary_method(kind):
    @_takes("x")
    def method(self, x, name=None):
        return self._named(self.op(Op.UNARY, [x], unary={"op": kind}), name)

    method.__name__ = method.__qualname__ = kind.name.lower()
    method.__doc__ = _UNARY_DOCS[kind] + " Of each element of an f32 or f16 x; same shape and type."
    return method


_UNARY_DOCS = {UnaryOp.RELU: "max(x, 0).", UnaryOp.SILU: "x * sigmoid(x).", UnaryOp.SIGMOID: "1 / (1 + exp(-x)).",
               UnaryOp.TANH: "tanh(x).", UnaryOp.SQRT: "Square root.", UnaryOp.LOG: "Natural logarithm.",
               UnaryOp.GELU: "GELU in its tanh form: 0.5 * x * (1 + tanh(0.7978846 * (x + 0.044715 * x**3)))."}


for _kind in BinaryOp:
    setattr(Builder, _kind.name.lower(), _binary_method(_kind))
for _kind in UnaryOp:
    setattr(Builder, _kind.name.lower(), _unary_method(_kind))
del _kind


def _locked(method):
    """The method holding its context's lock: a builder's calls touch the
    context (tensors, last-error text) like any other."""
    @functools.wraps(method)
    def call(self, *args, **kw):
        with self._lock:
            return method(self, *args, **kw)

    return call


def _checked(method):
    """The method holding its context's lock, refusing anything but values
    of this builder for its value arguments, and explaining a refusal by
    the library with the operation and its operands, in the outermost call
    (``rms_norm``, not the ``op`` it makes)."""
    singles, lists = method._value_params
    sig = inspect.signature(method)
    label = method.__name__

    @functools.wraps(method)
    def call(self, *args, **kw):
        with self._lock:
            try:
                bound = sig.bind(self, *args, **kw)
            except TypeError:
                return method(self, *args, **kw)  # Python's own message for a wrong call
            given = bound.arguments
            for p in singles:
                if p in given and not (given[p] is None and sig.parameters[p].default is None):
                    self._own(given[p], f"{label}: argument '{p}'")
            for p in lists:
                if p in given:
                    for i, v in enumerate(given[p]):
                        self._own(v, f"{label}: argument '{p}[{i}]'")
            self._depth += 1
            try:
                return method(self, *args, **kw)
            except TazuError as e:
                if self._depth != 1 or type(e) is not TazuError or e.detail:
                    raise
                raise TazuError(e.status, e.message, e.call, detail=_explain(self, label, sig, given)) from None
            finally:
                self._depth -= 1

    return call


def _describe(b, v):
    """'F32 [batch, 4]': the type and build-time shape of a value, with its symbols."""
    try:
        shape = b.value_shape(v)
        dims = [b.value_dim_symbol(v, a) or str(d) for a, d in enumerate(shape)]
        return f"{b.value_dtype(v).name} [{', '.join(dims)}]"
    except (TazuError, ValueError):
        return f"value {v.id}"


def _explain(b, label, sig, given):
    """'matmul(a: F32 [2, 4], b: F32 [5, 3])', with the other arguments given."""
    parts = []
    for p, v in given.items():
        if p == "self" or v is None or p == "name":
            continue
        if isinstance(v, Value):
            parts.append(f"{p}: {_describe(b, v)}")
        elif p == "inputs" or (isinstance(v, (list, tuple)) and v and all(isinstance(x, Value) for x in v)):
            parts.append(f"{p}: [" + ", ".join(_describe(b, x) for x in v) + "]")
        elif sig.parameters[p].kind is inspect.Parameter.VAR_KEYWORD:
            parts.extend(f"{k}={_short(x)}" for k, x in v.items())
        elif p == "op" and label == "op":
            label = f"op {Op(v).name}" if v in Op._value2member_map_ else f"op {v}"
        else:
            parts.append(f"{p}={_short(v)}")
    return f"{label}({', '.join(parts)})"


def _short(v):
    text = repr(v)
    return text if len(text) <= 60 else text[:57] + "..."


for _name, _attr in list(vars(Builder).items()):
    if _name.startswith("_"):
        continue
    if isinstance(_attr, property):
        setattr(Builder, _name, property(_locked(_attr.fget), doc=_attr.__doc__))
    elif callable(_attr):
        setattr(Builder, _name, _checked(_attr) if hasattr(_attr, "_value_params") else _locked(_attr))
del _name, _attr
