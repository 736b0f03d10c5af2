"""Binomial intervals, the normal quantile, sample-size formulas and the
`stats` submodule, checked against SciPy and closed forms."""
import math

import pytest
from scipy import stats as st

import _kavrel as kv

S = kv.stats
M = kv.IntervalMethod

STATS_ALL = [
    "wilson_interval", "clopper_pearson", "jeffreys_interval", "agresti_coull", "interval", "z_score",
    "chernoff_hoeffding_samples", "wilson_samples",
]

# (successes, trials, level): small, lopsided and large counts.
TABLE = [
    (0, 10, 0.95), (5, 10, 0.95), (10, 10, 0.95), (1, 100, 0.9), (37, 200, 0.99), (999, 1000, 0.95),
    (3, 7, 0.5), (5000, 10000, 0.95), (12, 1_000_000, 0.95), (400_000, 1_000_000, 0.99),
]
# Beyond a few thousand trials the bound carries the rounding of the log-gamma
# differences (each about n * eps) and a continued fraction that stops after
# 199 iterations, so it is checked with a relative tolerance that grows with n.
def beta_rtol(n):
    return 1e-12 if n <= 10_000 else 1e-9


def reference_beta_bounds(k, n, level, a_lower, b_lower, a_upper, b_upper):
    alpha = 1 - level
    lower = 0.0 if k == 0 else st.beta.ppf(alpha / 2, a_lower, b_lower)
    upper = 1.0 if k >= n else st.beta.ppf(1 - alpha / 2, a_upper, b_upper)
    return lower, upper


def test_submodule_functions_and_docstrings():
    assert S.__all__ == STATS_ALL
    assert S.z_score.__module__ == "stats"
    assert S.z_score.__text_signature__ == "(level)"
    assert S.interval.__text_signature__ == "(successes, trials, level, method=...)"
    assert S.clopper_pearson.__doc__ == "The Clopper-Pearson exact interval."
    assert S.wilson_samples.__doc__ == "The Wilson sample count for a half-width `epsilon` at the given level."


# Covers the lower tail, the central region and its edges, and the upper tail.
@pytest.mark.parametrize("level", [-0.999, -0.96, -0.5, 0.0, 0.1, 0.5, 0.9515, 0.95, 0.99, 0.999999])
def test_z_score_against_scipy(level):
    # The refinement step compares the distribution function with p, which near
    # p = 1 carries an absolute rounding of about one ulp of 1: a relative
    # error of eps / (1 - p) in the tail probability.
    rel = 1e-13 if level <= 0.99 else 1e-10
    assert S.z_score(level) == pytest.approx(st.norm.ppf((level + 1) / 2), rel=rel, abs=1e-14)


def test_z_score_edges():
    assert S.z_score(0.95) == pytest.approx(1.959963984540054, rel=1e-15)
    assert S.z_score(0.0) == 0.0
    assert S.z_score(level=1.0) == math.inf and S.z_score(2.0) == math.inf
    assert S.z_score(-1.0) == -math.inf
    assert math.isnan(S.z_score(math.nan))


@pytest.mark.parametrize("k,n,level", TABLE)
def test_clopper_pearson_against_scipy(k, n, level):
    lower, upper = reference_beta_bounds(k, n, level, k, n - k + 1, k + 1, n - k)
    ci = S.clopper_pearson(k, n, level)
    assert ci.level == level
    assert ci.lower == pytest.approx(lower, rel=beta_rtol(n), abs=1e-300)
    assert ci.upper == pytest.approx(upper, rel=beta_rtol(n))


@pytest.mark.parametrize("k,n,level", TABLE)
def test_jeffreys_against_scipy(k, n, level):
    lower, upper = reference_beta_bounds(k, n, level, k + 0.5, n - k + 0.5, k + 0.5, n - k + 0.5)
    ci = S.jeffreys_interval(k, n, level)
    assert ci.lower == pytest.approx(lower, rel=beta_rtol(n), abs=1e-300)
    assert ci.upper == pytest.approx(upper, rel=beta_rtol(n))


@pytest.mark.parametrize("k,n,level", TABLE)
def test_wilson_against_scipy(k, n, level):
    ref = st.binomtest(k, n).proportion_ci(confidence_level=level, method="wilson")
    ci = S.wilson_interval(k, n, level)
    assert ci.lower == pytest.approx(ref.low, abs=1e-15)
    assert ci.upper == pytest.approx(ref.high, abs=1e-15)


@pytest.mark.parametrize("k,n,level", TABLE)
def test_agresti_coull_closed_form(k, n, level):
    z = st.norm.ppf((1 + level) / 2)
    nt = n + z * z
    pt = (k + z * z / 2) / nt
    half = z * math.sqrt(pt * (1 - pt) / nt)
    ci = S.agresti_coull(k, n, level)
    assert ci.lower == pytest.approx(max(pt - half, 0.0), abs=1e-15)
    assert ci.upper == pytest.approx(min(pt + half, 1.0), abs=1e-15)


# Past a trillion trials SciPy's beta quantiles are themselves off by up to two
# standard deviations (and NaN at 2^64), so the reference is the beta integral
# taken by mpmath's quadrature in 30 digits, split into pieces of a few standard
# deviations around the mean so that no piece holds a narrow peak.
def reference_beta_cdf(mp, a, b, x):
    a, b, x = mp.mpf(a), mp.mpf(b), mp.mpf(x)
    s = a + b
    mean = a / s
    sd = mp.sqrt(a * b / (s * s * (s + 1)))
    log_beta = mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(s)

    def density(t):
        return mp.exp((a - 1) * mp.log(t) + (b - 1) * mp.log1p(-t) - log_beta)

    marks = [mean + j * sd for j in range(-60, 61, 3)]
    if x <= mean:  # integrate the lighter side
        return mp.quad(density, [mp.mpf(0)] + [m for m in marks if 0 < m < x] + [x])
    return 1 - mp.quad(density, [x] + [m for m in marks if x < m < 1] + [mp.mpf(1)])


def exact_shapes(mp, method, k, n):
    """The beta shapes of the lower and the upper bound, exact also past 2^53."""
    f = n - k
    if method == M.ClopperPearson:
        return [(mp.mpf(k), mp.mpf(f + 1)), (mp.mpf(k + 1), mp.mpf(f))]
    return [(mp.mpf(2 * k + 1) / 2, mp.mpf(2 * f + 1) / 2)] * 2


HUGE = [
    (1, 10**13, 0.95), (10**6, 10**13, 0.999999), (5 * 10**12, 10**13, 0.01),
    (7, 10**16, 0.95), (99_997, 10**16, 0.9), (10**13, 10**16, 0.95), (10**16 - 3, 10**16, 0.95),
    (10**9, 10**18, 0.95), (10**18 // 3, 10**18, 0.5), (10**18 - 10**6, 10**18, 0.99),
    (2**63, 2**64 - 1, 0.95), (40, 2**64 - 1, 0.95), (2**64 // 1000, 2**64 - 1, 1 - 1e-12),
]


@pytest.mark.parametrize("method", [M.ClopperPearson, M.Jeffreys])
@pytest.mark.parametrize("k,n,level", HUGE)
def test_exact_intervals_at_huge_counts_against_mpmath(method, k, n, level):
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 30
    ci = S.interval(k, n, level, method)
    shapes = exact_shapes(mp, method, k, n)
    alpha = 1 - level
    # Each bound must lie within a millionth of the width (or two ulps, where
    # the doubles near 1 are coarser than that) of the true quantile: the
    # reference distribution function brackets the goal across that span. The
    # goal is a double, and so is the value compared with it, hence the slack
    # of one ulp of the goal (which matters only for a goal close to 1).
    for bound, (a, b), goal in ((ci.lower, shapes[0], alpha / 2), (ci.upper, shapes[1], 1 - alpha / 2)):
        tol = 1e-6 * (ci.upper - ci.lower) + 2 * math.ulp(bound)
        below, above = max(bound - tol, 0.0), min(bound + tol, 1.0)
        assert below == 0.0 or reference_beta_cdf(mp, a, b, below) <= goal + math.ulp(goal)
        assert above == 1.0 or reference_beta_cdf(mp, a, b, above) >= goal - math.ulp(goal)


def _huge_cases():
    for n in (2**40 - 1, 2**40, 10**13, 10**15, 10**16, 10**17, 10**18, 2**53 + 1, 2**63, 2**64 - 1):
        for k in (1, 2, 7, 1000, 10**6, 10**9, n // 1000, n // 3, n // 2, (2 * n) // 3, n - 10**6, n - 1917, n - 7,
                  n - 1):
            yield k, n


@pytest.mark.parametrize("level", [1e-9, 0.01, 0.5, 0.95, 0.999999, 1 - 1e-12])
def test_exact_intervals_stay_ordered_up_to_2_64(level):
    for k, n in _huge_cases():
        p = k / n
        cp = S.clopper_pearson(k, n, level)
        assert 0.0 <= cp.lower <= p <= cp.upper <= 1.0, (k, n, cp)
        j = S.jeffreys_interval(k, n, level)
        assert 0.0 <= j.lower <= j.upper <= 1.0, (k, n, j)
        # The Jeffreys interval is a central posterior interval, whose middle
        # is not k/n: only a wide one must hold it.
        if level >= 0.5:
            assert j.lower <= p <= j.upper, (k, n, j)


def test_exact_intervals_at_the_reported_counts():
    ci = S.clopper_pearson(10**9, 10**18, 0.95)
    assert ci.lower < 1e-9 < ci.upper
    ci = S.clopper_pearson(2**63, 2**64 - 1, 0.95)
    assert ci.lower < 0.5 < ci.upper
    # Normal limit: the half-width is z sqrt(p (1 - p) / n) to a relative 1e-6.
    half = st.norm.ppf(0.975) * math.sqrt(0.25 / (2**64 - 1))
    assert (ci.upper - ci.lower) / 2 == pytest.approx(half, rel=1e-6)


def assert_bounds_near_exact(mp, method, k, n, level, ci, rel):
    """Each bound lies within `rel` of the interval's width (and an ulp) of the
    exact beta quantile: the exact distribution function brackets the goal
    across that span. The goal is the double the module uses."""
    alpha = 1 - level
    width = ci.upper - ci.lower
    ends = zip((ci.lower, ci.upper), exact_shapes(mp, method, k, n), (alpha / 2, 1 - alpha / 2), (k == 0, k >= n))
    for bound, (a, b), goal, fixed in ends:
        if fixed:
            continue
        tol = rel * width + math.ulp(bound)
        assert reference_beta_cdf(mp, a, b, bound - tol) <= goal + math.ulp(goal), (bound, tol)
        assert reference_beta_cdf(mp, a, b, bound + tol) >= goal - math.ulp(goal), (bound, tol)


# From about 1e5 trials the Lanczos form of the incomplete beta loses digits
# in proportion to the count (first at k or n - k near 0), and from about 1e8
# its 199-step continued fraction stops short near the mean, where a
# bisection midpoint such as 1/2 or 1/4 lands when k/n is one.
MIDDLE = [
    (M.Jeffreys, 5 * 10**10, 10**11, 0.95), (M.ClopperPearson, 25 * 10**9, 10**11, 0.95),
    (M.ClopperPearson, 2**38, 2**40 - 2, 0.95), (M.ClopperPearson, 5 * 10**7, 10**8, 0.5),
    (M.Jeffreys, 3 * 2**30, 2**32, 0.99), (M.ClopperPearson, 10**8, 10**8, 0.5), (M.Jeffreys, 0, 10**6, 0.5),
    (M.Jeffreys, 2, 2 * 10**6, 0.5), (M.ClopperPearson, 1, 10**7, 0.9), (M.Jeffreys, 10**9 - 1, 10**9, 0.5),
    (M.Jeffreys, 100_000, 300_000, 0.5),
]


@pytest.mark.parametrize("method,k,n,level", MIDDLE)
def test_exact_intervals_from_1e5_trials_within_1e_9_of_the_width(method, k, n, level):
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 40
    ci = S.interval(k, n, level, method)
    assert_bounds_near_exact(mp, method, k, n, level, ci, 1e-9)
    if method == M.ClopperPearson:
        assert ci.lower <= k / n <= ci.upper


# The incomplete beta changes its form at a + b = 99500, so at 99499 trials
# for both intervals: on both sides of it each bound is within 1e-9 of the
# width of the exact one, so the bounds do not step where the forms meet.
@pytest.mark.parametrize("method,successes,level", [
    (M.Jeffreys, "0", 0.5), (M.ClopperPearson, "1", 0.5), (M.ClopperPearson, "n//4", 0.95),
    (M.Jeffreys, "n-2", 0.5),
])
def test_no_step_where_the_incomplete_beta_changes_form(method, successes, level):
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 40
    for n in (99_498, 99_499):
        k = {"0": 0, "1": 1, "n//4": n // 4, "n-2": n - 2}[successes]
        assert_bounds_near_exact(mp, method, k, n, level, S.interval(k, n, level, method), 1e-9)


# k/n lies inside every Clopper-Pearson interval. Where the interval is
# narrower than an ulp of k/n (a level near 0 at 1e17 trials and more) that
# needs the counts exact: past 2^53 they are not doubles, and a rounded count
# moves the distribution's mean by more than the interval's width.
@pytest.mark.parametrize("level", [1e-9, 0.5, 0.95])
def test_clopper_pearson_holds_k_over_n_at_every_count(level):
    for n in (99_499, 10**6, 10**7, 10**8, 10**10, 10**11, 2**40 - 2, 10**17, 10**18, 2**64 - 1):
        for k in (1, n // 4, n // 3, n // 2 - 20, n // 2, n // 2 + 3, (3 * n) // 4, n - 1):
            ci = S.clopper_pearson(k, n, level)
            assert ci.lower <= k / n <= ci.upper, (k, n, ci)
    ci = S.clopper_pearson(49999999999999980, 10**17, level)
    assert ci.lower <= 0.4999999999999998 <= ci.upper


@pytest.mark.parametrize(
    "method,fn,expected",
    [
        (M.Wilson, S.wilson_interval, [(0, 0.27753), (0.23659, 0.76341)]),
        (M.AgrestiCoull, S.agresti_coull, [(0, 0.32089), (0.23659, 0.76341)]),
        (M.ClopperPearson, S.clopper_pearson, [(0, 0.30850), (0.18709, 0.81291)]),
        (M.Jeffreys, S.jeffreys_interval, [(0, 0.21720), (0.22353, 0.77647)]),
    ],
)
def test_methods_agree_and_edges(method, fn, expected):
    for k, (lo, hi) in zip((0, 5), expected):
        ci = S.interval(k, 10, 0.95, method)
        assert (ci.lower, ci.upper, ci.level) == (fn(k, 10, 0.95).lower, fn(k, 10, 0.95).upper, 0.95)
        assert ci.lower == pytest.approx(lo, abs=1e-5) and ci.upper == pytest.approx(hi, abs=1e-5)
    full = fn(10, 10, 0.95)
    assert full.upper == 1.0
    over = fn(12, 10, 0.95)
    assert (over.lower, over.upper) == (full.lower, full.upper)
    for level in (0.0, 1.0, 1.5, math.nan):
        ci = S.interval(3, 10, level, method)
        assert (ci.lower, ci.upper) == (0.0, 1.0)
        assert ci.level == level or (math.isnan(ci.level) and math.isnan(level))
    ci = S.interval(3, 0, 0.95, method)
    assert (ci.lower, ci.upper, ci.level) == (0.0, 1.0, 0.95)


def test_wilson_zero_successes_lower_bound_is_tiny():
    assert 0.0 <= S.wilson_interval(0, 10, 0.95).lower < 1e-15


def test_interval_default_is_wilson_and_result_object():
    ci = S.interval(5, 10, 0.95)
    w = S.wilson_interval(5, 10, 0.95)
    assert (ci.lower, ci.upper, ci.level) == (w.lower, w.upper, w.level)
    assert S.interval(5, 10, 0.95, None).lower == w.lower
    assert ci.width == ci.upper - ci.lower
    whole = S.clopper_pearson(2, 10, 1.2)
    assert repr(whole) == "ConfidenceInterval(lower=0, upper=1, level=1.2)"
    assert whole.width == 1.0
    with pytest.raises(AttributeError):
        whole.lower = 0.5
    with pytest.raises(TypeError):
        kv.ConfidenceInterval()


def test_keywords_and_argument_errors():
    assert S.interval(successes=1, trials=4, level=0.9, method=M.Jeffreys).upper == S.jeffreys_interval(1, 4, 0.9).upper
    with pytest.raises(OverflowError):
        S.interval(-1, 10, 0.95)
    with pytest.raises(OverflowError):
        S.wilson_interval(2**64, 10, 0.95)
    with pytest.raises(TypeError, match="^argument 'trials': "):
        S.clopper_pearson(1, 10.0, 0.95)
    with pytest.raises(TypeError, match="^argument 'method': 'int' object cannot be cast as 'IntervalMethod'$"):
        S.interval(1, 10, 0.95, 0)
    with pytest.raises(TypeError, match="^argument 'successes': "):
        S.interval("a", "b", "c")  # the first argument fails first
    with pytest.raises(TypeError):
        S.z_score()


def test_sample_sizes():
    assert S.wilson_samples(0.01, 0.95) == 9604
    assert S.chernoff_hoeffding_samples(0.01, 0.05) == 18445
    z = st.norm.ppf(0.995)
    assert S.wilson_samples(epsilon=0.003, level=0.99) == math.ceil(z * z / (4 * 0.003 * 0.003))
    assert S.chernoff_hoeffding_samples(0.05, 1e-6) == math.ceil(math.log(2 / 1e-6) / (2 * 0.05 * 0.05))
    assert S.chernoff_hoeffding_samples(1e-200, 0.5) == 2**64 - 1
    assert S.wilson_samples(5e-324, 0.5) == 2**64 - 1


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: S.wilson_samples(0.0, 0.95),
         "invalid Wilson sample sizing configuration: epsilon must be finite and positive, got 0"),
        (lambda: S.wilson_samples(0.1, 1.0), "invalid Wilson sample sizing configuration: level must be in (0, 1), got 1"),
        (lambda: S.wilson_samples(-1.0, 2.0),
         "invalid Wilson sample sizing configuration: epsilon must be finite and positive, got -1"),
        (lambda: S.wilson_samples(math.inf, 0.5),
         "invalid Wilson sample sizing configuration: epsilon must be finite and positive, got inf"),
        (lambda: S.wilson_samples(0.1, math.nan),
         "invalid Wilson sample sizing configuration: level must be in (0, 1), got NaN"),
        (lambda: S.chernoff_hoeffding_samples(0.1, 1.5),
         "invalid Chernoff-Hoeffding configuration: delta must be in (0, 1), got 1.5"),
        (lambda: S.chernoff_hoeffding_samples(-0.5, 0.0),
         "invalid Chernoff-Hoeffding configuration: epsilon must be finite and positive, got -0.5"),
    ],
)
def test_sample_size_errors(call, message):
    with pytest.raises(kv.EvaluationError) as e:
        call()
    assert str(e.value) == message


def test_settings_are_stored_unchecked_and_converted():
    assert kv.SmcConfig(confidence=2.0).confidence == 2.0
    assert kv.SprtConfig(0.9, 0.1).p0 == 0.9
    assert kv.BayesConfig(0.9).bayes_factor == 100.0
    assert kv.RareEventConfig(particles=True).particles == 1
    with pytest.raises(OverflowError):
        kv.SmcConfig(samples=-1)
    with pytest.raises(OverflowError):
        kv.RareEventConfig(seed=2**64)
    assert kv.RareEventConfig(seed=2**64 - 1).seed == 2**64 - 1
    with pytest.raises(TypeError, match="^argument 'samples': "):
        kv.SmcConfig(samples=1.5)
    c = kv.SmcConfig()
    c.method = kv.IntervalMethod.Jeffreys
    assert int(c.method) == 2
    with pytest.raises(TypeError):
        c.method = 1
    assert int(c.method) == 2  # a refused assignment keeps the old value
    assert c.method is not c.method and c.method == c.method


def test_enum_comparison_rules():
    assert kv.IntervalMethod.Jeffreys == 2 and not (kv.IntervalMethod.Jeffreys != 2)
    assert int(kv.IntervalMethod.AgrestiCoull) == 3
    assert kv.SprtVerdict.AcceptH1 == True  # noqa: E712
    assert not (kv.IntervalMethod.Wilson == kv.SprtVerdict.AcceptH0)
    assert kv.IntervalMethod.Wilson != kv.SprtVerdict.AcceptH0
    assert not (kv.IntervalMethod.Wilson == 0.0)
    assert not (kv.BayesVerdict.Holds == 256)
    with pytest.raises(TypeError):
        kv.IntervalMethod.Wilson < kv.IntervalMethod.Jeffreys
    with pytest.raises(TypeError):
        hash(kv.BayesVerdict.Holds)
    assert repr(kv.SprtVerdict.Inconclusive) == "SprtVerdict.Inconclusive"


class _Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "call,prefix,inner",
    [
        (lambda: kv.SmcConfig(samples=1.5), "argument 'samples': ", "'float' object cannot be interpreted as an integer"),
        (lambda: kv.SprtConfig(0.1, "p1"), "argument 'p1': ", None),
        (lambda: kv.SmcConfig(method=1), "argument 'method': ", "'int' object cannot be cast as 'IntervalMethod'"),
        (lambda: setattr(kv.RareEventConfig(), "margin", None), "argument 'margin': ", None),
        (lambda: S.interval(1, 10, 0.95, 0), "argument 'method': ", "'int' object cannot be cast as 'IntervalMethod'"),
        (lambda: S.wilson_samples(_Index(), "x"), "argument 'level': ", None),
        (lambda: kv.Formula.parse("P >= 0.5 (x < 1)").check(1, kv.LiftingRegistry()), "argument 'trace': ",
         "'int' object cannot be cast as 'Trace'"),
        (lambda: kv.Formula.parse("P >= 0.5 (x < 1)").check_bayesian(kv.Trace([0.0], {"x": [0.0]}),
                                                                     kv.LiftingRegistry(), None),
         "argument 'config': ", "'NoneType' object cannot be cast as 'BayesConfig'"),
    ],
)
def test_argument_errors_carry_the_conversion_error_as_cause(call, prefix, inner):
    with pytest.raises(TypeError) as e:
        call()
    message = str(e.value)
    assert message.startswith(prefix)
    cause = e.value.__cause__
    assert isinstance(cause, TypeError)
    assert str(cause) == message[len(prefix):]
    if inner is not None:
        assert str(cause) == inner
