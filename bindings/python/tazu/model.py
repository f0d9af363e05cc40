"""Loaded models as Python objects.

``LoadedModel`` wraps one ``TazuLoadedModel``: loaded from a package file
(``LoadedModel.load``) or taken over from ``Builder.compile``. Inputs are bound
from numpy arrays (or tensors), a run executes the model, and outputs come
back as numpy arrays: ``m(x=...)`` returns the outputs that are not state
(state outputs, such as a cache carried into the next run, stay in the model
unless asked for: ``m.outputs(state=True)`` or ``m.output(name)``). Failures
raise ``TazuError`` with the status and the context's last-error text
("loaded_model_run: ShapeMismatch"); an input the layer can tell is wrong
before the run (unknown name, lossy dtype conversion, rank, fixed extent,
disagreeing symbol) raises ``InputError`` naming the input, the expected
shape or dtype and the given one.

Every call holds the context's lock (``Context.lock``), a model call its run
and the reading of its outputs together, so threads may share a model.
"""

import os

from tazu import (Device, DType, InputError, TazuError, Tensor, UnknownInputError, _convert, _Handle, _last_error,
                  _np_dtype, _numpy, _owned, check)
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


def _shape_text(shape, symbols=None):
    """[batch, 5] for an input's expected shape, (2, 5) style for a given one."""
    if symbols is None:
        return "(" + ", ".join(str(d) for d in shape) + ")"
    return "[" + ", ".join(s if s else str(d) for d, s in zip(shape, symbols)) + "]"


class LoadedModel(_Handle):
    """A model ready to run on its context's CPU or a GPU device of it.

    ``close()`` (or closing the context) destroys the model and the tensors
    this layer made for its inputs."""

    # Tensors kept per input for arrays of other shapes, so that a service
    # cycling through a few shapes makes no new tensor per call; beyond
    # that the oldest is destroyed.
    _SPARE_SHAPES = 8

    def __init__(self, ctx, ptr, owner=None, shapes=None, caches=(), auto=None):
        """Takes over ``ptr`` (a ``TazuLoadedModel *``), or, with ``owner``,
        uses the handle that object keeps (a ``CompiledModel``). ``shapes``
        maps input names to (build-time shape, per-axis symbol or "") for the
        checks made before a run; ``caches`` lists the growable caches
        (name, shape, batch symbol) seeded with zeros when left unbound;
        ``auto`` names the inputs the library fills itself (roles), when
        known."""
        self.context = ctx
        self._lock = ctx._lock
        self._root = ctx._root
        self._owner = owner
        if owner is None:
            self._ptr = _owned(ptr, lib.tazu_loaded_model_destroy, ctx)
        else:
            self._ptr = ptr
        self._bound = {}
        self._bound_shapes = {}
        self._pending = ()  # names a run binds and has not bound yet
        self._made = {}  # name -> {shape: Tensor} made by bind from arrays
        # name -> (numpy dtype, shape, Tensor, C dtype, size): the tensor made
        # for arrays of that shape, bound and not state, so a run only writes it.
        self._fast = {}
        # index -> (shape, size) of outputs seen since the last bind. Without
        # state inputs the output shapes follow from the bound shapes alone.
        self._out_shapes = {}
        self._rank = ffi.new("size_t *")
        self._dims = ffi.new("size_t[8]")
        self._shapes = dict(shapes or {})
        self._caches = list(caches)
        self._seeded = not self._caches  # every cache is bound (by the caller or with zeros)
        self._auto = None if auto is None else frozenset(auto)
        global _np
        _np = _numpy()
        self._read_signatures()
        self._stateless = not any(entry[4] for entry in self._inputs.values())
        self._plain_outputs = [name for name, entry in self._outputs.items() if not entry[4]]
        ctx._adopt(self)

    def _read_signatures(self):
        self._inputs = self._signatures(lib.tazu_loaded_model_input_count, lib.tazu_loaded_model_input_name,
                                        lib.tazu_loaded_model_input_dtype, lib.tazu_loaded_model_input_is_state)
        self._outputs = self._signatures(lib.tazu_loaded_model_output_count, lib.tazu_loaded_model_output_name,
                                         lib.tazu_loaded_model_output_dtype, lib.tazu_loaded_model_output_is_state)
        rank = ffi.new("size_t *")
        self._input_ranks = {}
        for name, entry in self._inputs.items():
            check(lib.tazu_loaded_model_input_rank(self._ptr, entry[0], rank))
            self._input_ranks[name] = rank[0]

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
        with ctx._lock:
            ctx.check(fn(ctx._handle(), _text(path), opts, out), "load_model_path")
            return cls(ctx, out[0])

    @classmethod
    def from_compiled(cls, compiled):
        """The model of a ``Builder.compile`` result (which keeps owning it)."""
        with compiled._lock:
            return cls(compiled.context, compiled.handle, owner=compiled, shapes=compiled._shapes,
                       caches=compiled._caches, auto=compiled._auto)

    def _handle(self):
        if self._ptr is None or (self._owner is not None and self._owner._ptr is None):
            raise ValueError("the model is closed")
        return self._ptr

    def close(self):
        """Destroys the model and the tensors made for its inputs from arrays
        (also those ``bind`` returned)."""
        with self._lock:
            if self._ptr is None:
                return
            ptr, self._ptr = self._ptr, None
            if self._owner is None:
                ffi.release(ptr)
            else:
                self._owner.close()
            # The model is gone first: nothing is bound to these any more.
            for made in self._made.values():
                for t in made.values():
                    t.close()
            self._bound.clear()
            self._bound_shapes.clear()
            self._made.clear()
            self._fast.clear()
            self._out_shapes.clear()
            self._root.flush()

    # ---- signatures ----------------------------------------------------------------

    @property
    def input_names(self):
        with self._lock:
            h = self._handle()
            return [_name_at(lib.tazu_loaded_model_input_name, h, i)
                    for i in range(lib.tazu_loaded_model_input_count(h))]

    @property
    def output_names(self):
        with self._lock:
            h = self._handle()
            return [_name_at(lib.tazu_loaded_model_output_name, h, i)
                    for i in range(lib.tazu_loaded_model_output_count(h))]

    def _index(self, names, name):
        try:
            return names.index(name)
        except ValueError:
            raise KeyError(name) from None

    def _signature(self, names, name, rank_of, dtype_of):
        with self._lock:
            i = self._index(names, name)
            rank, dt = ffi.new("size_t *"), ffi.new("TazuDType *")
            check(rank_of(self._handle(), i, rank))
            check(dtype_of(self._handle(), i, dt))
            return rank[0], DType(dt[0])

    def input_info(self, name):
        """(rank, DType) of an input."""
        return self._signature(self.input_names, name, lib.tazu_loaded_model_input_rank,
                               lib.tazu_loaded_model_input_dtype)

    def output_info(self, name):
        """(rank, DType) of an output."""
        return self._signature(self.output_names, name, lib.tazu_loaded_model_output_rank,
                               lib.tazu_loaded_model_output_dtype)

    def output_is_state(self, name):
        """Whether the output is state carried into an input after each run."""
        out = ffi.new("uint8_t *")
        with self._lock:
            check(lib.tazu_loaded_model_output_is_state(self._handle(), self._index(self.output_names, name), out))
        return bool(out[0])

    # ---- checks before the library sees an input ---------------------------------------

    def _expected_text(self, name):
        known = self._shapes.get(name)
        if known is not None:
            return _shape_text(*known)
        return f"rank {self._input_ranks[name]}"

    def _check_shape(self, name, shape):
        """Refuses a shape the model cannot take: wrong rank, a fixed axis of
        another extent, or a symbol another bound input gives another size."""
        rank = self._input_ranks[name]
        if len(shape) != rank:
            raise InputError(name, f"rank {len(shape)} where the input has rank {rank}",
                             expected=self._expected_text(name), given=_shape_text(shape))
        known = self._shapes.get(name)
        if known is None:
            return
        build, symbols = known
        for axis, (want, sym, got) in enumerate(zip(build, symbols, shape)):
            if not sym:
                if got != want:
                    raise InputError(name, f"axis {axis} has the fixed extent {want}",
                                     expected=_shape_text(build, symbols), given=_shape_text(shape))
                continue
            for other, other_shape in self._bound_shapes.items():
                if other == name or other in self._pending or self._inputs[other][4]:
                    continue
                other_known = self._shapes.get(other)
                if other_known is None:
                    continue
                for other_sym, other_got in zip(other_known[1], other_shape):
                    if other_sym == sym and other_got != got:
                        raise InputError(name, f"axis {axis} is '{sym}', which input '{other}' (bound with "
                                         f"shape {_shape_text(other_shape)}) gives as {other_got}",
                                         expected=_shape_text(build, symbols), given=_shape_text(shape))

    def _entry(self, name):
        try:
            return self._inputs[name]
        except KeyError:
            raise UnknownInputError(name, "no input of this name", expected=f"one of {list(self._inputs)}",
                                    given=repr(name)) from None

    # ---- binding and state ----------------------------------------------------------

    def bind(self, name, value):
        """Binds a tensor, or an array-like in the input's dtype, to the input
        ``name``; the model reads it at every run until rebound. An array is
        written into the tensor this model made for an earlier array of the
        same shape (returned, and overwritten by the next such bind), so
        binding costs no new tensor per call. An array is converted to the
        input's dtype only when no value changes (int64 indices that fit
        int32, float16 for f32, float64 that f32 holds exactly); other
        conversions, a wrong rank, a fixed extent that differs or a symbol
        other bound inputs give another size raise ``InputError``."""
        with self._lock:
            return self._bind(name, value)

    def _bind(self, name, value):
        _, dtype, raw, np_dt, state, c_dtype = self._entry(name)
        made = not isinstance(value, Tensor)
        if made:
            arr = _convert(value, dtype, name)
            self._check_shape(name, arr.shape)
            value = self._input_tensor(name, dtype, arr)
            shape = arr.shape
        else:
            shape = value.shape
            self._check_shape(name, shape)
        self._fast.pop(name, None)
        self._out_shapes.clear()
        st = lib.tazu_loaded_model_bind_input(self._handle(), raw, value._handle())
        if st:
            raise InputError(name, "refused by the library", expected=f"{dtype.name} {self._expected_text(name)}",
                             given=f"{value.dtype.name} {_shape_text(shape)}",
                             message=_last_error(self.context._handle()), call="bind_input")
        self._bound[name] = value
        self._bound_shapes[name] = tuple(shape)
        # State is bound again at every run (that seeds it): no fast path.
        if made and not state and value._size:
            self._fast[name] = (np_dt, tuple(value._shape), value, c_dtype, value._size)
        return value

    def _input_tensor(self, name, dtype, arr):
        made = self._made.get(name)
        if made is None:
            made = self._made[name] = {}
        t = made.get(arr.shape)
        if t is None or t._ptr is None:
            t = self.context.tensor(arr, dtype=dtype, what=name)
            t._size, t._shape = arr.size, arr.shape
            if len(made) >= self._SPARE_SHAPES:
                made.pop(next(iter(made))).close()
            made[arr.shape] = t
        elif arr.size:
            st = lib.tazu_tensor_write(t._ptr, dtype, ffi.from_buffer(arr), arr.size)
            if st:
                self.context.check(st, "tensor_write")
        return t

    def _seed_caches(self):
        """Binds zeros of its initial capacity to each declared cache the
        caller left unbound: its capacity follows no bound input, so the
        library cannot size it itself."""
        self._seeded = True
        for name, shape, batch_symbol in self._caches:
            if name in self._bound:
                continue
            shape = list(shape)
            if batch_symbol:
                for other, other_shape in self._bound_shapes.items():
                    known = self._shapes.get(other)
                    if known is not None and batch_symbol in known[1]:
                        shape[0] = other_shape[known[1].index(batch_symbol)]
                        break
            self._bind(name, _np.zeros(shape, dtype=self._inputs[name][3]))

    def set_state_input_policy(self, name, kind, initial_capacity_tokens=0, growth=(0, 0), max_capacity_tokens=0,
                               retained_history_tokens=0):
        """Sequence-cache policy of a state input (``CachePolicy``)."""
        num, den = growth
        with self._lock:
            self.context.check(lib.tazu_loaded_model_set_state_input_policy(
                self._handle(), _text(name), kind, initial_capacity_tokens, num, den, max_capacity_tokens,
                retained_history_tokens), "set_state_input_policy")

    def reset_state(self):
        """Zeroes the state and sets the position to 0."""
        with self._lock:
            self._out_shapes.clear()
            self.context.check(lib.tazu_loaded_model_reset_state(self._handle()), "loaded_model_reset_state")

    @property
    def position(self):
        """Tokens consumed by earlier runs."""
        out = ffi.new("uint64_t *")
        with self._lock:
            check(lib.tazu_loaded_model_position(self._handle(), out))
        return out[0]

    @position.setter
    def position(self, value):
        with self._lock:
            check(lib.tazu_loaded_model_set_position(self._handle(), value))

    # ---- running ----------------------------------------------------------------------

    def run(self, inputs=None, **kw):
        """Binds the given inputs (a dict and/or keywords), then runs once."""
        with self._lock:
            self._run(inputs, kw)

    def _run(self, inputs, kw):
        if inputs:
            kw = {**inputs, **kw}
        h = self._handle()
        fast = self._fast
        slow = None
        for name, value in kw.items():
            # The common case inline: a C-contiguous array of the dtype and
            # shape of the tensor bound last is written into that tensor.
            f = fast.get(name)
            if (f is None or type(value) is not _np.ndarray or value.dtype is not f[0] or value.shape != f[1]
                    or f[2]._ptr is None or not value.flags.c_contiguous):
                if slow is None:
                    slow = []
                slow.append(name)
                continue
            st = lib.tazu_tensor_write(f[2]._ptr, f[3], ffi.from_buffer(value), f[4])
            if st:
                self.context.check(st, "tensor_write")
        if slow is not None:
            # The inputs still to bind are left out of the symbol checks: they
            # are about to change together.
            self._pending = pending = set(slow)
            try:
                for name in slow:
                    pending.discard(name)
                    self._bind(name, kw[name])
            finally:
                self._pending = ()
        if not self._seeded:
            self._seed_caches()
        if self._root.pending:
            self._root.flush()
        st = lib.tazu_loaded_model_run(h)
        if st:
            self._out_shapes.clear()
            self._run_failed(st)

    def _run_failed(self, status):
        """Raises for a refused run with what the layer knows of the cause:
        an unbound input whose shape no bound input fixes (the library cannot
        make it), else the inputs left unbound and the shapes bound."""
        message = _last_error(self.context._handle())
        unbound = [n for n, e in self._inputs.items()
                   if n not in self._bound and not e[4] and (self._auto is None or n not in self._auto)]
        known = set()
        for other in self._bound_shapes:
            known.update(self._shapes.get(other, ((), ()))[1])
        for name in unbound:
            shape = self._shapes.get(name)
            if shape is not None and status == lib.TAZU_INVALID_ARGUMENT:
                free = [sym for sym in shape[1] if sym and sym not in known]
                if free:
                    raise InputError(name, f"not bound, and no bound input gives its symbol '{free[0]}', so the "
                                     "library cannot make it", message=message, call="loaded_model_run")
        parts = []
        if unbound:
            parts.append("not bound: " + ", ".join(unbound))
        if self._bound_shapes:
            parts.append("bound: " + ", ".join(f"{n} {_shape_text(s)}" for n, s in self._bound_shapes.items()))
        if not os.environ.get("TAZU_TRACE"):
            parts.append("TAZU_TRACE=1 when the model is made writes the library's reason to standard error")
        raise TazuError(status, message, "loaded_model_run", detail="; ".join(parts))

    def output_tensor(self, name):
        """A handle on output ``name`` of the last run; the next run reuses it."""
        out = ffi.new("TazuTensor **")
        with self._lock:
            self.context.check(lib.tazu_loaded_model_output_tensor(self._handle(), _text(name), out),
                               "output_tensor")
            return Tensor(self.context, out[0])

    def output(self, name):
        """Output ``name`` of the last run as a new numpy array (one copy);
        state outputs too."""
        with self._lock:
            return self._output(name)

    def _output(self, name):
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

    def outputs(self, names=None, state=False):
        """Outputs of the last run by name: those of ``names``, or every one
        that is not state, and the state outputs too with ``state=True``
        (each a copy: a cache's copy grows with the sequence)."""
        if names is None:
            names = self._outputs if state else self._plain_outputs
        with self._lock:
            return {name: self._output(name) for name in names}

    def __call__(self, inputs=None, **kw):
        """Runs with the given inputs and returns the outputs that are not
        state, read in the same hold of the context's lock as the run."""
        with self._lock:
            self._run(inputs, kw)
            return {name: self._output(name) for name in self._plain_outputs}

    def __repr__(self):
        if self._ptr is None:
            return "<tazu.LoadedModel closed>"
        return f"<tazu.LoadedModel inputs={self.input_names} outputs={self.output_names}>"
