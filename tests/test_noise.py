"""NoiseModel: factories, fits, moments, messages and debug texts, and the
sampler's distributions against SciPy.

NoiseModel has no sampling method of its own in Python; draws are taken by
lifting a trace of zeros additively, which reads one generator per seed in
time order."""
import inspect
import math
import re
import threading
from fractions import Fraction

import numpy as np
import pytest
from scipy import stats

import _kavrel as kv
import noise_reference

N = kv.NoiseModel
nan, inf = math.nan, math.inf
DRAWS = 4000
SEED = 42
P_MIN = 1e-3

# ---------------------------------------------------------------------------
# Draws through the core sampler


KINDS = {"dirac": "Dirac", "gaussian": "Gaussian", "uniform": "Uniform", "log_normal": "LogNormal",
         "exponential": "Exponential", "gamma": "Gamma", "beta": "Beta", "weibull": "Weibull",
         "rayleigh": "Rayleigh", "gumbel": "Gumbel", "cauchy": "Cauchy", "student_t": "StudentT",
         "truncated_normal": "TruncatedNormal", "poisson": "Poisson", "binomial": "Binomial",
         "bootstrap": "Bootstrap", "mixture": "Mixture"}


def make(recipe):
    """A model from (factory, args); mixture components are recipes themselves."""
    factory, args = recipe
    if factory == "mixture":
        return N.mixture(args[0], [make(c) for c in args[1]])
    return getattr(N, factory)(*args)


def draw(recipe, count=DRAWS, seed=SEED):
    registry = kv.LiftingRegistry()
    registry.register("x", make(recipe), kv.NoiseInteraction.Additive)
    zeros = kv.Trace.indexed(count)
    zeros.add_signal("x", np.zeros(count))
    return registry.lift(zeros, seed=seed)["x"]


# ---------------------------------------------------------------------------
# One table over the kinds: the model, its SciPy reference, discrete or not


class Mix:
    """A weighted mixture of frozen SciPy distributions."""

    def __init__(self, weights, parts):
        self.w = np.asarray(weights, float) / sum(weights)
        self.parts = parts

    def cdf(self, x):
        return sum(w * p.cdf(x) for w, p in zip(self.w, self.parts))

    def mean(self):
        return sum(w * p.mean() for w, p in zip(self.w, self.parts))

    def var(self):
        m = self.mean()
        return sum(w * (p.var() + p.mean() ** 2) for w, p in zip(self.w, self.parts)) - m * m


BOOT = [-1.0, 0.0, 0.0, 2.0, 5.0]
TN = (1.0, 2.0, -1.0, 4.0)

CASES = [
    ("dirac", ("dirac", (1.5,)), None, False),
    ("gaussian", ("gaussian", (1.0, 2.0)), stats.norm(1, 2), False),
    ("uniform", ("uniform", (-1.0, 3.0)), stats.uniform(-1, 4), False),
    ("log_normal", ("log_normal", (0.5, 0.75)), stats.lognorm(0.75, scale=math.exp(0.5)), False),
    ("exponential", ("exponential", (2.0,)), stats.expon(scale=0.5), False),
    ("gamma", ("gamma", (2.5, 1.5)), stats.gamma(2.5, scale=1.5), False),
    ("gamma_small_shape", ("gamma", (0.4, 2.0)), stats.gamma(0.4, scale=2.0), False),
    ("beta", ("beta", (2.0, 5.0)), stats.beta(2, 5), False),
    ("weibull", ("weibull", (1.5, 2.0)), stats.weibull_min(1.5, scale=2.0), False),
    ("rayleigh", ("rayleigh", (2.0,)), stats.rayleigh(scale=2.0), False),
    ("gumbel", ("gumbel", (1.0, 2.0)), stats.gumbel_r(1, 2), False),
    ("cauchy", ("cauchy", (0.5, 1.5)), stats.cauchy(0.5, 1.5), False),
    ("student_t", ("student_t", (5.0, 1.0, 2.0)), stats.t(5, 1, 2), False),
    ("student_t_df1", ("student_t", (1.0, 0.0, 1.0)), stats.t(1), False),
    ("student_t_df2", ("student_t", (2.0, 0.0, 1.0)), stats.t(2), False),
    ("truncated_normal", ("truncated_normal", TN),
     stats.truncnorm((TN[2] - TN[0]) / TN[1], (TN[3] - TN[0]) / TN[1], loc=TN[0], scale=TN[1]), False),
    ("poisson_product", ("poisson", (3.5,)), stats.poisson(3.5), True),
    ("poisson_large_rate", ("poisson", (40.0,)), stats.poisson(40), True),
    ("poisson_rate_12", ("poisson", (12.0,)), stats.poisson(12), True),
    ("poisson_rate_1e6", ("poisson", (1e6,)), stats.poisson(1e6), True),
    ("binomial", ("binomial", (20, 0.3)), stats.binom(20, 0.3), True),
    ("binomial_many_trials", ("binomial", (5000, 0.4)), stats.binom(5000, 0.4), True),
    ("binomial_1e15_trials", ("binomial", (10**15, 0.5)), stats.binom(10**15, 0.5), True),
    ("bootstrap", ("bootstrap", (BOOT,)), stats.rv_discrete(values=([-1, 0, 2, 5], [0.2, 0.4, 0.2, 0.2])), True),
    ("mixture", ("mixture", ([2.0, 1.0], [("gaussian", (0.0, 1.0)), ("uniform", (-0.5, 0.5))])),
     Mix([2, 1], [stats.norm(0, 1), stats.uniform(-0.5, 1)]), False),
    ("nested_mixture", ("mixture", ([1.0, 3.0], [("exponential", (1.0,)),
                                                 ("mixture", ([1.0, 1.0], [("gaussian", (-2.0, 0.5)),
                                                                           ("gaussian", (2.0, 0.5))]))])),
     Mix([1, 3], [stats.expon(), Mix([1, 1], [stats.norm(-2, 0.5), stats.norm(2, 0.5)])]), False),
]
IDS = [c[0] for c in CASES]


def chi_square_p(x, dist):
    """Chi-square over bins cut at the reference's quantiles."""
    cuts = np.unique(dist.ppf(np.linspace(0, 1, 21)[1:-1]))
    probs = np.diff(np.concatenate([[0.0], dist.cdf(cuts), [1.0]]))
    observed = np.bincount(np.searchsorted(cuts, x, side="left"), minlength=len(cuts) + 1)
    possible = probs > 0
    assert observed[~possible].sum() == 0
    return stats.chisquare(observed[possible], probs[possible] * len(x)).pvalue


@pytest.mark.parametrize("name, recipe, ref, discrete", CASES, ids=IDS)
def test_draws_follow_the_reference_distribution(name, recipe, ref, discrete):
    x = draw(recipe)
    assert len(x) == DRAWS and np.isfinite(x).all()
    if ref is None:  # point mass
        assert (x == recipe[1][0]).all()
        return
    if discrete:
        assert (x == np.floor(x)).all()
        p = chi_square_p(x, ref)
    else:
        p = stats.kstest(x, ref.cdf).pvalue
    assert p > P_MIN, f"{name}: p = {p}"


@pytest.mark.parametrize("name, recipe, ref, discrete", CASES, ids=IDS)
def test_moments_match_the_reference(name, recipe, ref, discrete):
    m = make(recipe)
    mean, var = (recipe[1][0], 0.0) if ref is None else (ref.mean(), ref.var())
    for ours, theirs in ((m.mean(), mean), (m.variance(), var)):
        if math.isfinite(theirs):
            assert ours == pytest.approx(theirs, rel=1e-9, abs=1e-12)
        else:
            assert ours is None


def test_generator_known_answers_and_reproducibility():
    u = draw(("uniform", (0.0, 1.0)), count=4, seed=42)
    assert u.tolist() == [0.6818961923066714, 0.950275407672484, 0.4275164028565197, 0.6273605211973403]
    recipe = ("student_t", (3.0, 0.0, 1.0))
    assert (draw(recipe, 100, seed=7) == draw(recipe, 100, seed=7)).all()
    assert (draw(recipe, 100, seed=7) != draw(recipe, 100, seed=8)).any()


def test_binomial_with_1e15_trials_draws_in_bounded_time():
    # One uniform per trial would take days.
    n = 10**15
    x = draw(("binomial", (n, 0.5)), count=20000)
    assert ((x >= 0) & (x <= n) & (x == np.floor(x))).all()
    assert abs(x.mean() - n / 2) < 5 * math.sqrt(n / 4 / len(x))


@pytest.mark.parametrize("lo, hi", [(5.0, 6.0), (6.5, 7.0), (8.0, 9.0), (20.0, 20.5), (40.0, 50.0), (-50.0, -40.0),
                                    (-9.0, -7.0), (7.0, 1e300)])
def test_truncated_normal_far_in_a_tail_draws_its_distribution(lo, hi):
    # Past about eight standard deviations both bounds once had the same
    # normal CDF in doubles, and every draw was the nearer bound.
    x = draw(("truncated_normal", (0.0, 1.0, lo, hi)), count=20000)
    assert ((x >= lo) & (x <= hi)).all()
    assert stats.kstest(x, stats.truncnorm(lo, hi).cdf).pvalue > P_MIN


@pytest.mark.parametrize("a, b", [(1e-3, 1e-3), (1e-3, 2e-3), (0.02, 0.03), (1e-6, 1e-3), (0.01, 2.0),
                                  (0.5, 0.5), (2.0, 3.0)])
def test_beta_with_small_shapes_draws_its_distribution(a, b):
    # With the smallest shapes both gammas fall below the double range in
    # most draws; their quotient once gave 0.5 for all of those.
    x = draw(("beta", (a, b)), count=100000)
    assert ((x >= 0) & (x <= 1)).all()
    ref = stats.beta(a, b)
    for q in (1e-200, 1e-30, 0.5, 1 - 1e-9):
        p = ref.sf(q)
        assert abs(np.mean(x > q) - p) <= 5 * math.sqrt(p * (1 - p) / len(x)) + 1e-12, (q, np.mean(x > q), p)


@pytest.mark.parametrize("a, b", [(1e-300, 1e-300), (1e-300, 2e-300), (5e-324, 1.5e-323)])
def test_beta_with_vanishing_shapes_picks_an_end_by_the_shape_ratio(a, b):
    # As both shapes go to 0 with a fixed ratio, X / (X + Y) tends to 1 with
    # probability a / (a + b) (ln X ~ -E / a against ln Y ~ -E' / b) and to 0
    # otherwise.
    x = draw(("beta", (a, b)), count=100000)
    p = a / (a + b)
    assert np.isin(x, (0.0, 1.0)).all()
    assert abs(np.mean(x > 0.5) - p) <= 5 * math.sqrt(p * (1 - p) / len(x))


@pytest.mark.parametrize("a, b", [(1e-3, 1e-3), (1e-3, 2e-3), (2e-3, 1e-3), (1e-4, 0.5), (0.05, 0.05)])
def test_beta_keeps_its_draws_below_the_normal_range(a, b):
    # A draw under 5.6e-309 is 1 / (1 + e^t) with e^t past the double range;
    # only draws under half the smallest subnormal may round to 0.
    mp = pytest.importorskip("mpmath")
    x = draw(("beta", (a, b)), count=100000)
    p0 = float(mp.betainc(a, b, 0, mp.mpf(2) ** -1075, regularized=True))
    assert abs(np.mean(x == 0) - p0) <= 5 * math.sqrt(p0 * (1 - p0) / len(x)), (np.mean(x == 0), p0)
    # The lower half from there on: near 1 the doubles are too coarse for a
    # continuous reference, and near 0 even the subnormals are finer than
    # this many draws resolve.
    ref = stats.beta(a, b)
    half = ref.cdf(0.5)
    low = x[(x > 0) & (x <= 0.5)]
    assert stats.kstest(low, lambda q: (ref.cdf(q) - p0) / (half - p0)).pvalue > P_MIN


TOP = 1.7976931348623157e308


@pytest.mark.parametrize("a, b", [(1e308, 1.5e308), (1.5e308, 1e308), (9e307, TOP), (TOP, 2.6e305), (1e300, TOP)])
def test_beta_with_shapes_whose_sum_overflows(a, b):
    # The spread, about 1 / sqrt(a + b), is far below a unit in the last
    # place: every draw is a / (a + b), though the two gammas add up to more
    # than the largest double.
    x = draw(("beta", (a, b)), count=1000)
    want = float(Fraction(a) / (Fraction(a) + Fraction(b)))
    assert np.abs(x - want).max() <= np.spacing(want)


@pytest.mark.parametrize("mean, sd, lo, hi, bound", [
    (0.0, 1e-300, 1e10, 2e10, 1e10),
    (0.0, 1e-300, -2e10, -1e10, -1e10),
    (-1e308, 1.0, 1e308, 1.5e308, 1e308),
    (1e308, 1.0, -1.5e308, -1e308, -1e308),
])
def test_truncated_normal_beyond_the_double_range_draws_its_near_bound(mean, sd, lo, hi, bound):
    # Both standardised bounds overflow; the mass lies within far less than
    # a unit in the last place of the nearer bound.
    m = N.truncated_normal(mean, sd, lo, hi)
    assert (draw(("truncated_normal", (mean, sd, lo, hi)), count=2000) == bound).all()
    # So do the moments: the spread, std_dev over the standardised bound, is
    # below the smallest double.
    assert m.mean() == bound and m.variance() == 0.0
    assert N.from_json(m.to_json()).to_json() == m.to_json()


@pytest.mark.parametrize("lo, hi", [(1e-295, 1e10), (-1e10, -1e-295)])
def test_truncated_normal_with_one_standardised_bound_beyond_the_double_range(lo, hi):
    # Only the far bound overflows (1e5 and infinity standard deviations):
    # the draws keep their spread beyond the near one.
    sd = 1e-300
    z = draw(("truncated_normal", (0.0, sd, lo, hi)), count=20000) / sd
    a, c = (lo / sd, math.inf) if lo > 0 else (-math.inf, hi / sd)
    assert stats.kstest(z, stats.truncnorm(a, c).cdf).pvalue > P_MIN


@pytest.mark.parametrize("rate", [1e12, 1e16, 1e18])
def test_poisson_draws_keep_their_dispersion_at_very_large_rates(rate):
    # Mean and variance are both the rate; deviations are taken from the rate
    # itself, which is exact at these magnitudes.
    x = draw(("poisson", (rate,)), count=20000)
    assert (x == np.floor(x)).all()
    d = x - rate
    sd = math.sqrt(rate)
    assert abs(d.mean()) < 5 * sd / math.sqrt(len(x))
    assert d.std(ddof=1) / sd == pytest.approx(1.0, abs=0.03)
    assert abs(stats.skew(d)) < 0.1


# ---------------------------------------------------------------------------
# Moments where the closed forms leave the double range or cancel


# Bounds both in one tail, far out, close together, or both; each was off
# by more than 1e-7 (mostly not finite, or a negative variance) before.
TAIL_CASES = [
    (0.0, 1.0, 8.0, 9.0), (0.0, 1.0, -9.0, -8.0), (0.0, 1.0, 10.0, 11.0), (0.0, 1.0, 40.0, 50.0),
    (0.0, 1.0, 5.0, 1e300), (0.0, 1.0, -1e300, -6.0), (0.0, 1.0, 1e5, 1e5 + 1.0), (0.0, 1.0, 37.0, 37.001),
    (0.0, 1.0, 0.0, 1e-10), (0.0, 1.0, -1e-8, 1e-8), (0.0, 1.0, 4.0, 4.000001), (0.0, 1.0, -3.5, -3.49),
    (5.0, 3.0, 30.0, 40.0), (-3.0, 1e-3, -2.99, -2.95), (1e6, 10.0, 1e6 + 80, 1e6 + 90),
]
# Bounds where the closed form is as close as the quadrature, and kept.
CENTRAL_CASES = [
    (0.0, 1.0, -1.0, 4.0), (1.0, 2.0, -1.0, 4.0), (0.0, 1.0, -3.0, 3.0), (0.0, 1.0, -0.5, 1e300),
    (0.0, 1.0, 0.25, 2.25), (0.0, 1.0, -1e300, 2.0), (0.0, 1.0, -5.0, 0.2), (0.0, 1.0, 0.5, 10.5),
]


def truncated_closed_form(mean, sd, lo, hi):
    """The closed form in the order of operations the module keeps."""
    a, b = (lo - mean) / sd, (hi - mean) / sd
    pa, pb = math.exp((-0.5 * a) * a) / 2.5066282746310002, math.exp((-0.5 * b) * b) / 2.5066282746310002
    z = (math.erf(b * 0.7071067811865476) + 1.0) * 0.5 - (math.erf(a * 0.7071067811865476) + 1.0) * 0.5
    shift = (pa - pb) / z
    return mean + sd * (pa - pb) / z, sd * sd * (1.0 + (a * pa - b * pb) / z - shift * shift)


@pytest.mark.parametrize("mean, sd, lo, hi", TAIL_CASES + CENTRAL_CASES)
def test_truncated_normal_moments_against_mpmath(mean, sd, lo, hi):
    pytest.importorskip("mpmath")
    m = N.truncated_normal(mean, sd, lo, hi)
    want_mean, want_var = noise_reference.truncated_normal_moments(mean, sd, lo, hi)
    # The mean on the scale of the spread: a symmetric interval's is 0.
    assert abs(m.mean() - want_mean) <= 1e-14 * max(abs(want_mean), math.sqrt(want_var))
    assert m.variance() == pytest.approx(want_var, rel=1e-14)
    assert lo <= m.mean() <= hi


# Bounds closer than about 1e-103 standard deviations: the quadrature's
# integrals underflowed, and the moments fell to 0 or to the lower bound.
# Wider ones on the same shapes check the reference against the other one.
NARROW_CASES = [
    (0.0, 1e200, 0.0, 1.0), (0.0, 1e120, 0.0, 1.0), (0.0, 1.0, 0.0, 1e-120), (0.0, 1.0, 0.0, 1e-200),
    (0.0, 1.0, -1e-150, 1e-150), (5.0, 1.0, -1e-160, 0.0), (-3.0, 1.0, 0.0, 2e-103), (-3.0, 1.0, 0.0, 6e-103),
    (-1e5, 1.0, 0.0, 1e-110), (1e6, 1e200, 1e6, 1e6 + 1.0), (0.0, 1e300, -1e-300, 3e-300), (1.0, 1e300, 1.0, 1.0 + 2.0**-52),
    (0.0, 1.0, 0.0, 1e-10), (-3.0, 1.0, 0.0, 1e-50), (0.0, 1.0, -0.25, 0.5),
]


@pytest.mark.parametrize("mean, sd, lo, hi", NARROW_CASES)
def test_truncated_normal_moments_of_bounds_close_together(mean, sd, lo, hi):
    pytest.importorskip("mpmath")
    m = N.truncated_normal(mean, sd, lo, hi)
    want_mean, want_var = noise_reference.truncated_normal_moments_narrow(mean, sd, lo, hi)
    assert abs(m.mean() - want_mean) <= 1e-14 * max(abs(want_mean), math.sqrt(want_var))
    assert lo <= m.mean() <= hi
    # A variance below the smallest double is 0; one in the subnormals keeps what digits it can.
    assert m.variance() == pytest.approx(want_var, rel=1e-14, abs=1e-322)


@pytest.mark.parametrize("mean, sd, lo, hi", CENTRAL_CASES)
def test_truncated_normal_moments_keep_the_closed_form_where_it_is_accurate(mean, sd, lo, hi):
    m = N.truncated_normal(mean, sd, lo, hi)
    assert (m.mean(), m.variance()) == truncated_closed_form(mean, sd, lo, hi)


# Sums past the double range (the mean was 0), squares of the sum past it or
# products of the shapes below it (the variance was NaN, infinite or 0).
BETA_RANGE_CASES = [(1e308, 1.5e308), (TOP, TOP), (1.5e308, 1e300), (1e200, 1e200), (1e155, 3.0),
                    (2.9e151, 2.4e-6), (1e-200, 1e-200), (5e-324, 1.5e-323), (1e-160, 1e160), (1e300, 1e-300)]
BETA_PLAIN_CASES = [(2.0, 5.0), (0.5, 0.5), (1e-3, 2e-3), (1e150, 1e-150), (3e100, 1e50), (1e-100, 1e-100)]


@pytest.mark.parametrize("a, b", BETA_RANGE_CASES + BETA_PLAIN_CASES)
def test_beta_moments_against_mpmath(a, b):
    pytest.importorskip("mpmath")
    m = N.beta(a, b)
    want_mean, want_var = noise_reference.beta_moments(a, b)
    assert m.mean() == pytest.approx(want_mean, rel=4e-16)
    # Below the normal range only the absolute spacing of the subnormals counts.
    assert m.variance() == pytest.approx(want_var, rel=1e-15, abs=2**-1074)


@pytest.mark.parametrize("a, b", BETA_PLAIN_CASES)
def test_beta_moments_keep_the_plain_quotients_where_they_stay_in_range(a, b):
    s = a + b
    assert (N.beta(a, b).mean(), N.beta(a, b).variance()) == (a / (b + a), a * b / ((s * s) * (s + 1.0)))


def exact_float(q):
    """A fraction rounded to a double; beyond the double range, infinite."""
    try:
        return float(q)
    except OverflowError:
        return inf if q > 0 else -inf


# The sum of the bounds past the double range (the mean was infinite), the
# square of the width past it while the variance is not, and plain bounds.
@pytest.mark.parametrize("low, high", [(1e308, 1.5e308), (-TOP, -1e308), (0.0, 3e154), (-4e154, 6e154),
                                       (-1e308, 1e308), (-1.0, 3.0), (1e-300, 2e-300)])
def test_uniform_moments_over_most_of_the_double_range(low, high):
    m = N.uniform(low, high)
    lo, hi = Fraction(low), Fraction(high)
    assert m.mean() == pytest.approx(exact_float((lo + hi) / 2), rel=1e-15)
    assert m.variance() == pytest.approx(exact_float((hi - lo) ** 2 / 12), rel=1e-15)


WIDE = (-1e308, 1e308)


def test_uniform_draws_over_most_of_the_double_range_lift():
    # high - low overflows: every draw was inf or NaN and the lift failed.
    x = draw(("uniform", WIDE), count=20000)
    assert np.isfinite(x).all() and (x >= WIDE[0]).all() and (x <= WIDE[1]).all()
    assert stats.kstest(x / 1e308, stats.uniform(-1, 2).cdf).pvalue > P_MIN


@pytest.mark.parametrize("route", ["check_distribution", "monitor"])
@pytest.mark.parametrize("body, p", [("x > 0", 0.5), ("x > 5e307", 0.25), ("x < -9e307", 0.05)])
def test_uniform_over_most_of_the_double_range_through_a_check_and_a_monitor(route, body, p):
    reg = kv.LiftingRegistry()
    reg.register("x", N.uniform(*WIDE), kv.NoiseInteraction.Additive)
    config = kv.SmcConfig(samples=20000, seed=11)
    text = f"P >= 0.5 ({body})"
    if route == "monitor":
        m = kv.OnlineMonitor.with_lifting(text, reg, config)
        m.update(0.0, {"x": 0.0})
        got = m.last_probability()
    else:
        got = kv.Formula.parse(text).check_distribution(kv.Trace([0.0], {"x": [0.0]}), reg, config)[0].probability
    assert abs(got - p) <= 5 * math.sqrt(p * (1 - p) / 20000)


def test_deeply_nested_mixtures_need_no_stack():
    # Every walk over a chain of 2000 mixtures runs on a 512 KiB thread stack.
    results = {}

    def work():
        m = N.gaussian(0.0, 1.0)
        for _ in range(2000):
            m = N.mixture([1.0], [m])
        results["repr"] = repr(m)
        results["moments"] = (m.mean(), m.variance())
        registry = kv.LiftingRegistry()
        registry.register("x", m, kv.NoiseInteraction.Additive)
        zeros = kv.Trace.indexed(50)
        zeros.add_signal("x", np.zeros(50))
        results["lifted"] = registry.lift(zeros, seed=3)["x"].tolist()
        del m, registry

    old = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    text = results["repr"]
    assert text == "NoiseModel { kind: Mixture { weights: [1.0], total: 1.0, components: [" * 2000 + \
        "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1.0 } }" + "] } }" * 2000
    assert results["moments"] == (0.0, 1.0)
    assert len(results["lifted"]) == 50 and np.isfinite(results["lifted"]).all()


# ---------------------------------------------------------------------------
# Messages: factory, arguments, exception class, exact text (None: CPython's own)

G = ("gaussian", (0.0, 1.0))
EV = kv.EvaluationError
ADD, MUL = kv.NoiseInteraction.Additive, kv.NoiseInteraction.Multiplicative


def _mix(weights, n):
    return N.mixture(weights, [make(G)] * n)


MESSAGES = [
    (lambda: N.dirac(inf), EV, "invalid Dirac noise model: value must be finite, got inf"),
    (lambda: N.gaussian(nan, 1), EV, "invalid Gaussian noise model: mean must be finite, got NaN"),
    (lambda: N.gaussian(0, -1.0), EV, "invalid Gaussian noise model: standard deviation must be non-negative, got -1"),
    (lambda: N.uniform(inf, 1), EV, "invalid Uniform noise model: lower bound must be finite, got inf"),
    (lambda: N.uniform(2, 1), EV, "invalid Uniform noise model: lower bound 2 exceeds upper bound 1"),
    (lambda: N.log_normal(0, -0.5), EV,
     "invalid LogNormal noise model: log-standard-deviation must be non-negative, got -0.5"),
    (lambda: N.exponential(rate=0), EV, "invalid Exponential noise model: rate must be positive, got 0"),
    (lambda: N.exponential(-inf), EV, "invalid Exponential noise model: rate must be finite, got -inf"),
    (lambda: N.gamma(-1, nan), EV, "invalid Gamma noise model: scale must be finite, got NaN"),
    (lambda: N.beta(0, 1), EV, "invalid Beta noise model: alpha must be positive, got 0"),
    (lambda: N.weibull(-1, nan), EV, "invalid Weibull noise model: shape must be positive, got -1"),
    (lambda: N.rayleigh(0), EV, "invalid Rayleigh noise model: scale must be positive, got 0"),
    (lambda: N.gumbel(0, -2), EV, "invalid Gumbel noise model: scale must be positive, got -2"),
    (lambda: N.cauchy(nan, 1), EV, "invalid Cauchy noise model: location must be finite, got NaN"),
    (lambda: N.student_t(0, nan, 1), EV, "invalid StudentT noise model: degrees of freedom must be positive, got 0"),
    (lambda: N.truncated_normal(0, 0, -1, 1), EV,
     "invalid TruncatedNormal noise model: standard deviation must be positive, got 0"),
    (lambda: N.truncated_normal(0, 1, 1, 1), EV,
     "invalid TruncatedNormal noise model: lower bound 1 must be strictly below upper bound 1"),
    (lambda: N.poisson(rate=-2.5), EV, "invalid Poisson noise model: rate must be positive, got -2.5"),
    (lambda: N.binomial(0, nan), EV, "invalid Binomial noise model: number of trials must be positive"),
    (lambda: N.binomial(10, 1.5), EV, "invalid Binomial noise model: success probability must be in [0, 1], got 1.5"),
    (lambda: N.bootstrap([]), EV, "invalid Bootstrap noise model: residuals must be non-empty"),
    (lambda: N.bootstrap([1, nan, inf]), EV, "invalid Bootstrap noise model: every residual must be finite, found NaN"),
    (lambda: N.mixture([1.0], []), EV, "invalid Mixture noise model: a mixture needs at least one component"),
    (lambda: _mix([1, 1, 1], 2), EV, "invalid Mixture noise model: weights length (3) must equal components length (2)"),
    (lambda: _mix([1, -0.5], 2), EV,
     "invalid Mixture noise model: weight at index 1 must be finite and non-negative, got -0.5"),
    (lambda: _mix([0, 0], 2), EV, "invalid Mixture noise model: weights must sum to a positive value"),
    # Finite weights whose sum overflows would make the component pick meaningless.
    (lambda: _mix([1e308, 1e308], 2), EV, "invalid Mixture noise model: sum of the weights must be finite, got inf"),
    (lambda: N.fit_gaussian([1.0]), EV, "could not fit a Gaussian MLE model: need at least 2 samples, got 1"),
    (lambda: N.fit_gaussian([1.0, nan]), EV, "could not fit a Gaussian MLE model: sample 1 is not finite: NaN"),
    (lambda: N.fit_bootstrap([]), EV, "invalid Bootstrap noise model: residuals must be non-empty"),
    (lambda: N.fit_bootstrap_reservoir([], 3), EV, "could not fit a bootstrap reservoir model: need at least one sample"),
    (lambda: N.fit_bootstrap_reservoir([1.0], 0), EV,
     "could not fit a bootstrap reservoir model: max_samples must be positive"),
    (lambda: N.fit_gaussian_mixture([1, 2, 3], 5, 10), EV,
     "could not fit a Gaussian mixture model: need at least 5 samples for 5 components, got 3"),
    (lambda: N.residuals([0, 0], [1, 2], MUL), EV,
     "could not fit a residual computation model: every ground-truth value is zero, so no multiplicative residual"
     " is defined"),
    (lambda: N.residuals([1], [1, 2], ADD), EV,
     "could not fit a residual computation model: ground truth has 1 points but the sensor has 2"),
    (lambda: N.residuals([], [], ADD), EV, "could not fit a residual computation model: need at least one calibration pair"),
    (lambda: N.binomial(-1, 0.5), OverflowError, None),
    (lambda: N.fit_bootstrap_reservoir([1.0], -1), OverflowError, None),
    (lambda: N.binomial(2.5, 0.5), TypeError, "argument 'trials': 'float' object cannot be interpreted as an integer"),
    (lambda: N.gaussian(0, "x"), TypeError, "argument 'std_dev': must be real number, not str"),
    (lambda: N.bootstrap("12"), TypeError, "argument 'residuals': a str cannot be taken as a sequence of numbers"),
    (lambda: N.mixture("1", [3]), TypeError, "argument 'weights': a str cannot be taken as a sequence of numbers"),
    (lambda: N.mixture([1], [3]), TypeError, "argument 'components': 'int' object cannot be cast as 'NoiseModel'"),
    (lambda: N.mixture([1], 3), TypeError, "argument 'components': expected a sequence of NoiseModel, not 'int'"),
    (lambda: N.residuals([1], [1], 0), TypeError,
     "argument 'interaction': 'int' object cannot be cast as 'NoiseInteraction'"),
    (lambda: N.gaussian(0), TypeError, "NoiseModel.gaussian() missing 1 required positional argument: 'std_dev'"),
    (lambda: N.poisson(lam=1), TypeError, "NoiseModel.poisson() got an unexpected keyword argument 'lam'"),
    (lambda: N(), TypeError, "cannot create 'builtins.NoiseModel' instances"),
]


@pytest.mark.parametrize("call, exc, message", MESSAGES)
def test_messages(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# Debug texts

GAUSS = "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1.0 } }"

REPRS = [
    (lambda: N.gaussian(0, 1), GAUSS),
    (lambda: N.binomial(10, 0.5), "NoiseModel { kind: Binomial { n: 10, p: 0.5 } }"),
    (lambda: N.binomial(trials=10**15, probability=1), "NoiseModel { kind: Binomial { n: 1000000000000000, p: 1.0 } }"),
    (lambda: N.bootstrap([0.1, -0.2]), "NoiseModel { kind: Bootstrap { residuals: [0.1, -0.2] } }"),
    (lambda: N.exponential(rate=1e-5), "NoiseModel { kind: Exponential { lambda: 1e-5 } }"),
    (lambda: N.poisson(rate=2.0), "NoiseModel { kind: Poisson { lambda: 2.0 } }"),
    (lambda: N.uniform(1e15, 1e16), "NoiseModel { kind: Uniform { low: 1000000000000000.0, high: 1e16 } }"),
    (lambda: N.uniform(0.00009, 0.0001), "NoiseModel { kind: Uniform { low: 9e-5, high: 0.0001 } }"),
    (lambda: N.dirac(-0.0), "NoiseModel { kind: Dirac { value: -0.0 } }"),
    (lambda: N.truncated_normal(0, 1, -2, 3),
     "NoiseModel { kind: TruncatedNormal { mean: 0.0, std_dev: 1.0, lower: -2.0, upper: 3.0 } }"),
    (lambda: N.student_t(3, 0, 1), "NoiseModel { kind: StudentT { df: 3.0, location: 0.0, scale: 1.0 } }"),
    (lambda: N.mixture([1.0], [N.gaussian(0, 1)]),
     "NoiseModel { kind: Mixture { weights: [1.0], total: 1.0, components: [" + GAUSS + "] } }"),
    (lambda: N.mixture([2, 1], (N.gaussian(0, 1), N.uniform(-0.5, 0.5))),
     "NoiseModel { kind: Mixture { weights: [2.0, 1.0], total: 3.0, components: [" + GAUSS
     + ", NoiseModel { kind: Uniform { low: -0.5, high: 0.5 } }] } }"),
    (lambda: N.mixture(np.array([0.0, 2.0]), [N.dirac(1), N.mixture([1], [N.dirac(2)])]),
     "NoiseModel { kind: Mixture { weights: [0.0, 2.0], total: 2.0, components: [NoiseModel { kind: Dirac { value: 1.0 }"
     " }, NoiseModel { kind: Mixture { weights: [1.0], total: 1.0, components: [NoiseModel { kind: Dirac { value: 2.0 }"
     " }] } }] } }"),
    (lambda: N.fit_gaussian([1, 2, 3]), "NoiseModel { kind: Gaussian { mean: 2.0, std_dev: 1.0 } }"),
    (lambda: N.fit_gaussian((5, 5)), "NoiseModel { kind: Gaussian { mean: 5.0, std_dev: 0.0 } }"),
    (lambda: N.fit_bootstrap(np.array([3.0, 1.0])), "NoiseModel { kind: Bootstrap { residuals: [3.0, 1.0] } }"),
    (lambda: N.fit_bootstrap_reservoir([3, 1, 2], 3), "NoiseModel { kind: Bootstrap { residuals: [3.0, 1.0, 2.0] } }"),
    (lambda: N.fit_gaussian_mixture([0, 0, 10, 10], 2, 0),
     "NoiseModel { kind: Mixture { weights: [0.5, 0.5], total: 1.0, components: ["
     "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 0.001 } }, "
     "NoiseModel { kind: Gaussian { mean: 10.0, std_dev: 0.001 } }] } }"),
]


@pytest.mark.parametrize("build, text", REPRS)
def test_repr_is_the_debug_text(build, text):
    assert repr(build()) == text


def test_fits_and_residuals():
    assert repr(N.fit_gaussian_mixture([1, 2, 3, 4], 1, 5)).startswith("NoiseModel { kind: Mixture {")
    assert len(re.findall("Gaussian", repr(N.fit_gaussian_mixture(np.arange(7.0), 3, 0)))) == 3
    kept = repr(N.fit_bootstrap_reservoir(list(range(100)), 1))
    assert re.fullmatch(r"NoiseModel \{ kind: Bootstrap \{ residuals: \[\d+\.0\] \} \}", kept)
    assert kept == repr(N.fit_bootstrap_reservoir(list(range(100)), 1))  # no seed: deterministic
    for interaction, expected in ((ADD, [1.0, 1.0]), (MUL, [1.5])):
        r = N.residuals([0, 2], [1, 3], interaction=interaction)
        assert isinstance(r, np.ndarray) and r.dtype == np.float64 and r.tolist() == expected


def test_class_shape():
    assert N.__doc__ == "A fitted or declared sensor noise distribution."
    assert N.__module__ == "builtins"
    signatures = {
        "dirac": "(value)", "gaussian": "(mean, std_dev)", "uniform": "(low, high)", "log_normal": "(mu, sigma)",
        "exponential": "(rate)", "gamma": "(shape, scale)", "beta": "(alpha, beta)", "weibull": "(shape, scale)",
        "rayleigh": "(scale)", "gumbel": "(location, scale)", "cauchy": "(location, scale)",
        "student_t": "(df, location, scale)", "truncated_normal": "(mean, std_dev, lower, upper)",
        "poisson": "(rate)", "binomial": "(trials, probability)", "bootstrap": "(residuals)",
        "mixture": "(weights, components)", "fit_gaussian": "(samples)", "fit_bootstrap": "(samples)",
        "fit_bootstrap_reservoir": "(samples, max_samples)",
        "fit_gaussian_mixture": "(samples, components, max_iters)", "residuals": "(truth, sensor, interaction)",
    }
    for name, sig in signatures.items():
        assert str(inspect.signature(getattr(N, name))) == sig, name
    m = N.dirac(0)
    assert str(inspect.signature(m.mean)) == "()" and m.variance.__doc__ == "The variance of the distribution."
    with pytest.raises(AttributeError):
        m.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (N,), {})
