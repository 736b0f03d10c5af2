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
# Skips only where no adapter exists at all; an adapter the module cannot use is a failure.
needs_gpu = pytest.mark.usefixtures("gpu_device")


@needs_gpu
def test_the_adapter_that_wgpu_finds_is_available():
    assert _kavrel.gpu.is_available()


def test_the_wgpu_pins_agree():
    # The headers come from the build requirement and the library from the
    # dependency; their C interface is the same only within one minor release.
    import re
    import tomllib
    from pathlib import Path

    root = Path(__file__).resolve().parent.parent
    project = tomllib.loads((root / "pyproject.toml").read_text())
    built = [r for r in project["build-system"]["requires"] if r.startswith("wgpu")]
    assert len(built) == 1 and (m := re.fullmatch(r"wgpu==(\d+)\.(\d+)\.(\d+)", built[0]))
    major, minor = int(m[1]), int(m[2])
    assert f"wgpu>={m[1]}.{m[2]}.{m[3]},<{major}.{minor + 1}" in project["project"]["dependencies"]
    assert f'"{built[0]}"' in (root / "scripts" / "setup.sh").read_text()


def noisy(body, model=None, n=8, value=0.0):
    trace = kv.Trace(np.arange(float(n)), {"x": np.full(n, value)})
    reg = kv.LiftingRegistry()
    reg.register("x", model or kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
    return kv.Formula.parse(f"P >= 0.5 ({body})"), trace, reg


def close(a, b, n, p, sigmas=5.0):
    return abs(a - b) <= sigmas * math.sqrt(p * (1 - p) / n)


def gpu_and_cpu_near(f, trace, reg, seed, p, path="gpu", floor=0.0):
    """`check` (the GPU path where it can) and `check_distribution` (always the CPU)
    over 100000 draws of one seed, both within five standard errors of the exact
    probability `p` (errors no smaller than at `floor`). path "gpu": the device
    counted, its own generator giving another count than the CPU's; "cpu": the
    run went to the CPU loop, whose count then equals check_distribution's; None:
    either."""
    gpu = f.check(trace, reg, kv.SmcConfig(samples=100000, seed=seed))
    cpu, _ = f.check_distribution(trace, reg, kv.SmcConfig(samples=100000, seed=seed))
    spread = max(p, floor)
    assert close(gpu.probability, p, 100000, spread), (gpu.probability, p)
    assert close(cpu.probability, p, 100000, spread), (cpu.probability, p)
    if path is not None:
        assert (gpu.satisfactions == cpu.satisfactions) == (path == "cpu"), (gpu.satisfactions, path)
    return gpu, cpu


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
    # A literal that single precision cannot hold: the shader is refused, not fatal.
    f, trace, reg = noisy("x < 1e39")
    r = f.check(trace, reg, kv.SmcConfig(samples=100000, seed=9))
    assert r.satisfactions == 100000


# Where f32 cannot carry a run it goes to the CPU loop, whose count then equals
# that of check_distribution (always the CPU) for the same seed; elsewhere the
# GPU keeps it, and its own generator gives another count. Both within five
# standard errors of the exact probability.
T24 = 2.0 ** 24 + 2 * np.arange(8.0)
T20 = 2.0 ** 20 + 2 * np.arange(8.0)
GAUSS = kv.NoiseModel.gaussian(0.0, 1.0)
PRECISION_CASES = [
    # values far above the noise scale, and their ordinary neighbours
    ("x > 100000000.5", 1e8, None, GAUSS, 1 - st.norm.cdf(0.5), "cpu"),
    ("x > 1000000.5", 1e6, None, GAUSS, 1 - st.norm.cdf(0.5), "cpu"),
    ("x > 10000.5", 1e4, None, GAUSS, 1 - st.norm.cdf(0.5), "gpu"),
    ("x - 30000000 > 0.5", 3e7, None, GAUSS, 1 - st.norm.cdf(0.5), "cpu"),
    ("x - 3000 > 0.5", 3e3, None, GAUSS, 1 - st.norm.cdf(0.5), "gpu"),
    # window ends past the f32 grid of the time stamps (2^24 + 3 rounds to 2^24 + 4)
    ("always[0, 3] (x < 1)", 0.0, T24, GAUSS, st.norm.cdf(1.0) ** 2, "cpu"),
    ("once[0, 3] (x > 1)", 0.0, T24, GAUSS, 1 - st.norm.cdf(1.0), "cpu"),
    ("always[0, 4] (x < 1)", 0.0, T24, GAUSS, st.norm.cdf(1.0) ** 3, "gpu"),
    ("always[0, 2] (x < 1)", 0.0, T24, GAUSS, st.norm.cdf(1.0) ** 2, "gpu"),
    ("always[0, 3] (x < 1)", 0.0, T20, GAUSS, st.norm.cdf(1.0) ** 2, "gpu"),
    # underflow, of a product and of a noise parameter
    ("x * 1e-30 * 1e-30 > 0", 0.0, None, GAUSS, 0.5, "cpu"),
    ("x * 1e-15 * 1e-15 > 0", 0.0, None, GAUSS, 0.5, "gpu"),
    ("x > 0", 0.0, None, kv.NoiseModel.gaussian(0.0, 1e-50), 0.5, "cpu"),
    ("x > 0", 0.0, None, kv.NoiseModel.gaussian(0.0, 1e-40), 0.5, "cpu"),
    ("x > 0", 0.0, None, kv.NoiseModel.gaussian(0.0, 1e-30), 0.5, "gpu"),
    # a uniform whose width passes the f32 range (its draws there are not
    # finite), and one whose bounds do
    ("x > 1e38", 0.0, None, kv.NoiseModel.uniform(-3e38, 3e38), 1 / 3, "cpu"),
    ("x > 5e307", 0.0, None, kv.NoiseModel.uniform(-1e308, 1e308), 0.25, "cpu"),
    # exp past the shader's clamp at 87, and below it
    ("exp(x) > 1e38", 100.0, None, GAUSS, 1.0, "cpu"),
    ("exp(x) > 1e35", 80.0, None, GAUSS, 1 - st.norm.cdf(35 * math.log(10) - 80), "gpu"),
]


@needs_gpu
@pytest.mark.parametrize("body,value,times,model,p,path", PRECISION_CASES)
def test_single_precision_limits_choose_the_cpu(body, value, times, model, p, path):
    times = np.arange(8.0) if times is None else times
    trace = kv.Trace(times, {"x": np.full(8, value)})
    reg = kv.LiftingRegistry()
    reg.register("x", model, kv.NoiseInteraction.Additive)
    f = kv.Formula.parse(f"P >= 0.5 ({body})")
    gpu_and_cpu_near(f, trace, reg, 11, p, path, floor=1e-3)


# 459 samples at 10000 plus noise in [8, 9], where single precision resolves
# about 0.001: 31 of 100000 draws land undecided on the threshold, against a
# limit of about 6 for 32 satisfied draws, which the device cannot know before
# its last draws; the run goes to the CPU. Each of the first eight samples
# satisfies psi or phi (disjoint), and from the eighth on a run of phi ends in
# psi: p = (q_psi + q_phi)^7 q_psi / (1 - q_phi).
@needs_gpu
def test_a_run_single_precision_cannot_decide_counts_as_on_the_cpu():
    times = 0.5 * np.arange(459.0)
    trace = kv.Trace(times, {"x": np.full(459, 10000.0)})
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.truncated_normal(0.0, 1.0, 8.0, 9.0), kv.NoiseInteraction.Additive)
    a, b = 10008.206513633892, 10008.027795134407
    f = kv.Formula.parse(f"P >= 0.5 (always[0.0, 3.5987699797634747] ((x >= {a!r}) until (x < {b!r})))")
    tn = st.truncnorm(8.0, 9.0)
    q_psi, q_phi = tn.cdf(b - 10000.0), tn.sf(a - 10000.0)
    p = (q_psi + q_phi) ** 7 * q_psi / (1 - q_phi)
    gpu_and_cpu_near(f, trace, reg, 540530, p, "cpu")


@needs_gpu
@pytest.mark.parametrize("body,model,interaction,p", [
    ("x * 3 - 2 > 1.5", GAUSS, kv.NoiseInteraction.Additive, 1 - st.norm.cdf(7 / 6)),
    ("sin(x) > 0.3", GAUSS, kv.NoiseInteraction.Additive,
     st.norm.cdf(math.pi - math.asin(0.3)) - st.norm.cdf(math.asin(0.3))
     + st.norm.cdf(-math.pi - math.asin(0.3)) - st.norm.cdf(-2 * math.pi + math.asin(0.3))),
    ("sqrt(abs(x)) < 0.8", GAUSS, kv.NoiseInteraction.Additive, 2 * st.norm.cdf(0.64) - 1),
    ("ln(abs(x) + 0.1) < 0", GAUSS, kv.NoiseInteraction.Additive, 2 * st.norm.cdf(0.9) - 1),
    ("1 / (abs(x) + 1) > 0.6", GAUSS, kv.NoiseInteraction.Additive, 2 * st.norm.cdf(2 / 3) - 1),
    ("floor(x * 3) >= 1", GAUSS, kv.NoiseInteraction.Additive, 1 - st.norm.cdf(1 / 3)),
    ("x > 1.1", kv.NoiseModel.uniform(0.5, 1.5), kv.NoiseInteraction.Multiplicative, 0.4),
    ("x < 0.7", kv.NoiseModel.exponential(2.0), kv.NoiseInteraction.Additive, 1 - math.exp(-1.4)),
])
def test_ordinary_values_stay_on_the_gpu(body, model, interaction, p):
    # Nominal value 1 for the multiplicative model, 0 otherwise.
    value = 1.0 if interaction == kv.NoiseInteraction.Multiplicative else 0.0
    f, trace, reg = noisy(body, model, value=value)
    reg = kv.LiftingRegistry()
    reg.register("x", model, interaction)
    gpu_and_cpu_near(f, trace, reg, 3, p)


PHI1, PHI15 = st.norm.cdf(1.0), st.norm.cdf(1.5)


@needs_gpu
@pytest.mark.parametrize("body,p", [
    # At time 0: x1 < 1, and x0 < 1 or x2 < 1.
    ("eventually[0,1](always[0,1](x<1))", PHI1 * (1 - (1 - PHI1) ** 2)),
    # x0, x1 < 1 and x2 < 1.5.
    ("always[0,1](x<1) and always[0,2](x<1.5)", PHI1 ** 2 * PHI15),
    # x0 < 1 (the past window holds only sample 0) and x1, x2 < 1.5.
    ("once[0,1](x<1) and always[0,2](x<1.5)", PHI1 * PHI15 ** 2),
])
def test_two_window_nodes_over_256_samples_count_on_the_gpu(body, p):
    f, trace, reg = noisy(body, n=256)
    # Counted by the device, not by the CPU after a refusal.
    gpu_and_cpu_near(f, trace, reg, 1, p)


# Stamps exact in f32 and window bounds within or beyond the CPU's slack of
# 1e-9 of them: 0.000976562 is 5.6e-10 short of 2^-10 and takes it in,
# 0.00097656 is 2.5e-9 short and does not. The device counts each of them
# (its own generator gives another count than the CPU's), as the CPU does.
A1, B1 = 1 - PHI1, PHI1
UNTIL_FROM_1 = B1 * (A1 + (B1 - A1) * (A1 + (B1 - A1) * A1))  # x0 > -1, then x > 1 at sample 1, 2 or 3
WINDOW_EDGE_CASES = [
    ("always[0, 0.000976562] (x < 1)", PHI1 ** 2),
    ("always[0, 0.00097656] (x < 1)", PHI1),
    ("eventually[0.000976563, 0.002] (x > 1)", 1 - PHI1 ** 2),
    ("eventually[0.000976565, 0.002] (x > 1)", 1 - PHI1),
    ("eventually[0.002929688, 1] (historically[0, 0.000976562] (x < 1))", PHI1 ** 2),
    ("(x > -1) until[0.000976563, 1] (x > 1)", UNTIL_FROM_1),
    ("eventually[0.002929688, 1] ((x > -1) since[0.000976563, 1] (x > 1))", UNTIL_FROM_1),
]


@needs_gpu
@pytest.mark.parametrize("body,p", WINDOW_EDGE_CASES)
def test_window_ends_near_sample_times_count_as_on_the_cpu(body, p):
    trace = kv.Trace([0.0, 2.0 ** -10, 2.0 ** -9, 3 * 2.0 ** -10], {"x": np.zeros(4)})
    reg = kv.LiftingRegistry()
    reg.register("x", GAUSS, kv.NoiseInteraction.Additive)
    f = kv.Formula.parse(f"P >= 0.5 ({body})")
    gpu_and_cpu_near(f, trace, reg, 13, p)


# Sums of 70 variables whose samplers loop (once per trial, or per uniform
# factor): the device counts them. Sums of many binomials of 1000 trials pass
# a software device's cap on loop passes and go to the CPU; the C++ tests
# cover those with fewer draws than this path takes.
@needs_gpu
@pytest.mark.parametrize("model,threshold,p", [
    (kv.NoiseModel.poisson(5.0), 350.5, st.poisson(350).sf(350)),
    (kv.NoiseModel.binomial(10, 0.5), 350.5, st.binom(700, 0.5).sf(350)),
])
def test_sums_of_many_variables_count_on_the_gpu(model, threshold, p):
    names = [f"v{i:02d}" for i in range(70)]
    trace = kv.Trace([0.0], {name: [0.0] for name in names})
    reg = kv.LiftingRegistry()
    for name in names:
        reg.register(name, model, kv.NoiseInteraction.Additive)
    f = kv.Formula.parse(f"P >= 0.5 ({' + '.join(names)} > {threshold})")
    gpu_and_cpu_near(f, trace, reg, 17, p)


@needs_gpu
def test_the_gpu_paths_write_nothing_to_stderr():
    # Without XDG_RUNTIME_DIR (containers, CI, servers) Mesa's device-select
    # layer has libwayland print an error line on every adapter enumeration.
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "NODEVICE_SELECT")}
    code = """
        import ctypes
        import numpy as np
        import _kavrel as kv
        E = kv.SimExpr
        t = kv.Trace(np.arange(8.0), {"x": np.zeros(8)})
        reg = kv.LiftingRegistry()
        reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
        f = kv.Formula.parse("P >= 0.5 (always[0, 3] (x < 1))")
        gpu = f.check(t, reg, kv.SmcConfig(samples=100000, seed=2)).satisfactions
        cpu = f.check_distribution(t, reg, kv.SmcConfig(samples=100000, seed=2))[0].satisfactions
        m = kv.SimModel(["x"], 1.0, 10, [E.constant(0.0)], [E.prev(0) + E.noise(0)],
                        [kv.NoiseModel.gaussian(0.0, 1.0)])
        split = kv.Formula.parse("P >= 0.9 (always (x < 3))").check_rare_event_gpu(m, kv.RareEventConfig(particles=256))
        # The process's environment is left as it was.
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        print(kv.gpu.is_available(), gpu != cpu, split.particles, getenv(b"NODEVICE_SELECT"))
        """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True", "256", "None"]
    assert out.stderr == ""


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


TN = kv.NoiseModel.truncated_normal
POISSON = kv.NoiseModel.poisson
BETA = kv.NoiseModel.beta
GAMMA = kv.NoiseModel.gamma
WEIBULL = kv.NoiseModel.weibull
LOGNORMAL = kv.NoiseModel.log_normal
STUDENT_T = kv.NoiseModel.student_t

SAMPLER_CASES = [
    # Bounds holding little mass: 256 tries of rejection from the normal once
    # fell back to the clamped mean.
    (TN(0.0, 1.0, 3.0, 4.0), "x > 3.5", st.truncnorm(3, 4).sf(3.5)),
    (TN(0.0, 1.0, -4.0, -3.0), "x < -3.2", st.truncnorm(-4, -3).cdf(-3.2)),
    (TN(0.0, 1.0, 6.0, 6.5), "x > 6.1", st.truncnorm(6, 6.5).sf(6.1)),
    (TN(0.0, 1.0, 1.3, 30.0), "x > 1.7", st.truncnorm(1.3, 30).sf(1.7)),
    (TN(10.0, 3.0, 5.5, 7.0), "x > 6.2", st.truncnorm(-1.5, -1.0, loc=10, scale=3).sf(6.2)),
    (TN(0.0, 1.0, -0.1, 0.1), "x > 0.04", st.truncnorm(-0.1, 0.1).sf(0.04)),
    # So far out that the CPU's inverse CDF once returned the bound every time.
    (TN(0.0, 1.0, 8.0, 9.0), "x > 8.05", st.truncnorm(8, 9).sf(8.05)),
    (TN(0.0, 1.0, -50.0, -40.0), "x < -40.1", st.truncnorm(-50, -40).cdf(-40.1)),
    # Bounds holding a good share keep the rejection sampler.
    (TN(0.0, 1.0, 0.0, 1.0), "x > 0.5", st.truncnorm(0, 1).sf(0.5)),
    (TN(0.0, 1.0, -1.0, 1.0), "x > 0.3", st.truncnorm(-1, 1).sf(0.3)),
    # Rates from 30 on were a rounded normal.
    (POISSON(30.0), "x <= 21.5", st.poisson(30).cdf(21)),
    (POISSON(30.0), "x <= 30.5", st.poisson(30).cdf(30)),
    (POISSON(30.0), "x <= 39.5", st.poisson(30).cdf(39)),
    (POISSON(31.0), "x <= 22.5", st.poisson(31).cdf(22)),
    (POISSON(1000.0), "x <= 950.5", st.poisson(1000).cdf(950)),
    (POISSON(29.0), "x <= 20.5", st.poisson(29).cdf(20)),
    # Both gammas flushed to 0 and gave 0.5.
    (BETA(1e-3, 1e-3), "x > 0.5", 0.5),
    (BETA(1e-3, 2e-3), "x > 0.5", st.beta(1e-3, 2e-3).sf(0.5)),
    (BETA(0.05, 0.05), "x < 1e-20", st.beta(0.05, 0.05).cdf(1e-20)),
    (BETA(0.01, 2.0), "x < 1e-30", st.beta(0.01, 2).cdf(1e-30)),
    (BETA(0.5, 0.5), "x > 0.9", st.beta(0.5, 0.5).sf(0.9)),
    (BETA(2.0, 3.0), "x > 0.4", st.beta(2, 3).sf(0.4)),
]


@needs_gpu
@pytest.mark.parametrize("model,body,p", SAMPLER_CASES)
def test_gpu_and_cpu_samplers_draw_their_distributions(model, body, p):
    f, trace, reg = noisy(body, model)
    gpu_and_cpu_near(f, trace, reg, 21, p)  # drawn on the device


# Single precision ends near 3.4e38. A truncated normal's nearer bound past
# that many standard deviations holds the whole mass (p = 1: CPU and device
# agree on every draw); where only a bound's distance from the mean passes it,
# the device still draws the spread, and its own generator gives another
# count than the CPU's. Beta draws below the normal range of f32 come out as
# 0 on the device, so a threshold among them sends the run to the CPU; so do
# gamma and Weibull draws whose small power fell there before the scale
# multiplied it, and log-normal draws past the range of exp. A Student t whose
# chi-square fell there is drawn again in logarithms and stays on the device.
F32_EDGE_CASES = [
    # 1e40 standard deviations out, both tails
    (TN(0.0, 1e-30, 1e10, 2e10), "x < 1.5e10", 1.0, None),
    (TN(0.0, 1e-30, -2e10, -1e10), "x > -1.5e10", 1.0, None),
    # 3.4029e38, just past the f32 maximum; then only the far bound past it
    (TN(0.0, 1e-28, 3.4029e10, 4e10), "x < 3.6e10", 1.0, None),
    (TN(0.0, 1e-28, -4e10, -3.4029e10), "x > -3.6e10", 1.0, None),
    (TN(0.0, 1e-28, 3.39e10, 3.41e10), "x < 3.4e10", 1.0, None),
    # distances from the mean past the f32 maximum, ordinary standardised bounds
    (TN(-2e38, 1e38, 1.3e38, 1.6e38), "x < 1.45e38", st.truncnorm(3.3, 3.6).cdf(3.45), "gpu"),
    (TN(2e38, 1e38, -1.6e38, -1.3e38), "x > -1.45e38", st.truncnorm(3.3, 3.6).cdf(3.45), "gpu"),
    (TN(-2e38, 1e37, 2e38, 3e38), "x < 2.01e38", st.truncnorm(40, 50).cdf(40.1), "gpu"),
    # rejection from the normal (a seventh of the mass), sd * z past the maximum
    (TN(-3e38, 3e38, 0.0, 3e38), "x > 1e38", st.truncnorm(1, 2).sf(4 / 3), "gpu"),
    # x > 1e-50, with half the draws or more below 1e-38
    (BETA(1e-3, 1e-3), "x * 1e30 > 1e-20", st.beta(1e-3, 1e-3).sf(1e-50), "cpu"),
    (BETA(1e-3, 2e-3), "x * 1e30 > 1e-20", st.beta(1e-3, 2e-3).sf(1e-50), "cpu"),
    # above the normal range the device still counts
    (BETA(1e-3, 1e-3), "x > 1e-37", st.beta(1e-3, 1e-3).sf(1e-37), "gpu"),
    (BETA(1e-2, 1e-2), "x > 1e-37", st.beta(1e-2, 1e-2).sf(1e-37), "gpu"),
    # a tenth of the draws or more between the threshold and 1e-38 times the scale
    (GAMMA(0.01, 1.0), "x * 1e30 > 1e-20", st.gamma(0.01).sf(1e-50), "cpu"),
    (GAMMA(1e-3, 1e30), "x > 1e-20", st.gamma(1e-3, scale=1e30).sf(1e-20), "cpu"),
    (GAMMA(0.01, 1e-10), "x * 1e30 > 1e-20", st.gamma(0.01, scale=1e-10).sf(1e-50), "cpu"),
    (WEIBULL(0.05, 1e10), "x > 1e-35", st.weibull_min(0.05, scale=1e10).sf(1e-35), "cpu"),
    (LOGNORMAL(-100.0, 1.0), "x * 1e30 > 1e-14", st.lognorm(1.0, scale=math.exp(-100)).sf(1e-44), "cpu"),
    # a chi-square below the normal range leaves a Student t draw without a bound
    (STUDENT_T(0.05, 0.0, 1e-30), "x > 1e-10", st.t(0.05, scale=1e-30).sf(1e-10), "cpu"),
    (STUDENT_T(0.1, 0.0, 1e-30), "x < -1", st.t(0.1, scale=1e-30).cdf(-1), "cpu"),
    # thresholds above 1e-38 times the scale
    (GAMMA(0.01, 1.0), "x > 1e-30", st.gamma(0.01).sf(1e-30), "gpu"),
    (GAMMA(1e-3, 1e30), "x > 1e-5", st.gamma(1e-3, scale=1e30).sf(1e-5), "gpu"),
    (WEIBULL(0.05, 1e10), "x > 1e-25", st.weibull_min(0.05, scale=1e10).sf(1e-25), "gpu"),
]


@needs_gpu
@pytest.mark.parametrize("model,body,p,path", F32_EDGE_CASES)
def test_samplers_at_the_ends_of_single_precision_count_as_on_the_cpu(model, body, p, path):
    f, trace, reg = noisy(body, model)
    gpu_and_cpu_near(f, trace, reg, 23, p, path, floor=1e-3)


@needs_gpu
@pytest.mark.parametrize("model,level,p", [
    (TN(0.0, 1.0, 3.0, 4.0), 3.5, st.truncnorm(3, 4).sf(3.5)),
    (BETA(1e-3, 1e-3), 0.5, 0.5),
])
def test_gpu_splitting_draws_the_same_samplers(model, level, p):
    # One noisy step after x = 0: the violation probability is P(noise >= level).
    m = kv.SimModel(["x"], 1.0, 1, [E.constant(0.0)], [E.noise(0)], [model])
    f = kv.Formula.parse(f"P >= 0.5 (always (x < {level}))")
    r = f.check_rare_event_gpu(m, kv.RareEventConfig(particles=8192, seed=3))
    assert abs(r.violation_probability - p) <= 5 * math.sqrt(p * (1 - p) / 8192)


# ---- multilevel splitting on the GPU ----

E = kv.SimExpr


def walk(noise=None, dt=1.0, horizon=100):
    noise = noise or kv.NoiseModel.gaussian(0.0, 0.1)
    return kv.SimModel(["x"], dt, horizon, [E.constant(0.0)], [E.prev(0) + E.noise(0)], [noise])


def walk_reference(paths=200000, steps=100, level=3.0):
    rng = np.random.default_rng(2024)
    hits = 0
    for _ in range(paths // 50000):
        x = np.cumsum(rng.normal(0.0, 0.1, size=(50000, steps)), axis=1)
        hits += np.count_nonzero((x >= level).any(axis=1))
    return hits / paths


@needs_gpu
def test_gpu_splitting_matches_monte_carlo_and_repeats():
    f = kv.Formula.parse("P >= 0.99 (always (x < 3))")
    m = walk()
    r = f.check_rare_event_gpu(m)
    ref = walk_reference()
    assert ref / 1.5 <= r.violation_probability <= ref * 1.5
    assert r.particles == 4096 and 1 <= r.levels <= 64
    assert repr(r).startswith("GpuSplittingEstimate(violation_probability=0.00")
    # The defaults are particles 4096, margin 0 and seed 42; the same seed repeats exactly.
    again = f.check_rare_event_gpu(model=m, config=kv.RareEventConfig(particles=4096, margin=0.0, seed=42))
    assert (again.violation_probability, again.levels) == (r.violation_probability, r.levels)


@needs_gpu
def test_gpu_splitting_stops_at_once_when_every_score_is_equal():
    f = kv.Formula.parse("P >= 0.99 (always (x < 3))")
    flat = kv.SimModel(["x"], 1.0, 10, [E.constant(0.0)], [E.prev(0)], [])
    r = f.check_rare_event_gpu(flat, kv.RareEventConfig(particles=16))
    assert (r.violation_probability, r.particles, r.levels) == (0.0, 16, 0)
    # A margin that round 0 already reaches: the plain fraction, no levels.
    r = f.check_rare_event_gpu(walk(), kv.RareEventConfig(particles=64, margin=-10.0))
    assert (r.violation_probability, r.levels) == (1.0, 0)


def walk_from(x0, sd, horizon=100):
    return kv.SimModel(["x"], 1.0, horizon, [E.constant(x0)], [E.prev(0) + E.noise(0)],
                       [kv.NoiseModel.gaussian(0.0, sd)])


@needs_gpu
def test_gpu_splitting_refuses_what_single_precision_cannot_follow():
    message = "^GPU run failed: single precision cannot carry this run: "
    # A walk from 1e8: steps of 0.3 vanish on the f32 grid of 8.
    with pytest.raises(kv.EvaluationError, match=message + "in round 0 a particle's state or score"):
        kv.Formula.parse("P >= 0.5 (always (x < 100000001))").check_rare_event_gpu(walk_from(1e8, 0.3))
    with pytest.raises(kv.EvaluationError, match=message + "noise source 0 has a parameter outside"):
        kv.Formula.parse("P >= 0.5 (always (x < 1))").check_rare_event_gpu(walk_from(0.0, 1e-50))
    # Without noise the margin's sign must survive: 99999999 rounds to 1e8 = x.
    flat = kv.SimModel(["x"], 1.0, 10, [E.constant(1e8)], [E.prev(0)], [])
    with pytest.raises(kv.EvaluationError, match=message):
        kv.Formula.parse("P >= 0.5 (always (x < 99999999))").check_rare_event_gpu(flat, kv.RareEventConfig(particles=16))
    r = kv.Formula.parse("P >= 0.5 (always (x < 100000016))").check_rare_event_gpu(
        flat, kv.RareEventConfig(particles=16))
    assert r.violation_probability == 0.0


# One noisy step from 0. Gamma draws whose small power fell below the normal
# range of f32 before the scale multiplied it, and log-normal draws past the
# range of exp, are 0 on the device: a threshold among them leaves the
# violation open, and the run is refused; above 1e-38 times the scale the
# device splits.
@needs_gpu
@pytest.mark.parametrize("model,body,p", [
    (GAMMA(0.01, 1e30), "x < 1e-20", None),
    (GAMMA(1e-3, 1e30), "x < 1e-20", None),
    (LOGNORMAL(-100.0, 1.0), "x * 1e30 < 1e-14", None),
    (GAMMA(1e-3, 1e30), "x < 1e-5", st.gamma(1e-3, scale=1e30).sf(1e-5)),
    (GAMMA(0.01, 1.0), "x < 1e-30", st.gamma(0.01).sf(1e-30)),
])
def test_gpu_splitting_refuses_draws_scaled_below_the_normal_range(model, body, p):
    m = kv.SimModel(["x"], 1.0, 1, [E.constant(0.0)], [E.noise(0)], [model])
    f = kv.Formula.parse(f"P >= 0.5 (always ({body}))")
    config = kv.RareEventConfig(particles=8192, seed=3)
    if p is None:
        with pytest.raises(kv.EvaluationError, match="^GPU run failed: single precision cannot carry this run: "
                                                     "in round 0 a particle's state or score"):
            f.check_rare_event_gpu(m, config)
    else:
        r = f.check_rare_event_gpu(m, config)
        assert abs(r.violation_probability - p) <= 5 * math.sqrt(p * (1 - p) / 8192), (r.violation_probability, p)


def gamma_reach_walk(scale, draws, horizon):
    """A walk from 0 whose start also takes `draws` gamma draws of shape 1e-3,
    nearly all below the normal range of f32 before the scale multiplies
    them, and whose value they leave at 0: only their reach is carried on."""
    tiny = E.noise(1)
    for _ in range(draws - 1):
        tiny = tiny + E.noise(1)
    return kv.SimModel(["x"], 1.0, horizon, [E.constant(0.0) * tiny], [E.prev(0) + E.noise(0)],
                       [kv.NoiseModel.gaussian(0.0, 0.1), GAMMA(1e-3, scale)])


# The reach of a step's draws is their sum: 16 draws each within the split
# limit (0.1 / 128, about 33 reaches of 2.35e-38 * 1.33e33) exceed it
# together; a quarter of that scale stays within it.
@needs_gpu
@pytest.mark.parametrize("scale,refused", [(1.33e33, True), (3e32, False)])
def test_gpu_splitting_sums_the_reach_of_one_step(scale, refused):
    f = kv.Formula.parse("P >= 0.5 (always (x < 1))")
    m = gamma_reach_walk(scale, 16, 1)
    if refused:
        with pytest.raises(kv.EvaluationError, match="^GPU run failed: single precision cannot carry this run: "
                                                     "in round 0 a particle's state or score"):
            f.check_rare_event_gpu(m)
    else:
        assert f.check_rare_event_gpu(m).violation_probability == 0.0


# A resampled particle goes on from its survivor's state, whose reach it
# carries: near the level its margins come within that reach (about 5e-5 at
# a scale of 2e33) of 0 only in later rounds. At a scale of 1e20 the reach is
# far below the states' rounding.
@needs_gpu
@pytest.mark.parametrize("scale,refused", [(2e33, True), (1e20, False)])
def test_gpu_splitting_resampled_particles_keep_their_reach(scale, refused):
    f = kv.Formula.parse("P >= 0.99 (always (x < 3.5))")
    m = gamma_reach_walk(scale, 1, 100)
    if refused:
        with pytest.raises(kv.EvaluationError, match="^GPU run failed: single precision cannot carry this run: "
                                                     "in round [1-9][0-9]* a particle's state or score"):
            f.check_rare_event_gpu(m)
    else:
        r = f.check_rare_event_gpu(m)
        assert 1e-4 < r.violation_probability < 1e-3 and r.levels > 1


@needs_gpu
def test_gpu_splitting_keeps_ordinary_offsets():
    # From 1e4 the walk still moves in f32: the same law as from 0 with level 1.
    rng = np.random.default_rng(7)
    ref = np.mean((np.cumsum(rng.normal(0.0, 0.3, size=(100000, 100)), axis=1) >= 1.0).any(axis=1))
    for x0 in (0.0, 1e4):
        f = kv.Formula.parse(f"P >= 0.5 (always (x < {x0 + 1:.1f}))")
        r = f.check_rare_event_gpu(walk_from(x0, 0.3), kv.RareEventConfig(particles=4096))
        assert abs(r.violation_probability - ref) <= 5 * math.sqrt(ref * (1 - ref) / 4096)


REFUSALS = [
    ("always (x < 3)", {}, kv.SemanticError,
     "statistical checking needs a formula wrapped in the probabilistic operator `P`"),
    ("P >= 0.9 (eventually (x < 3))", {}, kv.EvaluationError,
     "could not transpile to a GPU shader: the GPU splitter needs an always-shaped inner formula; "
     "run check_rare_event on the CPU"),
    ("P >= 0.9 (always[1, 3] (x < 3))", {}, kv.EvaluationError,
     "could not transpile to a GPU shader: the GPU splitter needs an always window starting at 0, "
     "got lower bound 1; run check_rare_event on the CPU"),
    ("P >= 0.9 (always (eventually (x > 0)))", {}, kv.EvaluationError,
     "could not transpile to a GPU shader: the GPU splitter needs an atemporal inner predicate; "
     "run check_rare_event on the CPU"),
    ("P >= 0.9 (always (x < 3))", {"particles": 15}, kv.EvaluationError,
     "invalid gpu splitting configuration: at least 16 particles are required, got 15"),
]


@pytest.mark.parametrize("text,config,exc,message", REFUSALS)
def test_gpu_splitting_checks(text, config, exc, message):
    with pytest.raises(exc) as info:
        kv.Formula.parse(text).check_rare_event_gpu(walk(), kv.RareEventConfig(**config))
    assert str(info.value) == message


@pytest.mark.parametrize("noise,family", [
    (kv.NoiseModel.bootstrap([1.0, 2.0]), "bootstrap"),
    (kv.NoiseModel.binomial(5000, 0.5), "binomial"),
])
def test_gpu_splitting_refuses_noise_without_a_sampler(noise, family):
    f = kv.Formula.parse("P >= 0.9 (always (x < 3))")
    with pytest.raises(kv.EvaluationError, match=f"^GPU run failed: the {family} noise family has no GPU sampler"):
        f.check_rare_event_gpu(walk(noise))


@needs_gpu
def test_gpu_splitting_predicate_on_a_missing_variable():
    with pytest.raises(kv.SemanticError, match="variable `y`"):
        kv.Formula.parse("P >= 0.9 (always (y < 3))").check_rare_event_gpu(walk())


def test_gpu_splitting_argument_errors():
    f = kv.Formula.parse("P >= 0.9 (always (x < 3))")
    with pytest.raises(TypeError, match="argument 'model': 'int' object cannot be cast as 'SimModel'"):
        f.check_rare_event_gpu(1)
    with pytest.raises(TypeError, match="argument 'config'"):
        f.check_rare_event_gpu(walk(), config=3)
    assert f.check_rare_event_gpu.__doc__ == (
        "Estimate a rare violation probability on the GPU by multilevel splitting.")


@needs_gpu
def test_gpu_splitting_refuses_buffers_past_the_device_limits():
    f = kv.Formula.parse("P >= 0.9 (always (x < 3))")
    with pytest.raises(kv.EvaluationError, match="needs 65536 workgroups, past the 65535"):
        f.check_rare_event_gpu(walk(horizon=1), kv.RareEventConfig(particles=16777216))
    with pytest.raises(kv.EvaluationError, match="exceeds the u32 index space"):
        f.check_rare_event_gpu(walk(horizon=10**6), kv.RareEventConfig(particles=8192))
    with pytest.raises(kv.EvaluationError, match="bytes the device binds at once"):
        f.check_rare_event_gpu(walk(horizon=10**4), kv.RareEventConfig(particles=8192))


def test_gpu_splitting_without_a_device():
    out = run_without_device(
        """
        import _kavrel as kv
        E = kv.SimExpr
        m = kv.SimModel(["x"], 1.0, 10, [E.constant(0.0)], [E.prev(0) + E.noise(0)],
                        [kv.NoiseModel.gaussian(0.0, 0.1)])
        f = kv.Formula.parse("P >= 0.9 (always (x < 3))")
        for config in (kv.RareEventConfig(particles=8), None):
            try:
                f.check_rare_event_gpu(m, config)
            except kv.EvaluationError as e:
                print(e)
        """
    ).splitlines()
    assert out == [
        "invalid gpu splitting configuration: at least 16 particles are required, got 8",
        "GPU run failed: no compatible GPU adapter for the splitting path",
    ]


@needs_gpu
def test_gpu_splitting_raises_on_a_nan_score():
    # 1e20 squared overflows single precision: inf - 2 inf is NaN at every step.
    f = kv.Formula.parse("P >= 0.5 (always (x*x - x*x*2 > 0))")
    m = kv.SimModel(["x"], 1.0, 10, [E.constant(1e20)], [E.prev(0)], [])
    with pytest.raises(kv.EvaluationError) as e:
        f.check_rare_event_gpu(m, kv.RareEventConfig(particles=64))
    assert str(e.value) == (
        "GPU run failed: particle 0 scored NaN in round 0; a splitting level needs scores that are numbers"
    )
    # A NaN of the model's own, without noise: named as a NaN, not as a
    # rounding that single precision cannot carry.
    m = kv.SimModel(["x"], 1.0, 10, [E.constant(2.0)], [E.prev(0)], [])
    with pytest.raises(kv.EvaluationError) as e:
        kv.Formula.parse("P >= 0.5 (always ((1.5 - x) ^ 0.5 > 0.05))").check_rare_event_gpu(
            m, kv.RareEventConfig(particles=64))
    assert str(e.value) == (
        "GPU run failed: particle 0 scored NaN in round 0; a splitting level needs scores that are numbers"
    )
    # A margin that is NaN only beyond x = 1.5, which particles reach after
    # restarts from survivors: the resampling rounds report it too.
    f = kv.Formula.parse("P >= 0.5 (always ((1.5 - x) ^ 0.5 > 0.05))")
    with pytest.raises(kv.EvaluationError, match=r"scored NaN in round [1-9]"):
        f.check_rare_event_gpu(walk(horizon=20), kv.RareEventConfig(particles=64, seed=2))


@needs_gpu
def test_gpu_splitting_never_scores_a_window_the_device_cut_short():
    # x = 1e-4 (k - 1) at step k: x passes 6.8 at step 68002, inside a window
    # of 70001 steps, so every particle violates. A software device that ends
    # the simulation loop early must say so instead of reporting 0.
    m = kv.SimModel(["x"], 1.0, 70000, [E.constant(0.0)], [E.time() * E.constant(0.0001)], [])
    f = kv.Formula.parse("P >= 0.5 (always (x < 6.8))")
    try:
        r = f.check_rare_event_gpu(m, kv.RareEventConfig(particles=16))
    except kv.EvaluationError as e:
        assert "the device stopped the simulation of particle 0 early in round 0" in str(e)
    else:
        assert r.violation_probability == 1.0


# A binomial draw loops once per trial: 70 steps of 1000 trials each spend
# more loop passes than a software device runs in one invocation, and its
# refusal names the trials; a window of 70000 steps without noise names the
# window. A device without such a cap runs both.
@needs_gpu
@pytest.mark.parametrize("model,body,message", [
    (kv.SimModel(["x"], 1.0, 70, [E.constant(0.0)], [E.prev(0) + E.noise(0) + E.constant(-500.0)],
                 [kv.NoiseModel.binomial(1000, 0.5)]),
     "always (x < 60.0)",
     "GPU run failed: the device stopped the simulation of particle 0 early in round 0; noise source 0 draws "
     "1000 binomial trials at each of 70 steps, more loop passes than the device runs in one pass: lower the "
     "trials, or shorten the window or the horizon"),
    (kv.SimModel(["x"], 1.0, 70000, [E.constant(0.0)], [E.time() * E.constant(0.0001)], []),
     "always (x < 6.8)",
     "GPU run failed: the device stopped the simulation of particle 0 early in round 0; the window has more "
     "steps than the device runs in one pass: shorten the window or the horizon"),
], ids=["binomial trials", "window"])
def test_gpu_splitting_names_what_spent_the_device_loop_passes(model, body, message):
    f = kv.Formula.parse(f"P >= 0.9 ({body})")
    try:
        r = f.check_rare_event_gpu(model, kv.RareEventConfig(particles=64))
    except kv.EvaluationError as e:
        assert str(e) == message
    else:
        assert 0.0 < r.violation_probability <= 1.0


# 100 variables: x0 a walk of Binomial(1000, 1/2) steps from a Binomial(1000,
# 1/2) start, x99 its copy one step late, the rest 0. x99 only grows, so each
# particle's score is that of its last step, and x99 there is Binomial(53000,
# 1/2). The roll of 54 steps spends a software device's loop passes inside the
# last step's passes over the variables: that row of the trajectory was left
# partly unwritten while the step loop ended as it should, and particles
# continued from it scored below their level (an estimate of 1e-22 for 1.3e-3).
# Refused now; a device without a cap on loop passes estimates it.
@needs_gpu
def test_gpu_splitting_never_continues_a_row_the_device_left_unwritten():
    d = 100
    advance = [E.prev(0) + E.noise(0)] + [E.constant(0.0)] * (d - 2) + [E.prev(0)]
    init = [E.noise(1)] + [E.constant(0.0)] * (d - 1)
    trials = kv.NoiseModel.binomial(1000, 0.5)
    m = kv.SimModel([f"x{i}" for i in range(d)], 1.0, 53, init, advance, [trials, trials])
    level = 26845.5
    f = kv.Formula.parse(f"P >= 0.9 (always (x{d - 1} < {level}))")
    try:
        r = f.check_rare_event_gpu(m, kv.RareEventConfig(particles=4096, seed=3))
    except kv.EvaluationError as e:
        assert "the device stopped the simulation of particle" in str(e)
    else:
        exact = st.binom.sf(level, 53000, 0.5)
        assert exact / 3 < r.violation_probability < 3 * exact, (r.violation_probability, exact)


# x is 0 at step 0 and a fresh N(0, 1) at every later step, so a window that
# holds k later steps is violated with probability 1 - Phi(2)^k. The steps'
# times are dt summed one at a time (0.1 three times is 0.30000000000000004),
# and a window takes in each step within its bound widened by the CPU's slack
# of 1e-9. The splitting estimate's relative spread is about
# sqrt((levels + 1) / particles).
@needs_gpu
@pytest.mark.parametrize("dt,bound,steps", [
    (0.1, "0.3", 3),
    (0.2, "0.6", 3),
    (1.1, "3.3", 3),
    (0.05, "0.15", 3),
    (0.1, "0.2999999995", 3),
    (0.1, "0.299999998", 2),
    (0.25, "0.75", 3),
])
def test_gpu_splitting_windows_take_the_steps_the_cpu_takes(dt, bound, steps):
    m = kv.SimModel(["x"], dt, 30, [E.constant(0.0)], [E.noise(0)], [GAUSS])
    f = kv.Formula.parse(f"P >= 0.9 (always[0, {bound}] (x < 2.0))")
    r = f.check_rare_event_gpu(m, kv.RareEventConfig(particles=16384, seed=1))
    p = 1 - st.norm.cdf(2.0) ** steps
    assert abs(r.violation_probability - p) <= 5 * p * math.sqrt((r.levels + 1) / 16384), (r, p)
