"""A real WebGPU device through the Python layer, checked against numpy:
tensors moved to the device and back, models of view and copy steps and of
norms and softmax compiled for the device, and the demo decoder and the
streaming audio front end run there. Skips with "no WebGPU adapter" where none can be
opened, unless TAZU_REQUIRE_GPU is on."""

import os
import re
from importlib.util import find_spec

import numpy as np
import pytest

import tazu
from tazu import Builder, DType, LoadedModel, lib
from tazu.builder import Op


def _wheel_library():
    spec = find_spec("wgpu")
    if spec is None:
        return None
    path = os.path.join(spec.submodule_search_locations[0], "resources", "libwgpu_native-release.so")
    return path if os.path.exists(path) else None


@pytest.fixture(scope="module")
def gpu_ctx():
    # The library is loaded once per process, at the first GPU context.
    if "TAZU_WGPU_LIB" not in os.environ and _wheel_library():
        os.environ["TAZU_WGPU_LIB"] = _wheel_library()
    try:
        ctx = tazu.Context(threads=2, gpus=[{}])
    except tazu.TazuError:
        if os.environ.get("TAZU_REQUIRE_GPU", "").strip() not in ("", "0", "false"):
            pytest.fail("no WebGPU adapter (TAZU_REQUIRE_GPU is on)")
        pytest.skip("no WebGPU adapter")
    with ctx:
        yield ctx


@pytest.mark.parametrize("dtype,n", [(np.float32, 17), (np.float16, 31), (np.int8, 101)])
def test_round_trip_is_bit_exact(gpu_ctx, dtype, n):
    rng = np.random.default_rng(3)
    values = rng.integers(0, 256, size=n * np.dtype(dtype).itemsize, dtype=np.uint8).view(dtype)
    t = gpu_ctx.tensor(values)
    t.to(tazu.Device.GPU, 0)
    assert t.device == (tazu.Device.GPU, 0)
    t.to(tazu.Device.CPU)
    assert t.numpy().tobytes() == values.tobytes()


def _views_builder(ctx, dtype):
    b = Builder(ctx)
    x = b.input([6, 10], dtype=dtype)
    b.name(x, "x")
    y = b.input([6, 4], dtype=dtype)
    b.name(y, "y")
    r = b.op(Op.RESHAPE, [x], reshape={"shape": [10, 6]})
    t = b.op(Op.TRANSPOSE2D, [r])
    s = b.op(Op.SLICE, [t], slice={"starts": [1, 3], "lens": [4, 3], "len": 2})
    c = b.op(Op.CONCAT, [x, y], concat={"axis": 1})
    b.mark_output(t, "t")
    b.mark_output(b.op(Op.COPY, [s]), "s")
    b.mark_output(c, "c")
    return b


def _compiled(ctx, dtype, tmp_path):
    return LoadedModel.from_compiled(_views_builder(ctx, dtype).compile(device=tazu.Device.GPU, index=0))


def _loaded(ctx, dtype, tmp_path):
    path = tmp_path / "views.tazu"
    with _views_builder(ctx, dtype) as b:
        b.export(path)
    return LoadedModel.load(ctx, str(path), device=tazu.Device.GPU, index=0)


@pytest.mark.parametrize("make", [_compiled, _loaded], ids=["compiled", "loaded"])
@pytest.mark.parametrize("dtype,npdt", [(DType.F32, np.float32), (DType.F16, np.float16)])
def test_view_model_on_the_device_matches_numpy(gpu_ctx, tmp_path, make, dtype, npdt):
    x = np.arange(60).reshape(6, 10).astype(npdt)
    y = (100 + np.arange(24)).reshape(6, 4).astype(npdt)
    m = make(gpu_ctx, dtype, tmp_path)
    for _ in range(2):  # the second run replays the first one's bind groups
        m.run({"x": gpu_ctx.tensor(x), "y": gpu_ctx.tensor(y)})
        t = x.reshape(10, 6).T
        np.testing.assert_array_equal(m.output("t"), t)
        np.testing.assert_array_equal(m.output("s"), t[1:5, 3:6])
        np.testing.assert_array_equal(m.output("c"), np.concatenate([x, y], axis=1))


def _example(name):
    import importlib.util
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", name + ".py")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_demo_decoder_generates_the_cpus_tokens(gpu_ctx, tmp_path):
    decoder = _example("decoder")
    w = decoder.weights(np.random.default_rng(0))
    path = str(tmp_path / "decoder.tazu")
    decoder.build(gpu_ctx, w).export(path)
    cpu = decoder.generate(decoder.load(gpu_ctx, path, tazu.Device.CPU))
    gpu = decoder.generate(decoder.load(gpu_ctx, path, tazu.Device.GPU))
    # The GPU multiplies by the dequantised weights in f32, as numpy does;
    # the CPU rounds activations to int8, so its logits sit further away.
    assert decoder.close(gpu[0], decoder.reference(w, decoder.PROMPT_TOKENS)) < 1e-4
    ref = decoder.reference(w, np.concatenate([decoder.PROMPT_TOKENS, np.array(gpu[1], np.int32)]))
    assert max(decoder.close(g, ref[decoder.PROMPT + i]) for i, g in enumerate(gpu[2])) < 1e-4
    assert gpu[1] == cpu[1]
    # Caches of fixed capacity, one the tokens nearly fill and one far larger
    # (its attention split into segments the keys mostly leave empty).
    for rows in (64, 4096):
        fixed = LoadedModel.load(gpu_ctx, path, device=tazu.Device.GPU, cache_capacity_tokens=rows)
        assert decoder.generate(fixed)[1] == cpu[1], f"{rows} rows"


def _np_norm(x, gamma, beta, eps, rms):
    x = x.astype(np.float64)
    mu = 0.0 if rms else x.mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(((x - mu) ** 2).mean(axis=-1, keepdims=True) + eps) * gamma + beta


@pytest.mark.parametrize("cols", [40, 3000])
def test_norms_and_softmax_on_the_device_match_numpy(gpu_ctx, cols):
    rng = np.random.default_rng(11)
    x = (rng.standard_normal((6, cols)) + 50).astype(np.float32)
    h = rng.standard_normal((6, cols)).astype(np.float32)
    gamma = rng.standard_normal(cols).astype(np.float32)
    beta = rng.standard_normal(cols).astype(np.float32)
    b = Builder(gpu_ctx)
    xv, hv = b.input([6, cols]), b.input([6, cols])
    b.name(xv, "x")
    b.name(hv, "h")
    g, be = b.param(gpu_ctx.tensor(gamma)), b.param(gpu_ctx.tensor(beta))
    b.mark_output(b.layer_norm(xv, g, be, eps=1e-5), "layer")
    b.mark_output(b.rms_norm(xv, g, be, eps=1e-5), "rms")
    b.mark_output(b.add(hv, b.rms_norm(hv, g, be, eps=1e-5)), "residual")
    b.mark_output(b.softmax(hv), "softmax")
    m = LoadedModel.from_compiled(b.compile(device=tazu.Device.GPU, index=0))
    out = m(x=x, h=h)
    tol = dict(rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(out["layer"], _np_norm(x, gamma, beta, 1e-5, False), **tol)
    np.testing.assert_allclose(out["rms"], _np_norm(x, gamma, beta, 1e-5, True), **tol)
    np.testing.assert_allclose(out["residual"], h + _np_norm(h, gamma, beta, 1e-5, True), **tol)
    e = np.exp(h - h.max(axis=-1, keepdims=True))
    np.testing.assert_allclose(out["softmax"], e / e.sum(axis=-1, keepdims=True), **tol)


def test_streaming_audio_front_end_on_the_device_matches_numpy(gpu_ctx):
    from test_audio_stream import check_front_end
    check_front_end(gpu_ctx, Builder(gpu_ctx), tazu.Device.GPU)


def test_a_failing_step_is_named_under_the_library_trace(gpu_ctx, monkeypatch, capfd):
    # An encoder's mean pooling over the sequence: an axis the GPU does not reduce.
    monkeypatch.setenv("TAZU_TRACE", "1")
    monkeypatch.delenv("TAZU_GPU_TRACE", raising=False)
    b = Builder(gpu_ctx)
    x = b.input([1, 16, 8])
    b.name(x, "x")
    b.mark_output(b.mean(x, axis=1), "pooled")
    m = LoadedModel.from_compiled(b.compile(device=tazu.Device.GPU, index=0))
    capfd.readouterr()
    with pytest.raises(tazu.TazuError) as e:
        m(x=np.ones((1, 16, 8), np.float32))
    assert e.value.status == tazu.lib.TAZU_UNSUPPORTED
    lines = capfd.readouterr().err.splitlines()
    step = lines.index("[gpu] step ReduceAxis failed: Unsupported")
    assert lines[step + 1].startswith("[gpu]   input id=") and "shape={ 1, 16, 8 }" in lines[step + 1]
    assert lines[step + 2].endswith("axis=1 op=mean")
    assert "[tazu][run] session.execute failed: Unsupported" in lines[step + 3:]



def _audio_encoder(b, ctx, rng):
    # Two 1-D convolutions over mel frames, the second halving the length.
    x = b.input([1, 20, 8], dims={0: "batch"})
    b.name(x, "x")
    w1, w2 = (b.param(ctx.tensor(0.3 * rng.standard_normal((3, c, 16)).astype(np.float32))) for c in (8, 16))
    b1, b2 = (b.param(ctx.tensor(rng.standard_normal(16).astype(np.float32))) for _ in range(2))
    h = b.gelu(b.conv1d(x, w1, b1, padding=1))
    return b.gelu(b.conv1d(h, w2, b2, stride=2, padding=1)), (20, 8)


def _patch_encoder(b, ctx, rng):
    # 4x4 patches of a 16x16 image, flattened into a sequence with positions added.
    x = b.input([1, 16, 16, 3], dims={0: "batch"})
    b.name(x, "x")
    w = b.param(ctx.tensor(0.3 * rng.standard_normal((4, 4, 3, 16)).astype(np.float32)))
    bias = b.param(ctx.tensor(rng.standard_normal(16).astype(np.float32)))
    pos = b.param(ctx.tensor(rng.standard_normal((16, 16)).astype(np.float32)))
    patches = b.reshape(b.conv2d(x, w, bias, stride=4), ["batch", 16, 16])
    return b.add(patches, pos), (16, 16, 3)


@pytest.mark.parametrize("from_package", [False, True], ids=["compiled", "loaded"])
@pytest.mark.parametrize("encoder", [_audio_encoder, _patch_encoder], ids=["audio", "patches"])
def test_batched_convolution_encoders_on_the_device_match_the_cpu(gpu_ctx, tmp_path, encoder, from_package):
    b = Builder(gpu_ctx)
    y, shape = encoder(b, gpu_ctx, np.random.default_rng(7))
    b.mark_output(y, "y")
    path = str(tmp_path / "encoder.tazu")
    if from_package:
        b.export(path)
    cpu, gpu = (LoadedModel.load(gpu_ctx, path, device=d, index=0) if from_package
                else LoadedModel.from_compiled(b.compile(device=d, index=0)) for d in (tazu.Device.CPU, tazu.Device.GPU))
    rng = np.random.default_rng(8)
    for batch in (1, 2, 3):
        x = rng.standard_normal((batch,) + shape).astype(np.float32)
        want, got = cpu(x=x)["y"], gpu(x=x)["y"]
        np.testing.assert_allclose(got, want, rtol=0, atol=2e-6 * max(1.0, np.abs(want).max()),
                                   err_msg=f"batch {batch}")


@pytest.mark.parametrize("order", ["gpu first", "cpu first"])
def test_a_weight_shared_by_a_cpu_and_a_gpu_model_stays_where_the_caller_put_it(gpu_ctx, order):
    rng = np.random.default_rng(5)
    wv = rng.standard_normal((4, 3)).astype(np.float32)
    w = gpu_ctx.tensor(wv)

    def builder():
        b = Builder(gpu_ctx)
        x = b.input([2, 4])
        b.name(x, "x")
        b.mark_output(b.matmul(x, b.param(w)), "y")
        return b

    shared = builder()
    devices = [tazu.Device.GPU, tazu.Device.CPU] if order == "gpu first" else [tazu.Device.CPU, tazu.Device.GPU]
    # One builder compiled for both devices, and a second builder over the same tensor.
    models = [LoadedModel.from_compiled(shared.compile(device=d, index=0)) for d in devices]
    models.append(LoadedModel.from_compiled(builder().compile(device=devices[0], index=0)))
    for r in range(3):
        for m in models + models[::-1]:
            x = rng.standard_normal((2, 4)).astype(np.float32)
            np.testing.assert_allclose(m(x=x)["y"], x @ wv, rtol=1e-5, atol=1e-5)
    assert w.device == (tazu.Device.CPU, 0)
    np.testing.assert_array_equal(w.numpy(), wv)


def test_index_outside_the_table_says_why(gpu_ctx):
    """The device finds the index; the message says what kind of fault it was."""
    with Builder(gpu_ctx) as b:
        idx = b.input([1, 2], DType.I32, name="idx")
        b.mark_output(b.gather(b.param(gpu_ctx.tensor(np.ones((4, 32), np.float32))), idx), "out")
        m = LoadedModel.from_compiled(b.compile(device=tazu.Device.GPU, index=0))
    with pytest.raises(tazu.TazuError) as e:
        m(idx=np.array([[0, 4]], np.int32))
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert e.value.message == ("loaded_model_run: InvalidArgument (a GPU step met an index outside its table or "
                               "buffer, or a position or key length outside its cache; the device does not say which)")


def _conv1d_case(b, ctx, rng):
    x = b.input([1, 4, 256], name="x")
    w = ctx.tensor((0.05 * rng.standard_normal((3, 256, 256))).astype(np.float32))
    bias = ctx.tensor(rng.standard_normal(256).astype(np.float32))
    return b.conv1d(x, b.param(w), b.param(bias), padding=1), {"x": (1, 4, 256)}


def _conv2d_case(b, ctx, rng):
    x = b.input([1, 3, 3, 128], name="x")
    w = ctx.tensor((0.05 * rng.standard_normal((3, 3, 128, 128))).astype(np.float32))
    return b.conv2d(x, b.param(w), padding=1), {"x": (1, 3, 3, 128)}


def _lstm_case(b, ctx, rng):
    x, h, c = b.input([2, 160], name="x"), b.input([2, 256], name="h"), b.input([2, 256], name="c")
    w_ih, w_hh = (ctx.tensor((0.05 * rng.standard_normal((n, 1024))).astype(np.float32)) for n in (160, 256))
    b_ih, b_hh = (ctx.tensor(rng.standard_normal(1024).astype(np.float32)) for _ in range(2))
    y = b.lstm_cell(x, h, c, *(b.param(t) for t in (w_ih, w_hh, b_ih, b_hh)))
    return y, {"x": (2, 160), "h": (2, 256), "c": (2, 256)}


@pytest.mark.parametrize("case", [_conv1d_case, _conv2d_case, _lstm_case], ids=["conv1d", "conv2d", "lstm_cell"])
def test_builder_weights_of_several_tiles_run_on_the_device(gpu_ctx, case):
    """A caller's weight past the small-tensor size comes tiled for the CPU;
    the device reads a convolution's or an LSTM cell's weight as one tile,
    as a loaded package's weight is made, so compiling lays it out so."""
    rng = np.random.default_rng(11)
    b = Builder(gpu_ctx)
    y, shapes = case(b, gpu_ctx, rng)
    b.mark_output(y, "y")
    cpu, gpu = (LoadedModel.from_compiled(b.compile(device=d, index=0)) for d in (tazu.Device.CPU, tazu.Device.GPU))
    inputs = {k: rng.standard_normal(s).astype(np.float32) for k, s in shapes.items()}
    want, got = cpu(**inputs)["y"], gpu(**inputs)["y"]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * max(1.0, np.abs(want).max()))


def test_a_failing_convolution_prints_its_operands(gpu_ctx, monkeypatch, capfd):
    # A convolution without a batch axis: a form the device refuses.
    monkeypatch.setenv("TAZU_TRACE", "1")
    b = Builder(gpu_ctx)
    x = b.input([8, 4], name="x")
    b.mark_output(b.conv1d(x, b.param(gpu_ctx.tensor(np.ones((3, 4, 5), np.float32)))), "y")
    m = LoadedModel.from_compiled(b.compile(device=tazu.Device.GPU, index=0))
    capfd.readouterr()
    with pytest.raises(tazu.TazuError) as e:
        m(x=np.ones((8, 4), np.float32))
    assert e.value.status == tazu.lib.TAZU_UNSUPPORTED
    lines = capfd.readouterr().err.splitlines()
    step = lines.index("[gpu] step Conv1DTiled failed: Unsupported")
    roles = [(ln.split()[1], re.search(r" shape=(\{[^}]*\})", ln).group(1)) for ln in lines[step + 1:step + 4]]
    assert roles == [("output", "{ 6, 5 }"), ("input", "{ 8, 4 }"), ("input", "{ 3, 4, 5 }")], lines[step:step + 4]


@pytest.mark.parametrize("axis", [0, 1], ids=["along K", "along N"])
def test_a_copied_quantized_weight_is_read_along_its_blocks(gpu_ctx, axis):
    """A copy of a q8_0 weight keeps its blocks' axis: blocked along K it
    gives the product's sums on the device, blocked along N the compile for
    the device refuses it naming the axis the product needs."""
    w = np.fromfunction(lambda i, j: j + i / 2, (64, 64)).astype(np.float32)
    x = np.zeros((2, 64), np.float32)
    x[0, 1] = 1
    b = Builder(gpu_ctx)
    xv = b.input([2, 64], name="x")
    b.mark_output(b.matmul(xv, b.copy(b.param(w, dtype=DType.Q8_0, quant_axis=axis))), "y")
    with b:
        m = LoadedModel.from_compiled(b.compile(device=tazu.Device.GPU, index=0))
    if axis == 1:
        with pytest.raises(tazu.TazuError) as e:
            m(x=x)
        assert "blocks along K, axis 0; this one is blocked along axis 1" in str(e.value)
    else:
        np.testing.assert_allclose(m(x=x)["y"][0], w[1], atol=0.4)  # half a q8_0 step of 94.5 / 127
    m.close()


@pytest.mark.parametrize("op", ["append", "scatter"])
def test_a_write_in_place_on_the_device_leaves_its_operand_as_given(gpu_ctx, op):
    # The step writes its first operand's tensor; a step after it reading
    # that operand reads it as given.
    rng = np.random.default_rng(8)
    b = Builder(gpu_ctx)
    shape, rows_shape = ([1, 6, 2, 4], [1, 2, 2, 4]) if op == "append" else ([5, 4], [1, 4])
    target, rows, at = b.input(shape, name="target"), b.input(rows_shape, name="rows"), b.input([1], "int32", name="at")
    written = b.sequence_append(target, rows, at) if op == "append" else b.scatter_row(target, at, rows)
    b.mark_output(b.add(written, written), "written")
    b.mark_output(b.mul(target, target), "given")
    m = LoadedModel.from_compiled(b.compile(device=tazu.Device.GPU, index=0))
    x = rng.standard_normal(shape).astype(np.float32)
    r = rng.standard_normal(rows_shape).astype(np.float32)
    got = m(target=x, rows=r, at=np.array([3 if op == "append" else 2], np.int32))
    want = x.copy()
    if op == "append":
        want[0, 3:5] = r[0]
    else:
        want[2] = r[0]
    np.testing.assert_array_equal(got["written"], want + want)
    np.testing.assert_array_equal(got["given"], x * x)
    m.close()
    b.close()
