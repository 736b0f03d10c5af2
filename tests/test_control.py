"""Controller (convex and gradient paths, closed loops) and SafetyFilter
(projection against SLSQP, barriers, messages)."""
import math
import time

import numpy as np
import pytest
from scipy.optimize import minimize

import _kavrel as kv
from thread_helpers import run_in_thread

F = kv.Formula.parse
A = np.array([[1.0, 0.1], [0.0, 1.0]])
B = np.array([[0.005], [0.1]])
H = 20


def double_integrator(horizon=H):
    return kv.SystemModel.linear(A.tolist(), B.tolist(), [0.0, 0.0], ["x", "v"], 0.1, horizon)


def box(n, lo, hi):
    return kv.Bounds([lo] * n, [hi] * n)


# ---------------------------------------------------------------------------
# Controller


def test_convex_path_against_the_margin_qp():
    # x' = x + u over 2 steps, box [-5, 5]: terms u0 - 1 and u0 + u1 - 1 from
    # always[1, 2] (x >= 1); margin weight W = 2 * max(1 + 5, 1 + 10) = 22.
    m = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 2)
    c = kv.Controller(m, F("always[1, 2] (x >= 1)"), 1, 0, box(2, -5.0, 5.0))
    w = 22.0
    ref = minimize(lambda z: 0.5 * z @ z - w * z[2], np.zeros(3), jac=lambda z: z - np.array([0, 0, w]),
                   constraints=[{"type": "ineq", "fun": lambda z: np.array([z[0] - 1 - z[2], z[0] + z[1] - 1 - z[2]])},
                                {"type": "ineq", "fun": lambda z: 5 - np.abs(z[:2])}],
                   method="SLSQP", options={"ftol": 1e-14})
    u = c.control([0.0])
    assert u.shape == (1,)
    assert u[0] == pytest.approx(ref.x[0], abs=1e-6)


def test_convex_path_ignores_the_budget_and_state_only_formula():
    m = double_integrator()
    c = kv.Controller(m, F("x >= 1"), 1, 0)
    # The robustness depends on the measured state alone: the plan is pulled to zero.
    assert c.control([0.0, 0.0]).tolist() == [0.0]


def test_gradient_path_first_trial_by_hand():
    m = double_integrator(5)
    spec = F("eventually (x >= 0.05)")
    c = kv.Controller(m, spec, 1, 0)  # budget 0: exactly one ascent trial
    state = [0.0, 0.0]
    zeros = np.zeros(5)
    v0, g0 = spec.smooth_gradient(m, state, zeros)
    trial = zeros + 1.0 * np.asarray(g0)
    v1, _ = spec.smooth_gradient(m, state, trial)
    expected = trial if v1 > v0 else zeros
    assert c.control(state).tolist() == [expected[0]]


def scalar_model(a, b, horizon):
    return kv.SystemModel.linear([[a]], [[b]], [0.0], ["x"], 1.0, horizon)


def rollout(a, b, x, inputs):
    states = [x]
    for u in inputs:
        states.append(a * states[-1] + b * u)
    return states


def first_trial(a, b, x, spec, horizon):
    """The input of a call with budget 0 on the gradient path from the zero
    warm start of x' = a x + b u: one ascent trial of step 1."""
    m = scalar_model(a, b, horizon)
    v0, g0 = spec.smooth_gradient(m, [x], np.zeros(horizon))
    # A coordinate with an infinite entry stays; a trial whose roll-out is not
    # finite is not scored and the start is kept.
    trial = [g if math.isfinite(g) else 0.0 for g in g0]
    rises = all(map(math.isfinite, rollout(a, b, x, trial))) and spec.smooth_gradient(m, [x], trial)[0] > v0
    return trial[0] if rises else 0.0


@pytest.mark.parametrize("text", [
    "eventually (ln(x) > 0.5)",    # ln(0): every gradient entry is +inf
    "eventually (1e308 * x > 1)",  # a finite gradient whose step overflows the roll-out
])
def test_gradient_path_fails_a_trial_that_is_not_finite(text):
    c = kv.Controller(scalar_model(1.0, 1.0, 4), F(text), 1, 0)  # budget 0: exactly one ascent trial
    assert c.control([0.0]).tolist() == [first_trial(1.0, 1.0, 0.0, F(text), 4)]


# Fast-growing models whose input coefficients overflow over the horizon: the
# margin program gets infinite data and answers NaN, which the unbounded box
# would clamp to -inf. The gradient path plans instead: from state 1 the
# roll-out of the zero warm start overflows itself, so the call fails with the
# roll-out's error; from state 0 it stays finite and the first trial is taken.
@pytest.mark.parametrize("a, b, x, horizon, text", [
    (1e154, 1.0, 1.0, 4, "always (x < 1)"),
    (1e154, 1.0, 1.0, 4, "always (x > -1)"),
    (1e155, 1e154, 0.0, 2, "always (x < 1)"),
    (1e155, 1e154, 0.0, 2, "always (x > -1)"),
])
def test_convex_plan_that_is_not_finite_falls_back(a, b, x, horizon, text):
    c = kv.Controller(scalar_model(a, b, horizon), F(text), 1, 0)
    states = rollout(a, b, x, [0.0] * horizon)
    if all(map(math.isfinite, states)):
        u = c.control([x])
        assert u.tolist() == [first_trial(a, b, x, F(text), horizon)]
        assert np.isfinite(u).all()
        return
    bad = next(s for s in states if not math.isfinite(s))
    for _ in range(2):  # a failure leaves the warm start as it was
        with pytest.raises(kv.EvaluationError) as err:
            c.control([x])
        assert str(err.value) == f"a trace value was not finite: {bad}"


@pytest.mark.parametrize("side", [math.inf, -math.inf])
@pytest.mark.parametrize("state", [[0.0], []])
def test_box_pinned_at_an_infinity_gives_no_input(side, state):
    # Every input the box allows is infinite; with no measured state the
    # roll-out records nothing and the formula reads no signal, yet the input
    # is still refused.
    c = kv.Controller(scalar_model(1.0, 1.0, 2), F("always (1 > 0)"), 1, 0, box(2, side, side))
    with pytest.raises(kv.EvaluationError) as err:
        c.control(state)
    assert str(err.value) == f"a trace value was not finite: {side}"


# The budget is far above what the convex path needs on any machine, so the
# loop is the same whatever the machine's speed or load. The gradient path
# stops at the budget, so its closed loops are tested in the C++ suite, bounded
# by a count of trials.
@pytest.mark.parametrize("text", [
    "always (x <= 1) and always (x >= -1)",   # convex path
    "always (x <= 1 and x >= -1)",            # convex path
])
def test_closed_loop_keeps_the_formula(text):
    spec = F(text)
    c = kv.Controller(double_integrator(), spec, 1, 60_000_000_000, box(H, -2.0, 2.0))
    s = np.array([0.5, 1.0])
    xs = [s]
    for _ in range(40):
        u = c.control(s)
        assert u.shape == (1,) and -2.0 <= u[0] <= 2.0
        s = A @ s + B @ u
        xs.append(s)
    xs = np.array(xs)
    trace = kv.Trace(np.arange(len(xs)) * 0.1, {"x": xs[:, 0], "v": xs[:, 1]})
    assert spec.robustness(trace) >= 0


def test_convex_path_cut_short_by_the_budget_gives_the_first_gradient_trial():
    # The convex path of a 2000-step horizon needs seconds; with 1 ms it is
    # cut short and the gradient path makes its one unconditional trial.
    n = 2000
    m = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, n)
    spec = F("always (x >= 1)")
    lo, hi = -1.0, 1.0
    c = kv.Controller(m, spec, 1, 1_000_000, box(n, lo, hi))
    start = time.monotonic()
    u = c.control([0.0])
    assert time.monotonic() - start < 60.0  # a hang guard, not a speed test
    zeros = np.zeros(n)
    v0, g0 = spec.smooth_gradient(m, [0.0], zeros)
    trial = np.clip(zeros + 1.0 * np.asarray(g0), lo, hi)
    v1, _ = spec.smooth_gradient(m, [0.0], trial)
    expected = trial if v1 > v0 else zeros
    assert u.tolist() == [expected[0]]
    assert lo <= u[0] <= hi


def test_width_is_checked_at_every_call():
    m = double_integrator()
    for width in (0, H + 1):
        c = kv.Controller(m, F("x > 0"), width, 1000)
        with pytest.raises(kv.EvaluationError) as err:
            c.control([0.0, 0.0])
        assert str(err.value) == f"invalid controller configuration: input width {width} must be in 1..={H}"
    c = kv.Controller(m, F("always (x >= 0)"), H, 1000)
    assert c.control([0.0, 0.0]).shape == (H,)


def test_errors_and_arguments():
    m = double_integrator()
    c = kv.Controller(m, F("P >= 0.5 (x > 0)"), 1, 0)
    with pytest.raises(kv.KavrelError):
        c.control([0.0, 0.0])
    with pytest.raises(kv.EvaluationError, match="temperature must be finite and positive, got 0$"):
        kv.Controller(m, F("x > 0"), 1, 0, None, kv.SmoothConfig(0.0))
    with pytest.raises(TypeError, match="spec"):
        kv.Controller(m, "x > 0", 1, 0)
    with pytest.raises(TypeError, match="model"):
        kv.Controller(None, F("x > 0"), 1, 0)
    with pytest.raises(OverflowError):
        kv.Controller(m, F("x > 0"), -1, 0)
    with pytest.raises(TypeError, match="state"):
        kv.Controller(m, F("x > 0"), 1, 0).control("ab")
    # A huge budget saturates the deadline instead of wrapping it.
    big = kv.Controller(m, F("always (x >= 0)"), 1, 2**64 - 1, box(H, -1.0, 1.0))
    assert big.control([0.0, 0.0]).shape == (1,)


def test_controller_is_thread_bound():
    c = kv.Controller(double_integrator(), F("x > 0"), 1, 0)
    err = run_in_thread(lambda: c.control([0.0, 0.0])).get("error")
    assert err is not None and "unsendable" in str(err)


# ---------------------------------------------------------------------------
# SafetyFilter


@pytest.mark.parametrize("seed", range(5))
def test_filter_against_slsqp(seed):
    rng = np.random.default_rng(seed)
    n, k = 3, 2
    lo, hi = -np.ones(n) * 2, np.ones(n) * 2
    nominal = rng.uniform(-1.5, 1.5, n)
    barriers = [(rng.normal(size=n), float(rng.uniform(0.0, 1.0))) for _ in range(k)]
    f = kv.SafetyFilter(kv.Bounds(lo.tolist(), hi.tolist()))
    u = f.filter(nominal, [(a.tolist(), b) for a, b in barriers])
    for a, b in barriers:
        assert a @ u >= b - 1e-12 * (abs(b) + 1)
    assert np.all(u >= lo) and np.all(u <= hi)
    ref = minimize(lambda x: 0.5 * np.sum((x - nominal) ** 2), nominal, jac=lambda x: x - nominal,
                   bounds=list(zip(lo, hi)),
                   constraints=[{"type": "ineq", "fun": lambda x, a=a, b=b: a @ x - b} for a, b in barriers],
                   method="SLSQP", options={"ftol": 1e-14})
    np.testing.assert_allclose(u, ref.x, atol=1e-6)


def test_filter_cases():
    f1 = kv.SafetyFilter(kv.Bounds([-10.0], [10.0]))
    assert f1.filter([0.0], [([1.0], 1.0)]).tolist() == [1.0]
    assert f1.filter([3.0], [([1.0], 1.0)]).tolist() == [3.0]
    assert f1.filter([1.0], [([1.0], 1.0)]).tolist() == [1.0]
    assert f1.filter([4.0]).tolist() == [4.0]
    f2 = kv.SafetyFilter(kv.Bounds([-10.0, -10.0], [10.0, 10.0]))
    np.testing.assert_allclose(f2.filter(np.zeros(2), [([1.0, 1.0], 1.0)]), [0.5, 0.5], rtol=1e-12)
    empty = kv.SafetyFilter(kv.Bounds([], []))
    assert empty.filter([]).tolist() == []
    assert empty.filter([], [([], 0.0)]).tolist() == []


@pytest.mark.parametrize("bounds, nominal, barriers, message", [
    (([-10.0], [0.5]), [0.0], [([1.0], 1.0)], "the barriers and the actuator box have no common feasible input"),
    (([], []), [], [([], 1.0)], "the barriers and the actuator box have no common feasible input"),
    (([0, 0], [1, 1]), [0, 0, 0], [],
     "the nominal input has width 3 but the filter's bounds have width 2; pass a nominal input of width 2, or build "
     "the filter with bounds of width 3"),
    (([0, 0], [1, 1]), [0, math.inf], [], "the nominal input is inf at index 1; every coordinate must be finite"),
    (([0, 0], [1, 1]), [0, 0], [([1.0], 0.0)], "barrier 0 has 1 coefficients but the input has width 2"),
    (([0, 0], [1, 1]), [0, 0], [([1.0, math.nan], 1.0)],
     "barrier 0 is NaN at coefficient 1; every coefficient and bound must be finite"),
    (([0, 0], [1, 1]), [0, 0], [([1.0, 1.0], 0.0), ([1.0, 1.0], math.inf)],
     "barrier 1 has a bound of inf; every coefficient and bound must be finite"),
])
def test_filter_messages(bounds, nominal, barriers, message):
    f = kv.SafetyFilter(kv.Bounds(*bounds))
    with pytest.raises(kv.EvaluationError) as err:
        f.filter(nominal, barriers)
    assert str(err.value) == "invalid safety filter configuration: " + message


@pytest.mark.parametrize("call, exc", [
    (lambda f: f.filter([0.0], None), TypeError),
    (lambda f: f.filter([0.0], 3), TypeError),
    (lambda f: f.filter([0.0], [[[1.0], 1.0]]), TypeError),
    (lambda f: f.filter([0.0], [([1.0], 1.0, 2.0)]), ValueError),
    (lambda f: f.filter([0.0], [([1.0], "b")]), TypeError),
    (lambda f: f.filter("a"), TypeError),
    (lambda f: kv.SafetyFilter([0.0]), TypeError),
])
def test_filter_argument_errors(call, exc):
    with pytest.raises(exc):
        call(kv.SafetyFilter(kv.Bounds([-1.0], [1.0])))


def test_convex_path_walks_tall_formulas_on_a_small_stack():
    term = kv.Expr.var("x")
    for _ in range(4990):
        term = term * 1
    f = (term >= 0.1).always(0, 1.0)
    for _ in range(5000):
        f = f.always(0, 0)
    model = double_integrator(10)
    plain = kv.Controller(model, F("always[0, 1] (x >= 0.1)"), 1, 0, box(10, -2, 2)).control([0.0, 0.5])
    got = run_in_thread(lambda: kv.Controller(model, f, 1, 0, box(10, -2, 2)).control([0.0, 0.5]),
                        stack_size=256 * 1024)
    assert "error" not in got, got.get("error")
    np.testing.assert_array_equal(got["value"], plain)
