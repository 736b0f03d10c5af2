"""Fixed-sample estimates and sequential tests over lifted traces, against
closed-form satisfaction probabilities and the `stats` intervals."""
import math
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import stats as st

import _kavrel as kv

M = kv.IntervalMethod
SPRT = kv.SprtVerdict
BAYES = kv.BayesVerdict


def trace(n=20, value=0.0):
    return kv.Trace(np.arange(float(n)), {"x": np.full(n, value)})


def registry(model=None, interaction=kv.NoiseInteraction.Additive, name="x"):
    reg = kv.LiftingRegistry()
    if model is not None:
        reg.register(name, model, interaction)
    return reg


def within_binomial_bound(result, p, sigmas=5.0):
    sd = math.sqrt(p * (1 - p) / result.samples)
    return abs(result.probability - p) <= sigmas * sd


# (noise, body, exact satisfaction probability): one sample gives p, an
# `always` over k independent samples p^k.
PHI1 = st.norm.cdf(1.0)
CASES = [
    (kv.NoiseModel.gaussian(0.0, 1.0), "x < 1", PHI1),
    (kv.NoiseModel.gaussian(0.0, 1.0), "always[0, 4] (x < 1)", PHI1**5),
    (kv.NoiseModel.uniform(-1.0, 1.0), "x < 0.5", 0.75),
    (kv.NoiseModel.uniform(-1.0, 1.0), "always[0, 3] (x < 0.5)", 0.75**4),
    (kv.NoiseModel.uniform(-1.0, 1.0), "eventually[0, 2] (x > 0.5)", 1 - 0.75**3),
]


@pytest.mark.parametrize("noise,body,p", CASES)
def test_estimate_matches_closed_form(noise, body, p):
    f = kv.Formula.parse(f"P >= 0.5 ({body})")
    r = f.check(trace(), registry(noise), kv.SmcConfig(samples=20000, seed=7))
    assert r.samples == 20000 and r.probability == r.satisfactions / 20000
    assert within_binomial_bound(r, p)
    assert r.interval.lower <= r.probability <= r.interval.upper
    assert r.holds == (r.probability >= 0.5)


@pytest.mark.parametrize("method", [M.Wilson, M.ClopperPearson, M.Jeffreys, M.AgrestiCoull])
def test_interval_is_stats_of_the_same_counts(method):
    f = kv.Formula.parse("P > 0.2 (always[0, 2] (x < 0.5))")
    t, reg = trace(), registry(kv.NoiseModel.uniform(-1.0, 1.0))
    cfg = kv.SmcConfig(samples=3000, confidence=0.9, seed=3, method=method)
    r = f.check(t, reg, cfg)
    ref = kv.stats.interval(r.satisfactions, r.samples, 0.9, method)
    assert (r.interval.lower, r.interval.upper, r.interval.level) == (ref.lower, ref.upper, ref.level)
    assert r.interval is r.interval
    c = f.check_conservative(t, reg, cfg)
    cp = kv.stats.clopper_pearson(r.satisfactions, r.samples, 0.9)
    assert (c.probability, c.satisfactions, c.samples, c.holds) == (r.probability, r.satisfactions, r.samples, r.holds)
    assert (c.interval.lower, c.interval.upper, c.interval.level) == (cp.lower, cp.upper, 0.9)


def test_distribution_matches_estimate_and_moments():
    f = kv.Formula.parse("P >= 0.5 (x < 1)")
    t, reg = trace(), registry(kv.NoiseModel.gaussian(0.0, 1.0))
    cfg = kv.SmcConfig(samples=20000, seed=11)
    r, d = f.check_distribution(t, reg, cfg)
    assert r.satisfactions == f.check(t, reg, cfg).satisfactions
    assert d.count == 20000
    # Robustness 1 - x with x ~ N(0, 1): mean 1, variance 1.
    assert abs(d.mean - 1.0) < 5 / math.sqrt(20000)
    assert abs(d.variance - 1.0) < 0.05 and d.std_dev == math.sqrt(d.variance)
    assert d.min < -2.0 and d.max > 4.0
    assert repr(d).startswith("RobustnessDistribution(count=20000, mean=")


def test_distribution_of_one_draw():
    f = kv.Formula.parse("P >= 0.5 (x < 1)")
    r, d = f.check_distribution(trace(), registry(kv.NoiseModel.dirac(1.5)), kv.SmcConfig(samples=1))
    assert (d.count, d.mean, d.variance, d.min, d.max) == (1, -0.5, 0.0, -0.5, -0.5)
    assert r.satisfactions == 0 and repr(r) == "SmcResult(probability=0, holds=false)"


def test_draw_seeds_wrap_and_match_lifting():
    f = kv.Formula.parse("P >= 0.5 (always[0, 5] (x < 1))")
    t, reg = trace(), registry(kv.NoiseModel.gaussian(0.0, 1.0))
    body = kv.Formula.parse("always[0, 5] (x < 1)")
    _, d = f.check_distribution(t, reg, kv.SmcConfig(samples=2, seed=2**64 - 1))
    values = [body.robustness(reg.lift(t, seed)) for seed in (2**64 - 1, 0)]
    assert (d.min, d.max) == (min(values), max(values))
    assert d.mean == (values[0] + values[1]) / 2


@pytest.mark.parametrize(
    "text,holds", [("P >= 1 (x < 1)", True), ("P > 1 (x < 1)", False), ("P <= 1 (x < 1)", True), ("P < 1 (x < 1)", False)]
)
def test_holds_at_the_threshold(text, holds):
    # A registry that names no signal of the trace leaves every draw at the base values.
    r = kv.Formula.parse(text).check(trace(), registry(kv.NoiseModel.gaussian(0.0, 1.0), name="y"),
                                     kv.SmcConfig(samples=50))
    assert (r.probability, r.satisfactions, r.holds) == (1.0, 50, holds)


def test_defaults_and_repr():
    r = kv.Formula.parse("P >= 0.5 (x < 1)").check(trace(), registry())
    assert (r.samples, r.interval.level, r.satisfactions) == (10000, 0.95, 10000)
    assert repr(r) == "SmcResult(probability=1, holds=true)"
    with pytest.raises(TypeError):
        kv.SmcResult()
    with pytest.raises(AttributeError):
        r.holds = False


@pytest.mark.parametrize(
    "formula,t,cfg,exc,message",
    [
        ("x < 1", trace(), kv.SmcConfig(samples=0), kv.SemanticError,
         "statistical checking needs a formula wrapped in the probabilistic operator `P`"),
        ("P >= 0.5 (x < 1)", trace(), kv.SmcConfig(samples=0), kv.EvaluationError,
         "invalid statistical model checking configuration: samples must be at least 1; "
         "a verdict from zero draws has no evidence behind it"),
        ("P >= 0.5 (x < 1)", kv.Trace([], {"x": []}), kv.SmcConfig(samples=0), kv.EvaluationError,
         "invalid statistical model checking configuration: samples must be at least 1; "
         "a verdict from zero draws has no evidence behind it"),
        ("P >= 0.5 (x < 1)", trace(), kv.SmcConfig(confidence=1.0), kv.EvaluationError,
         "invalid statistical model checking configuration: confidence 1 must lie between 0 and 1, exclusive; "
         "for a 95% interval use 0.95"),
        ("P >= 0.5 (x < 1)", trace(), kv.SmcConfig(confidence=0.0), kv.EvaluationError,
         "invalid statistical model checking configuration: confidence 0 must lie between 0 and 1, exclusive; "
         "for a 95% interval use 0.95"),
        ("P >= 0.5 (x < 1)", trace(), kv.SmcConfig(confidence=math.nan), kv.EvaluationError,
         "invalid statistical model checking configuration: confidence NaN must lie between 0 and 1, exclusive; "
         "for a 95% interval use 0.95"),
        ("P >= 0.5 (x < 1)", kv.Trace([], {"x": []}), kv.SmcConfig(), kv.EvaluationError,
         "cannot evaluate robustness over an empty trace; add at least one timed sample first"),
        ("P >= 0.5 (z < 1)", trace(), kv.SmcConfig(samples=10), kv.SemanticError,
         "no value available for variable `z`; add a signal named `z` to the trace, or include it in the "
         "streaming update"),
    ],
)
def test_check_errors(formula, t, cfg, exc, message):
    f = kv.Formula.parse(formula)
    for method in (f.check, f.check_conservative, f.check_distribution):
        with pytest.raises(exc) as e:
            method(t, registry(kv.NoiseModel.gaussian(0.0, 1.0)), cfg)
        assert str(e.value) == message


def test_failing_lift_raises_with_no_result():
    f = kv.Formula.parse("P >= 0.5 (x < 1)")
    reg = registry(kv.NoiseModel.uniform(2.0, 3.0), kv.NoiseInteraction.Multiplicative)
    with pytest.raises(kv.EvaluationError, match="^a trace value was not finite: inf$"):
        f.check(trace(value=1e308), reg, kv.SmcConfig(samples=5000))
    with pytest.raises(kv.EvaluationError, match="^a trace value was not finite: inf$"):
        f.check_distribution(trace(value=1e308), reg, kv.SmcConfig(samples=5000))


def test_argument_conversion():
    f = kv.Formula.parse("P >= 0.5 (x < 1)")
    with pytest.raises(TypeError, match="^argument 'trace': 'int' object cannot be cast as 'Trace'$"):
        f.check(1, registry())
    with pytest.raises(TypeError, match="^argument 'lifting': 'Trace' object cannot be cast as 'LiftingRegistry'$"):
        f.check(trace(), trace())
    with pytest.raises(TypeError, match="^argument 'config': 'SprtConfig' object cannot be cast as 'SmcConfig'$"):
        f.check(trace(), registry(), kv.SprtConfig(0.1, 0.2))
    assert f.check(trace=trace(), lifting=registry(), config=None).samples == 10000
    with pytest.raises(TypeError, match="^argument 'config': 'NoneType' object cannot be cast as 'SprtConfig'$"):
        f.check_sequential(trace(), registry(), None)
    with pytest.raises(TypeError):
        f.check_bayesian(trace(), registry())


# Draws that fail with inf or -inf by their residual, and some that succeed: the
# error of a run must be that of its lowest failing draw, found here one draw at a
# time, however many draws the run asks for.
LOWEST_FAILURE = textwrap.dedent("""
    import numpy as np, _kavrel as kv
    t = kv.Trace(np.arange(3.0), {"x": np.full(3, 10.0)})
    f = kv.Formula.parse("P >= 0.5 (x < 1)")

    def message(reg, n, seed):
        try:
            f.check(t, reg, kv.SmcConfig(samples=n, seed=seed))
        except kv.EvaluationError as e:
            return str(e)

    for residuals in ([1e308], [1e308, -1e308], [1.0, 1.0, 1e308, -1e308]):
        reg = kv.LiftingRegistry()
        reg.register("x", kv.NoiseModel.bootstrap(residuals), kv.NoiseInteraction.Multiplicative)
        for seed in range(4):
            first = next(m for m in (message(reg, 1, seed + i) for i in range(1000)) if m)
            print(first == message(reg, 2**62, seed) == message(reg, 2**40 + 3, seed), first)
""")


def test_a_failing_check_stops_at_its_lowest_failing_draw():
    # Every chunk above the failing draw used to be claimed and skipped: 2^62 draws never ended.
    run = subprocess.run([sys.executable, "-c", LOWEST_FAILURE], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 12 and all(line.startswith("True a trace value was not finite: ") for line in lines)
    assert {line.split()[-1] for line in lines} == {"inf", "-inf"}


SAME_SCHEDULE = textwrap.dedent("""
    import os, sys, numpy as np, _kavrel as kv
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    t = kv.Trace(np.arange(30.0), {"x": np.zeros(30), "y": np.ones(30)})
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
    reg.register("y", kv.NoiseModel.student_t(3.0, 0.0, 0.5), kv.NoiseInteraction.Multiplicative)
    f = kv.Formula.parse("P >= 0.5 (always[0, 8] (x < y + 1))")
    cfg = kv.SmcConfig(samples=30001, seed=5)
    r = f.check(t, reg, cfg)
    _, d = f.check_distribution(t, reg, cfg)
    print(r.satisfactions, repr(r.interval.lower), repr(d.mean), repr(d.variance), repr(d.min), repr(d.max))
""")


def test_same_result_on_one_worker_and_on_all():
    runs = [subprocess.run([sys.executable, "-c", SAME_SCHEDULE, mode], capture_output=True, text=True, timeout=120)
            for mode in ("one", "all")]
    for run in runs:
        assert run.returncode == 0, run.stderr
    assert runs[0].stdout == runs[1].stdout


def test_forked_child_gets_a_working_pool():
    code = textwrap.dedent("""
        import os, numpy as np, _kavrel as kv
        t = kv.Trace(np.arange(20.0), {"x": np.zeros(20)})
        reg = kv.LiftingRegistry()
        reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
        f = kv.Formula.parse("P >= 0.5 (x < 1)")
        before = f.check(t, reg, kv.SmcConfig(samples=20000)).satisfactions
        pid = os.fork()
        if pid == 0:
            after = f.check(t, reg, kv.SmcConfig(samples=20000)).satisfactions
            os._exit(0 if after == before else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.stdout.strip() == "0", run.stderr


# ---------------------------------------------------------------- sequential tests

def sprt(formula, cfg, noise=None):
    return kv.Formula.parse(formula).check_sequential(trace(), registry(noise), cfg)


def test_sprt_always_satisfied():
    r = sprt("P >= 0.9 (x < 1)", kv.SprtConfig(0.1, 0.2))
    # Each success adds ln 2; the upper bound is ln 19.
    assert (r.verdict, r.samples, r.log_likelihood) == (SPRT.AcceptH1, math.ceil(math.log(19) / math.log(2)), 0.0)
    assert repr(r) == "SprtResult(verdict=SprtVerdict.AcceptH1, samples=5)"
    r = sprt("P >= 0.9 (x < 1)", kv.SprtConfig(0.1, 0.2, max_samples=4))
    assert (r.verdict, r.samples) == (SPRT.Inconclusive, 4)
    assert r.log_likelihood == pytest.approx(4 * math.log(2), rel=1e-15)
    r = sprt("P >= 0.9 (x < 1)", kv.SprtConfig(0.1, 0.2, alpha=0.6, beta=0.6))
    assert (r.verdict, r.samples) == (SPRT.AcceptH1, 1)


def test_sprt_never_satisfied():
    r = sprt("P >= 0.9 (x > 1)", kv.SprtConfig(0.1, 0.2))
    step = math.log(0.8) - math.log(0.9)
    assert (r.verdict, r.samples) == (SPRT.AcceptH0, math.ceil(math.log(0.05 / 0.95) / step))


def test_sequential_draws_are_the_estimators_draws():
    noise = kv.NoiseModel.gaussian(0.0, 1.0)
    f = kv.Formula.parse("P >= 0.5 (x < 0.3)")
    body = kv.Formula.parse("x < 0.3")
    t, reg = trace(), registry(noise)
    cfg = kv.SprtConfig(0.55, 0.65, alpha=0.01, beta=0.01, seed=9)
    r = f.check_sequential(t, reg, cfg)
    # Replay the test on the draws that lifting gives for seeds 9, 10, ...
    lo, hi = math.log(0.01 / 0.99), math.log(0.99 / 0.01)
    s, n = 0.0, 0
    while True:
        n += 1
        ok = body.robustness(reg.lift(t, 9 + n - 1)) >= 0
        s += math.log(0.65) - math.log(0.55) if ok else math.log(0.35) - math.log(0.45)
        if s >= hi or s <= lo:
            break
    assert (r.verdict, r.samples) == (SPRT.AcceptH1 if s >= hi else SPRT.AcceptH0, n)
    # The formula's own threshold and comparison play no part.
    assert repr(kv.Formula.parse("P < 0.1 (x < 0.3)").check_sequential(t, reg, cfg)) == repr(r)


@pytest.mark.parametrize(
    "cfg,message",
    [
        (kv.SprtConfig(0.3, 0.3), "invalid SPRT configuration: p0 (0.3) must be below p1 (0.3)"),
        (kv.SprtConfig(0.0, 0.5), "invalid SPRT configuration: p0 must be in (0, 1), got 0"),
        (kv.SprtConfig(0.1, 1.0), "invalid SPRT configuration: p1 must be in (0, 1), got 1"),
        (kv.SprtConfig(0.1, 0.2, alpha=math.nan), "invalid SPRT configuration: alpha must be in (0, 1), got NaN"),
        (kv.SprtConfig(0.1, 0.2, beta=1.5), "invalid SPRT configuration: beta must be in (0, 1), got 1.5"),
        (kv.SprtConfig(0.1, 0.2, max_samples=0), "invalid SPRT configuration: max_samples must be positive"),
    ],
)
def test_sprt_settings_errors(cfg, message):
    for formula in ("P >= 0.5 (x < 1)", "x < 1"):  # settings are checked before the formula
        with pytest.raises(kv.EvaluationError) as e:
            sprt(formula, cfg)
        assert str(e.value) == message
    with pytest.raises(kv.SemanticError):
        sprt("x < 1", kv.SprtConfig(0.1, 0.2))


def bayes(formula, cfg):
    return kv.Formula.parse(formula).check_bayesian(trace(), registry(), cfg)


def test_bayesian_always_and_never():
    r = bayes("P >= 0.9 (x < 1)", kv.BayesConfig(0.5))
    # The posterior odds after N successes are 2^(N+1) - 1.
    assert (r.verdict, r.samples) == (BAYES.Holds, 6)
    assert r.posterior == pytest.approx(1 - 2**-7, rel=1e-14)
    assert repr(r) == "BayesResult(verdict=BayesVerdict.Holds, samples=6)"
    r = bayes("P >= 0.9 (x > 1)", kv.BayesConfig(0.5))
    assert (r.verdict, r.samples) == (BAYES.Fails, 6)
    assert r.posterior == pytest.approx(2**-7, rel=1e-12)
    r = bayes("P >= 0.9 (x < 1)", kv.BayesConfig(0.5, max_samples=1))
    assert (r.verdict, r.samples, r.posterior) == (BAYES.Inconclusive, 1, pytest.approx(0.75, rel=1e-14))
    r = bayes("P >= 0.9 (x > 1)", kv.BayesConfig(0.5, max_samples=1))
    assert r.posterior == pytest.approx(0.25, rel=1e-14)


def test_bayesian_against_beta_posterior():
    noise = kv.NoiseModel.uniform(-1.0, 1.0)
    t, reg = trace(), registry(noise)
    body = kv.Formula.parse("x < 0.5")
    r = kv.Formula.parse("P >= 0.5 (x < 0.5)").check_bayesian(t, reg, kv.BayesConfig(0.7, bayes_factor=20.0, seed=4))
    k = sum(body.robustness(reg.lift(t, 4 + i)) >= 0 for i in range(r.samples))
    assert r.posterior == pytest.approx(st.beta.sf(0.7, k + 1, r.samples - k + 1), rel=1e-9)
    odds = r.posterior / (1 - r.posterior) * (0.7 / 0.3)
    assert odds >= 20 if r.verdict == BAYES.Holds else 1 / odds >= 20


@pytest.mark.parametrize(
    "cfg,message",
    [
        (kv.BayesConfig(0.5, bayes_factor=1.0), "invalid Bayesian SMC configuration: bayes_factor must exceed 1, got 1"),
        (kv.BayesConfig(0.5, bayes_factor=math.inf),
         "invalid Bayesian SMC configuration: bayes_factor must exceed 1, got inf"),
        (kv.BayesConfig(1.0), "invalid Bayesian SMC configuration: threshold must be in (0, 1), got 1"),
        (kv.BayesConfig(0.5, max_samples=0), "invalid Bayesian SMC configuration: max_samples must be positive"),
    ],
)
def test_bayesian_settings_errors(cfg, message):
    with pytest.raises(kv.EvaluationError) as e:
        bayes("x < 1", cfg)
    assert str(e.value) == message


def test_distribution_with_nan_robustness():
    # sqrt of a negative value: a NaN robustness, which is no success, makes
    # mean and variance NaN and is passed over by min and max.
    t = kv.Trace([0.0, 1.0], {"x": [-1.0, -1.0]})
    f = kv.Formula.parse("P >= 0.5 (sqrt(x) > -5)")
    r, d = f.check_distribution(t, registry(), kv.SmcConfig(samples=4))
    assert (r.satisfactions, d.count, d.min, d.max) == (0, 4, math.inf, -math.inf)
    assert math.isnan(d.mean) and math.isnan(d.variance)
    reg = registry(kv.NoiseModel.uniform(-2.0, 2.0))
    r, d = f.check_distribution(t, reg, kv.SmcConfig(samples=400, seed=1))
    body = kv.Formula.parse("sqrt(x) > -5")
    values = np.array([body.robustness(reg.lift(t, 1 + i)) for i in range(400)])
    finite = values[~np.isnan(values)]
    assert r.satisfactions == len(finite) == f.check(t, reg, kv.SmcConfig(samples=400, seed=1)).satisfactions
    assert (d.min, d.max) == (finite.min(), finite.max())
    assert math.isnan(d.mean) and math.isnan(d.variance)


@pytest.mark.parametrize(
    "run,formula,t,exc,message",
    [
        # Settings first, in their fixed order, then the formula, then the trace.
        ("sprt", "x < 1", trace(), kv.EvaluationError, "invalid SPRT configuration: p0 must be in (0, 1), got 0"),
        ("sprt", "P >= 0.5 (x < 1)", trace(), kv.EvaluationError,
         "invalid SPRT configuration: p1 must be in (0, 1), got 2"),
        ("bayes", "x < 1", trace(), kv.EvaluationError,
         "invalid Bayesian SMC configuration: threshold must be in (0, 1), got 0"),
        ("bayes_factor", "x < 1", trace(), kv.EvaluationError,
         "invalid Bayesian SMC configuration: bayes_factor must exceed 1, got NaN"),
        ("sprt_ok", "x < 1", kv.Trace([], {"x": []}), kv.SemanticError,
         "statistical checking needs a formula wrapped in the probabilistic operator `P`"),
        ("bayes_ok", "x < 1", kv.Trace([], {"x": []}), kv.SemanticError,
         "statistical checking needs a formula wrapped in the probabilistic operator `P`"),
        ("sprt_ok", "P >= 0.5 (x < 1)", kv.Trace([], {"x": []}), kv.EvaluationError,
         "cannot evaluate robustness over an empty trace; add at least one timed sample first"),
        ("bayes_ok", "P >= 0.5 (x < 1)", kv.Trace([], {"x": []}), kv.EvaluationError,
         "cannot evaluate robustness over an empty trace; add at least one timed sample first"),
    ],
)
def test_sequential_order_of_checks(run, formula, t, exc, message):
    f = kv.Formula.parse(formula)
    configs = {
        "sprt": lambda: kv.SprtConfig(0.0 if formula == "x < 1" else 0.5, 2.0, alpha=-1.0, max_samples=0),
        "bayes": lambda: kv.BayesConfig(0.0, bayes_factor=0.5, max_samples=0),
        "bayes_factor": lambda: kv.BayesConfig(0.5, bayes_factor=math.nan, max_samples=0),
        "sprt_ok": lambda: kv.SprtConfig(0.1, 0.2),
        "bayes_ok": lambda: kv.BayesConfig(0.5),
    }
    check = f.check_bayesian if run.startswith("bayes") else f.check_sequential
    with pytest.raises(exc) as e:
        check(t, registry(), configs[run]())
    assert str(e.value) == message


def _walk_system():
    E = kv.SimExpr
    return kv.SimModel(["x"], 1.0, 5, [E.constant(0.0)], [E.prev(0) + E.noise(0)],
                       [kv.NoiseModel.gaussian(0.0, 0.1)]).to_stochastic_system()


def _integrator():
    return kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 3)


# A population the caller chose is named when memory cannot hold it.
POPULATION_REFUSAL = ("invalid cma_es_batched configuration: population 1099511627776 is too large for this "
                      "machine's memory: each generation keeps 1099511627776 candidates of 3 coordinates and their "
                      "steps")


# Sizes far past any machine's memory are refused before anything is reserved
# (so these run at once and allocate nothing), with a message that names the
# size: a MemoryError where the subsystem refuses memory that way (sampling,
# monitors, splitting), the configuration error where it refuses sizes so
# (synthesis).
@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda: kv.Bounds.unbounded(2**62), kv.EvaluationError,
         "invalid synthesis configuration: dimension 4611686018427387904 is too large for this machine's memory"),
        (lambda: kv.OnlineMonitor.with_lifting("P >= 0.5 (x > 0)", registry(), kv.SmcConfig(samples=2**40)),
         MemoryError, "sample count 1099511627776 is too large for this machine's memory"),
        (lambda: kv.MultiMonitor().add_probabilistic("p", "P >= 0.5 (x > 0)", registry(), kv.SmcConfig(samples=2**62)),
         MemoryError, "sample count 4611686018427387904 is too large for this machine's memory"),
        (lambda: kv.Formula.parse("P >= 0.5 (x > 0)").check_distribution(trace(4), registry(),
                                                                        kv.SmcConfig(samples=2**40)),
         MemoryError, "sample count 1099511627776 is too large for this machine's memory"),
        (lambda: kv.Formula.parse("P >= 0.5 (always (x < 3))").check_rare_event(
            _walk_system(), kv.RareEventConfig(particles=2**62)),
         MemoryError, "particle count 4611686018427387904 is too large for this machine's memory"),
        (lambda: kv.Formula.parse("always (x <= 2)").falsify(_integrator(), kv.Bounds([-1.0] * 3, [1.0] * 3),
                                                            kv.CmaConfig(population=2**40)),
         kv.EvaluationError, POPULATION_REFUSAL),
        (lambda: kv.synthesis.synthesize(_integrator(), kv.Formula.parse("eventually (x >= 2)"),
                                         backend=kv.Backend.CmaEs, population=2**40),
         kv.EvaluationError, POPULATION_REFUSAL),
    ],
    ids=["bounds", "with_lifting", "add_probabilistic", "check_distribution", "check_rare_event", "falsify",
         "synthesize"],
)
def test_absurd_sizes_are_refused_with_their_size(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc and message in str(e.value)


# Under an address-space limit of 4 GB (ulimit -v) the same checks count what
# the limit leaves, not the machine's memory: each size here fits the machine
# but not the limit, and is refused with its message, naming the limit, before
# anything is built, where it used to build for seconds and then fail with a
# bare MemoryError.
LIMITED_CHILD = r"""
import resource, sys
import numpy as np
import _kavrel as kv
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
reg = kv.LiftingRegistry()
reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
F = kv.Formula.parse
TEMPORAL = ("P >= 0.5 (always[0, 1](x < 0.9) && (x < 0.99) since[0.2, 2] (x > -0.5) && historically[0, 2](x < 1) "
            "&& once[0, 3](x > 0) && always[0, 5](eventually[0, 5](x < 1)))")
wide = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 20000)
E = kv.SimExpr
long_walk = kv.SimModel(["x", "y"], 1.0, 2**28, [E.constant(0.0)] * 2, [E.prev(0), E.prev(1)], [])
cases = {
    "with_lifting": lambda: kv.OnlineMonitor.with_lifting("P >= 0.5 (x < 1)", reg, kv.SmcConfig(samples=10**7)),
    "add_probabilistic": lambda: kv.MultiMonitor().add_probabilistic("p", TEMPORAL, reg, kv.SmcConfig(samples=10**6)),
    "check_distribution": lambda: F("P >= 0.5 (x < 1)").check_distribution(
        kv.Trace(np.arange(4.0), {"x": np.zeros(4)}), reg, kv.SmcConfig(samples=10**9)),
    "synthesize": lambda: kv.synthesis.synthesize(wide, F("eventually (x > 0.5)"), backend=kv.Backend.CmaEs,
                                                  max_iters=1),
    "falsify": lambda: F("always (x < 100)").falsify(wide, kv.Bounds([-1.0] * 20000, [1.0] * 20000),
                                                     kv.CmaConfig(max_generations=1)),
    "simulate": lambda: long_walk.simulate(),
    # Sizes within the limit are still built.
    "small_lifted": lambda: kv.OnlineMonitor.with_lifting("P >= 0.5 (x < 1)", reg, kv.SmcConfig(samples=10**5)),
}
try:
    cases[sys.argv[1]]()
    print("built")
except Exception as e:
    print(f"{type(e).__name__}: {e}")
"""

LIMIT = "is too large for this process's address-space limit"
MATRICES = f"{LIMIT}: the search keeps three 20000x20000 matrices"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot start under a limit on the address space")
@pytest.mark.parametrize("case,outcome", [
    ("with_lifting", f"MemoryError: sample count 10000000 {LIMIT}: the lifted monitor keeps one copy of its body's "
                     "monitor per sample"),
    ("add_probabilistic", f"MemoryError: sample count 1000000 {LIMIT}: the lifted monitor keeps one copy of its "
                          "body's monitor per sample"),
    ("check_distribution", f"MemoryError: sample count 1000000000 {LIMIT}: the robustness distribution keeps one "
                           "value per sample"),
    ("synthesize", f"EvaluationError: invalid cma_es_batched configuration: dimension 20000 {MATRICES}"),
    ("falsify", f"EvaluationError: invalid cma_es_batched configuration: dimension 20000 {MATRICES}"),
    ("simulate", f"MemoryError: horizon 268435456 {LIMIT}: a trajectory keeps 3 columns of horizon + 1 samples"),
    ("small_lifted", "built"),
])
def test_sizes_beyond_an_address_space_limit_are_refused_with_their_size(case, outcome):
    out = subprocess.run([sys.executable, "-c", LIMITED_CHILD, case], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == outcome


# A memory cgroup counts the page cache in its usage, and the kernel reclaims
# that cache before it fails an allocation: it is room. Shared memory is not.
# The child runs in a mount namespace of its own, with a made-up cgroup tree
# mounted over the real one (nothing real is touched), its limit 2 GiB.
CGROUP_CHILD = r"""
import os, sys
import numpy as np
import _kavrel as kv
version, case = sys.argv[1:3]
MiB, GiB = 1 << 20, 1 << 30
root = "/sys/fs/cgroup" if version == "v2" else "/sys/fs/cgroup/memory"
limit_file, usage_file = ("memory.max", "memory.current") if version == "v2" else ("memory.limit_in_bytes",
                                                                                  "memory.usage_in_bytes")
total = "" if version == "v2" else "total_"
cache = 1536 * MiB
usage = 2 * GiB - (90 if case == "cma" else 20) * MiB
stat = {
    "cache": f"anon {usage - cache}\n{total}active_file {cache // 3}\n{total}inactive_file {cache - cache // 3}\n",
    "shmem": f"anon {usage - cache}\n{total}shmem {cache}\n{total}active_file 0\n{total}inactive_file 0\n",
    "cma": "",
    "unreadable": "",
}[case]
os.makedirs(root, exist_ok=True)
for name, text in ((limit_file, str(2 * GiB)), (usage_file, str(usage)), ("memory.stat", stat)):
    if case == "unreadable" and name == limit_file:
        os.mkdir(os.path.join(root, name))
    else:
        with open(os.path.join(root, name), "w") as f:
            f.write(text + "\n")
reg = kv.LiftingRegistry()
reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
try:
    if case == "cma":
        wide = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 1980)
        kv.synthesis.synthesize(wide, kv.Formula.parse("eventually (x > 0.5)"), backend=kv.Backend.CmaEs, max_iters=1)
    else:
        # 24 MB of robustness values, beyond the 20 MiB the usage leaves without its cache.
        kv.Formula.parse("P >= 0.5 (x < 1)").check_distribution(kv.Trace(np.arange(4.0), {"x": np.zeros(4)}), reg,
                                                               kv.SmcConfig(samples=3_000_000))
    print("ran")
except Exception as e:
    print(f"{type(e).__name__}: {e}")
"""


def _in_made_up_cgroup(version, case):
    """Runs CGROUP_CHILD in a private mount namespace over a made-up cgroup tree; None where that cannot be set up."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    lines = open("/proc/self/cgroup").read().splitlines()
    wanted = (lambda line: line.startswith("0::")) if version == "v2" else (
        lambda line: "memory" in line.split(":")[1].split(","))
    if not any(wanted(line) for line in lines if line.count(":") >= 2):
        return None
    mount = 'mount -t tmpfs kavrel-test /sys/fs/cgroup || exit 99; exec "$@"'
    out = subprocess.run(["unshare", "-m", "sh", "-c", mount, "sh", sys.executable, "-c", CGROUP_CHILD, version, case],
                         capture_output=True, text=True, timeout=120)
    if out.returncode == 99 or (out.returncode != 0 and "unshare" in out.stderr):
        return None
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


CGROUP = "is too large for this process's memory cgroup limit"


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("case,outcome", [
    ("cache", "ran"),
    ("shmem", f"MemoryError: sample count 3000000 {CGROUP}: the robustness distribution keeps one value per sample"),
    # The default population follows from the dimension, which is named.
    ("cma", f"EvaluationError: invalid cma_es_batched configuration: dimension 1980 {CGROUP}: the search keeps three "
            "1980x1980 matrices and 26 candidates of 1980 coordinates with their steps"),
    # A limit file that cannot be read (a folder here) is passed over.
    ("unreadable", "ran"),
], ids=["cache", "shmem", "cma", "unreadable"])
def test_memory_cgroup_headroom_counts_its_page_cache(version, case, outcome):
    got = _in_made_up_cgroup(version, case)
    if got is None:
        pytest.skip("a private mount namespace needs root and unshare")
    assert got == outcome


def test_refused_probabilistic_monitor_is_not_added():
    mm = kv.MultiMonitor()
    mm.add("a", "x > 0")
    with pytest.raises(MemoryError, match="is too large"):
        mm.add_probabilistic("p", "P >= 0.5 (x > 0)", registry(), kv.SmcConfig(samples=2**62))
    assert mm.ids == ["a"]
