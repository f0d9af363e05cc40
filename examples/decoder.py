"""A small LLaMA-shaped decoder through the Python layer, with random weights:
token embedding gather, RMS norm, q8_0 projections, rotary embedding,
grouped-query attention over growable key/value caches, SiLU-gated MLP,
logits and arg-max. Built, exported as a package, loaded back, fed a prompt,
then run one token at a time with automatic positions. Every step's logits
and every generated token are checked against numpy running the same model
(on the dequantised weights); prints prompt and generation speed, and the
CPU kernel tier. With --gpu the same package also runs on a WebGPU device,
named with its adapter, and must generate the CPU's tokens; without an
adapter only that half is skipped, and the demo says so.
"""

import os
import sys
import tempfile
import time

# numpy's references run on one thread: OpenBLAS threads left spinning after a
# reference would take the cores from the timed generation that follows.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import tazu  # noqa: E402
from tazu import Builder, DType, LoadedModel  # noqa: E402
from tazu.builder import RoleKind  # noqa: E402


class Shape:
    """The sizes of a decoder."""

    def __init__(self, vocab, dim, layers, heads, kv_heads, ff):
        self.vocab, self.dim, self.layers, self.heads, self.kv_heads, self.ff = vocab, dim, layers, heads, kv_heads, ff
        self.head = dim // heads

    def projections(self):
        """(name, rows, columns) of every matrix of one layer."""
        kv = self.kv_heads * self.head
        return (("q", self.dim, self.dim), ("k", self.dim, kv), ("v", self.dim, kv), ("o", self.dim, self.dim),
                ("gate", self.dim, self.ff), ("up", self.dim, self.ff), ("down", self.ff, self.dim))


SMALL = Shape(vocab=256, dim=128, layers=2, heads=8, kv_heads=2, ff=256)
VOCAB, DIM, LAYERS, HEADS, KV_HEADS, FF, HEAD = (SMALL.vocab, SMALL.dim, SMALL.layers, SMALL.heads, SMALL.kv_heads,
                                                 SMALL.ff, SMALL.head)
EPS, BASE = 1e-5, 10000.0
PROMPT, GENERATE = 12, 24
PROMPT_TOKENS = np.random.default_rng(1).integers(0, VOCAB, PROMPT).astype(np.int32)
# Largest logit error against numpy, as a fraction of the largest logit. The
# CPU's q8_0 products quantise the activations to 8 bits per block of 32
# (about 1.5e-2 here); the GPU's dequantise the weights and multiply in f32.
TOLERANCE = {"cpu": 3e-2, "gpu": 1e-4}


def q8_0_dequant(w):
    """The values a q8_0 tensor of w keeps (blocks of 32 along axis 0)."""
    k, n = w.shape
    blocks = w.reshape(k // 32, 32, n)
    d = (np.abs(blocks).max(axis=1, keepdims=True) / 127).astype(np.float16).astype(np.float32)
    safe = np.where(d == 0, 1, d)
    q = np.clip(np.round(blocks / safe), -127, 127)
    return (q * d).reshape(k, n).astype(np.float32)


def weights(rng):
    def proj(k, n):
        return (rng.standard_normal((k, n)) / np.sqrt(k)).astype(np.float32)

    w = {"emb": rng.standard_normal((VOCAB, DIM)).astype(np.float32), "out": proj(DIM, VOCAB),
         "gf": (1 + 0.1 * rng.standard_normal(DIM)).astype(np.float32)}
    for l in range(LAYERS):
        w[f"{l}.g1"] = (1 + 0.1 * rng.standard_normal(DIM)).astype(np.float32)
        w[f"{l}.g2"] = (1 + 0.1 * rng.standard_normal(DIM)).astype(np.float32)
        for name, k, n in SMALL.projections():
            w[f"{l}.{name}"] = proj(k, n)
    return w


def build(ctx, w, shape=SMALL, wdtype=DType.Q8_0, last_row_logits=False):
    """The decoder over weights `w` (a mapping of name to float32 array; an
    entry may also be a function giving the array, called once when the
    weight is added), with its matrices stored as `wdtype`. An f16 decoder
    computes in f16 throughout (products take operands of one type). With
    `last_row_logits` the logits (and "next") are of the last row only, as a
    prompt that only needs its next token computes them."""
    b = Builder(ctx)
    dim, heads, kv_heads, head = shape.dim, shape.heads, shape.kv_heads, shape.head

    def array(name):
        v = w[name]
        return v() if callable(v) else v

    def proj(name):
        return b.param(array(name), name, dtype=wdtype)

    def vec(name):
        return b.param(array(name), name, dtype=DType.F16 if wdtype == DType.F16 else DType.F32)

    tokens = b.input([1, 1], DType.I32, name="tokens", dims={1: "seq"}, role=RoleKind.TOKENS, role_axis=1)
    pos = b.input([1, 1], DType.I32, name="positions", dims={1: "seq"}, role=RoleKind.POSITIONS, role_axis=1)
    start = b.input([1], DType.I32, name="write_index", role=RoleKind.CACHE_WRITE_INDEX)
    end = b.input([1], DType.I32, name="visible_end", role=RoleKind.CACHE_VISIBLE_END)

    h = b.gather(vec("emb"), tokens, axis=0)
    for l in range(shape.layers):
        x = b.rms_norm(h, vec(f"{l}.g1"), eps=EPS)
        q = b.rope(b.reshape(b.matmul(x, proj(f"{l}.q")), [1, "seq", heads, head]), pos, base=BASE)
        k = b.rope(b.reshape(b.matmul(x, proj(f"{l}.k")), [1, "seq", kv_heads, head]), pos, base=BASE)
        v = b.reshape(b.matmul(x, proj(f"{l}.v")), [1, "seq", kv_heads, head])
        keys = b.kv_cache(f"k{l}", k, start, length=f"cache{l}")
        values = b.kv_cache(f"v{l}", v, start, length=f"cache{l}")
        a = b.attention(q, keys, values, positions=pos, kv_lengths=end, causal=True)
        if wdtype == DType.F16:
            a = b.cast(a, DType.F16)  # attention gives f32
        h = b.add(h, b.matmul(b.reshape(a, [1, "seq", dim]), proj(f"{l}.o")))
        x = b.rms_norm(h, vec(f"{l}.g2"), eps=EPS)
        gated = b.mul(b.silu(b.matmul(x, proj(f"{l}.gate"))), b.matmul(x, proj(f"{l}.up")))
        h = b.add(h, b.matmul(gated, proj(f"{l}.down")))
    if last_row_logits:
        # The last row's index, seq - 1: the largest coordinate along the rows.
        last = b.argmax(b.cast(b.iota(pos, axis=1), DType.F32), axis=-1)
        h = b.gather(h, b.reshape(last, [1, 1]), axis=1, batch_dims=1)
    logits = b.matmul(b.rms_norm(h, vec("gf"), eps=EPS), proj("out"))
    b.mark_output(logits, "logits")
    b.mark_output(b.argmax(logits, axis=-1), "next")
    return b


def reference(w, tokens):
    """Logits of every position of `tokens` by the same model in numpy."""
    def rms(x, g):
        return x / np.sqrt((x * x).mean(-1, keepdims=True) + EPS) * g

    def rope(x):  # x [S, H, D], positions 0..S-1, halves rotated
        half = HEAD // 2
        step = np.float32(np.float64(BASE) ** np.float64(np.float32(-2.0) / np.float32(HEAD)))
        ang = np.arange(len(x))[:, None] * (step ** np.arange(half))[None, :]
        c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        a, b2 = x[..., :half], x[..., half:]
        return np.concatenate([a * c - b2 * s, a * s + b2 * c], axis=-1)

    dq = {name: q8_0_dequant(v) for name, v in w.items() if v.ndim == 2 and name != "emb"}
    s = len(tokens)
    h = w["emb"][tokens]
    mask = np.tril(np.ones((s, s), bool))
    for l in range(LAYERS):
        x = rms(h, w[f"{l}.g1"])
        q = rope((x @ dq[f"{l}.q"]).reshape(s, HEADS, HEAD))
        k = rope((x @ dq[f"{l}.k"]).reshape(s, KV_HEADS, HEAD))
        v = (x @ dq[f"{l}.v"]).reshape(s, KV_HEADS, HEAD)
        rep = HEADS // KV_HEADS
        k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
        att = np.einsum("qhd,khd->hqk", q, k) / np.sqrt(HEAD)
        att = np.where(mask[None], att, -np.inf)
        att = np.exp(att - att.max(-1, keepdims=True))
        att /= att.sum(-1, keepdims=True)
        h = h + np.einsum("hqk,khd->qhd", att, v).reshape(s, DIM) @ dq[f"{l}.o"]
        x = rms(h, w[f"{l}.g2"])
        g = x @ dq[f"{l}.gate"]
        h = h + (g / (1 + np.exp(-g)) * (x @ dq[f"{l}.up"])) @ dq[f"{l}.down"]
    return rms(h, w["gf"]) @ dq["out"]


def close(got, want):
    return float(np.max(np.abs(got - want)) / np.max(np.abs(want)))


def generate(m):
    """Prompt then GENERATE tokens one at a time; returns the prompt's logits,
    the generated tokens, each step's logits and the two timings."""
    m.run(tokens=PROMPT_TOKENS[None, :])  # first run builds the plan
    m.reset_state()
    t0 = time.perf_counter()
    m.run(tokens=PROMPT_TOKENS[None, :])
    prompt_s = time.perf_counter() - t0
    prompt_logits = m.output("logits")[0]
    nxt = int(m.output("next")[0, -1])
    tokens, step_logits = [], []
    t0 = time.perf_counter()
    for _ in range(GENERATE):
        tokens.append(nxt)
        m.run(tokens=np.array([[nxt]], np.int32))
        step_logits.append(m.output("logits")[0, -1])
        nxt = int(m.output("next")[0, -1])
    gen_s = time.perf_counter() - t0
    assert m.position == PROMPT + GENERATE
    return prompt_logits, tokens, step_logits, prompt_s, gen_s


def check(label, w, result):
    """Compares one device's run with numpy: the logits of the prompt and of
    every step, and every generated token against numpy's choice after the
    same tokens. A token that differs counts only when numpy's logits of the
    two tokens lie within the tolerance of each other (a near tie); it is
    named. Prints; returns (matched, near ties)."""
    prompt_logits, got, step_logits, prompt_s, gen_s = result
    tol = TOLERANCE[label]
    err = close(prompt_logits, reference(w, PROMPT_TOKENS))
    ref = reference(w, np.concatenate([PROMPT_TOKENS, np.array(got, np.int32)]))
    worst = max(close(step_logits[i], ref[PROMPT + i]) for i in range(GENERATE))
    # Token i is chosen from the logits of position PROMPT - 1 + i.
    rows = [ref[PROMPT - 1 + i] for i in range(GENERATE)]
    want = [int(np.argmax(r)) for r in rows]
    differ = [i for i in range(GENERATE) if got[i] != want[i]]
    ties = [i for i in differ if rows[i][want[i]] - rows[i][got[i]] <= tol * np.max(np.abs(rows[i]))]
    print(f"{label}: logits max error {err:.1e} (prompt), {worst:.1e} (steps) of the largest logit, "
          f"limit {tol:.0e}")
    if not differ:
        print(f"{label}: all {GENERATE} generated tokens are numpy's: {got}")
    for i in differ:
        kind = "a near tie in numpy's logits" if i in ties else "DIFFERS"
        print(f"{label}: token {i} is {got[i]}, numpy's {want[i]}: {kind}")
    print(f"{label}: prompt {PROMPT / prompt_s:9.1f} tokens/s   generation {GENERATE / gen_s:9.1f} tokens/s")
    return err < tol and worst < tol and len(differ) == len(ties), ties


def cpu_tier():
    """The processor and the CPU kernel tier the library runs on it. The
    library does not report its choice; this applies its rule to the
    processor's features: v4 with AVX-512 F, CD, BW, DQ, VL and VNNI,
    v4_novnni with the same but VNNI, else v3_vnni with AVX-VNNI, else v3,
    never above the cap TAZU_CPU_TIER names."""
    flags, model = set(), "an unnamed processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "flags" and not flags:
                    flags = set(value.split())
                elif key.strip() == "model name" and model.startswith("an "):
                    model = value.strip()
    except OSError:
        return "cpu: kernel tier unknown (no /proc/cpuinfo)"
    avx512 = {"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"} <= flags
    tiers = [("v3", "x86-64-v3 (AVX2, FMA, F16C)", True),
             ("v3_vnni", "x86-64-v3 with AVX-VNNI", "avx_vnni" in flags),
             ("v4_novnni", "x86-64-v4 (AVX-512 without VNNI)", avx512),
             ("v4", "x86-64-v4 (AVX-512 with VNNI)", avx512 and "avx512_vnni" in flags)]
    names = [name for name, _, _ in tiers]
    cap = os.environ.get("TAZU_CPU_TIER", "")
    last = names.index(cap) if cap in names else len(tiers) - 1
    tier = next(text for _, text, runs in reversed(tiers[:last + 1]) if runs)
    capped = f" (capped by TAZU_CPU_TIER={cap})" if cap in names else ""
    return f"cpu: {model}, kernel tier {tier}{capped}"


def gpu_adapter():
    """(index, description) of the WebGPU adapter the platform picks by
    default, with its position in the enumerated list (the GPU context opens
    that one), found through the wgpu package on the library TAZU_WGPU_LIB
    names; (None, reason) when there is none; index -1 (the platform's
    choice) when the package is missing."""
    lib_path = os.environ.get("TAZU_WGPU_LIB")
    if lib_path:
        os.environ.setdefault("WGPU_LIB_PATH", lib_path)
    try:
        import wgpu
    except ImportError:
        return -1, "not named (the wgpu package, which names it, is missing): the platform's default"
    try:
        chosen = wgpu.gpu.request_adapter_sync()
        listed = [a.info for a in wgpu.gpu.enumerate_adapters_sync()]
    except Exception as e:  # no package, no library, no adapter: all mean no GPU run
        return None, f"no WebGPU adapter found ({type(e).__name__}: {e})"
    if chosen is None or chosen.info not in listed:
        return None, "no WebGPU adapter found"
    info = chosen.info
    text = f"'{info['device']}' ({info['backend_type']}, {info['description']})"
    if info["adapter_type"] == "CPU":
        text += ", a software renderer running on the CPU"
    return listed.index(info), text


def load(ctx, path, device):
    return LoadedModel.load(ctx, path, device=device, cache_capacity_tokens=4096, cache_growable=True,
                            cache_initial_capacity_tokens=16)


def run_gpu(w, path, cpu, cpu_ties):
    """The package on the GPU, checked like the CPU run and against its
    tokens; True when skipped for want of an adapter."""
    index, text = gpu_adapter()
    if index is None:
        print(f"gpu: skipped, {text}; set TAZU_WGPU_LIB to a wgpu-native library")
        return True, False
    print(f"gpu: adapter {text}")
    try:
        ctx = tazu.Context(gpus=[{"adapter_index": index}])
    except tazu.TazuError as e:
        print(f"gpu: skipped, the adapter did not open as a device ({e})")
        return True, False
    with ctx:
        dev = generate(load(ctx, path, tazu.Device.GPU))
    ok, _ = check("gpu", w, dev)
    same = dev[1] == cpu[1]
    print(f"gpu and cpu generate {'the same' if same else 'DIFFERENT'} tokens")
    # After a near tie on the CPU the two runs continue from different tokens.
    return ok and (same or bool(cpu_ties)), True


def main():
    gpu = "--gpu" in sys.argv[1:]
    w = weights(np.random.default_rng(0))
    print(cpu_tier())
    with tazu.Context() as ctx, tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "decoder.tazu")
        build(ctx, w).export(path)
        print(f"decoder: vocab {VOCAB}, dim {DIM}, {LAYERS} layers, {HEADS} heads over {KV_HEADS} key/value heads,"
              f" q8_0 weights; prompt {PROMPT} tokens, then {GENERATE} generated")
        cpu = generate(load(ctx, path, tazu.Device.CPU))
        ok, ties = check("cpu", w, cpu)
        ran_gpu = False
        if gpu:
            gpu_ok, ran_gpu = run_gpu(w, path, cpu, ties)
            ok &= gpu_ok
    where = "cpu and gpu" if ran_gpu else "cpu" + (" (gpu skipped)" if gpu else "")
    print(f"decoder matches numpy on the {where}" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
