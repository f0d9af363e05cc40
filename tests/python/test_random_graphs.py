"""Small random graphs through the builder against a float64 numpy reference.

Each graph takes an input whose first axis is the symbol "n", grows a few
operations from it (element-wise in every broadcast form, unary functions,
products with transposes (some of one row over a batch), reductions, softmax, norms, views, concat and slice,
gathers, casts, rows appended to a sequence cache and scattered into a value, which later steps read as
given, If and Loop bodies over captured values (a Loop's starting state sometimes a weight, its body sometimes a
product); one weight read by a plain and a transposed product, a table
both gathered and a transposed product's weight, q8_0 and q4_0 weights
blocked along K or N in every product form, several products of one input
by quantized weights), marks some intermediates as
outputs, and runs at several sizes of "n". Every reference value carries an
absolute error bound grown from the documented numerics, op by op; the
library's output must lie within it. The package exported from the graph, loaded back, must give the compiled
model's outputs bit for bit.

A quarter as many graphs again also grow strided 1-D convolutions, often less
their mean over the length, so that element-wise steps meet convolution tiles.

TAZU_RANDOM_GRAPHS_SEED picks another seed and TAZU_RANDOM_GRAPHS the number
of graphs, for longer runs.
"""

import os

import numpy as np
import pytest

import tazu
from tazu import Builder, DType, LoadedModel
from test_quant_model import quantize_blocks

SEED = int(os.environ.get("TAZU_RANDOM_GRAPHS_SEED", "20261216"))
COUNT = int(os.environ.get("TAZU_RANDOM_GRAPHS", "400"))
BATCH = 50  # graphs per test case
SMALL, LARGE = (2, 5, 17), (64, 257, 300)  # sizes of "n" besides 1

U = 2.0 ** -24  # f32 unit roundoff
EXP_REL = 5.9e-5  # the fast exponential's relative error; it clamps its input to [-80, 80]
TANH_ABS, GELU_ABS = 2.72e-5, 7.5e-6
SOFTMAX_FLOOR = 2.1e-9  # e^-20 of the row maximum, as a share of the row


class Node:
    """A builder value, its shape (the symbolic axis as ("n", k): k times n)
    and how its reference (value, error bound) follows from its operands."""

    __slots__ = ("value", "shape", "ref", "bounded")

    def __init__(self, value, shape, ref, bounded):
        self.value, self.shape, self.ref, self.bounded = value, tuple(shape), ref, bounded


def sym(d):
    return isinstance(d, tuple)


def extent(d, n):
    return d[1] * n if sym(d) else d


class RandomGraph:
    def __init__(self, ctx, rng):
        self.b = Builder(ctx)
        self.rng = rng
        self.nodes = []
        self.inputs = []  # (name, shape, make(n, extents) -> array)
        self.memo = {}
        self.n = None
        width = int(rng.choice([1, 4, 8, 33]))
        shape = [("n", 1)] + [int(rng.choice([1, 3, 8]))] * int(rng.integers(0, 2)) + [width]
        self.input("x", shape, lambda n, s: self.normal(s))

    # ---- plumbing ------------------------------------------------------------

    def normal(self, shape, scale=1.0):
        return (self.rng.standard_normal(shape) * scale).astype(np.float32)

    def input(self, name, shape, make, dtype=np.float32):
        v = self.b.input([extent(d, 2) for d in shape], dtype=dtype, name=name,
                         dims={a: "n" for a, d in enumerate(shape) if sym(d)})
        self.inputs.append((name, shape, make))
        return self.add(v, shape, lambda n: (self.feed[name].astype(np.float64), 0.0))

    def param(self, array):
        return self.add(self.b.param(array), array.shape, lambda n: (array.astype(np.float64), 0.0))

    def add(self, value, shape, ref, bounded=False):
        node = Node(value, shape, ref, bounded)
        self.nodes.append(node)
        return node

    def get(self, node):
        key = id(node)
        if key not in self.memo:
            v, e = node.ref(self.n)
            e = np.where(np.isnan(e), np.inf, e)  # an infinite bound times an exact 0: unbounded
            self.memo[key] = (v, np.broadcast_to(e, np.shape(v)))
        return self.memo[key]

    def reference(self, n):
        self.n, self.memo = n, {}
        self.feed = {name: make(n, [extent(d, n) for d in shape]) for name, shape, make in self.inputs}
        return self.feed

    def pick(self, pred=lambda node: True):
        found = [node for node in self.nodes if pred(node) and self.b.value_dtype(node.value) == tazu.DType.F32]
        return found[int(self.rng.integers(len(found)))] if found else None

    # ---- operations: each returns a node, or None when the form does not fit --

    def binary(self, a):
        kind = str(self.rng.choice(["add", "sub", "mul", "div"]))
        form = str(self.rng.choice(["self", "self", "twin", "same", "reduced", "full", "scalar", "row", "column",
                                    "lower", "outer"]))
        if kind == "div":
            other = self.param(self.rng.uniform(0.5, 2.0, self.broadcast_shape(a.shape, form)).astype(np.float32))
        elif form == "self":
            other = a
        elif form == "twin" and len(a.shape) < 5:
            axis = int(self.rng.integers(len(a.shape) + 1))
            a, other = (self.view(a, "unsqueeze", axis) for _ in range(2))
        elif form == "reduced" and 1 < len(a.shape) < 5:
            axis = int(self.rng.integers(len(a.shape)))
            other = self.view(self.reduce(a, over=axis), "unsqueeze", axis)
        elif form == "same":
            other = self.pick(lambda node: node.shape == a.shape) or a
        elif form == "outer":
            a = self.view(a, "unsqueeze", axis=len(a.shape) - 1)
            other = self.param(self.normal((int(self.rng.integers(2, 9)), 1)))
        else:
            other = self.param(self.normal(self.broadcast_shape(a.shape, form)))
        x, y = (a, other) if kind == "div" or self.rng.random() < 0.5 else (other, a)
        shape = broadcast(x.shape, y.shape)
        fn = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide}[kind]

        def ref(n):
            (xv, xe), (yv, ye) = self.get(x), self.get(y)
            r = fn(xv, yv)
            if kind in ("add", "sub"):
                e = xe + ye
            elif kind == "mul":
                e = np.abs(xv) * ye + np.abs(yv) * xe + xe * ye
            else:
                e = xe / np.abs(yv)
            return r, e + U * np.abs(r)

        return self.add(getattr(self.b, kind)(x.value, y.value), shape, ref)

    def broadcast_shape(self, shape, form):
        fixed = [1 if sym(d) else d for d in shape]
        if form in ("full", "self", "twin", "same", "reduced", "outer"):
            return fixed
        if form == "scalar":
            return [1]
        if form == "row":
            return [fixed[-1]]
        if form == "column":
            return fixed[:-1] + [1]
        return fixed[int(self.rng.integers(0, len(fixed))):]  # lower rank

    def unary(self, a):
        kind = str(self.rng.choice(["relu", "sigmoid", "tanh", "silu", "gelu", "sqrt", "log"]))
        if kind in ("sqrt", "log"):
            a = self.unary_of(a, "sigmoid")  # a positive operand
        return self.unary_of(a, kind)

    def unary_of(self, a, kind):
        def ref(n):
            x, e = self.get(a)
            if kind == "relu":
                return np.maximum(x, 0), e
            if kind == "sigmoid":
                r = 1 / (1 + np.exp(-np.clip(x, -80, 80)))
                return r, e / 4 + (EXP_REL + 2 * U) * r
            if kind == "tanh":
                return np.tanh(x), e + TANH_ABS
            if kind == "silu":
                r = x / (1 + np.exp(-np.clip(x, -80, 80)))
                return r, 1.1 * e + (EXP_REL + 2 * U) * np.abs(r)
            if kind == "gelu":
                r = 0.5 * x * (1 + np.tanh(0.7978846 * (x + 0.044715 * x ** 3)))
                return r, 1.13 * e + GELU_ABS + 4 * U * np.abs(r)
            if kind == "sqrt":
                r = np.sqrt(x)
                return r, e / (r + np.sqrt(np.maximum(x - e, 0))) + U * r
            r = np.log(x)
            return r, e / np.maximum(x - e, 1e-300) + 2 * U * np.abs(r)

        bounded = kind in ("sigmoid", "tanh") or (kind == "relu" and a.bounded)
        return self.add(getattr(self.b, kind)(a.value), a.shape, ref, bounded)

    def matmul(self, a):
        k = a.shape[-1]
        if sym(k) or len(a.shape) < 2 or (len(a.shape) == 2 and self.rng.random() < 0.3):
            return self.gram(a)
        given_b = False
        if len(a.shape) <= 3 and self.rng.random() < 0.2:
            # One-row products over a batch: a tile a row, often more than a copy may walk
            # (a matrix's elements each a row of one: n * width rows).
            if len(a.shape) == 2 and self.rng.random() < 0.3:
                a = self.view(a, "unsqueeze", 2)
            a = self.view(a, "unsqueeze", len(a.shape) - 1)
            if self.rng.random() < 0.5:
                a = self.by_weight(a, nt=False)  # a product after it reads the tiles it has
                if self.rng.random() < 0.3:  # or a selection or a copy does
                    return self.select(a) if self.rng.random() < 0.6 else self.copy(a)
                given_b = bool(self.rng.random() < 0.5)
            k = a.shape[-1]
        m = a.shape[-2]
        if len(a.shape) >= 3 and not sym(m) and not any(sym(d) and d[1] != 1 for d in a.shape) and \
                self.rng.random() < 0.3:
            shape = list(a.shape[:-2]) + [k, m]  # batched over a reshape of itself
            other = self.reshaped(self.b.reshape(a.value, ["n" if sym(d) else d for d in shape]), a, shape)
            return self.add(self.b.matmul(a.value, other.value), a.shape[:-1] + (m,),
                            lambda n: product(self.get(a), self.get(other)))
        n_out = int(self.rng.integers(1, 40))
        if self.rng.random() < 0.25:
            # Whole vectors up to 64 columns: the widths a one-row product
            # may keep all its sums in registers for.
            n_out = 8 * int(self.rng.integers(1, 9))
        w = self.normal((k, n_out), 1 / np.sqrt(k))
        nt = given_b or bool(self.rng.random() < 0.3)
        if not nt and len(a.shape) >= 3 and self.rng.random() < 0.3:
            w = w[None]  # a batch of one
        if given_b or (nt and self.rng.random() < 0.3):
            wt = np.ascontiguousarray(w.T)  # B the run gives, in rows
            wn = self.input(f"b{len(self.inputs)}", wt.shape, lambda n, s, wt=wt: wt)
        else:
            wn = self.param(np.ascontiguousarray(w.T) if nt else w)
        value = self.b.matmul(a.value, wn.value, transpose_b=nt)
        return self.add(value, a.shape[:-1] + (n_out,), lambda n: product(self.get(a), (w.astype(np.float64), 0)))

    def gram(self, a):
        """A rank-2 value times its own transpose, in either order (over n, or giving [n, n])."""
        if len(a.shape) != 2:
            return None
        t = self.view(a, "transpose")
        x, y = (t, a) if self.rng.random() < 0.5 else (a, t)
        return self.add(self.b.matmul(x.value, y.value), (x.shape[0], y.shape[1]),
                        lambda n: product(self.get(x), self.get(y)))

    # ---- products over views of produced values, and one value on several operands --

    def produced(self, node):
        """Whether a step of the graph computes the node (not an input, nor a parameter)."""
        names = {name for name, _, _ in self.inputs}
        return self.b.param_kind(node.value) == 0 and self.b.value_name(node.value) not in names

    def view_of_produced(self, a):
        """A reshape (splitting, merging or keeping the axes), lift, transpose or slice of a value a step
        computes: of `a`, or of its product by a weight when `a` is an input or a parameter."""
        if not self.produced(a):
            a = self.by_weight(a, nt=bool(self.rng.random() < 0.5)) if len(a.shape) >= 2 and not sym(a.shape[-1]) \
                else self.unary_of(a, "relu")
        for kind in self.rng.permutation(["reshape", "regroup", "unsqueeze", "transpose", "slice"]):
            if kind == "regroup":
                if any(sym(d) and d[1] != 1 for d in a.shape):
                    continue
                v = self.reshaped(self.b.reshape(a.value, ["n" if sym(d) else d for d in a.shape]), a, list(a.shape))
            else:
                v = self.view(a, str(kind))
            if v is not None:
                return v
        return None

    def by_weight(self, a, nt):
        """`a` (of rank 2 or more) times a weight [K, N] (given as [N, K] with `nt`)."""
        k = a.shape[-1]
        n_out = int(self.rng.integers(1, 40))
        w = self.normal((k, n_out), 1 / np.sqrt(k))
        wn = self.param(np.ascontiguousarray(w.T) if nt else w)
        return self.add(self.b.matmul(a.value, wn.value, transpose_b=nt), a.shape[:-1] + (n_out,),
                        lambda n: product(self.get(a), (w.astype(np.float64), 0)))

    def view_product(self, a):
        """A product over a view of a produced value: by a weight, plain or transposed, or the view on both
        operands (times itself transposed, or itself when square)."""
        if sym(a.shape[-1]):
            return None
        v = self.view_of_produced(a)
        if v is None or sym(v.shape[-1]) or len(v.shape) > 4:
            return None
        form = str(self.rng.choice(["plain", "nt", "itself_nt", "itself"]))
        if form == "itself_nt" and len(v.shape) == 2 and size_at(v.shape[:1], LARGE[-1]) <= 1024:
            return self.add(self.b.matmul(v.value, v.value, transpose_b=True), (v.shape[0], v.shape[0]),
                            lambda n: product(self.get(v), tuple(np.swapaxes(x, -1, -2) for x in self.get(v))))
        if form == "itself" and len(v.shape) >= 2 and v.shape[-1] == v.shape[-2]:
            return self.add(self.b.matmul(v.value, v.value), v.shape, lambda n: product(self.get(v), self.get(v)))
        if len(v.shape) < 2:
            return None
        return self.by_weight(v, nt=form == "nt")

    def shared_operands(self, a):
        """One value, maybe a view of a produced value, on both operands of a two-operand operation."""
        if self.rng.random() < 0.6:
            a = self.view_of_produced(a) or a
        kind = str(self.rng.choice(["add", "sub", "mul", "matmul", "concat"]))
        if kind == "matmul":
            if len(a.shape) == 2 and not sym(a.shape[-1]) and size_at(a.shape[:1], LARGE[-1]) <= 1024:
                return self.add(self.b.matmul(a.value, a.value, transpose_b=True), (a.shape[0], a.shape[0]),
                                lambda n: product(self.get(a), tuple(np.swapaxes(x, -1, -2) for x in self.get(a))))
            kind = "add"
        if kind == "concat":
            axis = int(self.rng.integers(len(a.shape)))
            d = a.shape[axis]
            shape = a.shape[:axis] + ((("n", 2 * d[1]) if sym(d) else 2 * d),) + a.shape[axis + 1:]
            return self.add(self.b.concat([a.value, a.value], axis=axis), shape,
                            lambda n: tuple(np.concatenate([np.broadcast_to(x, self.get(a)[0].shape)] * 2, axis=axis)
                                            for x in self.get(a)), a.bounded)
        fn = {"add": np.add, "sub": np.subtract, "mul": np.multiply}[kind]

        def ref(n):
            x, e = self.get(a)
            r = fn(x, x)
            err = 2 * e if kind == "add" else np.zeros_like(r) if kind == "sub" else 2 * np.abs(x) * e + e * e
            return r, err + U * np.abs(r)

        return self.add(getattr(self.b, kind)(a.value, a.value), a.shape, ref)

    def stacked_product(self, a):
        """A product by a weight over a value lifted to matrices of 32 to 80 rows each (a broadcast along a new
        axis): matrices over one weight, in row tiles that end with each matrix (whole, or each matrix's last one
        short, as 33 to 80 rows mostly give) or cross into the next. At most [n, rows, K]: more matrices than
        8,192 in another row tiling are refused (a documented limit)."""
        if sym(a.shape[-1]) or len(a.shape) > 2:
            return None
        rows = int(self.rng.choice([32, 64])) if self.rng.random() < 0.3 else int(self.rng.integers(33, 81))
        shift = self.normal((rows, 1))
        lifted = self.view(a, "unsqueeze", axis=len(a.shape) - 1)
        p = self.param(shift)
        shape = broadcast(lifted.shape, p.shape)

        def ref(n):
            (xv, xe), (pv, _) = self.get(lifted), self.get(p)
            r = xv + pv
            return r, xe + U * np.abs(r)

        v = self.add(self.b.add(lifted.value, p.value), shape, ref)
        return self.by_weight(v, nt=bool(self.rng.random() < 0.5))

    def axis(self, rank):
        """An axis, given to the library as often counted from the end."""
        axis = int(self.rng.integers(rank))
        return axis, axis - rank if self.rng.random() < 0.5 else axis

    def reduce(self, a, over=None):
        """A sum or mean over the axis ``over``, else over a random axis or, now and then, every element."""
        mean = bool(self.rng.random() < 0.5)
        if over is not None:
            axis = given = over
        else:
            axis, given = (None, None) if self.rng.random() < 0.25 else self.axis(len(a.shape))
        shape = [1] if axis is None or len(a.shape) == 1 else a.shape[:axis] + a.shape[axis + 1:]

        def ref(n):
            x, e = self.get(a)
            over = None if axis is None else axis
            count = x.size if axis is None else x.shape[axis]
            r = np.sum(x, axis=over).reshape([extent(d, n) for d in shape])
            err = np.sum(e, axis=over) + (count + 2) * U * np.sum(np.abs(x), axis=over)
            err = np.reshape(err, r.shape)
            return (r / count, err / count + U * np.abs(r / count)) if mean else (r, err)

        return self.add(self.b.reduce(a.value, int(mean), given), shape, ref)

    def copy(self, a):
        return self.add(self.b.copy(a.value), a.shape, lambda n: self.get(a), a.bounded)

    def select(self, a):
        """Arg-max, or the k largest or smallest values, along the last axis."""
        if len(a.shape) == 2 and not sym(a.shape[-1]) and self.rng.random() < 0.3:
            # Over one-row products of each element: a tile a row, n * width of them.
            a = self.by_weight(self.view(self.view(a, "unsqueeze", 2), "unsqueeze", 2), nt=False)
        n = a.shape[-1]
        if sym(n):
            return None
        if self.rng.random() < 0.5:
            shape = a.shape[:-1] if len(a.shape) > 1 else (1,)

            def ref(n_):
                x, e = self.get(a)
                top = np.sort(x, axis=-1)
                # Exact where the largest leads the next by more than both can move.
                margin = top[..., -1] - top[..., -2] if n > 1 else np.full(top.shape[:-1], np.inf)
                sure = margin > 2 * e.max(axis=-1)
                idx = np.argmax(x, axis=-1).astype(np.float64)
                return idx.reshape([extent(d, n_) for d in shape]), np.where(sure, 0.0, np.inf).reshape(idx.shape)

            return self.add(self.b.argmax(a.value), shape, ref)
        k = int(self.rng.integers(1, min(n, 5) + 1))
        largest = bool(self.rng.random() < 0.7)

        def ref(n_):
            x, e = self.get(a)
            top = np.sort(x, axis=-1)
            top = top[..., ::-1][..., :k] if largest else top[..., :k]
            # The i-th largest moves by no more than the row's values do.
            return top, np.broadcast_to(e.max(axis=-1, keepdims=True), top.shape)

        return self.add(self.b.topk(a.value, k, largest=largest)[0], a.shape[:-1] + (k,), ref)

    def softmax(self, a):
        axis, given = self.axis(len(a.shape))

        def ref(n):
            x, e = self.get(a)
            z = np.exp(x - x.max(axis=axis, keepdims=True))
            r = z / z.sum(axis=axis, keepdims=True)
            # logits off by at most d move each weight by a factor within e^(+-2d)
            moved = np.expm1(np.minimum(2 * e.max(axis=axis, keepdims=True), 700))
            return r, r * (moved + 2 * EXP_REL + (x.shape[axis] + 4) * U) + SOFTMAX_FLOOR

        return self.add(self.b.softmax(a.value, axis=given), a.shape, ref, bounded=True)

    def norm(self, a):
        d = a.shape[-1]
        if sym(d) or d < 2:
            return None
        rms = bool(self.rng.random() < 0.5)
        gamma = self.rng.uniform(0.5, 1.5, d).astype(np.float32)
        beta = self.normal((d,)) if self.rng.random() < 0.5 else None
        g = self.b.param(gamma)
        bt = self.b.param(beta) if beta is not None else None
        eps = 1e-6 if rms else 1e-5
        value = (self.b.rms_norm if rms else self.b.layer_norm)(a.value, g, bt, eps=eps)

        def ref(n):
            x, e = self.get(a)
            centred = x if rms else x - x.mean(axis=-1, keepdims=True)
            s = np.sqrt(np.mean(centred ** 2, axis=-1, keepdims=True) + eps)
            xh = centred / s
            bias = 0 if beta is None else beta.astype(np.float64)
            r = xh * gamma + bias
            big = np.abs(x).max(axis=-1, keepdims=True)
            rounding = (d + 8) * U * (big + big ** 2 / s)
            err = np.abs(gamma) * (1 + np.abs(xh)) * (2 * e.max(axis=-1, keepdims=True) + rounding) / s
            return r, err + 4 * U * (np.abs(r) + np.abs(bias))

        return self.add(value, a.shape, ref, bounded=True)

    def view(self, a, kind=None, axis=None):
        kind = kind or str(self.rng.choice(["reshape", "unsqueeze", "squeeze", "transpose", "slice", "concat"]))
        shape = list(a.shape)
        if kind == "transpose":
            if len(shape) != 2:
                return None
            return self.add(self.b.transpose2d(a.value), shape[::-1], lambda n: tuple(np.swapaxes(v, 0, 1)
                                                                                      for v in self.get(a)), a.bounded)
        if kind == "unsqueeze":
            if len(shape) >= 5:
                return None
            axis = int(self.rng.integers(len(shape) + 1)) if axis is None else axis
            return self.reshaped(self.b.unsqueeze(a.value, axis), a, shape[:axis] + [1] + shape[axis:])
        if kind == "squeeze":
            ones = [i for i, d in enumerate(shape) if d == 1]
            if not ones or len(shape) == 1:
                return None
            if len(ones) < len(shape) and not any(sym(d) for d in shape) and self.rng.random() < 0.3:
                return self.reshaped(self.b.squeeze(a.value), a, [d for d in shape if d != 1])
            axis = ones[int(self.rng.integers(len(ones)))]
            return self.reshaped(self.b.squeeze(a.value, axis), a, shape[:axis] + shape[axis + 1:])
        if kind == "reshape":
            return self.reshape(a, shape)
        if kind == "slice":
            return self.slice(a, shape)
        return self.concat(a, shape)

    def reshaped(self, value, a, shape):
        return self.add(value, shape, lambda n: tuple(np.reshape(v, [extent(d, n) for d in shape])
                                                      for v in self.get(a)), a.bounded)

    def reshape(self, a, shape):
        if any(sym(d) and d[1] != 1 for d in shape):
            return None
        last = shape[-1]
        splits = [f for f in (2, 3, 4, 11) if not sym(last) and last % f == 0 and last > f]
        if splits and self.rng.random() < 0.6:
            f = splits[int(self.rng.integers(len(splits)))]
            new = shape[:-1] + [last // f, f]
        elif len(shape) >= 2 and not sym(shape[-2]) and not sym(last):
            new = shape[:-2] + [shape[-2] * last]
        else:
            return None
        return self.reshaped(self.b.reshape(a.value, ["n" if sym(d) else d for d in new]), a, new)

    def slice(self, a, shape):
        axes = [i for i, d in enumerate(shape) if not sym(d) and d > 1]
        if not axes or any(sym(d) and d[1] != 1 for d in shape):
            return None
        axis = axes[int(self.rng.integers(len(axes)))]
        start = int(self.rng.integers(shape[axis]))
        length = int(self.rng.integers(1, shape[axis] - start + 1))
        starts = [start if i == axis else 0 for i in range(len(shape))]
        lens = ["n" if sym(d) else (length if i == axis else d) for i, d in enumerate(shape)]
        new = [length if i == axis else d for i, d in enumerate(shape)]
        pick = tuple(slice(start, start + length) if i == axis else slice(None) for i in range(len(shape)))
        return self.add(self.b.slice(a.value, starts, lens), new,
                        lambda n: tuple(np.broadcast_to(v, np.shape(self.get(a)[0]))[pick] for v in self.get(a)),
                        a.bounded)

    def concat(self, a, shape):
        axis = int(self.rng.integers(len(shape)))
        others = [a, self.pick(lambda node: node.shape == a.shape) or a]
        if self.rng.random() < 0.5:
            others.append(self.param(self.normal([(2 if i == axis else d) for i, d in enumerate(shape)]))
                          if not any(sym(d) for d in shape) else a)
        parts = others[:]
        self.rng.shuffle(parts)
        d = shape[axis]
        total = sum(p.shape[axis][1] if sym(d) else p.shape[axis] for p in parts)
        new = shape[:axis] + [("n", total) if sym(d) else total] + shape[axis + 1:]

        def ref(n):
            got = [self.get(p) for p in parts]
            return (np.concatenate([g[0] for g in got], axis=axis),
                    np.concatenate([np.broadcast_to(g[1], g[0].shape) for g in got], axis=axis))

        return self.add(self.b.concat([p.value for p in parts], axis=axis), new, ref, all(p.bounded for p in parts))

    def gather(self, a):
        """Rows of a table parameter at indices [n, L], or rows of a [B, N, D] value per batch row."""
        length = int(self.rng.integers(1, 6))
        name = f"idx{len(self.inputs)}"
        if len(a.shape) == 3 and not sym(a.shape[1]) and not sym(a.shape[2]) and a.shape[0] in (("n", 1), 1, 3):
            rows, batch = a.shape[1], a.shape[0]
            idx = self.input(name, (batch, length), lambda n, s: self.rng.integers(0, rows, s).astype(np.int32),
                             dtype=np.int32)

            def ref(n):
                (x, e), i = self.get(a), self.feed[name]
                pick = lambda v: np.take_along_axis(np.broadcast_to(v, x.shape), i[:, :, None], axis=1)
                return pick(x), pick(e)

            return self.add(self.b.gather(a.value, idx.value, axis=1, batch_dims=1),
                            (batch, length, a.shape[2]), ref, a.bounded)
        rows, width = int(self.rng.integers(1, 50)), int(self.rng.choice([1, 5, 32]))
        table = self.normal((rows, width))
        idx = self.input(name, (("n", 1), length), lambda n, s: self.rng.integers(0, rows, s).astype(np.int32),
                         dtype=np.int32)
        return self.add(self.b.gather(self.b.param(table), idx.value), (("n", 1), length, width),
                        lambda n: (table.astype(np.float64)[self.feed[name]], 0.0))

    def cast(self, a):
        """f32 -> f16 -> f32 of a bounded value, or f32 -> i32 -> f32 (rounding halves away from zero)."""
        if a.bounded and self.rng.random() < 0.5:
            value = self.b.cast(self.b.cast(a.value, "f16"), "f32")

            def ref(n):
                x, e = self.get(a)
                r = x.astype(np.float16).astype(np.float64)
                return r, e + np.abs(r) * 2.0 ** -10 + 2.0 ** -24

            return self.add(value, a.shape, ref, True)
        scale = float(self.rng.choice([1.0, 8.0]))
        value = self.b.cast(self.b.cast(self.b.mul(a.value, self.b.param(np.float32([scale]))), "i32"), "f32")

        def ref(n):
            x, e = scaled(self.get(a), scale)
            r = np.sign(x) * np.floor(np.abs(x) + 0.5)
            crosses = np.floor(np.abs(x) + e + 0.5) != np.floor(np.abs(x) - e + 0.5)
            return r, np.where(np.abs(x) + e >= 2.0 ** 31, np.inf, np.where(crosses, 2 * e + 1, 0.0))

        return self.add(value, a.shape, ref, a.bounded)

    def index(self, a):
        """The value times, or plus, a grid of its indices: i32 iotas along two axes (the second maybe of a
        parameter broadcast over the other axes) joined by integer arithmetic or a comparison, cast to f32;
        or times the extent of one axis."""
        rank = len(a.shape)
        if rank < 2 or self.rng.random() < 0.2:
            axis = int(self.rng.integers(rank))
            value = self.b.mul(a.value, self.b.cast(self.b.dim(a.value, axis), "f32"))
            return self.add(value, a.shape, lambda n: scaled(self.get(a), np.float64(extent(a.shape[axis], n))))
        i, j = (int(k) for k in self.rng.choice(rank, 2, replace=False))
        kind = str(self.rng.choice(["add", "sub", "mul", "ge", "lt", "eq", "ne"]))
        right = a.value
        if not sym(a.shape[j]) and self.rng.random() < 0.5:
            right = self.b.param(np.zeros([a.shape[j] if k == j else 1 for k in range(rank)], np.float32))
        grid = getattr(self.b, kind)(self.b.iota(a.value, i), self.b.iota(right, j))
        join = "mul" if self.rng.random() < 0.5 else "add"
        fn = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "ge": np.greater_equal, "lt": np.less,
              "eq": np.equal, "ne": np.not_equal}[kind]

        def ref(n):
            x, e = self.get(a)
            g = fn(*np.indices(x.shape)[[i, j]]).astype(np.float64)
            return scaled((x, e), g) if join == "mul" else (x + g, e + U * np.abs(x + g))

        return self.add(getattr(self.b, join)(a.value, self.b.cast(grid, "f32")), a.shape, ref)

    # ---- weights read in more than one way -----------------------------------

    def shared_weight(self, a):
        """One f32 weight read by a plain and by a transposed product (a tied projection): W [K, N] gives
        a @ W, then (a @ W) @ W^T; or W [N, K] gives a @ W^T, then (a @ W^T) @ W."""
        k = a.shape[-1]
        if sym(k) or len(a.shape) < 2:
            return None
        n_out = int(self.rng.choice([3, 40, 96, 160]))
        plain_first = bool(self.rng.random() < 0.5)
        w = self.normal((k, n_out) if plain_first else (n_out, k), 1 / np.sqrt(k))
        wv = self.b.param(w)
        w64 = w.astype(np.float64)
        first, second = (w64, w64.T) if plain_first else (w64.T, w64)
        r = self.add(self.b.matmul(a.value, wv, transpose_b=not plain_first), a.shape[:-1] + (n_out,),
                     lambda n: product(self.get(a), (first, 0)))
        return self.add(self.b.matmul(r.value, wv, transpose_b=plain_first), a.shape,
                        lambda n: product(self.get(r), (second, 0)))

    def tied_table(self, a):
        """A table [V, D] whose rows are gathered (token embeddings) and that is also the weight of a
        transposed product (a tied head: a [.., D] against its rows), declared in either order."""
        d = a.shape[-1]
        if sym(d) or len(a.shape) < 2:
            return None
        rows, length = int(self.rng.choice([3, 50, 300])), int(self.rng.integers(1, 6))
        table = self.normal((rows, d))
        t = self.b.param(table)
        name = f"idx{len(self.inputs)}"
        idx = self.input(name, (("n", 1), length), lambda n, s: self.rng.integers(0, rows, s).astype(np.int32),
                         dtype=np.int32)
        t64 = table.astype(np.float64)

        def gather():
            self.add(self.b.gather(t, idx.value), (("n", 1), length, d), lambda n: (t64[self.feed[name]], 0.0))

        gather_first = bool(self.rng.random() < 0.5)
        if gather_first:
            gather()
        head = self.add(self.b.matmul(a.value, t, transpose_b=True), a.shape[:-1] + (rows,),
                        lambda n: product(self.get(a), (t64.T, 0)))
        if not gather_first:
            gather()
        return head

    def quantized(self, a):
        """A product by a q8_0 or q4_0 weight blocked along K or along N, plain [K, N] (or a batch of one
        [1, K, N]) or transposed [N, K] (q8_0), over a projected to K columns when its width is no multiple
        of 32. A product must read its weight's blocks as they run, or refuse it naming the axis it needs."""
        a = self.blockable(a)
        if a is None:
            return None
        n_out = int(self.rng.choice([32, 64]))
        dtype = DType.Q8_0 if self.rng.random() < 0.7 else DType.Q4_0
        nt = dtype == DType.Q8_0 and self.rng.random() < 0.4
        batched = not nt and len(a.shape) >= 3 and self.rng.random() < 0.3
        rank = 3 if batched else 2
        k_axis = 1 if nt else rank - 2
        axis = int(self.rng.choice([k_axis, 0 if nt else rank - 1]))
        return self.quant_product(a, n_out, dtype, nt, batched, axis)

    def blockable(self, a):
        """a, or a projected to 32, 64 or 96 columns when its width is no multiple of 32 (the quantized
        weights' block); None for a rank-1 or symbolic-width a."""
        k = a.shape[-1]
        if len(a.shape) < 2 or sym(k):
            return None
        if k % 32 == 0:
            return a
        return self.project(a, self.normal((k, int(self.rng.choice([32, 64, 96]))), 1 / np.sqrt(k)))

    def quant_product(self, a, n_out, dtype, nt=False, batched=False, axis=None):
        """a @ W for a new q8_0 / q4_0 weight W [K, n_out] ([1, K, n_out] when batched, [n_out, K] when nt),
        blocked along `axis` (K by default), with its reference and error bound; None when the product
        refuses a weight blocked along N (naming the axis it needs)."""
        k = a.shape[-1]
        w = self.normal((n_out, k) if nt else (k, n_out), 1 / np.sqrt(k))
        if batched:
            w = w[None]
        k_axis = 1 if nt else w.ndim - 2
        axis = k_axis if axis is None else axis
        blocks, deq = quantize_blocks(w, axis, dtype)
        wv = self.b.param(self.b.context.quantized(blocks, w.shape, dtype, axis=axis))
        try:
            value = self.b.matmul(a.value, wv, transpose_b=nt)
        except tazu.TazuError as e:
            assert axis != k_axis, f"a weight blocked along K refused: {e}"
            assert f"axis {k_axis}" in str(e), f"the refusal does not name the axis the product needs: {e}"
            return None
        w_kn = deq.astype(np.float64).T if nt else deq.astype(np.float64)

        def ref(n):
            x, e = self.get(a)
            r, err = product((x, e), (w_kn, 0))
            # A is quantized to int8 in blocks of 32 along K: each value off by at most half a step of its
            # block's largest magnitude / 127 (the bound takes a whole step, for the rounding around it).
            step = (np.abs(x) + e).reshape(*x.shape[:-1], k // 32, 32).max(axis=-1) / 127
            wsum = np.abs(w_kn).reshape(*w_kn.shape[:-2], k // 32, 32, n_out).sum(axis=-2)
            return r, err + step @ wsum

        return self.add(value, a.shape[:-1] + (n_out,), ref)

    def siblings(self, a):
        """Two to five products of one input by q8_0 / q4_0 weights blocked along K, wide enough to stream
        over the pool, the first's result through a unary function between them (q, k and v of an attention
        layer; gate and up): run as one job, each keeps its bits. The widest give a worker runs of five
        column tiles and more, each read as several streams of parts."""
        a = self.blockable(a)
        if a is None:
            return None
        out = None
        for i in range(int(self.rng.integers(2, 6))):
            dtype = DType.Q8_0 if self.rng.random() < 0.5 else DType.Q4_0
            out = self.quant_product(a, int(self.rng.choice([96, 160, 288, 1056])), dtype)
            if i == 0 and self.rng.random() < 0.5:
                self.unary(out)
        return out

    def half_siblings(self, a):
        """Two to four products of one f16 input [.., S, K] (a bounded value cast) by f16 weights, the
        first's result through a unary function between them, each cast back to f32 (q, k and v of an f16
        prompt): run as one job, each keeps its bits. C is f16, rounded after each K tile."""
        k = a.shape[-1]
        if len(a.shape) < 2 or sym(k):
            return None
        if not a.bounded:
            a = self.unary_of(a, "tanh")
        if len(a.shape) == 2:
            a = self.view(a, "unsqueeze", 0)
            if a is None:
                return None
        ah = self.b.cast(a.value, "f16")
        out = None
        for i in range(int(self.rng.integers(2, 5))):
            n_out = int(self.rng.choice([40, 96, 160]))
            w = self.normal((k, n_out), 1 / np.sqrt(k)).astype(np.float16)
            w64 = w.astype(np.float64)

            def ref(n, w64=w64):
                x, e = self.get(a)
                xh = x.astype(np.float16).astype(np.float64)
                r, err = product((xh, e + np.abs(x) * 2.0 ** -10 + 2.0 ** -24), (w64, 0))
                return r, err + (k // 32 + 2) * 2.0 ** -10 * (np.abs(xh) @ np.abs(w64)) + 2.0 ** -24

            value = self.b.cast(self.b.matmul(ah, self.b.param(w)), "f32")
            out = self.add(value, a.shape[:-1] + (n_out,), ref, True)
            if i == 0 and self.rng.random() < 0.5:
                self.unary(out)
        return out

    def append(self, a):
        """The rows of a value [n, W] (split into heads) or [n, H, D] appended to an input sequence cache
        [1, 400, H, D] at a position that moves with n, as a prompt's keys go into its cache: the other rows
        stay. Long appends are copied on the pool by heads and blocks of positions. The append writes the
        cache in place; later steps may read the cache input, which must still be as given."""
        if len(a.shape) not in (2, 3) or a.shape[0] != ("n", 1) or any(sym(d) for d in a.shape[1:]):
            return None
        if len(a.shape) == 2:
            w = a.shape[1]
            h = next((f for f in (8, 4, 3, 2) if w % f == 0 and w > f), 1)
            heads = [h, w // h]
        else:
            heads = list(a.shape[1:])
        rows = self.reshaped(self.b.reshape(a.value, [1, "n"] + heads), a, [1, ("n", 1)] + heads)
        cache = self.input(f"cache{len(self.inputs)}", (1, 400, *heads), lambda n, s: self.normal(s))
        start = self.position_input(lambda n: n * 7 % 61)

        def ref(n):
            (cv, ce), (rv, re) = self.get(cache), self.get(rows)
            at = n * 7 % 61
            v, e = cv.copy(), np.array(ce)
            v[:, at:at + n], e[:, at:at + n] = rv, re
            return v, e

        return self.add(self.b.sequence_append(cache.value, rows.value, start), cache.shape, ref, a.bounded)

    def scatter(self, a):
        """The sum of a value [n, W] over n written in place as a row of a value [m, W] that an earlier step
        made (or of a new input): that value, read by later steps, must still be as given. (A weight keeps the
        rows written into it from one run to the next, so none is picked.)"""
        if len(a.shape) != 2 or sym(a.shape[1]):
            return None
        w = a.shape[1]
        buf = self.pick(lambda node: len(node.shape) == 2 and node.shape[1] == w and not sym(node.shape[0]) and
                        self.b.param_kind(node.value) == 0)
        if buf is None:
            buf = self.input(f"buf{len(self.inputs)}", (5, w), lambda n, s: self.normal(s))
        total = self.view(self.reduce(a, over=0), "unsqueeze", 0)
        m = buf.shape[0]
        idx = self.position_input(lambda n: n % m)

        def ref(n):
            (bv, be), (tv, te) = self.get(buf), self.get(total)
            v, e = bv.copy(), np.array(be)
            v[n % m], e[n % m] = tv[0], te[0]
            return v, e

        return self.add(self.b.scatter_row(buf.value, idx, total.value), buf.shape, ref)

    def control(self, a):
        """a through control flow, the result read after: an If choosing by the parity of n between two bodies,
        or a Loop of one to four iterations of a body. A body is an operation or two on a (scaled and shifted
        by parameters made outside it, or through tanh); values made before it are read as captures."""
        if self.rng.random() < 0.5:
            cond = self.position_input(lambda n: n % 2)
            bodies = []
            for _ in range(2):
                self.b.begin_region()
                value, step = self.body(a)
                bodies.append((self.b.end_region([value]), step))

            def chosen(n):
                x, e = self.get(a)
                return bodies[0 if n % 2 else 1][1](x, e)

            return self.add(self.b.if_(cond, bodies[0][0], bodies[1][0]), a.shape, chosen)
        trips = int(self.rng.integers(1, 5))
        if self.rng.random() < 0.3:
            a = self.carried_weight(a)
        self.b.begin_region()
        value, step = self.body(a)
        body = self.b.end_region([value])
        (out,) = self.b.loop([a.value], body, trip=trips)

        def repeated(n):
            x, e = self.get(a)
            for _ in range(trips):
                x, e = step(x, e)
            return x, e

        return self.add(out, a.shape, repeated)

    def carried_weight(self, a):
        """A weight for a Loop to start from (in the body it is the loop's own tensor, written every iteration):
        one the graph has, or a new one, which `a` often multiplies outside the loop first, giving it a
        product's tiling."""
        if self.rng.random() < 0.5:
            return self.pick(lambda node: self.b.param_kind(node.value) != 0 and
                             not any(sym(d) for d in node.shape) and 0 < len(node.shape) <= 3) or a
        k = a.shape[-1]
        fits = len(a.shape) >= 2 and not sym(k)
        # More rows than a product's row tile, or as many as `a` has columns.
        rows = k if fits and self.rng.random() < 0.5 else int(self.rng.choice([33, 96]))
        w = self.normal((rows, int(self.rng.choice([8, 72, 96]))), 1 / np.sqrt(rows))
        wn = self.param(w)
        if fits and rows == k and self.rng.random() < 0.7:
            self.add(self.b.matmul(a.value, wn.value), a.shape[:-1] + (w.shape[1],),
                     lambda n: product(self.get(a), (w.astype(np.float64), 0)))
        return wn

    def body(self, a):
        """One body over a (in an open region): its value and its reference step (x, e) -> (x, e)."""
        if self.rng.random() < 0.3:
            return self.b.tanh(a.value), lambda x, e: (np.tanh(x), e + TANH_ABS)
        last = 1 if sym(a.shape[-1]) else a.shape[-1]
        if len(a.shape) >= 2 and 1 < last <= 128 and self.rng.random() < 0.3:
            # A product by a square weight keeps the shape; it scales by about one.
            p = self.normal((last, last), 1 / np.sqrt(last))
            p64 = p.astype(np.float64)
            return self.b.matmul(a.value, self.b.param(p)), lambda x, e: product((x, e), (p64, 0))
        w = self.rng.uniform(0.5, 1.2, last).astype(np.float32)
        c = self.normal((last,))
        wv, cv = self.b.param(w), self.b.param(c)
        w64, c64 = w.astype(np.float64), c.astype(np.float64)

        def step(x, e):
            t = x * w64
            r = t + c64
            return r, e * np.abs(w64) + 2 * U * (np.abs(t) + np.abs(r))

        return self.b.add(self.b.mul(a.value, wv), cv), step

    def position_input(self, at):
        """An i32 [1] input holding at(n)."""
        name = f"at{len(self.inputs)}"
        value = self.b.input([1], dtype=np.int32, name=name)
        self.inputs.append((name, (1,), lambda n, s: np.array([at(n)], np.int32)))
        return value

    def project(self, a, w):
        """a @ w for an f32 weight w."""
        wn = self.param(w)
        return self.add(self.b.matmul(a.value, wn.value), a.shape[:-1] + (w.shape[-1],),
                        lambda n: product(self.get(a), (w.astype(np.float64), 0)))

    OPS = ("binary", "binary", "unary", "matmul", "gram", "reduce", "softmax", "norm", "view", "view", "gather", "cast",
           "select", "copy", "index", "view_product", "shared_operands", "stacked_product",
           "shared_weight", "tied_table", "quantized", "siblings", "half_siblings", "append", "scatter", "control")

    def grow(self, steps):
        marked = []
        for _ in range(steps):
            op = str(self.rng.choice(self.OPS))
            a = self.pick(lambda node: len(node.shape) <= 4 and size_at(node.shape, 64) <= 1 << 15)
            node = getattr(self, op)(a) if a is not None else None
            if node is not None and self.rng.random() < 0.4:
                marked.append(node)
        last = self.nodes[-1]
        if last is not self.nodes[0] and last not in marked and self.b.value_dtype(last.value) == tazu.DType.F32:
            marked.append(last)
        outputs = marked or [self.unary_of(self.nodes[0], "relu")]
        for k, node in enumerate(outputs):
            self.b.mark_output(node.value, f"out{k}")
        return outputs


class ConvGraph(RandomGraph):
    """Random graphs that also convolve: strided 1-D convolutions whose outputs
    take their input's batch tile, often less their mean over the length."""

    def conv(self, a):
        """A 1-D convolution, maybe strided, over a rank-3 value [batch, length, channels] (else over a new
        signal input of that form); half the time less its sum or mean over the length, a group norm written
        out: element-wise steps then meet the convolution's output tiles, which follow its input's over the
        batch."""
        if len(a.shape) != 3 or sym(a.shape[1]) or sym(a.shape[2]):
            name = f"sig{len(self.inputs)}"
            shape = (("n", 1), int(self.rng.choice([20, 64, 150])), int(self.rng.choice([1, 3])))
            a = self.input(name, shape, lambda n, s: self.normal(s))
        length, c_in = a.shape[1], a.shape[2]
        k, stride = int(self.rng.integers(1, 5)), int(self.rng.choice([1, 2, 5]))
        pad = int(self.rng.integers(0, k))
        if length + 2 * pad < k:
            return None
        c_out = int(self.rng.choice([1, 5, 16, 40]))
        w = self.normal((k, c_in, c_out), 1 / np.sqrt(k * c_in))
        out_len = (length + 2 * pad - k) // stride + 1

        def ref(n):
            x, e = self.get(a)
            taps = lambda v: [np.pad(v, ((0, 0), (pad, pad), (0, 0)))[:, j:j + stride * (out_len - 1) + 1:stride]
                              for j in range(k)]
            xs, es = taps(x), taps(np.broadcast_to(e, x.shape))
            w64 = w.astype(np.float64)
            r = sum(xj @ w64[j] for j, xj in enumerate(xs))
            size = sum(np.abs(xj) @ np.abs(w64[j]) for j, xj in enumerate(xs))
            err = sum(ej @ np.abs(w64[j]) for j, ej in enumerate(es))
            return r, err + (k * c_in + 2) * U * size

        value = self.b.conv1d(a.value, self.b.param(w), stride=stride, padding=pad)
        out = self.add(value, (a.shape[0], out_len, c_out), ref)
        if self.rng.random() < 0.5:
            return out
        m = self.view(self.reduce(out, over=1), "unsqueeze", 1)

        def centred(n):
            (xv, xe), (mv, me) = self.get(out), self.get(m)
            r = xv - mv
            return r, xe + me + U * np.abs(r)

        x, y = (out, m) if self.rng.random() < 0.75 else (m, out)
        sign = 1 if x is out else -1
        return self.add(self.b.sub(x.value, y.value), out.shape,
                        lambda n: (sign * centred(n)[0], centred(n)[1]))

    OPS = RandomGraph.OPS + ("conv", "conv")


def broadcast(x, y):
    rank = max(len(x), len(y))
    x, y = (1,) * (rank - len(x)) + tuple(x), (1,) * (rank - len(y)) + tuple(y)
    return tuple(b if a == 1 else a for a, b in zip(x, y))


def size_at(shape, n):
    return int(np.prod([extent(d, n) for d in shape]))


def scaled(a, g):
    """a times exact factors."""
    x, e = a
    r = x * g
    return r, e * np.abs(g) + U * np.abs(r)


def product(a, b):
    """a @ b with the bound of K-term f32 dot products over the operands' errors."""
    (x, xe), (y, ye) = a, b
    xe, ye = np.broadcast_to(xe, np.shape(x)), np.broadcast_to(ye, np.shape(y))
    r = x @ y
    k = x.shape[-1]
    err = np.abs(x) @ ye + xe @ np.abs(y) + xe @ ye + (k + 2) * U * (np.abs(x) @ np.abs(y))
    return r, err


def check_graph(ctx, seed, path, graph=RandomGraph):
    rng = np.random.default_rng(seed)
    g = graph(ctx, rng)
    outputs = g.grow(int(rng.integers(2, 10)))
    sizes = [1, int(rng.choice(SMALL)), int(rng.choice(LARGE)), 1]  # the first again from the plan cache
    compiled = g.b.compile()
    g.b.export(path)
    loaded = LoadedModel.load(ctx, str(path), absolute=True)
    try:
        for n in sizes:
            feed = g.reference(n)
            got = compiled(**feed)
            again = loaded(**feed)
            for k, node in enumerate(outputs):
                name = f"out{k}"
                want, err = g.get(node)
                have = got[name].astype(np.float64)
                where = f"seed {seed}, n={n}, output {name} {node.shape}"
                assert have.shape == want.shape, where
                bad = ~(np.abs(have - want) <= err + 1e-30)
                assert not bad.any(), (f"{where}: {bad.sum()} of {bad.size} off, first at "
                                       f"{np.argwhere(bad)[0]}: {have[bad][0]} vs {want[bad][0]} ± {err[bad][0]}")
                assert got[name].tobytes() == again[name].tobytes(), f"{where}: the loaded package differs"
    finally:
        loaded.close()
        compiled.close()
        g.b.close()


@pytest.mark.parametrize("batch", range((COUNT + BATCH - 1) // BATCH))
def test_random_graphs_match_numpy(tmp_path, batch):
    with tazu.Context(threads=2) as ctx:
        for seed in range(SEED + batch * BATCH, SEED + min(COUNT, (batch + 1) * BATCH)):
            check_graph(ctx, seed, tmp_path / f"g{seed}.tazu")


CONV_COUNT = max(1, COUNT // 4)


@pytest.mark.parametrize("batch", range((CONV_COUNT + BATCH - 1) // BATCH))
def test_random_conv_graphs_match_numpy(tmp_path, batch):
    first = SEED + 1_000_000  # seeds of their own
    with tazu.Context(threads=2) as ctx:
        for seed in range(first + batch * BATCH, first + min(CONV_COUNT, (batch + 1) * BATCH)):
            check_graph(ctx, seed, tmp_path / f"c{seed}.tazu", ConvGraph)
