#!/usr/bin/env python3
"""DistilBERT ported as a user writes it, next to torch running the model.

The model is `transformers`' DistilBertModel with seeded weights from its own
initialisation (6 layers of 768, 12 heads of 64, feed-forward 3072, exact
GELU; no download). torch runs it as users do: inference mode,
`torch.set_num_threads`, the attention mask of a padded batch, SDPA
attention. Ours is the same model ported through the Python layer the way a
user writes it from torch's modules: activations kept [batch, seq, hidden],
linear weights as torch gives them ([out, in], through
matmul(transpose_b=True)), the padding given to attention as per-row key
lengths, GELU in our tanh form. The column "flat" is the same port with the
hidden rows flattened to [batch * seq, hidden] around the attention, the
form our older benchmarks use.

Cases: BxT with the rows of a batch holding T, 7/8 T, 6/8 T ... tokens
(padding at the end). Every (case, threads, side) runs in its own child
process, the sides in turns round after round; the table gives the median
over every timed call and the ratio torch / ours (above 1: we are faster).
Outputs (every row of last_hidden_state) are checked against torch's once per
case; the script exits non-zero when one differs. --profile prints each
step's time of one call on both sides (TAZU_PROFILE, torch.profiler), then
our summaries.

Usage: distilbert_port_peer.py [--rounds N] [--calls N] [--threads 1,4]
       [--cases 4x128] [--ours PYTHONPATH] [--base PYTHONPATH] [--profile]
Needs torch (CPU) and transformers: pip install -r bench/requirements-peers.txt
"""
import os

import numpy as np

from _port_common import main_or_child

L, H, HEADS, FF = 6, 768, 12, 3072
D = H // HEADS
MISSING = "needs torch and transformers: pip install -r bench/requirements-peers.txt"


def config():
    from transformers import DistilBertConfig

    return DistilBertConfig(n_layers=L, dim=H, n_heads=HEADS, hidden_dim=FF, attn_implementation="sdpa")


def lengths_of(case):
    b, t = (int(v) for v in case.split("x"))
    return b, t, np.array([t - (i % 4) * t // 8 for i in range(b)], np.int32)


def build_tazu(threads, case, data, flat=False):
    import tazu
    from tazu import Builder, DType

    W = dict(np.load(f"{data}/weights.npz"))
    B, T, lengths = lengths_of(case)
    ids = np.load(f"{data}/ids_{case}.npy").astype(np.int32)
    ctx = tazu.Context(threads=threads)
    b = Builder(ctx)
    p = lambda name: b.param(np.ascontiguousarray(W[name]))  # noqa: E731
    norm = lambda x, name: b.layer_norm(x, p(name + ".weight"), p(name + ".bias"), eps=1e-12)  # noqa: E731
    lin = lambda x, name: b.add(b.matmul(x, p(name + ".weight"), transpose_b=True), p(name + ".bias"))  # noqa: E731
    rows = [B * T, H] if flat else [B, T, H]
    tok = b.input([B, T], DType.I32, name="ids")
    lens = b.input([B], DType.I32, name="lengths")
    x = b.add(b.gather(p("embeddings.word_embeddings.weight"), tok),
              b.param(np.ascontiguousarray(W["embeddings.position_embeddings.weight"][:T])))
    h = b.reshape(norm(x, "embeddings.LayerNorm"), rows)
    for i in range(L):
        n = f"transformer.layer.{i}."
        heads = [b.reshape(lin(h, n + "attention." + k), [B, T, HEADS, D]) for k in ("q_lin", "k_lin", "v_lin")]
        att = b.reshape(b.attention(*heads, kv_lengths=lens, scale=D ** -0.5), rows)
        h = norm(b.add(lin(att, n + "attention.out_lin"), h), n + "sa_layer_norm")
        f = lin(b.gelu(lin(h, n + "ffn.lin1")), n + "ffn.lin2")
        h = norm(b.add(f, h), n + "output_layer_norm")
    b.mark_output(b.reshape(h, [B, T, H]), "out")
    model = tazu.LoadedModel.from_compiled(b.compile())
    return lambda: model(ids=ids, lengths=lengths)["out"]


def build_torch(threads, case, data):
    import torch
    from transformers import DistilBertModel

    torch.set_num_threads(threads)
    _, T, lengths = lengths_of(case)
    model = DistilBertModel(config()).eval()
    model.load_state_dict({k: torch.from_numpy(v) for k, v in np.load(f"{data}/weights.npz").items()})
    ids = torch.from_numpy(np.load(f"{data}/ids_{case}.npy"))
    mask = torch.from_numpy((np.arange(T)[None, :] < lengths[:, None]).astype(np.int64))

    def call():
        with torch.inference_mode():
            return model(input_ids=ids, attention_mask=mask).last_hidden_state.numpy()
    return call


def prepare(data, opts):
    try:
        import torch
        from transformers import DistilBertModel
    except ImportError:
        print(f"distilbert_port_peer: skipped, {MISSING}")
        return False
    torch.manual_seed(0)
    model = DistilBertModel(config())
    np.savez(os.path.join(data, "weights.npz"), **{k: v.numpy() for k, v in model.state_dict().items()})
    rng = np.random.default_rng(7)
    for case in opts.cases:
        B, T, lengths = lengths_of(case)
        ids = rng.integers(1000, 30000, (B, T)) * (np.arange(T)[None, :] < lengths[:, None])
        ids[:, 0] = 101
        np.save(os.path.join(data, f"ids_{case}.npy"), ids.astype(np.int64))
    return True


def title(opts):
    import torch
    import transformers

    return (f"DistilBERT (6 x 768, 12 heads, seeded weights), padded batches; ours ported with [batch, seq, hidden] "
            f"activations (tazu) and flattened rows (flat); torch {torch.__version__}, "
            f"transformers {transformers.__version__}")


BUILDERS = {"tazu": build_tazu, "flat": lambda t, c, d: build_tazu(t, c, d, flat=True), "torch": build_torch}

if __name__ == "__main__":
    main_or_child(__doc__, BUILDERS, "torch", ["tazu", "flat"], prepare, title, "4x128", "1,4")
