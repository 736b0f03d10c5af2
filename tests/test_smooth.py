"""Input boxes, linear models and the smooth robustness: values against a plain
reference of the soft semantics, the reverse-mode gradient against central
differences, roll-outs against a NumPy loop."""
import bisect
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _kavrel as kv

P = kv.Formula.parse
INF = math.inf
LSE, AGM = kv.SoftKind.LogSumExp, kv.SoftKind.ArithmeticGeometricMean


# ---------------------------------------------------------------------------
# A plain reference of the soft semantics, written from the definitions.


def soft(values, T, kind, maximum):
    values = list(values)
    if kind == AGM:
        if maximum:
            return -soft([-v for v in values], T, kind, False)
        kept = [v for v in values if v != INF]
        if not kept:
            return INF
        if all(v > 0 for v in values):
            return math.exp(sum(math.log(v) for v in kept) / len(kept))
        return sum(v for v in values if v <= 0) / len(kept)
    finite = [v for v in values if not math.isnan(v)]
    m = (max if maximum else min)(finite, default=-INF if maximum else INF)
    if not math.isfinite(m) or not (math.isfinite(T) and T > 0):
        return m
    sign = 1.0 if maximum else -1.0
    return m + sign * math.log(sum(math.exp(sign * T * (v - m)) for v in values)) / T


def window(c, t, lo, hi, T, kind, maximum):
    out = []
    for ti in t:
        s = bisect.bisect_left(t, (lo + ti) - 1e-9)
        e = bisect.bisect_right(t, (ti + hi) + 1e-9)
        out.append(soft(c[s:e] if s < e else [], T, kind, maximum))
    return out


def running_min(running, seen, T, kind):
    """The soft minimum of phi over the samples walked so far: log-sum-exp
    folds one value in per step, the arithmetic-geometric mean is taken afresh
    over all of them."""
    return running if kind == LSE else soft(seen, T, kind, False)


def until(phi, psi, t, lo, hi, T, kind):
    n, out = len(t), []
    for i in range(n):
        if lo + t[i] > t[-1] + 1e-12:
            out.append(-INF)
            continue
        end = INF if hi == INF else (t[i] + hi) + 1e-12
        s = bisect.bisect_left(t, (lo + t[i]) - 1e-12)
        cands, running = [], INF
        for j in range(i, n):
            if j > i:
                running = soft([running, phi[j - 1]], T, kind, False)
            if t[j] > end:
                break
            if j >= s:
                cands.append(soft([psi[j], running_min(running, phi[i:j], T, kind)], T, kind, False))
        out.append(soft(cands, T, kind, True))
    return out


def since(phi, psi, t, lo, hi, T, kind):
    out = []
    for i in range(len(t)):
        e = bisect.bisect_right(t, (t[i] - lo) + 1e-12)
        start = -INF if hi == INF else (t[i] - hi) - 1e-12
        cands, running = [], INF
        for g in range(i, -1, -1):
            if g < i:
                running = soft([running, phi[g + 1]], T, kind, False)
            if t[g] < start:
                break
            if g < e:
                cands.append(soft([psi[g], running_min(running, phi[g + 1:i + 1], T, kind)], T, kind, False))
        out.append(soft(cands, T, kind, True))
    return out


def reference(node, trace, T, kind):
    """Signal of a formula given as nested tuples over the trace."""
    t = list(trace.times)
    op = node[0]
    if op == "pred":
        return list(P(node[1]).robustness_signal(trace))
    if op == "not":
        return [-v for v in reference(node[1], trace, T, kind)]
    if op in ("and", "or", "implies"):
        a, b = reference(node[1], trace, T, kind), reference(node[2], trace, T, kind)
        if op == "implies":
            a = [-v for v in a]
        return [soft([u, v], T, kind, op != "and") for u, v in zip(a, b)]
    if op in ("always", "eventually", "historically", "once"):
        lo, hi = node[1]
        c = reference(node[2], trace, T, kind)
        if op in ("historically", "once"):
            lo, hi = -hi, -lo
        return window(c, t, lo, hi, T, kind, op in ("eventually", "once"))
    if op == "next":
        c = reference(node[1], trace, T, kind)
        return c[1:] + [-INF] if c else []
    if op in ("until", "since"):
        lo, hi = node[1]
        phi, psi = reference(node[2], trace, T, kind), reference(node[3], trace, T, kind)
        return (until if op == "until" else since)(phi, psi, t, lo, hi, T, kind)
    raise AssertionError(op)


def text(node):
    op = node[0]
    if op == "pred":
        return f"({node[1]})"
    if op == "not":
        return f"(not {text(node[1])})"
    if op in ("and", "or", "implies"):
        return f"({text(node[1])} {op} {text(node[2])})"
    if op == "next":
        return f"(next {text(node[1])})"
    lo, hi = node[1]
    iv = f"[{lo}, {'inf' if hi == INF else hi}]"
    if op in ("until", "since"):
        return f"({text(node[2])} {op}{iv} {text(node[3])})"
    return f"({op}{iv} {text(node[2])})"


A = ("pred", "x > 0.2")
B = ("pred", "y + 0.5 * x < 1")
C = ("pred", "sin(x) * y >= exp(0.1 * y) - 1.5")
# Every operator the reverse pass differentiates.
DIFFERENTIABLE = ("and",
                  ("always", (0, 1.5), ("or", A, ("not", B))),
                  ("implies",
                   ("eventually", (0.5, 2), ("next", C)),
                   ("and", ("historically", (0, 1), B), ("once", (0.5, INF), ("and", A, C)))))
FORMULAS = [
    DIFFERENTIABLE,
    ("until", (0, 2), A, B),
    ("until", (0.5, INF), ("not", B), ("or", A, C)),
    ("since", (0, 1.5), A, C),
    ("since", (0.5, INF), B, ("not", A)),
    ("always", (0, INF), ("eventually", (0, 1), A)),
    ("next", ("next", ("once", (0, 0.5), B))),
]

values = st.floats(-3, 3, allow_nan=False)


@st.composite
def traces(draw, min_size=1, max_size=10):
    n = draw(st.integers(min_size, max_size))
    steps = draw(st.lists(st.sampled_from([0.25, 0.5, 0.75, 1.0]), min_size=n, max_size=n))
    t = np.cumsum(steps) - steps[0]
    xs = draw(st.lists(values, min_size=n, max_size=n))
    ys = draw(st.lists(values, min_size=n, max_size=n))
    return kv.Trace(t, {"x": xs, "y": ys, "z": np.zeros(n)})


@settings(max_examples=40, deadline=None)
@given(traces(), st.sampled_from([0.5, 3.0, 10.0]), st.sampled_from([LSE, AGM]))
def test_smooth_robustness_matches_the_soft_semantics(trace, T, kind):
    for node in FORMULAS:
        want = reference(node, trace, T, kind)[0]
        got = P(text(node)).smooth_robustness(trace, kv.SmoothConfig(T, kind))
        # The reference takes every step in the same order, so the bits agree.
        assert got == want or (math.isnan(got) and math.isnan(want)), text(node)


def perturbed(trace, name, k, h):
    signals = {n: np.array(trace[n], dtype=float) for n in ("x", "y", "z")}
    signals[name][k] += h
    return kv.Trace(trace.times, signals)


@settings(max_examples=25, deadline=None)
@given(traces(min_size=2, max_size=8), st.sampled_from([1.0, 4.0]))
def test_reverse_gradient_matches_central_differences(trace, T):
    f = P(text(DIFFERENTIABLE))
    cfg = kv.SmoothConfig(T)
    value, grad = f.smooth_value_and_gradient(trace, cfg)
    assert value == f.smooth_robustness(trace, cfg)
    assert sorted(grad) == ["x", "y", "z"]
    h = 1e-6
    for name in ("x", "y", "z"):
        assert len(grad[name]) == len(trace.times)
        for k in range(len(trace.times)):
            up = f.smooth_robustness(perturbed(trace, name, k, h), cfg)
            down = f.smooth_robustness(perturbed(trace, name, k, -h), cfg)
            assert grad[name][k] == pytest.approx((up - down) / (2 * h), abs=2e-5, rel=1e-4), (name, k)
    assert grad["z"] == [0.0] * len(trace.times)


def softmax_weights(values, T, maximum):
    z = [T * v if maximum else -T * v for v in values]
    m = max((v for v in z if not math.isnan(v)), default=-INF)
    if not math.isfinite(m):
        return [0.0] * len(values)
    e = [math.exp(v - m) for v in z]
    total = sum(e)
    return [v / total for v in e]


# Predicates linear in the signals: their local derivatives are constants.
LINEAR_TERMS = {"x > 0.2": {"x": 1.0}, "y + 0.5 * x < 1": {"x": -0.5, "y": -1.0}}


def backward_reference(node, trace, T, adjoint, grad):
    """The reverse pass over a formula of LINEAR_TERMS predicates, step by step:
    children recomputed at each pair and window, weights of the soft operator."""
    t, n, op = list(trace.times), len(trace.times), node[0]
    if op == "pred":
        for i in range(n):
            if adjoint[i] != 0.0:
                for name in sorted(grad):
                    grad[name][i] = LINEAR_TERMS[node[1]].get(name, 0.0) * adjoint[i] + grad[name][i]
    elif op == "not":
        backward_reference(node[1], trace, T, [-a for a in adjoint], grad)
    elif op in ("and", "or", "implies"):
        a, b = reference(node[1], trace, T, LSE), reference(node[2], trace, T, LSE)
        left, right = [0.0] * n, [0.0] * n
        for i in range(n):
            if adjoint[i] != 0.0:
                w0, w1 = softmax_weights([-a[i] if op == "implies" else a[i], b[i]], T, op != "and")
                left[i] += -(w0 * adjoint[i]) if op == "implies" else w0 * adjoint[i]
                right[i] += adjoint[i] * w1
        backward_reference(node[1], trace, T, left, grad)
        backward_reference(node[2], trace, T, right, grad)
    elif op == "next":
        later = [0.0] * n
        for i in range(n - 1):
            later[i + 1] += adjoint[i]
        backward_reference(node[1], trace, T, later, grad)
    else:
        lo, hi = node[1]
        if op in ("historically", "once"):
            lo, hi = -hi, -lo
        c, g = reference(node[2], trace, T, LSE), [0.0] * n
        for i in range(n):
            if adjoint[i] != 0.0:
                s = bisect.bisect_left(t, (lo + t[i]) - 1e-9)
                e = bisect.bisect_right(t, (t[i] + hi) + 1e-9)
                for k, w in enumerate(softmax_weights(c[s:e], T, op in ("eventually", "once"))):
                    g[s + k] += w * adjoint[i]
        backward_reference(node[2], trace, T, g, grad)


LA, LB = ("pred", "x > 0.2"), ("pred", "y + 0.5 * x < 1")
LINEAR_FORMULA = ("and",
                  ("always", (0, 1.5), ("or", LA, ("not", LB))),
                  ("implies",
                   ("eventually", (0.5, 2), ("next", LA)),
                   ("and", ("historically", (0, 1), LB), ("once", (0.5, INF), ("and", LA, LB)))))


@settings(max_examples=40, deadline=None)
@given(traces(), st.sampled_from([0.5, 3.0, 10.0]))
def test_reverse_gradient_is_the_step_by_step_pass(trace, T):
    n = len(trace.times)
    want = {name: [0.0] * n for name in ("x", "y", "z")}
    backward_reference(LINEAR_FORMULA, trace, T, [1.0] + [0.0] * (n - 1), want)
    value, grad = P(text(LINEAR_FORMULA)).smooth_value_and_gradient(trace, kv.SmoothConfig(T))
    assert value == reference(LINEAR_FORMULA, trace, T, LSE)[0]
    assert grad == want


def test_window_gradient_is_the_soft_minimum_weights():
    xs = [0.3, -0.1, 0.7, 2.0]
    tr = kv.Trace([0, 1, 2, 3], {"x": xs, "y": [0, 0, 0, 0]})
    _, g = P("always[0, 2] (x > 0)").smooth_value_and_gradient(tr)
    w = np.exp(-10 * np.array(xs[:3]))
    assert g["x"] == pytest.approx(list(w / w.sum()) + [0.0], rel=1e-12)
    assert g["y"] == [0.0] * 4


@pytest.mark.parametrize("text_, values, want", [
    ("x == y", ([1.0], [1.0]), {"x": -1.0, "y": 1.0}),  # l - r = +0: -(dl - dr)
    ("x != y", ([1.0], [1.0]), {"x": 1.0, "y": -1.0}),
    ("min(x, x) > 0", ([2.0], [0.0]), {"x": 1.0, "y": 0.0}),
    ("x * y > 0", ([2.0], [3.0]), {"x": 3.0, "y": 2.0}),
    ("x / y > 0", ([2.0], [4.0]), {"x": 0.25, "y": -0.125}),
    ("x ^ y > 0", ([2.0], [3.0]), {"x": 12.0, "y": 8 * math.log(2)}),
    ("sqrt(x) < 0", ([4.0], [0.0]), {"x": -0.25, "y": 0.0}),
    ("floor(x) + ln(y) > 0", ([1.5], [2.0]), {"x": 0.0, "y": 0.5}),
    ("next (x > 0)", ([1.0], [1.0]), {"x": 0.0, "y": 0.0}),
])
def test_term_derivatives(text_, values, want):
    tr = kv.Trace([0.0], {"x": values[0], "y": values[1]})
    _, g = P(text_).smooth_value_and_gradient(tr)
    assert {k: v[0] for k, v in g.items()} == pytest.approx(want, rel=1e-12)


# ---------------------------------------------------------------------------
# Soft minimum and maximum


@settings(max_examples=100, deadline=None)
@given(st.lists(st.floats(-1e3, 1e3), min_size=1, max_size=30), st.floats(0.01, 100))
def test_soft_min_and_max_bounds(vs, T):
    n, lo, hi = len(vs), min(vs), max(vs)
    slack = 1e-9 * (1 + abs(lo) + abs(hi))
    smin, smax = kv.synthesis.soft_min(vs, T), kv.synthesis.soft_max(vs, T)
    assert lo - math.log(n) / T - slack <= smin <= lo
    assert hi <= smax <= hi + math.log(n) / T + slack


@pytest.mark.parametrize("fn, vs, T, want", [
    ("soft_min", [], 10, INF),
    ("soft_max", [], 0.5, -INF),
    ("soft_max", [1, 2], 0, 2),
    ("soft_max", [1, 2], -1, 2),
    ("soft_max", [1, 2], math.nan, 2),
    ("soft_max", [3, 3], 10, 3 + math.log(2) / 10),
    ("soft_min", [3, 3], 10, 3 - math.log(2) / 10),
    ("soft_min", [INF, 3], 10, 3),
    ("soft_max", [1, INF], 10, INF),
    ("soft_min", [-INF, 3], 10, -INF),
    ("soft_min", [math.nan, 3], 0, 3),
])
def test_soft_min_and_max_cases(fn, vs, T, want):
    assert getattr(kv.synthesis, fn)(vs, T) == want


def test_soft_functions_signature():
    assert kv.synthesis.soft_min.__text_signature__ == "(values, temperature)"
    assert kv.synthesis.soft_max.__doc__ == "The smooth (differentiable) maximum of `values` at `temperature`."
    assert kv.synthesis.soft_min(values=[1.0], temperature=1.0) == 1.0
    with pytest.raises(TypeError, match="values"):
        kv.synthesis.soft_min("ab", 1.0)


@pytest.mark.parametrize("formula, x, y, want", [
    ("x > 0 and y > 0", 4, 9, 6),
    ("x > 0 and y > 0", 2, -1, -0.5),
    ("x < 0 or y < 0", 4, 9, -6),
    ("x > 0 or y > 0", 2, -1, 1),
    ("x > 0 and y > 0", 3, 3, 3),
])
def test_arithmetic_geometric_pairs(formula, x, y, want):
    tr = kv.Trace([0.0], {"x": [x], "y": [y]})
    assert P(formula).smooth_robustness(tr, kv.SmoothConfig(1.0, AGM)) == pytest.approx(want, rel=1e-15)


def log_sum_exp_slack(node, n):
    """T times the largest gap between the log-sum-exp semantics of `node` and
    the exact one over a trace of n samples. A soft minimum or maximum of k
    values lies within log(k) / T of the hard one, and both are monotone and
    move by at most the largest change of their operands, so the gaps add up
    along the deepest path: log 2 per binary operator, log n per window, and
    for until and since the outer maximum and the inner minimum over at most n
    values each, joined by a minimum of two."""
    op = node[0]
    if op == "pred":
        return 0.0
    if op in ("not", "next"):
        return log_sum_exp_slack(node[1], n)
    if op in ("and", "or", "implies"):
        return math.log(2) + max(log_sum_exp_slack(node[1], n), log_sum_exp_slack(node[2], n))
    if op in ("until", "since"):
        phi, psi = log_sum_exp_slack(node[2], n), log_sum_exp_slack(node[3], n)
        return math.log(n) + math.log(2) + max(psi, math.log(n) + phi)
    return math.log(n) + log_sum_exp_slack(node[2], n)


@settings(max_examples=30, deadline=None)
@given(traces(min_size=1, max_size=10))
def test_smooth_robustness_tends_to_the_exact_one(trace):
    for node in FORMULAS:
        f = P(text(node))
        exact = f.robustness(trace)
        if not math.isfinite(exact):
            assert f.smooth_robustness(trace, kv.SmoothConfig(1e6)) == exact
            continue
        errors = [abs(f.smooth_robustness(trace, kv.SmoothConfig(T)) - exact) for T in (1e2, 1e4, 1e6)]
        assert errors[2] <= 1e-4 + 1e-12 * abs(exact)
        # The gap shrinks like 1/T; the errors themselves need not fall
        # monotonically, as gaps of opposite sign in nested operators may
        # cancel better at one temperature than at another.
        slack = log_sum_exp_slack(node, len(trace))
        for T, error in zip((1e2, 1e4, 1e6), errors):
            assert error <= slack / T + 1e-12 * (1 + abs(exact))


def test_one_sample_edges():
    tr = kv.Trace([0.0], {"x": [0.5]})
    s = lambda text_: P(text_).smooth_robustness(tr)
    assert s("next (x > 0)") == -INF
    for op in ("always", "eventually", "historically", "once"):
        assert s(f"{op}[0, 1] (x > 0)") == 0.5
    assert s("always[1, 2] (x > 0)") == INF
    assert s("eventually[1, 2] (x > 0)") == -INF
    assert math.copysign(1, s("x == 0.5")) == -1.0


# ---------------------------------------------------------------------------
# Errors and settings


def test_temperature_is_checked_before_use():
    tr = kv.Trace([0.0], {"x": [1.0]})
    f = P("x > 0")
    for T, shown in [(0.0, "0"), (-1.0, "-1"), (math.nan, "NaN"), (INF, "inf")]:
        with pytest.raises(kv.EvaluationError, match=r"^invalid smooth robustness configuration: temperature must "
                                                     rf"be finite and positive, got {shown}$"):
            f.smooth_robustness(tr, kv.SmoothConfig(T))
        with pytest.raises(kv.EvaluationError, match="temperature"):
            f.smooth_value_and_gradient(tr, kv.SmoothConfig(T))
    assert f.smooth_robustness(tr, kv.SmoothConfig(5e-324)) == 1.0
    with pytest.raises(TypeError, match="config"):
        f.smooth_robustness(tr, 3.0)


def test_gradient_refusals():
    empty = kv.Trace([], {})
    tr = kv.Trace([0.0, 1.0], {"x": [1.0, 2.0], "y": [0.0, 0.0]})
    with pytest.raises(kv.EvaluationError, match="empty trace"):
        P("x > 0").smooth_value_and_gradient(empty, kv.SmoothConfig(1.0, AGM))
    with pytest.raises(kv.EvaluationError, match=r"^invalid smooth gradient configuration: the reverse-mode gradient "
                                                 r"supports only the log-sum-exp smoothing$"):
        P("x > 0").smooth_value_and_gradient(tr, kv.SmoothConfig(1.0, AGM))
    for text_ in ("x > 0 until y > 0", "x > 0 and (x > 0 since y > 0)"):
        with pytest.raises(kv.SemanticError, match=r"^unsupported: the reverse-mode gradient of until or since; "
                                                   r"use the finite-difference gradient$"):
            P(text_).smooth_value_and_gradient(tr)
    with pytest.raises(kv.SemanticError, match="`w`"):
        P("w > 0").smooth_value_and_gradient(tr)
    with pytest.raises(kv.EvaluationError, match="probabilistic"):
        P("x > 0").probability(0.5).smooth_robustness(tr)
    with pytest.raises(kv.EvaluationError, match="empty trace"):
        P("x > 0").smooth_robustness(empty)


def test_errors_beyond_the_needed_samples_are_reported():
    # Only the first sample is needed for the value, but the whole trace is evaluated.
    tr = kv.Trace([0.0, 1.0, 2.0], {"x": [1.0, 1.0, 1.0], "y": [1.0, 1.0, 0.0]})
    with pytest.raises(kv.EvaluationError, match="division by zero while evaluating `x / y`"):
        P("x / y > 0").smooth_robustness(tr)
    with pytest.raises(kv.EvaluationError, match="`1 / y`"):
        P("eventually[0, 0.5] (x > 0) or (1 / y > 0)").smooth_robustness(tr)


# ---------------------------------------------------------------------------
# Bounds and SystemModel


def test_bounds_attributes_and_clamp():
    b = kv.Bounds([-1.0, -INF], [1.0, 2.0])
    assert (b.lower, b.upper, b.dimension) == ([-1.0, -INF], [1.0, 2.0], 2)
    b.lower.append(5.0)
    assert b.lower == [-1.0, -INF]
    assert kv.Bounds([-1, -1], [1, 1]).clamp([math.nan, 7, 9]) == [-1.0, 1.0, 9.0]
    assert kv.Bounds([-1.0], [1.0]).clamp([math.nan, 5.0]) == [-1.0, 5.0]
    assert kv.Bounds([], []).clamp([3.0]) == [3.0]
    assert kv.Bounds([INF], [INF]).dimension == 1
    u = kv.Bounds.unbounded(3)
    assert (u.lower, u.upper) == ([-INF] * 3, [INF] * 3)
    assert kv.Bounds.unbounded(0).dimension == 0
    with pytest.raises(OverflowError):
        kv.Bounds.unbounded(-1)
    assert kv.Bounds.clamp.__text_signature__ == "($self, point)"
    assert kv.Bounds.__doc__ == "Per-coordinate input bounds for synthesis."


@pytest.mark.parametrize("lower, upper, message", [
    ([0, 0], [1], "lower and upper bounds must have the same length"),
    ([5, math.nan], [1, 2], "bound at coordinate 1 is NaN (lower NaN, upper 2); use a finite value or an infinity"),
    ([INF], [-INF], "every lower bound must be at most its upper bound"),
])
def test_bounds_refusals(lower, upper, message):
    with pytest.raises(kv.EvaluationError) as e:
        kv.Bounds(lower, upper)
    assert str(e.value) == "invalid synthesis configuration: " + message


LINEAR = dict(a=[[1.0]], b=[[1.0, 2.0]], x0=[0.0], variables=["x"], dt=0.1, horizon=10)


@pytest.mark.parametrize("change, message", [
    (dict(x0=[], a=[], b=[]), "the initial state must have at least one component"),
    (dict(x0=[0, 0], a=[[1, 0], [1]], b=[[1], [1]], variables=["x", "y"]),
     "A must be 2x2 to match the 2-component state, but it is 2x2"),
    (dict(a=[[1, 0]]), "A must be 1x1 to match the 1-component state, but it is 1x2"),
    (dict(x0=[0, 0], a=[[1, 0], [0, 1]], b=[[1, 2], [1]], variables=["x", "y"]),
     "B must have 2 rows, one per state, each the same width, but it has 2 rows"),
    (dict(variables=[]), "there must be one variable name per state component: 1 expected, 0 given"),
    (dict(dt=0.0), "dt must be finite and positive"),
    (dict(dt=math.nan), "dt must be finite and positive"),
    (dict(horizon=0), "horizon must be positive"),
    (dict(a=[[1, 2]], horizon=0), "A must be 1x1"),
    (dict(horizon=2**64 - 1), "horizon 18446744073709551615 with 2 inputs per step is too large to roll out"),
    (dict(b=[[]], horizon=2**64 - 1), "horizon 18446744073709551615 with 0 inputs per step is too large"),
])
def test_linear_model_refusals(change, message):
    with pytest.raises(kv.EvaluationError) as e:
        kv.SystemModel.linear(**{**LINEAR, **change})
    assert str(e.value).startswith("invalid synthesis configuration: " + message)


def test_linear_model_arguments():
    assert kv.SystemModel.linear(**LINEAR).input_dimension == 20
    assert kv.SystemModel.linear(**{**LINEAR, "b": [[]]}).input_dimension == 0
    assert kv.SystemModel.linear(**{**LINEAR, "dt": 5e-324}).input_dimension == 20
    with pytest.raises(OverflowError):
        kv.SystemModel.linear(**{**LINEAR, "horizon": -1})
    with pytest.raises(TypeError, match="variables"):
        kv.SystemModel.linear(**{**LINEAR, "variables": "x"})
    with pytest.raises(TypeError, match="'a'"):
        kv.SystemModel.linear(**{**LINEAR, "a": 3.0})
    with pytest.raises(TypeError, match=r"^cannot create 'builtins.SystemModel' instances$"):
        kv.SystemModel()


def rollout_value(model, initial, inputs, state, k):
    """State component `state` at step k, read off the roll-out through Next."""
    f = P("next (" * k + f"s{state} > 0" + ")" * k)
    value, _ = f.smooth_gradient(model, initial, inputs)
    return value


@settings(max_examples=15, deadline=None)
@given(st.integers(1, 3), st.integers(0, 2), st.integers(1, 5), st.integers(0, 2**32 - 1))
def test_rollout_matches_a_numpy_loop(n, w, horizon, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=(n, n)), rng.normal(size=(n, w))
    x0, u = rng.normal(size=n), rng.normal(size=horizon * w)
    model = kv.SystemModel.linear(a, [list(r) for r in b], x0, [f"s{j}" for j in range(n)], 0.5, horizon)
    xs = [x0]
    for k in range(horizon):
        xs.append(a @ xs[-1] + b @ u[k * w:(k + 1) * w])
    for k in range(horizon + 1):
        for j in range(n):
            assert rollout_value(model, x0, u, j, k) == pytest.approx(xs[k][j], rel=1e-12, abs=1e-12)
    # The last step has no successor.
    assert rollout_value(model, x0, u, 0, horizon + 1) == -INF


def test_rollout_errors():
    model = kv.SystemModel.linear([[1.0]], [[1.0, 1.0]], [0.0], ["x"], 0.1, 3)
    f = P("x > 0")
    with pytest.raises(kv.EvaluationError, match="^the packed update slice has 5 values but the formula needs 6$"):
        f.smooth_gradient(model, [0.0], [0.0] * 5)
    with pytest.raises(kv.EvaluationError, match="a trace value was not finite: inf"):
        f.smooth_gradient(model, [0.0], [INF] + [0.0] * 5)
    free = kv.SystemModel.linear([[0.5]], [[]], [2.0], ["x"], 0.1, 3)
    assert P("next (next (x > 0.49))").smooth_gradient(free, [2.0], []) == (pytest.approx(0.01), [])
    with pytest.raises(kv.EvaluationError, match="has 1 values but the formula needs 0"):
        f.smooth_gradient(free, [2.0], [1.0])
    # Two components under one name leave the later one.
    twin = kv.SystemModel.linear([[1, 0], [0, 1]], [[0], [0]], [1.0, 2.0], ["x", "x"], 1.0, 1)
    assert f.smooth_gradient(twin, [1.0, 2.0], [0.0])[0] == 2.0


def test_smooth_gradient_of_a_model():
    model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 3)
    f = P("eventually[0, 3] (x > 1)")
    value, grad = f.smooth_gradient(model, [0.0], [0.5, 0.25, 0.5])
    assert value == f.smooth_robustness(kv.Trace([0, 1, 2, 3], {"x": [0, 0.5, 0.75, 1.25]}))
    # Input k moves every later state by one.
    _, g = f.smooth_value_and_gradient(kv.Trace([0, 1, 2, 3], {"x": [0, 0.5, 0.75, 1.25]}))
    want = [sum(g["x"][k + 1:]) for k in range(3)]
    assert grad == pytest.approx(want, abs=1e-6)
    assert f.smooth_gradient.__text_signature__ == "($self, model, initial, input, config=None)"
