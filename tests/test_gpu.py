"""The `gpu` submodule, and the GPU paths with the device hidden."""
import os
import subprocess
import sys
import textwrap

import _kavrel


def test_is_available_is_a_cached_bool():
    first = _kavrel.gpu.is_available()
    assert isinstance(first, bool)
    assert _kavrel.gpu.is_available() is first
    assert _kavrel.gpu.__all__ == ["is_available"]
    assert _kavrel.gpu.is_available.__doc__ == (
        "Whether a compatible GPU device is available for the accelerated paths."
    )
    assert _kavrel.gpu.is_available.__text_signature__ == "()"


def run_without_device(code):
    """Runs `code` in a fresh interpreter that can see no Vulkan or EGL driver."""
    env = dict(os.environ)
    env["VK_ICD_FILENAMES"] = os.devnull
    env["VK_DRIVER_FILES"] = os.devnull
    env["__EGL_VENDOR_LIBRARY_FILENAMES"] = os.devnull
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_without_a_device_nothing_is_available():
    assert run_without_device(
        """
        import _kavrel
        print(_kavrel.gpu.is_available(), _kavrel.gpu.is_available())
        """
    ).split() == ["False", "False"]


# ---- the fixed-sample estimate from 100000 draws on ----

import math

import numpy as np
import pytest
from scipy import stats as st

kv = _kavrel
needs_gpu = pytest.mark.skipif(not _kavrel.gpu.is_available(), reason="no GPU adapter")


def noisy(body, model=None, n=8, value=0.0):
    trace = kv.Trace(np.arange(float(n)), {"x": np.full(n, value)})
    reg = kv.LiftingRegistry()
    reg.register("x", model or kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
    return kv.Formula.parse(f"P >= 0.5 ({body})"), trace, reg


def close(a, b, n, p, sigmas=5.0):
    return abs(a - b) <= sigmas * math.sqrt(p * (1 - p) / n)


@needs_gpu
@pytest.mark.parametrize("body,p", [
    ("x < 1", st.norm.cdf(1.0)),
    ("always[0, 3] (x < 1)", st.norm.cdf(1.0) ** 4),
])
def test_gpu_estimate_agrees_with_cpu_and_closed_form(body, p):
    f, trace, reg = noisy(body)
    gpu = f.check(trace, reg, kv.SmcConfig(samples=100000, seed=5))
    cpu, _ = f.check_distribution(trace, reg, kv.SmcConfig(samples=100000, seed=5))
    assert gpu.samples == 100000 and gpu.probability == gpu.satisfactions / 100000
    assert close(gpu.probability, p, 100000, p)
    assert close(cpu.probability, p, 100000, p)
    # Its own generator: the same seed gives another count than the CPU draws.
    assert gpu.satisfactions != cpu.satisfactions
    assert f.check(trace, reg, kv.SmcConfig(samples=100000, seed=5)).satisfactions == gpu.satisfactions
    assert f.check_conservative(trace, reg, kv.SmcConfig(samples=100000, seed=5)).satisfactions == gpu.satisfactions


@needs_gpu
def test_draws_the_cpu_would_fail_raise_as_on_the_cpu():
    f, trace, reg = noisy("x / (x - x) > 0")
    with pytest.raises(kv.EvaluationError, match="division by zero"):
        f.check(trace, reg, kv.SmcConfig(samples=100000))


@needs_gpu
def test_what_the_gpu_cannot_express_runs_on_the_cpu():
    # A bootstrap model and a time grid without exact single-precision stamps.
    f, trace, reg = noisy("x < 1", kv.NoiseModel.bootstrap([-1.0, 0.5, 2.0]))
    r = f.check(trace, reg, kv.SmcConfig(samples=100000, seed=9))
    cpu, _ = f.check_distribution(trace, reg, kv.SmcConfig(samples=100000, seed=9))
    assert r.satisfactions == cpu.satisfactions
    f = kv.Formula.parse("P >= 0.5 (always (x < 1))")
    t = kv.Trace([0.0, 0.1, 0.2], {"x": [0.0, 0.0, 0.0]})
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
    r = f.check(t, reg, kv.SmcConfig(samples=100000, seed=9))
    cpu, _ = f.check_distribution(t, reg, kv.SmcConfig(samples=100000, seed=9))
    assert r.satisfactions == cpu.satisfactions


def test_without_a_device_the_estimate_runs_on_the_cpu():
    out = run_without_device(
        """
        import numpy as np
        import _kavrel as kv
        t = kv.Trace(np.arange(8.0), {"x": np.zeros(8)})
        reg = kv.LiftingRegistry()
        reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
        f = kv.Formula.parse("P >= 0.5 (x < 1)")
        r = f.check(t, reg, kv.SmcConfig(samples=100000, seed=5))
        print(kv.gpu.is_available(), r.satisfactions)
        """
    ).split()
    f, trace, reg = noisy("x < 1")
    cpu, _ = f.check_distribution(trace, reg, kv.SmcConfig(samples=100000, seed=5))
    assert out == ["False", str(cpu.satisfactions)]
