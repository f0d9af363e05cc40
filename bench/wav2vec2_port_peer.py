#!/usr/bin/env python3
"""A wav2vec2-base-shaped encoder ported as a user writes it, next to torch.

The model is `transformers`' Wav2Vec2Model with seeded weights from its own
initialisation and a small config: wav2vec2-base's feature encoder (seven
1-D convolutions of 512 channels, kernels 10,3,3,3,3,2,2, strides 5,2,...,2,
no bias, a GroupNorm of 512 groups after the first, exact GELU), the feature
projection (layer norm, 512 -> 768), the grouped positional convolution
(kernel 128, 16 groups, weight norm, GELU), a layer norm and two post-norm
transformer layers of 768 with 12 heads and a feed-forward of 3072. torch
runs it as users do (inference mode, `torch.set_num_threads`, SDPA). Ours is
the same model ported through the Python layer from torch's modules: audio
[batch, samples, 1], channels last; convolution weights rearranged once from
[out, in, k] to [k, in, out]; the GroupNorm written out as a mean over time,
a subtraction, a variance and a division; the positional convolution's
weight taken after weight norm, its extra last row sliced off; activations
[batch, frames, hidden]; linear weights as torch gives them ([out, in],
through matmul(transpose_b=True)); GELU in our tanh form.

Cases: BxS, a batch of B clips of S samples at 16 kHz. Every (case, threads,
side) runs in its own child process, the sides in turns round after round;
the table gives the median over every timed call and the ratio torch / ours
(above 1: we are faster). The outputs (last_hidden_state) are checked
against torch's once per case; the script exits non-zero when one differs.
--profile prints each step's time of one call on both sides (TAZU_PROFILE,
torch.profiler), then our summaries.

Usage: wav2vec2_port_peer.py [--rounds N] [--calls N] [--threads 1,4]
       [--cases 4x16000] [--ours PYTHONPATH] [--base PYTHONPATH] [--profile]
Needs torch (CPU) and transformers: pip install -r bench/requirements-peers.txt
"""
import os

import numpy as np

from _port_common import main_or_child

H, HEADS, LAYERS = 768, 12, 2
D = H // HEADS
MISSING = "needs torch and transformers: pip install -r bench/requirements-peers.txt"


def config():
    from transformers import Wav2Vec2Config

    return Wav2Vec2Config(num_hidden_layers=LAYERS, hidden_size=H, num_attention_heads=HEADS, intermediate_size=4 * H,
                          feat_extract_norm="group", do_stable_layer_norm=False, attn_implementation="sdpa")


def build_tazu(threads, case, data):
    import tazu
    from tazu import Builder

    W = dict(np.load(f"{data}/weights.npz"))
    audio = np.load(f"{data}/audio_{case}.npy")
    B, S = audio.shape
    cfg = {k: tuple(int(v) for v in W.pop(k)) for k in ("conv_kernel", "conv_stride")}
    ctx = tazu.Context(threads=threads)
    b = Builder(ctx)
    p = lambda name: b.param(np.ascontiguousarray(W[name]))  # noqa: E731
    conv_w = lambda name: b.param(np.ascontiguousarray(W[name].transpose(2, 1, 0)))  # noqa: E731
    norm = lambda x, name, eps=1e-5: b.layer_norm(x, p(name + ".weight"), p(name + ".bias"), eps=eps)  # noqa: E731
    lin = lambda x, name: b.add(b.matmul(x, p(name + ".weight"), transpose_b=True), p(name + ".bias"))  # noqa: E731

    def group_norm(x, name):
        # One group per channel: each channel normalised over time.
        d = b.sub(x, b.unsqueeze(b.mean(x, axis=1), 1))
        std = b.sqrt(b.add(b.mean(b.mul(d, d), axis=1), b.constant(1e-5)))
        return b.add(b.mul(b.div(d, b.unsqueeze(std, 1)), p(name + ".weight")), p(name + ".bias"))

    x = b.input([B, S, 1], name="audio")
    for i, (k, s) in enumerate(zip(cfg["conv_kernel"], cfg["conv_stride"])):
        n = f"feature_extractor.conv_layers.{i}."
        x = b.conv1d(x, conv_w(n + "conv.weight"), stride=s)
        if i == 0:
            x = group_norm(x, n + "layer_norm")
        x = b.gelu(x)
    frames = b.value_shape(x)[1]
    h = lin(norm(x, "feature_projection.layer_norm"), "feature_projection.projection")
    pos = b.conv1d(h, b.param(np.ascontiguousarray(W["pos_conv.weight"].transpose(2, 1, 0))),
                   p("encoder.pos_conv_embed.conv.bias"), padding=64, groups=16)
    pos = b.gelu(b.slice(pos, [0, 0, 0], [B, frames, H]))
    h = norm(b.add(h, pos), "encoder.layer_norm")
    for i in range(LAYERS):
        n = f"encoder.layers.{i}."
        heads = [b.reshape(lin(h, n + "attention." + k), [B, frames, HEADS, D]) for k in ("q_proj", "k_proj", "v_proj")]
        att = b.reshape(b.attention(*heads, scale=D ** -0.5), [B, frames, H])
        h = norm(b.add(h, lin(att, n + "attention.out_proj")), n + "layer_norm")
        f = lin(b.gelu(lin(h, n + "feed_forward.intermediate_dense")), n + "feed_forward.output_dense")
        h = norm(b.add(h, f), n + "final_layer_norm")
    b.mark_output(h, "out")
    model = tazu.LoadedModel.from_compiled(b.compile())
    feed = np.ascontiguousarray(audio[:, :, None])
    return lambda: model(audio=feed)["out"]


def build_torch(threads, case, data):
    import torch
    from transformers import Wav2Vec2Model

    torch.set_num_threads(threads)
    model = Wav2Vec2Model(config()).eval()
    state = np.load(f"{data}/torch_state.npz")
    model.load_state_dict({k: torch.from_numpy(v) for k, v in state.items()})
    x = torch.from_numpy(np.load(f"{data}/audio_{case}.npy"))

    def call():
        with torch.inference_mode():
            return model(x).last_hidden_state.numpy()
    return call


def prepare(data, opts):
    try:
        import torch
        from transformers import Wav2Vec2Model
    except ImportError:
        print(f"wav2vec2_port_peer: skipped, {MISSING}")
        return False
    torch.manual_seed(0)
    model = Wav2Vec2Model(config()).eval()
    state = {k: v.numpy() for k, v in model.state_dict().items()}
    np.savez(os.path.join(data, "torch_state.npz"), **state)
    # The port takes the positional convolution's weight after weight norm,
    # as the module computes it.
    with torch.no_grad():
        state["pos_conv.weight"] = model.encoder.pos_conv_embed.conv.weight.detach().numpy().copy()
    state["conv_kernel"] = np.array(model.config.conv_kernel)
    state["conv_stride"] = np.array(model.config.conv_stride)
    np.savez(os.path.join(data, "weights.npz"), **state)
    rng = np.random.default_rng(7)
    for case in opts.cases:
        B, S = (int(v) for v in case.split("x"))
        np.save(os.path.join(data, f"audio_{case}.npy"), (rng.standard_normal((B, S)) * 0.1).astype(np.float32))
    return True


def title(opts):
    import torch
    import transformers

    return (f"wav2vec2-base-shaped encoder (7 convolutions of 512, 2 layers of 768), seeded weights, ported with "
            f"[batch, frames, hidden] activations; torch {torch.__version__}, transformers {transformers.__version__}")


BUILDERS = {"tazu": build_tazu, "torch": build_torch}

if __name__ == "__main__":
    main_or_child(__doc__, BUILDERS, "torch", ["tazu"], prepare, title, "4x16000", "1,4")
