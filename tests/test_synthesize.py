"""synthesize: the exact back end against HiGHS on an independent encoding,
back-end choice and agreement, results and messages."""

import json
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import Bounds as SciBounds
from scipy.optimize import LinearConstraint, milp

import _kavrel as kv
from thread_helpers import run_in_thread

S = kv.synthesis
F = kv.Formula.parse


def instance(seed):
    rng = np.random.default_rng(seed)
    h = int(rng.integers(3, 7))
    a = np.array([[1.0, 1.0], [0.0, 1.0]]) + rng.uniform(-0.2, 0.2, (2, 2))
    b = rng.uniform(0.2, 1.0, (2, 1))
    x0 = rng.uniform(-1, 1, 2)
    p1 = np.round(rng.uniform(-1, 1, 3), 3)  # always (p1[0] x + p1[1] v <= p1[2] + 2)
    p2 = np.round(rng.uniform(-1, 1, 3), 3)  # eventually (p2[0] x + p2[1] v >= p2[2])
    p1[2] += 2.0
    p1, p2 = [float(v) for v in p1], [float(v) for v in p2]
    text = (f"always ({p1[0]!r} * x + {p1[1]!r} * v <= {p1[2]!r}) and "
            f"eventually ({p2[0]!r} * x + {p2[1]!r} * v >= {p2[2]!r})")
    return h, a, b, x0, p1, p2, text


def highs_optimum(h, a, b, x0, p1, p2, lo, hi):
    """max r: r <= always-term at every step; r <= eventually-term + M (1 - b_t), sum b = 1."""
    n_u, n_x = h, 2 * (h + 1)
    r_i, b0 = n_u + n_x, n_u + n_x + 1
    nv = b0 + h + 1
    big = 1e4
    rows, lo_c, hi_c = [], [], []

    def x(t, i):
        return n_u + 2 * t + i

    for i in range(2):
        row = np.zeros(nv); row[x(0, i)] = 1; rows.append(row); lo_c.append(x0[i]); hi_c.append(x0[i])
    for t in range(h):
        for i in range(2):
            row = np.zeros(nv)
            row[x(t + 1, i)] = 1
            row[x(t, 0)] -= a[i, 0]
            row[x(t, 1)] -= a[i, 1]
            row[t] -= b[i, 0]
            rows.append(row); lo_c.append(0); hi_c.append(0)
    for t in range(h + 1):
        row = np.zeros(nv); row[r_i] = 1; row[x(t, 0)] = p1[0]; row[x(t, 1)] = p1[1]
        rows.append(row); lo_c.append(-np.inf); hi_c.append(p1[2])
        row = np.zeros(nv); row[r_i] = 1; row[x(t, 0)] = -p2[0]; row[x(t, 1)] = -p2[1]; row[b0 + t] = big
        rows.append(row); lo_c.append(-np.inf); hi_c.append(big - p2[2])
    row = np.zeros(nv); row[b0:] = 1; rows.append(row); lo_c.append(1); hi_c.append(1)
    lower = np.r_[np.full(h, lo), np.full(n_x + 1, -np.inf), np.zeros(h + 1)]
    upper = np.r_[np.full(h, hi), np.full(n_x + 1, np.inf), np.ones(h + 1)]
    c = np.zeros(nv); c[r_i] = -1
    integrality = np.r_[np.zeros(b0), np.ones(h + 1)]
    res = milp(c, constraints=LinearConstraint(np.array(rows), lo_c, hi_c), bounds=SciBounds(lower, upper),
               integrality=integrality, options={"mip_rel_gap": 0, "presolve": True})
    assert res.success
    return -res.fun


@pytest.mark.parametrize("seed", range(8))
def test_milp_against_highs(seed):
    h, a, b, x0, p1, p2, text = instance(seed)
    model = kv.SystemModel.linear(a.tolist(), b.tolist(), x0.tolist(), ["x", "v"], 1.0, h)
    spec = F(text)
    box = kv.Bounds([-1.0] * h, [1.0] * h)
    r = S.synthesize(model, spec, box, backend=kv.Backend.Milp)
    assert r.backend == kv.Backend.Milp
    assert r.robustness == pytest.approx(highs_optimum(h, a, b, x0, p1, p2, -1.0, 1.0), abs=1e-6)
    assert np.all(np.abs(r.input) <= 1.0 + 1e-9)  # simplex values, not clamped
    # The inputs, rolled out independently, give the robustness reported.
    xs = [x0]
    for u in r.input:
        xs.append(a @ xs[-1] + b[:, 0] * u)
    xs = np.array(xs)
    trace = kv.Trace(np.arange(h + 1, dtype=float), {"x": xs[:, 0], "v": xs[:, 1]})
    assert spec.robustness(trace) == pytest.approx(r.robustness, abs=1e-9)
    assert r.holds == (r.robustness >= 0)
    # Auto takes the exact back end for a finite box, a linear model and an affine formula.
    assert S.synthesize(model, spec, box).backend == kv.Backend.Milp


def test_back_ends_agree_on_a_smooth_instance():
    model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 4)
    spec = F("eventually (x >= 1)")
    box = kv.Bounds([-1.0] * 4, [1.0] * 4)
    exact = S.synthesize(model, spec, box)
    assert exact.backend == kv.Backend.Milp and exact.robustness == pytest.approx(3.0, abs=1e-9)
    for be in (kv.Backend.Gradient, kv.Backend.CmaEs):
        r = S.synthesize(model, spec, box, backend=be, max_iters=300)
        assert r.backend == be
        assert exact.robustness - 0.05 <= r.robustness <= exact.robustness + 1e-9


def integrator(horizon):
    return kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, horizon)


def robustness_of_input(formula, u):
    """The exact robustness of an integrator's input, computed from its own trace."""
    x = np.concatenate([[0.0], np.cumsum(u)])
    return F(formula).robustness(kv.Trace(np.arange(len(x), dtype=float), {"x": x}))


@pytest.mark.parametrize("formula, horizon", [
    ("eventually (sqrt(x) > 1)", 5),             # sqrt's derivative is undefined at the start
    ("eventually[10, 20] (x > 1)", 3),           # the window lies beyond the horizon
    ("always (log(x + 1) > -5) and eventually (x > 2)", 4),
])
def test_undefined_gradient_entries_leave_their_coordinate_on_an_unbounded_box(formula, horizon):
    # A NaN step used to clamp to the lower limit, -inf, and the rollout then failed.
    r = S.synthesize(integrator(horizon), F(formula))
    assert r.backend == kv.Backend.Gradient
    assert np.isfinite(r.input).all()
    assert r.robustness == robustness_of_input(formula, r.input)


INF = float("inf")
UNBOUNDED = ([-INF] * 4, [INF] * 4)
HALF_OPEN = ([-1.0] * 4, [INF] * 4)


def integrator_trace(u):
    """The integrator's roll-out of `u` from 0, summed in step order."""
    x = [0.0]
    for v in u.tolist():
        x.append(x[-1] + v)
    return kv.Trace([float(t) for t in range(len(x))], {"x": x})


def _synthesize(formula, box, **kwargs):
    r = S.synthesize(integrator(4), F(formula), None if box is None else kv.Bounds(*box), **kwargs)
    return r.input, r.robustness


def _falsify(formula, box, config):
    w = F(formula).falsify(integrator(4), kv.Bounds(*box), config)
    return w.input, w.robustness


def _find_counterexample(formula, box):
    w = F(formula).find_counterexample(integrator(4), kv.Bounds(*box))
    return w.input, w.robustness


@pytest.mark.parametrize("search, formula, box, kwargs", [
    # log(0) = -inf at the start: every gradient entry is +inf.
    (_synthesize, "eventually (log(x) > 0.5)", None, {}),
    (_synthesize, "always (x < 1) and eventually (ln(x) > -1)", None, {}),
    (_synthesize, "eventually (log(x) > 0.5)", HALF_OPEN, {"backend": kv.Backend.Gradient}),
    # A finite gradient (5e307) whose step overflows the roll-out.
    (_synthesize, "eventually (1e308 * x > 1)", None, {}),
    (_synthesize, "eventually (1e308 * x > 1)", HALF_OPEN, {"backend": kv.Backend.Gradient}),
    (_find_counterexample, "always (log(x) < 5)", UNBOUNDED, {}),
    # CMA-ES climbs an unbounded objective until its candidates overflow.
    (_synthesize, "eventually (x > 0.5)", None, {"backend": kv.Backend.CmaEs, "max_iters": 20000}),
    (_falsify, "always (x < 1)", UNBOUNDED, {"config": kv.CmaConfig(max_generations=20000, tol_step=0.0)}),
    # No candidate of any generation is finite: the start is kept.
    (_falsify, "always (x < 1)", UNBOUNDED, {"config": kv.CmaConfig(max_generations=5, initial_step=INF)}),
    (_falsify, "always (x < 1)", HALF_OPEN, {"config": kv.CmaConfig(max_generations=30, initial_step=1e308)}),
])
def test_trials_that_are_not_finite_fail_and_the_search_returns(search, formula, box, kwargs):
    # Such a trial used to end the call with "a trace value was not finite".
    u, robustness = search(formula, box, **kwargs)
    lower, upper = box or UNBOUNDED
    assert u.shape == (4,) and np.isfinite(u).all()
    assert ((np.array(lower) <= u) & (u <= np.array(upper))).all()
    assert robustness == F(formula).robustness(integrator_trace(u))


@pytest.mark.parametrize("formula, search", [
    # Defined at the start; a trial reaches 1 <= x < 2.
    ("always (1 / (floor(x) - 1) < 5) and eventually (x > 3)", lambda m, f: S.synthesize(m, f)),
    ("always (1 / (floor(x) - 1) < 5) and eventually (x > 3)",
     lambda m, f: S.synthesize(m, f, backend=kv.Backend.CmaEs)),
    ("always (1 / (floor(x) - 1) < 5) and eventually (x > 3)", lambda m, f: kv.Controller(m, f, 1, 0).control([0.0])),
    # Undefined at the start.
    ("always (x / x > 0)", lambda m, f: f.find_counterexample(m, kv.Bounds(*UNBOUNDED))),
    ("always (x / x > 0)", lambda m, f: f.falsify(m, kv.Bounds(*UNBOUNDED))),
])
def test_errors_of_the_objective_still_end_the_search(formula, search):
    with pytest.raises(kv.EvaluationError, match=r"^division by zero while evaluating"):
        search(integrator(4), F(formula))


@pytest.mark.parametrize("search", [
    lambda m, f: S.synthesize(m, f),
    lambda m, f: S.synthesize(m, f, backend=kv.Backend.CmaEs),
    lambda m, f: f.find_counterexample(m, kv.Bounds.unbounded(2)),
    lambda m, f: f.falsify(m, kv.Bounds.unbounded(2)),
    lambda m, f: kv.Controller(m, f, 1, 0).control([1e200]),
])
def test_a_start_whose_roll_out_is_not_finite_still_fails(search):
    # Nothing to fall back on: the start's own error is the answer.
    model = kv.SystemModel.linear([[1e200]], [[1.0]], [1e200], ["x"], 1.0, 2)
    with pytest.raises(kv.EvaluationError, match=r"^a trace value was not finite: inf$"):
        search(model, F("eventually (x > 0)"))


def test_backend_choice():
    model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 3)
    spec = F("always (x <= 1)")
    assert S.synthesize(model, spec).backend == kv.Backend.Gradient
    assert S.synthesize(model, spec, kv.Bounds([-1.0, -1.0, -np.inf], [1.0] * 3)).backend == kv.Backend.Gradient
    assert S.synthesize(model, F("always (abs(x) <= 1)"), kv.Bounds([-1.0] * 3, [1.0] * 3)).backend == \
        kv.Backend.Gradient
    wrong = kv.Bounds([-1.0] * 2, [1.0] * 2)
    with pytest.raises(kv.EvaluationError, match="bounds cover 2 inputs but the 3-step horizon with 1 inputs per step "
                                                 "needs 3"):
        S.synthesize(model, spec, wrong)
    assert S.synthesize(model, spec, wrong, backend=kv.Backend.Gradient).input.shape == (3,)
    free = kv.SystemModel.linear([[1.0]], [[]], [0.0], ["x"], 1.0, 3)
    r = S.synthesize(free, spec)
    assert r.backend == kv.Backend.Milp and r.input.shape == (0,) and r.holds
    for be in (kv.Backend.Gradient, kv.Backend.CmaEs):
        assert S.synthesize(free, spec, backend=be).input.shape == (0,)


def test_results_and_repeats():
    model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 3)
    spec = F("eventually (x >= 0.5)")
    r = S.synthesize(model, spec, kv.Bounds([-1.0] * 3, [1.0] * 3), backend=kv.Backend.Milp)
    assert r.input is r.input and r.input.dtype == np.float64
    assert repr(r) == f"SynthesisResult(robustness={r.robustness!r}, holds=true)"
    a = S.synthesize(model, spec, backend=kv.Backend.CmaEs)
    b = S.synthesize(model, spec, backend=kv.Backend.CmaEs)
    assert a.input.tolist() == b.input.tolist()
    z = S.synthesize(model, spec, max_iters=0)
    assert z.input.tolist() == S.synthesize(model, spec, max_iters=200).input.tolist()
    assert kv.Backend.Milp == 3 and kv.Backend.Milp != kv.Backend.CmaEs
    with pytest.raises(TypeError):
        kv.Backend.Milp < 3  # noqa: B015


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"backend": None}, TypeError, "backend"),
    ({"smooth": kv.SmoothConfig(0.0), "backend": kv.Backend.Milp}, kv.EvaluationError,
     "invalid smooth robustness configuration: temperature must be finite and positive, got 0"),
    ({"max_iters": -1}, OverflowError, None),
    ({"bounds": [1.0]}, TypeError, "bounds"),
])
def test_argument_errors(kwargs, exc, message):
    model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 3)
    with pytest.raises(exc, match=message):
        S.synthesize(model, F("x > 0"), **kwargs)
    with pytest.raises(TypeError, match="spec"):
        S.synthesize(model, "x > 0")


def test_milp_refusals():
    model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 3)
    box = kv.Bounds([-1.0] * 3, [1.0] * 3)
    with pytest.raises(kv.SemanticError, match="^unsupported: the MILP backend encodes only future-time STL"):
        S.synthesize(model, F("historically (x > 0)"), box, backend=kv.Backend.Milp)
    with pytest.raises(kv.EvaluationError, match="input coordinate 0 is unbounded"):
        S.synthesize(model, F("x > 0"), backend=kv.Backend.Milp)


def nested_windows_tableau(horizon, depth):
    """Rows and columns of the dense tableau of `depth` always[0, 1] around x > 0
    over the integrator, counted from the encoding's rules: a boxed input brings a
    bound row and 3 columns (structural, slack, artificial), a free variable 2
    columns, an equality row 1 column and an inequality row 2; a predicate is a
    free variable tied by an equality, and the min of k >= 2 variables a free
    variable, k binaries with two inequalities each, and one equality."""
    def window_min(k):
        return (3 * k + 1, 7 * k + 3) if k >= 2 else (0, 0)

    size = {k: (1, 3) for k in range(horizon + 1)}  # the predicate at step k
    for _ in range(depth):
        grown = {}
        for k in range(horizon + 1):
            steps = [s for s in (k, k + 1) if s <= horizon]
            extra = window_min(len(steps))
            grown[k] = (sum(size[s][0] for s in steps) + extra[0], sum(size[s][1] for s in steps) + extra[1])
        size = grown
    rows = horizon + (horizon + 1) + size[0][0]  # input bounds, x0 and the dynamics
    cols = 3 * horizon + 2 * (horizon + 1) + (horizon + 1) + size[0][1]
    return rows, cols


@pytest.mark.parametrize("horizon, depth", [
    (4, 14),     # the encoding passes the cap part way
    (4, 300),    # far past it
    (5000, 1),   # the set-up alone passes it
])
def test_milp_size_refusal_gives_the_whole_program(horizon, depth):
    f = F("x > 0")
    for _ in range(depth):
        f = f.always(0.0, 1.0)
    rows, cols = nested_windows_tableau(horizon, depth)
    assert rows * cols > 2**27
    with pytest.raises(kv.EvaluationError) as e:
        S.synthesize(integrator(horizon), f, kv.Bounds([-1.0] * horizon, [1.0] * horizon))
    assert str(e.value) == (f"invalid MILP synthesis configuration: the encoded program needs a dense tableau of "
                            f"{rows} rows by {cols} columns, more than the 134217728 cells the search allows; "
                            f"shorten the horizon or the formula's windows")


# ---------------------------------------------------------------------------
# Nested windows multiply the MILP: the call either answers or refuses, and
# returns near the search's 5-second limit however large the program grows.

NESTED_MILP = """
import json, sys, time
import _kavrel as kv
n = int(sys.argv[1])
model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 4)
f = kv.Formula.parse("x > 0")
for _ in range(n):
    f = f.always(0.0, 1.0)
start = time.monotonic()
try:
    r = kv.synthesis.synthesize(model, f, kv.Bounds([-1.0] * 4, [1.0] * 4))
    out = {"input": r.input.tolist(), "robustness": r.robustness, "backend": int(r.backend)}
except kv.KavrelError as e:
    out = {"error": str(e)}
out["seconds"] = time.monotonic() - start
print(json.dumps(out))
"""


def test_nested_windows_return_near_the_time_limit():
    # Each call is a process of its own, so that the four limits run side by side.
    runs = {n: subprocess.Popen([sys.executable, "-c", NESTED_MILP, str(n)], stdout=subprocess.PIPE, text=True)
            for n in (6, 9, 10, 300)}
    size = ("invalid MILP synthesis configuration: the encoded program needs a dense tableau of ",
            " cells the search allows; shorten the horizon or the formula's windows")
    late = ("invalid MILP synthesis configuration: the search reached its time limit of 5 s before it solved the "
            "first relaxation; shorten the horizon or the formula's windows, or use Backend::Gradient")
    for n, proc in runs.items():
        out = json.loads(proc.communicate(timeout=300)[0])
        assert out["seconds"] < 15.0, (n, out)  # a hang guard: three times the limit
        if "error" in out:
            assert out["error"] == late or (out["error"].startswith(size[0]) and out["error"].endswith(size[1]))
            if n == 300:
                assert out["error"].startswith(size[0])
        else:
            # x starts at 0, so no input sequence beats a robustness of 0.
            assert out["backend"] == int(kv.Backend.Milp) and out["robustness"] <= 1e-9
            assert all(-1.0 - 1e-9 <= u <= 1.0 + 1e-9 for u in out["input"])


# ---------------------------------------------------------------------------
# Tall formulas and terms: the MILP's walks must not need a deep call stack.

def on_small_stack(body, size=256 * 1024):
    box = run_in_thread(body, stack_size=size)
    if "error" in box:
        raise box["error"]
    return box["value"]


def tall(formula_levels, term_levels):
    """eventually[0, 3] (x * 1 * ... * 1 >= 0.5) under `formula_levels` always[0, 0]."""
    term = kv.Expr.var("x")
    for _ in range(term_levels):
        term = term * 1
    f = (term >= 0.5).eventually(0, 3)
    for _ in range(formula_levels):
        f = f.always(0, 0)
    return f


def test_tall_formula_and_term_on_a_small_stack():
    model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 3)
    bounds = kv.Bounds([-0.2] * 3, [0.2] * 3)
    plain = S.synthesize(model, F("eventually[0, 3] (x >= 0.5)"), bounds)
    deep = on_small_stack(lambda: S.synthesize(model, tall(5000, 4990), bounds))
    assert deep.backend == plain.backend == kv.Backend.Milp
    assert deep.robustness == plain.robustness
    np.testing.assert_array_equal(deep.input, plain.input)


# ---------------------------------------------------------------------------
# The texts users see: submodule order, signatures and docstrings.

SURFACE = [
    (S.solve_qp, "(p, q, g, h, max_iters=200)",
     "Solve the small quadratic program `min 1/2 uPu + qu` subject to `Gu <= h`."),
    (S.solve_spd, "(matrix, rhs)", "Solve `A x = b` for a symmetric positive-definite `A`."),
    (S.symmetric_eigen, "(matrix)", "The eigenvalues, then the eigenvectors as rows, of a symmetric matrix."),
    (S.synthesize, "(model, spec, bounds=None, smooth=None, backend=..., max_iters=0, population=0)",
     "Synthesize an input sequence that satisfies `spec` on `model`."),
    (kv.Backend, None, "The optimization backend the synthesizer uses."),
    (kv.SynthesisResult, None, "The synthesized input and its robustness."),
    (kv.SafetyFilter, "(bounds)", "A least-restrictive safety shield."),
    (kv.SafetyFilter.filter, "($self, nominal, barriers=...)",
     "Project `nominal` into the bounds and the barriers `a . u >= b`."),
    (kv.ChanceConstraint, "(spec, probability, confidence=0.0, tightening=0.0)",
     "A probabilistic satisfaction requirement validated against a stochastic system."),
    (kv.ChanceConstraint.validate, "($self, system, samples=1000, seed=42)",
     "Estimate satisfaction over `samples` realizations and report the bound."),
    (kv.ChanceReport, None, "A chance-constraint report."),
    (kv.Controller, "(model, spec, input_width, budget_ns, bounds=None, smooth=None)",
     "A receding-horizon controller that emits a control input within a deadline."),
    (kv.Controller.control, "($self, state)",
     "Emit the next control input for the measured `state`, within the deadline."),
]


@pytest.mark.parametrize("obj, signature, doc", SURFACE)
def test_signatures_and_docstrings(obj, signature, doc):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


def test_submodule_functions_in_order():
    assert S.__all__ == ["soft_min", "soft_max", "solve_qp", "solve_spd", "symmetric_eigen", "synthesize"]
    for name in S.__all__:
        fn = getattr(S, name)
        assert fn.__name__ == name and fn.__module__ == "synthesis" and fn.__self__ is S
    assert [v for v in vars(kv.Backend) if not v.startswith("_")] == ["Auto", "Gradient", "CmaEs", "Milp"]
    assert [v for v in vars(kv.SynthesisResult) if not v.startswith("_")] == ["input", "robustness", "holds",
                                                                              "backend"]
    assert [v for v in vars(kv.ChanceReport) if not v.startswith("_")] == ["estimate", "lower_bound", "samples",
                                                                           "holds"]
