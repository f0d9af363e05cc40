"""Loaded models as Python objects.

``LoadedModel`` wraps one ``TazuLoadedModel``: loaded from a package file
(``LoadedModel.load``) or taken over from ``Builder.compile``. Inputs are bound
from numpy arrays (or tensors), a run executes the model, and outputs come
back as numpy arrays: ``m(x=...)`` returns every output by name, the outputs
that are not state read with the run, and state outputs (a cache carried into
the next run) read only when looked up, so a decode loop copies nothing that
grows with the sequence. Every input without a role (tokens, positions, cache
indices, sequence caches) or a state alias must be bound: one left unbound
raises ``InputError`` naming it, unless the model was made with automatic
inputs asked for (``LoadedModel.load(..., auto_init_inputs=True)``,
``Builder.compile(auto_init_inputs=True)``), which fill it with zeros.
Failures raise ``TazuError`` with the status and the context's last-error
text ("loaded_model_run: ShapeMismatch"); an input the layer can tell is
wrong before the run (unknown name, unbound, lossy dtype conversion, rank,
fixed extent, an extent of 0, two inputs giving a symbol different sizes)
raises ``InputError`` naming the input, the expected shape or dtype and the
given one.

Every call holds the context's lock (``Context.lock``), a model call its run
and the reading of its outputs together, so threads may share a model.
"""

import collections.abc
import os
import struct

from tazu import (Device, DType, InputError, TazuError, Tensor, UnknownInputError, _check_extents, _convert,
                  _fs_path, _Handle, _last_error, _np_dtype, _numpy, _owned, check)
from tazu._tazu_cffi import ffi, lib

__all__ = ["LoadedModel", "CachePolicy"]

_np = None  # numpy, loaded with the first model


class CachePolicy:
    """Kinds of ``LoadedModel.set_state_input_policy``."""

    NONE = 0
    GROWABLE = 1
    ROLLING = 2


def _text(s):
    return s.encode("utf-8") if isinstance(s, str) else bytes(s)


def _name_at(fn, handle, index):
    n = ffi.new("size_t *")
    check(fn(handle, index, ffi.NULL, 0, n))
    buf = ffi.new("char[]", n[0] + 1)
    check(fn(handle, index, buf, n[0] + 1, n))
    return ffi.unpack(buf, n[0]).decode("utf-8", "replace")


def _package_roles(path):
    """Input index -> (role kind, axis) as the package file at ``path``
    declares them (its input_roles section), or None when the file cannot be
    read so. The library has loaded and checked the file already: this only
    tells the layer which inputs the library fills itself."""
    try:
        with open(path, "rb") as f:
            head = f.read(72)
            if len(head) < 72 or head[:4] != b"TAZU":
                return None
            count, = struct.unpack_from("<I", head, 8)
            directory, = struct.unpack_from("<Q", head, 16)
            f.seek(directory)
            entries = f.read(24 * count)
            if len(entries) < 24 * count:
                return None
            roles = {}
            for i in range(count):
                kind, _, offset, size = struct.unpack_from("<IIQQ", entries, 24 * i)
                if kind != 13:  # input_roles
                    continue
                f.seek(offset)
                body = f.read(size)
                n, = struct.unpack_from("<I", body, 0)
                if len(body) < 4 + 16 * n:
                    return None
                for r in range(n):
                    index, role, axis = struct.unpack_from("<IBB", body, 4 + 16 * r)
                    roles[index] = (role, axis)
            return roles
    except (OSError, struct.error):
        return None


class Outputs(collections.abc.Mapping):
    """The outputs of one run by name (what ``m(...)`` returns). Outputs that
    are not state were read with the run; a state output is read when first
    looked up, from that run: once the model has run again it is gone, and
    looking it up raises ``ValueError`` (read it before the next call, or
    call ``m.run`` then ``m.outputs(state=True)``)."""

    __slots__ = ("_model", "_run", "_values", "_names")

    def __init__(self, model, run, values, names):
        self._model = model
        self._run = run
        self._values = values
        self._names = names

    def __getitem__(self, name):
        values = self._values
        if name in values:
            return values[name]
        model = self._model
        if name not in model._outputs:
            raise model._unknown_output(name)
        with model._lock:
            if model._runs != self._run or model._ptr is None:
                raise ValueError(f"state output '{name}' is of a run the model has run again since (or was "
                                 "closed); read state outputs before the next call")
            values[name] = arr = model._output(name)
        return arr

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    def __contains__(self, name):
        return name in self._model._outputs

    def __repr__(self):
        shown = ", ".join(f"{n!r}: {'<state, read on access>' if n not in self._values else 'array'}"
                          for n in self._names)
        return "<tazu Outputs {" + shown + "}>"


def _path_problem(path, writing=False):
    """What the layer can tell about a package path the library refused."""
    shown = os.fsdecode(path) if isinstance(path, (str, bytes, os.PathLike)) else repr(path)
    if writing:
        folder = os.path.dirname(os.path.abspath(shown)) or "."
        if not os.path.isdir(folder):
            return f"package path '{shown}': the folder '{folder}' does not exist"
        if os.path.isdir(shown):
            return f"package path '{shown}' is a folder"
        if not os.access(folder, os.W_OK) or (os.path.exists(shown) and not os.access(shown, os.W_OK)):
            return f"package path '{shown}' is not writable"
        return f"package path '{shown}'"
    if not os.path.exists(shown):
        return f"package path '{shown}': no such file"
    if os.path.isdir(shown):
        return f"package path '{shown}' is a folder"
    if not os.access(shown, os.R_OK):
        return f"package path '{shown}' is not readable"
    return f"package path '{shown}'"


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

    def __init__(self, ctx, ptr, owner=None, shapes=None, caches=(), auto=None, auto_inputs=False):
        """Takes over ``ptr`` (a ``TazuLoadedModel *``), or, with ``owner``,
        uses the handle that object keeps (a ``CompiledModel``); a package
        file is loaded with ``LoadedModel.load``. ``shapes`` maps input names
        to (build-time shape, per-axis symbol or "") for the checks made
        before a run; ``caches`` lists the growable caches (name, shape,
        batch symbol) seeded with zeros when left unbound; ``auto`` names the
        inputs with a role, which the library fills itself; with
        ``auto_inputs`` every unbound input is left to the library (zeros)."""
        if not isinstance(ptr, ffi.CData):
            raise TypeError(f"LoadedModel(ctx, ptr) takes over a TazuLoadedModel pointer, given {ptr!r}; load a "
                            "package file with LoadedModel.load(ctx, path)")
        self.context = ctx
        self._lock = ctx._lock
        self._root = ctx._root
        self._owner = owner
        if owner is None:
            self._ptr = _owned(ptr, lib.tazu_loaded_model_destroy, ctx)
        else:
            self._ptr = ptr
        self._bound = {}
        # name -> shape, in the order of the latest binds (a rebind moves last).
        self._bound_shapes = {}
        self._symbols_checked = True  # the bound shapes agree on every symbol
        self._runs = 0  # successful runs, so a result knows whether it is the latest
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
        self._auto = frozenset(auto or ())
        self._cache_limit = 0  # the most tokens a sequence cache holds (0: no limit known)
        self._token_axis = {}  # the TOKENS input -> its token axis, when known
        global _np
        _np = _numpy()
        self._read_signatures()
        self._stateless = not any(entry[4] for entry in self._inputs.values())
        self._plain_outputs = [name for name, entry in self._outputs.items() if not entry[4]]
        self._output_names = list(self._outputs)
        self._stateless_outputs = len(self._plain_outputs) == len(self._output_names)
        self._auto_inputs = auto_inputs
        # Inputs the caller must bind: no role, no state alias, no zeros asked for.
        self._required = () if auto_inputs else tuple(
            n for n, e in self._inputs.items() if not e[4] and n not in self._auto)
        self._all_bound = not self._required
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
    def load(cls, ctx, path, device=Device.CPU, index=0, auto_init_inputs=None, auto_positions=True,
             cache_capacity_tokens=0, cache_growable=False, cache_initial_capacity_tokens=0,
             cache_growth=None, plan_cache_budget_bytes=0, absolute=False):
        """A model from a package file (relative to the working directory
        unless absolute). ``cache_growth`` is a (numerator, denominator) pair;
        0 values keep the library's defaults.

        ``auto_init_inputs``: left at None, inputs with a role (tokens,
        positions, cache indices, sequence caches) or a state alias are
        filled by the library when unbound, and an unbound input of any
        other kind raises ``InputError`` at the run; True asks for zeros in
        every unbound input (the library's own default); False makes the
        library refuse any unbound input (automatic positions still come
        from the tokens input)."""
        opts = ffi.new("TazuLoadModelOptions *")
        opts.device_kind = int(device)
        opts.device_index = index
        opts.auto_init_inputs = 0 if auto_init_inputs is False else 1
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
            status = fn(ctx._handle(), _fs_path(path), opts, out)
            if status:
                raise TazuError(status, _last_error(ctx._handle()), "load_model_path", detail=_path_problem(path))
            model = cls(ctx, out[0])
        roles = _package_roles(path) or {}
        names = list(model._inputs)
        model._auto = frozenset(names[i] for i in roles if i < len(names))
        model._auto_inputs = bool(auto_init_inputs)
        model._required = () if auto_init_inputs else tuple(
            n for n, e in model._inputs.items() if not e[4] and n not in model._auto)
        model._all_bound = not model._required
        model._token_axis = {names[i]: axis for i, (kind, axis) in roles.items()
                             if kind == lib.TAZU_ROLE_TOKENS and i < len(names)}
        model._cache_limit = cache_capacity_tokens
        return model

    @classmethod
    def from_compiled(cls, compiled):
        """The model of a ``Builder.compile`` result (which keeps owning it)."""
        with compiled._lock:
            model = cls(compiled.context, compiled.handle, owner=compiled, shapes=compiled._shapes,
                        caches=compiled._caches, auto=compiled._auto, auto_inputs=compiled._auto_inputs)
            model._cache_limit = compiled._cache_limit
            model._token_axis = compiled._token_axis
            return model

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
            raise KeyError(f"{name!r}: no such name; there are {names}") from None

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
        """Refuses a shape the input can never take: wrong rank, an extent of
        0, a fixed axis of another extent. Symbols are compared across
        inputs when the model runs (``_check_symbols``): inputs may be
        rebound one at a time."""
        rank = self._input_ranks[name]
        if len(shape) != rank:
            raise InputError(name, f"rank {len(shape)} where the input has rank {rank}",
                             expected=self._expected_text(name), given=_shape_text(shape))
        _check_extents(name, shape, self._expected_text(name))
        known = self._shapes.get(name)
        if known is None:
            return
        build, symbols = known
        for axis, (want, sym, got) in enumerate(zip(build, symbols, shape)):
            if not sym and got != want:
                raise InputError(name, f"axis {axis} has the fixed extent {want}",
                                 expected=_shape_text(build, symbols), given=_shape_text(shape))

    def _check_symbols(self):
        """Refuses bound inputs that give one symbol different sizes, naming
        the later bound of the two, the earlier one and the symbol."""
        seen = {}  # symbol -> (size, input, its shape)
        for name, shape in self._bound_shapes.items():
            known = self._shapes.get(name)
            if known is None or self._inputs[name][4]:
                continue
            build, symbols = known
            for axis, (sym, got) in enumerate(zip(symbols, shape)):
                if not sym:
                    continue
                first = seen.setdefault(sym, (got, name, shape))
                if first[0] != got:
                    raise InputError(name, f"axis {axis} is '{sym}', which input '{first[1]}' (bound with "
                                     f"shape {_shape_text(first[2])}) gives as {first[0]}",
                                     expected=_shape_text(build, symbols), given=_shape_text(shape))
        self._symbols_checked = True

    def _entry(self, name):
        try:
            return self._inputs[name]
        except KeyError:
            raise UnknownInputError(name, "no input of this name", expected=f"one of {list(self._inputs)}",
                                    given=repr(name)) from None

    # ---- binding and state ----------------------------------------------------------

    def bind(self, name, value):
        """Binds a tensor of the model's context, or an array-like, to the
        input ``name``; the model reads it at every run until rebound. An
        array is written into the tensor this model made for an earlier
        array of the same shape (returned, and overwritten by the next such
        bind), so binding costs no new tensor per call. An array is
        converted to the input's dtype by the rule of ``Context.tensor``
        (floats rounded to nearest into a float input; integers and bools
        where the float type holds them exactly, or within an integer
        input's range; never floats into an integer input); a refused
        conversion, a wrong rank, an extent of 0 or a fixed extent that
        differs raise ``InputError``. Inputs sharing a symbol are compared
        when the model runs, over what is bound then, so inputs can be
        rebound one at a time to a new size."""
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
            if value.context is not self.context:
                raise InputError(name, "the tensor belongs to another context; a model reads tensors of its own "
                                 "context only (bind its values: t.numpy())")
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
        self._bound_shapes.pop(name, None)
        self._bound_shapes[name] = tuple(shape)
        self._symbols_checked = False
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
            if kind == CachePolicy.GROWABLE and max_capacity_tokens:
                limit = self._cache_limit
                self._cache_limit = min(limit, max_capacity_tokens) if limit else max_capacity_tokens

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
        if inputs is not None:
            if not isinstance(inputs, collections.abc.Mapping):
                raise TypeError(f"inputs are given by name, as keywords or a dict (m(x=...) or m({{'x': ...}})), "
                                f"given a {type(inputs).__name__}; the inputs are {list(self._inputs)}")
            kw = {**inputs, **kw}
        h = self._handle()
        fast = self._fast
        slow = None
        for name, value in kw.items():
            # The common case inline: a C-contiguous, aligned array of the
            # dtype and shape of the tensor bound last is written into it.
            f = fast.get(name)
            if (f is None or type(value) is not _np.ndarray or value.dtype is not f[0] or value.shape != f[1]
                    or f[2]._ptr is None or not ((fl := value.flags).c_contiguous and fl.aligned)):
                if slow is None:
                    slow = []
                slow.append(name)
                continue
            st = lib.tazu_tensor_write(f[2]._ptr, f[3], ffi.from_buffer(value), f[4])
            if st:
                self.context.check(st, "tensor_write")
        if slow is not None:
            for name in slow:
                self._bind(name, kw[name])
        if not self._all_bound:
            self._check_bound()
        if not self._symbols_checked:
            self._check_symbols()
        if not self._seeded:
            self._seed_caches()
        if self._root.pending:
            self._root.flush()
        st = lib.tazu_loaded_model_run(h)
        if st:
            self._out_shapes.clear()
            self._run_failed(st)
        self._runs += 1

    def _check_bound(self):
        """Refuses a run with an input left unbound that the library would
        fill with zeros though the model was not made to."""
        missing = [n for n in self._required if n not in self._bound]
        if missing:
            raise InputError(missing[0], "not bound" + (f" (nor {', '.join(missing[1:])})" if missing[1:] else "")
                             + "; an input without a role or a state alias is never filled in by the model "
                             "unless made with auto_init_inputs=True (zeros)",
                             expected=f"{self._inputs[missing[0]][1].name} {self._expected_text(missing[0])}",
                             given="nothing")
        self._all_bound = True

    def _run_failed(self, status):
        """Raises for a refused run with what the layer knows of the cause:
        an unbound input whose shape no bound input fixes (the library cannot
        make it), else the inputs left unbound and the shapes bound."""
        message = _last_error(self.context._handle())
        limit = self._cache_limit
        if limit and status == lib.TAZU_INVALID_ARGUMENT and self._caches_full(limit):
            raise TazuError(status, message, "loaded_model_run",
                            detail=f"the sequence caches hold at most {limit} tokens and {self.position} are "
                            "stored: this run's tokens do not fit (reset_state() starts again)")
        unbound = [n for n, e in self._inputs.items() if n not in self._bound and not e[4] and n not in self._auto]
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
        # A message with a reason in brackets already says why.
        if not os.environ.get("TAZU_TRACE") and "(" not in message:
            parts.append("TAZU_TRACE=1 when the model is made writes the library's reason to standard error")
        raise TazuError(status, message, "loaded_model_run", detail="; ".join(parts))

    def _caches_full(self, limit):
        """Whether the tokens bound for this run do not fit in caches of
        ``limit`` tokens after those stored."""
        new = 1
        for name, axis in self._token_axis.items():
            shape = self._bound_shapes.get(name, ())
            if axis < len(shape):
                new = shape[axis]
        return self.position + new > limit

    def _unknown_output(self, name):
        return KeyError(f"{name!r}: no output of this name; the outputs are {self._output_names}")

    def output_tensor(self, name):
        """A handle on output ``name`` of the last run; the next run reuses it."""
        if name not in self._outputs:
            raise self._unknown_output(name)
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
            raise self._unknown_output(name) from None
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
        """Outputs of the last run by name, as a dict of copies: those of
        ``names``, or every one that is not state, and the state outputs
        too with ``state=True`` (a cache's copy grows with the sequence)."""
        if names is None:
            names = self._outputs if state else self._plain_outputs
        with self._lock:
            return {name: self._output(name) for name in names}

    def __call__(self, inputs=None, **kw):
        """Runs with the given inputs (keywords, or a dict) and returns every
        output by name: the outputs that are not state read in the same hold
        of the context's lock as the run, as a dict; for a model with state
        outputs an ``Outputs`` mapping, which reads a state output of this
        run when it is looked up (before the next run)."""
        with self._lock:
            self._run(inputs, kw)
            values = {name: self._output(name) for name in self._plain_outputs}
            if self._stateless_outputs:
                return values
            return Outputs(self, self._runs, values, self._output_names)

    def __repr__(self):
        if self._ptr is None:
            return "<tazu.LoadedModel closed>"
        return f"<tazu.LoadedModel inputs={self.input_names} outputs={self.output_names}>"
