"""The graph builder as a Python object.

``Builder`` mirrors the ``tazu_builder_*`` functions one method each: values
are the integer ids the C calls return, failures raise ``TazuError`` with the
status and the context's last-error text ("builder_op: ShapeMismatch").
"""

import enum

from tazu import Context, Device, DType, Tensor, _Handle, _owned, check
from tazu._tazu_cffi import ffi, lib

__all__ = ["Builder", "CompiledModel", "Op", "BinaryOp", "UnaryOp", "ReduceOp", "PadMode", "RoleKind"]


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


def _text(s):
    return s.encode("utf-8") if isinstance(s, str) else bytes(s)


def _copy_out(fn, *args):
    """Calls a copy-out function twice: once for the length, once for the text."""
    n = ffi.new("size_t *")
    check(fn(*args, ffi.NULL, 0, n))
    buf = ffi.new("char[]", n[0] + 1)
    check(fn(*args, buf, n[0] + 1, n))
    return ffi.unpack(buf, n[0]).decode("utf-8", "replace")


class CompiledModel(_Handle):
    """A loaded model made by ``Builder.compile``. ``handle`` is the
    ``TazuLoadedModel *`` for the ``tazu_loaded_model_*`` functions;
    ``close()`` (or closing its context) destroys it."""

    _what = "model"

    def __init__(self, ctx, ptr):
        self._ptr = _owned(ptr, lib.tazu_loaded_model_destroy, ctx)
        self.context = ctx
        ctx._adopt(self)

    @property
    def handle(self):
        return self._handle()


class Builder(_Handle):
    """A graph under construction, bound to a Context. ``close()`` (or
    closing the context, or leaving a ``with`` block) destroys it; the
    constants it made stay in the context."""

    _what = "builder"

    def __init__(self, ctx):
        if not isinstance(ctx, Context):
            raise TypeError("Builder needs a tazu.Context")
        out = ffi.new("TazuBuilder **")
        ctx.check(lib.tazu_builder_create(ctx._handle(), out), "builder_create")
        self._ptr = _owned(out[0], lib.tazu_builder_destroy, ctx)
        self.context = ctx
        ctx._adopt(self)

    def _check(self, status, call):
        self.context.check(status, call)

    def _value_call(self, call, fn, *args):
        out = ffi.new("TazuValueId *")
        self._check(fn(self._handle(), *args, out), call)
        return out[0]

    # ---- values, parameters and constants ------------------------------------

    def input(self, shape, dtype=DType.F32):
        dims = [int(d) for d in shape]
        return self._value_call("builder_input", lib.tazu_builder_input, dtype, len(dims),
                                ffi.new("size_t[]", dims or [0]))

    def param(self, tensor, name=None):
        if not isinstance(tensor, Tensor):
            raise TypeError("param needs a tazu.Tensor")
        if name is None:
            return self._value_call("builder_param", lib.tazu_builder_param, tensor._handle())
        return self._value_call("builder_param_named", lib.tazu_builder_param_named, tensor._handle(), _text(name))

    def has_param_named(self, name):
        found = ffi.new("uint8_t *")
        self._check(lib.tazu_builder_has_param_named(self._handle(), _text(name), found), "builder_has_param_named")
        return bool(found[0])

    def param_kind(self, value):
        """1 for a parameter added by the caller, 2 for a constant made by the
        builder, 0 otherwise."""
        kind = ffi.new("uint32_t *")
        self._check(lib.tazu_builder_param_kind(self._handle(), value, kind), "builder_param_kind")
        return kind[0]

    def constant(self, value):
        return self._value_call("builder_constant", lib.tazu_builder_constant, float(value))

    def filled_vec(self, dim, fill):
        return self._value_call("builder_filled_vec", lib.tazu_builder_filled_vec, dim, float(fill))

    def name(self, value, name):
        self._check(lib.tazu_builder_name(self._handle(), value, _text(name)), "builder_name")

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
        self._check(lib.tazu_builder_end_scope(self._handle(), depth), "builder_end_scope")

    @property
    def scope_path(self):
        return _copy_out(lib.tazu_builder_scope_path, self._handle())

    # ---- reading values back ---------------------------------------------------

    def value_dtype(self, value):
        out = ffi.new("TazuDType *")
        self._check(lib.tazu_builder_value_dtype(self._handle(), value, out), "builder_value_dtype")
        return DType(out[0])

    def value_rank(self, value):
        out = ffi.new("size_t *")
        self._check(lib.tazu_builder_value_rank(self._handle(), value, out), "builder_value_rank")
        return out[0]

    def value_shape(self, value):
        rank = self.value_rank(value)
        dims = ffi.new("size_t[]", rank)
        self._check(lib.tazu_builder_value_shape(self._handle(), value, dims, rank), "builder_value_shape")
        return tuple(dims[i] for i in range(rank))

    def value_name(self, value):
        return _copy_out(lib.tazu_builder_value_name, self._handle(), value)

    def value_dim_symbol(self, value, axis):
        return _copy_out(lib.tazu_builder_value_dim_symbol, self._handle(), value, axis)

    def symbol_size(self, name):
        out = ffi.new("size_t *")
        self._check(lib.tazu_builder_symbol_size(self._handle(), _text(name), out), "builder_symbol_size")
        return out[0]

    def add_metadata(self, key, value):
        self._check(lib.tazu_builder_add_metadata(self._handle(), _text(key), _text(value)), "builder_add_metadata")

    def add_dim_symbol(self, value, axis, name):
        self._check(lib.tazu_builder_add_dim_symbol(self._handle(), value, axis, _text(name)),
                    "builder_add_dim_symbol")

    # ---- operations ------------------------------------------------------------

    def op(self, op, inputs, **attr):
        """Adds one operation. ``attr`` takes one keyword, the member of
        TazuOpAttr the operation reads, as a dict of its fields; arrays
        (normalized_shape, shape, starts, lens) are lists, symbol arrays
        lists of names or None. DIM and IOTA take ``axis=`` instead.
        Example: ``b.op(Op.ELEMWISE, [x, y], elemwise={"op": BinaryOp.ADD})``."""
        spec = ffi.new("TazuOpSpec *")
        spec.op = int(op)
        ids = [int(i) for i in inputs]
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
        return out[0]

    def topk(self, x, k, axis=-1, largest=True):
        """Returns (values id, indices id)."""
        values = ffi.new("TazuValueId *")
        indices = ffi.new("TazuValueId *")
        self._check(lib.tazu_builder_topk(self._handle(), x, k, axis, 1 if largest else 0, values, indices),
                    "builder_topk")
        return values[0], indices[0]

    # ---- regions and control flow ------------------------------------------------

    def begin_region(self):
        self._check(lib.tazu_builder_begin_region(self._handle()), "builder_begin_region")

    def end_region(self, outputs):
        ids = [int(i) for i in outputs]
        out = ffi.new("TazuRegionId *")
        self._check(lib.tazu_builder_end_region(self._handle(), ffi.new("TazuValueId[]", ids or [0]), len(ids), out),
                    "builder_end_region")
        return out[0]

    def if_(self, cond, then_region, else_region):
        return self._value_call("builder_if", lib.tazu_builder_if, cond, then_region, else_region)

    def loop(self, carried, body_region, trip, cond_carry=None, check_before=False):
        """Returns one output id per carried value."""
        ids = [int(i) for i in carried]
        outs = ffi.new("TazuValueId[]", max(len(ids), 1))
        self._check(lib.tazu_builder_loop(self._handle(), ffi.new("TazuValueId[]", ids or [0]), len(ids),
                                          body_region, trip, cond_carry or 0, cond_carry is not None,
                                          1 if check_before else 0, outs),
                    "builder_loop")
        return [outs[i] for i in range(len(ids))]

    # ---- model interface ---------------------------------------------------------

    def mark_output(self, value, name):
        self._check(lib.tazu_builder_mark_output(self._handle(), value, _text(name)), "builder_mark_output")

    def clear_outputs(self):
        self._check(lib.tazu_builder_clear_outputs(self._handle()), "builder_clear_outputs")

    def add_output_alias(self, input_value, output_value):
        self._check(lib.tazu_builder_add_output_alias(self._handle(), input_value, output_value),
                    "builder_add_output_alias")

    def add_input_role(self, value, kind, axis=None, capacity_symbol=None, zero_init=False, allow_growable=False,
                       retained_history_tokens=0):
        sym = _text(capacity_symbol) if capacity_symbol is not None else ffi.NULL
        self._check(lib.tazu_builder_add_input_role(self._handle(), value, int(kind), axis or 0, axis is not None,
                                                    sym, 1 if zero_init else 0, 1 if allow_growable else 0,
                                                    retained_history_tokens),
                    "builder_add_input_role")

    def compile(self, device=Device.CPU, index=0):
        """A loaded model of the graph on the CPU or GPU device ``index``."""
        out = ffi.new("TazuLoadedModel **")
        self._check(lib.tazu_builder_compile(self._handle(), int(device), index, out), "builder_compile")
        return CompiledModel(self.context, out[0])

    def export(self, path):
        """Writes the graph with its parameter data as a package file."""
        self._check(lib.tazu_builder_export_path(self._handle(), _text(str(path))), "builder_export")
