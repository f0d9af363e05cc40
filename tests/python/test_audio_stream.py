"""A streaming audio front end through the Python layer: STFT → a stack of
1-D convolutions → an LSTM cell whose state is carried between runs → a small
head, fed chunk by chunk and checked against numpy on every chunk. Also the
single operations against numpy (real FFT in split layout, 2-D convolution)."""

import numpy as np

from tazu import Device, LoadedModel
from tazu.builder import Op, PadMode, UnaryOp

N_FFT, HOP, CHUNK, HIDDEN = 64, 32, 512, 32


def stft_ref(x, win, n, hop):
    frames = (x.shape[1] - n) // hop + 1
    idx = np.arange(n)[None, :] + hop * np.arange(frames)[:, None]
    spec = np.fft.rfft(x[:, idx] * win, axis=-1)
    return np.concatenate([spec.real, spec.imag], axis=-1).astype(np.float32)


def conv1d_ref(x, w, bias, pad, groups=1):
    # x [B, L, Ci], w [K, Ci/g, Co], stride 1, zero padding.
    k, cig, co = w.shape
    xp = np.pad(x.astype(np.float64), ((0, 0), (pad, pad), (0, 0)))
    lo = xp.shape[1] - k + 1
    cog = co // groups
    out = np.zeros((x.shape[0], lo, co))
    for g in range(groups):
        for t in range(k):
            out[:, :, g * cog:(g + 1) * cog] += xp[:, t:t + lo, g * cig:(g + 1) * cig] @ w[t, :, g * cog:(g + 1) * cog]
    return out + bias


def sigmoid(v):
    return 1 / (1 + np.exp(-v))


def lstm_ref(x, h, c, w_ih, w_hh, b_ih, b_hh):
    g = x @ w_ih + h @ w_hh + b_ih + b_hh
    i, f, gg, o = np.split(g, 4, axis=1)
    c2 = sigmoid(f) * c + sigmoid(i) * np.tanh(gg)
    return sigmoid(o) * np.tanh(c2), c2


def check_front_end(ctx, b, device=Device.CPU):
    """Builds the front end, compiles it for `device` and checks five chunks."""
    rng = np.random.default_rng(3)
    win = np.hanning(N_FFT).astype(np.float32)
    c1 = rng.standard_normal((3, N_FFT + 2, 24)).astype(np.float32) * 0.05
    b1 = rng.standard_normal(24).astype(np.float32) * 0.1
    dw = rng.standard_normal((5, 1, 24)).astype(np.float32) * 0.3
    db = rng.standard_normal(24).astype(np.float32) * 0.1
    pw = rng.standard_normal((1, 24, 16)).astype(np.float32) * 0.2
    pb = rng.standard_normal(16).astype(np.float32) * 0.1
    w_ih = rng.standard_normal((16, 4 * HIDDEN)).astype(np.float32) * 0.2
    w_hh = rng.standard_normal((HIDDEN, 4 * HIDDEN)).astype(np.float32) * 0.2
    b_ih = rng.standard_normal(4 * HIDDEN).astype(np.float32) * 0.1
    b_hh = rng.standard_normal(4 * HIDDEN).astype(np.float32) * 0.1
    head = rng.standard_normal((HIDDEN, 4)).astype(np.float32)

    p = lambda a: b.param(ctx.tensor(a))  # noqa: E731
    conv = lambda x, w, bias, pad, groups=1: b.op(  # noqa: E731
        Op.CONV1D, [x, p(w), p(bias)],
        conv1d={"stride": 1, "dilation": 1, "pad_left": pad, "pad_right": pad, "groups": groups,
                "pad_mode": PadMode.ZERO})
    relu = lambda x: b.op(Op.UNARY, [x], unary={"op": UnaryOp.RELU})  # noqa: E731

    audio = b.input([1, CHUNK])
    b.name(audio, "audio")
    state = b.input([1, 2 * HIDDEN])
    b.name(state, "state")
    spec = b.op(Op.STFT, [audio, p(win)], stft={"n_fft": N_FFT, "hop_length": HOP, "center": 0})
    h1 = relu(conv(spec, c1, b1, 1))
    h2 = relu(conv(h1, dw, db, 2, groups=24))
    h3 = conv(h2, pw, pb, 0)
    # Mean over time as a last-axis mean of the transposed frames, the form
    # a GPU reduces.
    frames = (CHUNK - N_FFT) // HOP + 1
    by_channel = b.op(Op.TRANSPOSE2D, [b.op(Op.RESHAPE, [h3], reshape={"shape": [frames, 16]})])
    pooled = b.op(Op.RESHAPE, [b.op(Op.REDUCE, [by_channel], reduce={"op": 1, "axis": 1, "has_axis": 1})],
                  reshape={"shape": [1, 16]})
    h_prev = b.op(Op.SLICE, [state], slice={"starts": [0, 0], "lens": [1, HIDDEN]})
    c_prev = b.op(Op.SLICE, [state], slice={"starts": [0, HIDDEN], "lens": [1, HIDDEN]})
    new_state = b.op(Op.LSTM_CELL, [pooled, h_prev, c_prev, p(w_ih), p(w_hh), p(b_ih), p(b_hh)])
    b.mark_output(new_state, "state_next")
    b.add_output_alias(state, new_state)
    h_new = b.op(Op.SLICE, [new_state], slice={"starts": [0, 0], "lens": [1, HIDDEN]})
    logits = b.op(Op.MATMUL, [h_new, p(head)], matmul={"alpha": 1.0, "beta": 0.0})
    b.mark_output(logits, "logits")
    m = LoadedModel.from_compiled(b.compile(device=device))

    h = np.zeros((1, HIDDEN))
    c = np.zeros((1, HIDDEN))
    for chunk in range(5):
        x = rng.standard_normal((1, CHUNK)).astype(np.float32)
        m.run(audio=x)
        out = m.outputs(state=True)
        s = stft_ref(x, win, N_FFT, HOP)
        a1 = np.maximum(conv1d_ref(s, c1, b1, 1), 0)
        a2 = np.maximum(conv1d_ref(a1, dw, db, 2, groups=24), 0)
        a3 = conv1d_ref(a2, pw, pb, 0)
        h, c = lstm_ref(a3.mean(axis=1), h, c, w_ih, w_hh, b_ih, b_hh)
        np.testing.assert_allclose(out["state_next"], np.concatenate([h, c], axis=1), rtol=2e-3, atol=2e-4,
                                   err_msg=f"chunk {chunk}")
        np.testing.assert_allclose(out["logits"], h @ head, rtol=2e-3, atol=5e-4, err_msg=f"chunk {chunk}")


def test_streaming_front_end_matches_numpy_on_every_chunk(ctx, b):
    check_front_end(ctx, b)


def test_rfft_is_real_parts_then_imaginary_parts(ctx, b):
    rng = np.random.default_rng(5)
    x = b.input([3, 256])
    b.name(x, "x")
    b.mark_output(b.op(Op.RFFT, [x]), "y")
    m = LoadedModel.from_compiled(b.compile())
    xv = rng.standard_normal((3, 256)).astype(np.float32)
    ref = np.fft.rfft(xv.astype(np.float64), axis=-1)
    np.testing.assert_allclose(m(x=xv)["y"], np.concatenate([ref.real, ref.imag], axis=-1), rtol=1e-4, atol=1e-3)


def test_conv2d_nhwc_hwio_matches_numpy(ctx, b):
    rng = np.random.default_rng(9)
    xv = rng.standard_normal((2, 12, 10, 6)).astype(np.float32)
    wv = rng.standard_normal((3, 3, 6, 20)).astype(np.float32)
    bv = rng.standard_normal(20).astype(np.float32)
    x = b.input(list(xv.shape))
    b.name(x, "x")
    y = b.op(Op.CONV2D, [x, b.param(ctx.tensor(wv)), b.param(ctx.tensor(bv))],
             conv2d={"stride_h": 2, "stride_w": 1, "dilation_h": 1, "dilation_w": 1, "pad_top": 1,
                     "pad_bottom": 1, "pad_left": 1, "pad_right": 1, "groups": 1, "pad_mode": PadMode.ZERO})
    b.mark_output(y, "y")
    m = LoadedModel.from_compiled(b.compile())
    xp = np.pad(xv.astype(np.float64), ((0, 0), (1, 1), (1, 1), (0, 0)))
    ho, wo = (12 + 2 - 3) // 2 + 1, 10
    ref = np.zeros((2, ho, wo, 20)) + bv
    for i in range(3):
        for j in range(3):
            ref += xp[:, i:i + 2 * ho:2, j:j + wo, :] @ wv[i, j]
    np.testing.assert_allclose(m(x=xv)["y"], ref, rtol=1e-4, atol=1e-4)
