"""Loaded models as Python objects.

``LoadedModel`` wraps one ``TazuLoadedModel``: loaded from a package file
(``LoadedModel.load``) or taken over from ``Builder.compile``. Inputs are bound
from numpy arrays (or tensors), a run executes the model, and outputs come
back as numpy arrays. Failures raise ``TazuError`` with the status and the
context's last-error text ("loaded_model_run: ShapeMismatch").
"""

import os

from tazu import Device, DType, Tensor, _Handle, _np_dtype, _numpy, _owned, check
from tazu._tazu_cffi import ffi, lib

__all__ = ["LoadedModel", "CachePolicy"]

_np = None  # numpy, loaded with the first model


class CachePolicy:
    """Kinds of ``LoadedModel.set_state_input_policy``."""

    NONE = 0
    GROWABLE = 1
    ROLLING = 2


def _text(s):
    return os.fsencode(s) if isinstance(s, os.PathLike) else (s.encode("utf-8") if isinstance(s, str) else bytes(s))


def _name_at(fn, handle, index):
    n = ffi.new("size_t *")
    check(fn(handle, index, ffi.NULL, 0, n))
    buf = ffi.new("char[]", n[0] + 1)
    check(fn(handle, index, buf, n[0] + 1, n))
    return ffi.unpack(buf, n[0]).decode("utf-8", "replace")


class LoadedModel(_Handle):
    """A model ready to run on its context's CPU or a GPU device of it.

    ``close()`` (or closing the context) destroys the model; tensors made for
    it stay in the context."""

    # Tensors kept per input for arrays of other shapes, so that a service
    # cycling through a few shapes makes no new tensor per call.
    _SPARE_SHAPES = 8

    def __init__(self, ctx, ptr, owner=None):
        """Takes over ``ptr`` (a ``TazuLoadedModel *``), or, with ``owner``,
        uses the handle that object keeps (a ``CompiledModel``)."""
        self.context = ctx
        self._owner = owner
        if owner is None:
            self._ptr = _owned(ptr, lib.tazu_loaded_model_destroy, ctx)
        else:
            self._ptr = ptr
        self._bound = {}
        self._made = {}  # name -> {shape: Tensor} made by bind from arrays
        # name -> (numpy dtype, shape, Tensor, C dtype, size): the tensor made
        # for arrays of that shape, bound and not state, so a run only writes it.
        self._fast = {}
        # index -> (shape, size) of outputs seen since the last bind. Without
        # state inputs the output shapes follow from the bound shapes alone.
        self._out_shapes = {}
        self._rank = ffi.new("size_t *")
        self._dims = ffi.new("size_t[8]")
        global _np
        _np = _numpy()
        self._read_signatures()
        self._stateless = not any(entry[4] for entry in self._inputs.values())
        ctx._adopt(self)

    def _read_signatures(self):
        self._inputs = self._signatures(lib.tazu_loaded_model_input_count, lib.tazu_loaded_model_input_name,
                                        lib.tazu_loaded_model_input_dtype, lib.tazu_loaded_model_input_is_state)
        self._outputs = self._signatures(lib.tazu_loaded_model_output_count, lib.tazu_loaded_model_output_name,
                                         lib.tazu_loaded_model_output_dtype, lib.tazu_loaded_model_output_is_state)

    def _signatures(self, count, name_at, dtype_at, is_state):
        """name -> (index, DType, name bytes, numpy dtype or None, is state);
        the first of equal names wins, as in the library's own look-up."""
        h, table = self._ptr, {}
        dt = ffi.new("TazuDType *")
        state = ffi.new("uint8_t *")
        for i in range(count(h)):
            check(is_state(h, i, state))
            name = _name_at(name_at, h, i)
            check(dtype_at(h, i, dt))
            dtype = DType(dt[0])
            try:
                np_dt = _np_dtype(dtype)
            except TypeError:
                np_dt = None
            table.setdefault(name, (i, dtype, name.encode("utf-8"), np_dt, bool(state[0]), int(dtype)))
        return table

    # ---- making -------------------------------------------------------------

    @classmethod
    def load(cls, ctx, path, device=Device.CPU, index=0, auto_init_inputs=True, auto_positions=True,
             cache_capacity_tokens=0, cache_growable=False, cache_initial_capacity_tokens=0,
             cache_growth=None, plan_cache_budget_bytes=0, absolute=False):
        """A model from a package file (relative to the working directory
        unless absolute). ``cache_growth`` is a (numerator, denominator) pair;
        0 values keep the library's defaults."""
        opts = ffi.new("TazuLoadModelOptions *")
        opts.device_kind = int(device)
        opts.device_index = index
        opts.auto_init_inputs = 1 if auto_init_inputs else 0
        opts.auto_positions = 1 if auto_positions else 0
        opts.cache_capacity_tokens = cache_capacity_tokens
        opts.cache_growable = 1 if cache_growable else 0
        opts.cache_initial_capacity_tokens = cache_initial_capacity_tokens
        if cache_growth is not None:
            opts.cache_growth_numerator, opts.cache_growth_denominator = cache_growth
        opts.plan_cache_budget_bytes = plan_cache_budget_bytes
        out = ffi.new("TazuLoadedModel **")
        fn = lib.tazu_loaded_model_load_path_absolute if absolute else lib.tazu_loaded_model_load_path
        ctx.check(fn(ctx._handle(), _text(path), opts, out), "load_model_path")
        return cls(ctx, out[0])

    @classmethod
    def from_compiled(cls, compiled):
        """The model of a ``Builder.compile`` result (which keeps owning it)."""
        return cls(compiled.context, compiled.handle, owner=compiled)

    def _handle(self):
        if self._ptr is None or (self._owner is not None and self._owner._ptr is None):
            raise ValueError("the model is closed")
        return self._ptr

    def close(self):
        if self._ptr is None:
            return
        ptr, self._ptr = self._ptr, None
        self._bound.clear()
        self._made.clear()
        self._fast.clear()
        self._out_shapes.clear()
        if self._owner is None:
            ffi.release(ptr)
        else:
            self._owner.close()

    # ---- signatures ----------------------------------------------------------------

    @property
    def input_names(self):
        h = self._handle()
        return [_name_at(lib.tazu_loaded_model_input_name, h, i) for i in range(lib.tazu_loaded_model_input_count(h))]

    @property
    def output_names(self):
        h = self._handle()
        return [_name_at(lib.tazu_loaded_model_output_name, h, i)
                for i in range(lib.tazu_loaded_model_output_count(h))]

    def _index(self, names, name):
        try:
            return names.index(name)
        except ValueError:
            raise KeyError(name) from None

    def input_info(self, name):
        """(rank, DType) of an input."""
        i = self._index(self.input_names, name)
        rank, dt = ffi.new("size_t *"), ffi.new("TazuDType *")
        check(lib.tazu_loaded_model_input_rank(self._handle(), i, rank))
        check(lib.tazu_loaded_model_input_dtype(self._handle(), i, dt))
        return rank[0], DType(dt[0])

    def output_info(self, name):
        """(rank, DType) of an output."""
        i = self._index(self.output_names, name)
        rank, dt = ffi.new("size_t *"), ffi.new("TazuDType *")
        check(lib.tazu_loaded_model_output_rank(self._handle(), i, rank))
        check(lib.tazu_loaded_model_output_dtype(self._handle(), i, dt))
        return rank[0], DType(dt[0])

    def output_is_state(self, name):
        """Whether the output is state carried into an input after each run."""
        out = ffi.new("uint8_t *")
        check(lib.tazu_loaded_model_output_is_state(self._handle(), self._index(self.output_names, name), out))
        return bool(out[0])

    # ---- binding and state ----------------------------------------------------------

    def bind(self, name, value):
        """Binds a tensor, or an array-like in the input's dtype, to the input
        ``name``; the model reads it at every run until rebound. An array is
        written into the tensor this model made for an earlier array of the
        same shape (returned, and overwritten by the next such bind), so
        binding costs no new tensor per call."""
        try:
            _, dtype, raw, np_dt, state, c_dtype = self._inputs[name]
        except KeyError:
            raise KeyError(name) from None
        made = not isinstance(value, Tensor)
        if made:
            value = self._input_tensor(name, dtype, np_dt, value)
        self._fast.pop(name, None)
        self._out_shapes.clear()
        st = lib.tazu_loaded_model_bind_input(self._handle(), raw, value._handle())
        if st:
            self.context.check(st, "bind_input")
        self._bound[name] = value
        # State is bound again at every run (that seeds it): no fast path.
        if made and not state and value._size:
            self._fast[name] = (np_dt, tuple(value._shape), value, c_dtype, value._size)
        return value

    def _input_tensor(self, name, dtype, np_dt, value):
        arr = _np.ascontiguousarray(value, dtype=np_dt)
        made = self._made.get(name)
        if made is None:
            made = self._made[name] = {}
        t = made.get(arr.shape)
        if t is None or t._ptr is None:
            t = self.context.tensor(arr, dtype=dtype)
            t._size, t._shape = arr.size, arr.shape
            if len(made) >= self._SPARE_SHAPES:
                # The oldest goes; its stored data stays in the context.
                made.pop(next(iter(made))).close()
            made[arr.shape] = t
        elif arr.size:
            st = lib.tazu_tensor_write(t._ptr, dtype, ffi.from_buffer(arr), arr.size)
            if st:
                self.context.check(st, "tensor_write")
        return t

    def set_state_input_policy(self, name, kind, initial_capacity_tokens=0, growth=(0, 0), max_capacity_tokens=0,
                               retained_history_tokens=0):
        """Sequence-cache policy of a state input (``CachePolicy``)."""
        num, den = growth
        self.context.check(lib.tazu_loaded_model_set_state_input_policy(
            self._handle(), _text(name), kind, initial_capacity_tokens, num, den, max_capacity_tokens,
            retained_history_tokens), "set_state_input_policy")

    def reset_state(self):
        """Zeroes the state and sets the position to 0."""
        self._out_shapes.clear()
        self.context.check(lib.tazu_loaded_model_reset_state(self._handle()), "loaded_model_reset_state")

    @property
    def position(self):
        """Tokens consumed by earlier runs."""
        out = ffi.new("uint64_t *")
        check(lib.tazu_loaded_model_position(self._handle(), out))
        return out[0]

    @position.setter
    def position(self, value):
        check(lib.tazu_loaded_model_set_position(self._handle(), value))

    # ---- running ----------------------------------------------------------------------

    def run(self, inputs=None, **kw):
        """Binds the given inputs (a dict and/or keywords), then runs once."""
        if inputs:
            kw = {**inputs, **kw}
        h = self._handle()
        fast = self._fast
        for name, value in kw.items():
            # The common case inline: a C-contiguous array of the dtype and
            # shape of the tensor bound last is written into that tensor.
            f = fast.get(name)
            if (f is None or type(value) is not _np.ndarray or value.dtype is not f[0] or value.shape != f[1]
                    or f[2]._ptr is None or not value.flags.c_contiguous):
                self.bind(name, value)
                continue
            st = lib.tazu_tensor_write(f[2]._ptr, f[3], ffi.from_buffer(value), f[4])
            if st:
                self.context.check(st, "tensor_write")
        st = lib.tazu_loaded_model_run(h)
        if st:
            self._out_shapes.clear()
            self.context.check(st, "loaded_model_run")

    def output_tensor(self, name):
        """A handle on output ``name`` of the last run; the next run reuses it."""
        out = ffi.new("TazuTensor **")
        self.context.check(lib.tazu_loaded_model_output_tensor(self._handle(), _text(name), out), "output_tensor")
        return Tensor(self.context, out[0])

    def output(self, name):
        """Output ``name`` of the last run as a new numpy array (one copy)."""
        try:
            index, _, _, np_dt, _, c_dtype = self._outputs[name]
        except KeyError:
            raise KeyError(name) from None
        if np_dt is None:
            raise TypeError(f"{self._outputs[name][1].name} outputs have no numpy element type")
        h = self._handle()
        known = self._out_shapes.get(index)
        if known is None:
            dims, rank = self._dims, self._rank
            st = lib.tazu_loaded_model_output_shape(h, index, dims, 8, rank)
            if st:
                self.context.check(st, "output_shape")
            shape = tuple(ffi.unpack(dims, rank[0]))
            size = 1
            for d in shape:
                size *= d
            known = (shape, size)
            if self._stateless:
                self._out_shapes[index] = known
        arr = _np.empty(known[0], dtype=np_dt)
        # A fresh array is writable: no need to ask from_buffer to check.
        st = lib.tazu_loaded_model_output_read(h, index, c_dtype, ffi.from_buffer(arr), known[1])
        if st:
            self.context.check(st, "output_read")
        return arr

    def outputs(self, names=None):
        """Outputs of the last run by name: every one, or those of ``names``."""
        return {name: self.output(name) for name in (self._outputs if names is None else names)}

    def __call__(self, inputs=None, **kw):
        """Runs with the given inputs and returns every output."""
        self.run(inputs, **kw)
        return self.outputs()

    def __repr__(self):
        if self._ptr is None:
            return "<tazu.LoadedModel closed>"
        return f"<tazu.LoadedModel inputs={self.input_names} outputs={self.output_names}>"
