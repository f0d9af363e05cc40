"""The demo decoder's own checks: every generated token and a tolerance per
device, and the CPU half run and checked when no WebGPU adapter exists."""

import importlib.util
import os
import subprocess
import sys

import numpy as np
import pytest

import tazu

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.fixture(scope="module")
def decoder():
    spec = importlib.util.spec_from_file_location("decoder", os.path.join(EXAMPLES, "decoder.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def cpu_run(decoder, tmp_path_factory):
    w = decoder.weights(np.random.default_rng(0))
    path = str(tmp_path_factory.mktemp("decoder") / "decoder.tazu")
    with tazu.Context(threads=2) as ctx:
        decoder.build(ctx, w).export(path)
        return w, decoder.generate(decoder.load(ctx, path, tazu.Device.CPU))


def _late_token_changed(decoder, result):
    tokens = list(result[1])
    i = decoder.GENERATE - 3  # past the first 8
    tokens[i] = int(np.argmin(result[2][i - 1]))  # the least likely token there
    return (result[0], tokens) + tuple(result[2:])


@pytest.mark.parametrize("label, change, ok", [
    ("cpu", None, True),
    ("cpu", _late_token_changed, False),
    # The CPU's int8 activations are 1.5e-2 off: too far for a GPU, which multiplies in f32.
    ("gpu", None, False),
])
def test_the_decoder_check_compares_every_token_within_the_devices_tolerance(decoder, cpu_run, label, change, ok):
    w, result = cpu_run
    if change is not None:
        result = change(decoder, result)
    assert decoder.check(label, w, result)[0] is ok


def test_without_an_adapter_the_cpu_half_still_runs(tmp_path):
    env = dict(os.environ, TAZU_WGPU_LIB=str(tmp_path / "missing.so"), WGPU_LIB_PATH=str(tmp_path / "missing.so"),
               PYTHONPATH=os.path.dirname(os.path.dirname(tazu.__file__)))
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "decoder.py"), "--gpu"], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert any(line.startswith("cpu: all 24 generated tokens are numpy's") for line in lines), done.stdout
    assert any(line.startswith("cpu: ") and "kernel tier" in line for line in lines), done.stdout
    assert any(line.startswith("gpu: skipped") for line in lines), done.stdout
    assert lines[-1] == "decoder matches numpy on the cpu (gpu skipped)"
