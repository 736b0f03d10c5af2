"""Dense-time robustness from Python: the two Formula methods, their errors, and
a cross-check against a brute-force NumPy evaluation of the piecewise-linear
semantics on a fine time lattice."""
import math
import random

import numpy as np
import pytest

import _kavrel as kv

Formula, Expr = kv.Formula, kv.Expr
P = Formula.parse
METHODS = ["robustness_dense", "robustness_dense_signal"]
EMPTY = "cannot evaluate robustness over an empty trace; add at least one timed sample first"
NON_LINEAR = "unsupported: dense-time evaluation needs linear predicates; rewrite it or use discrete robustness"
NEXT = "unsupported: next in dense time; use discrete robustness for it"
PROBABILISTIC = ("the probabilistic operator `P` needs statistical evaluation; "
                 "deterministic robustness is undefined for it")


def trace_of(times, **signals):
    return kv.Trace(np.asarray(times, dtype=float), {k: np.asarray(v, dtype=float) for k, v in signals.items()})


def test_docstrings_and_signatures():
    assert Formula.robustness_dense.__text_signature__ == "($self, trace)"
    assert Formula.robustness_dense.__doc__ == "Robustness under dense-time semantics."
    assert Formula.robustness_dense_signal.__text_signature__ == "($self, trace)"
    assert Formula.robustness_dense_signal.__doc__ is None


def test_results():
    tr = trace_of([0, 1, 2], x=[2.5, -1, 3])
    f = P("x > 0")
    assert f.robustness_dense(tr) == 2.5
    assert type(f.robustness_dense(tr)) is float
    sig = f.robustness_dense_signal(tr)
    assert isinstance(sig, np.ndarray) and sig.dtype == np.float64 and sig.shape == (3,)
    assert sig.tolist() == [2.5, -1.0, 3.0]
    assert f.robustness_dense_signal(tr) is not sig
    assert f.robustness_dense_signal(trace=tr).tolist() == sig.tolist()


INF = math.inf
CASES = [
    # (formula, times, signals, dense robustness at the samples)
    # The zero of x == 0 between the samples is seen by a window.
    ("x == 0", [0, 1], dict(x=[-1, 1]), [-1, -1]),
    ("eventually[0, 1](x == 0)", [0, 1], dict(x=[-1, 1]), [0, -1]),
    ("always[0, 0.5](x != 0)", [0, 1], dict(x=[-1, 1]), [0, 1]),
    # Windows see the signal held at its ends, never an empty window.
    ("eventually[1, 2] x > 0", [4], dict(x=[3]), [3]),
    ("eventually[5, 10] x > 0", [0, 1, 2, 3], dict(x=[1, -1, 2, 0]), [0, 0, 0, 0]),
    ("once[1, 2] x > 0", [0, 1, 2, 3], dict(x=[1, -1, 2, 0]), [1, 1, 1, 2]),
    ("always x > 0", [0, 1, 2, 3], dict(x=[1, -1, 2, 0]), [-1, -1, 0, 0]),
    ("historically x > 0", [0, 1, 2, 3], dict(x=[1, -1, 2, 0]), [1, -1, -1, -1]),
    ("eventually[0.5, 0.5](x < 0)", [0, 1, 2, 3], dict(x=[1, -1, 2, 0]), [0, -0.5, -1, 0]),
    ("eventually[0, 1](x > 0 and y > 0)", [0, 1], dict(x=[1, -1], y=[-1, 1]), [0, -1]),
    ("x > 0 implies y > 1", [0, 1], dict(x=[1, -1], y=[-1, 3]), [-1, 2]),
    ("2 * x - y / 4 >= 1", [0, 1], dict(x=[1, -1], y=[4, 0]), [0, -3]),
    ("x / 4 <= y", [0, 1], dict(x=[4, 8], y=[0, 0]), [-1, -2]),
    ("1 > 0", [0, 1], dict(), [1, 1]),
    # Until and Since: the right operand capped by the left one up to it;
    # windows are cut at the trace's ends, and a window touching the
    # evaluation time takes the right operand alone there.
    ("x > 0 until[0, 1] y > 0", [0, 1, 2], dict(x=[-5, 5, 5], y=[-1, 3, -1]), [-1, 3, -1]),
    ("x > 0 until[1, 2] y > 0", [0, 1, 2], dict(x=[-4, 10, 10], y=[1, 2, 3]), [-4, 3, -INF]),
    ("x > 0 until[1, 2] y > 0", [4], dict(x=[3], y=[-2]), [-INF]),
    ("x > 0 since y > 0", [0, 1, 2], dict(x=[-4, 5, 5], y=[2, -1, -1]), [2, 0.5, 0.5]),
    ("x > 0 since[1, 2] y > 0", [0, 1, 2], dict(x=[9, 9, 9], y=[2, -1, 7]), [-INF, 2, 2]),
]


@pytest.mark.parametrize("text,times,signals,expected", CASES)
def test_cases(text, times, signals, expected):
    f, tr = P(text), trace_of(times, **signals)
    assert f.robustness_dense_signal(tr).tolist() == expected
    assert f.robustness_dense(tr) == expected[0]


def test_until_peak_where_operands_cross():
    tr = trace_of([0, 1, 2], x=[5, 2, 5], y=[-1, 3, -1])
    assert P("x > 0 until[0, 1] y > 0").robustness_dense(tr) == pytest.approx(17 / 7, abs=1e-12)


def test_builders_and_discrete_agree_on_sample_aligned_windows():
    # On unit-spaced samples, windows whose bounds are whole numbers see the
    # same extremes in both semantics away from the trace's end.
    rng = np.random.default_rng(5)
    tr = trace_of(np.arange(40.0), x=rng.normal(size=40))
    f = (Expr.var("x") > 0).always(0, 3)
    dense = f.robustness_dense_signal(tr)
    discrete = f.robustness_signal(tr)
    assert dense[:-3].tolist() == discrete[:-3].tolist()


ERRORS = [
    ("x * y > 0", kv.SemanticError, NON_LINEAR),
    ("abs(x) > 0", kv.SemanticError, NON_LINEAR),
    ("x > y ^ 2", kv.SemanticError, NON_LINEAR),
    ("x * z > 0", kv.SemanticError, NON_LINEAR),  # the check comes before any sample
    ("next x > 0", kv.SemanticError, NEXT),
    ("always[0, 1](x > 0 and not (next y > 0))", kv.SemanticError, NEXT),
    ("P>=0.9(x > 0)", kv.EvaluationError, PROBABILISTIC),
    ("eventually(x > 0 or P<0.5(y > 0))", kv.EvaluationError, PROBABILISTIC),
    ("z > 0", kv.SemanticError,
     "no value available for variable `z`; add a signal named `z` to the trace, or include it in the streaming update"),
    ("next z > 0", kv.SemanticError,
     "no value available for variable `z`; add a signal named `z` to the trace, or include it in the streaming update"),
    ("x / (2 - 2) > 0", kv.EvaluationError, "division by zero while evaluating `x / 2 - 2`"),
    ("min(1) * x > 0", kv.EvaluationError, "function `min` takes 2 argument(s) but got 1"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("text,exc,message", ERRORS)
def test_errors(method, text, exc, message):
    tr = trace_of([0, 1, 2], x=[1, 2, 3], y=[0, 1, 0])
    with pytest.raises(exc) as e:
        getattr(P(text), method)(tr)
    assert str(e.value) == message


@pytest.mark.parametrize("method", METHODS)
def test_empty_trace(method):
    for text in ["x > 0", "next x > 0", "x * y > 0"]:
        with pytest.raises(kv.EvaluationError) as e:
            getattr(P(text), method)(kv.Trace([]))
        assert str(e.value) == EMPTY


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("arg", [1, None, "x"])
def test_trace_argument_must_be_a_trace(method, arg):
    with pytest.raises(TypeError) as e:
        getattr(P("x > 0"), method)(arg)
    assert str(e.value) == f"argument 'trace': '{type(arg).__name__}' object cannot be cast as 'Trace'"


@pytest.mark.parametrize("method", METHODS)
def test_prepared_trace_is_not_a_trace(method):
    prepared = trace_of([0, 1], x=[1, 2]).prepare(kv.Interpolation.Linear)
    with pytest.raises(TypeError, match="^argument 'trace': 'PreparedTrace' object cannot be cast as 'Trace'$"):
        getattr(P("x > 0"), method)(prepared)


@pytest.mark.parametrize("method", METHODS)
def test_argument_count(method):
    with pytest.raises(TypeError):
        getattr(P("x > 0"), method)()
    with pytest.raises(TypeError):
        getattr(P("x > 0"), method)(trace_of([0], x=[1]), 1)


def test_deep_formula():
    # 1333 windows, each under two negations: once[0, 1333] in effect.
    f = Expr.var("x") > 0
    for k in range(3999):
        f = ~f if k % 3 else f.once(0, 1)
    tr = trace_of([0, 0.5, 1.5], x=[3, -1, 4])
    assert f.robustness_dense_signal(tr).tolist() == [3, 3, 4]


# ---------------------------------------------------------------------------
# Brute force: the piecewise-linear semantics on a lattice of step H spanning
# the trace. Sample times and window bounds are multiples of 1/4, hence lattice
# points; the lattice misses only kinks between its points, where a signal of
# Lipschitz bound L moves by at most L H, so a formula of depth D lies within
# about (D + 2) L H of the exact value.

H = 1 / 1024
COEFFICIENTS = [-1.0, -0.5, 0.5, 1.0, 2.0]
OPS = ["<", "<=", ">", ">=", "==", "!="]


def random_predicate(rng):
    a, b, c = rng.choice(COEFFICIENTS), rng.choice(COEFFICIENTS), rng.choice([-1.0, 0.0, 0.5])
    d, e = rng.choice(COEFFICIENTS), rng.choice([0.0, 1.0])
    return ("pred", (a, b, c, d, e), rng.choice(OPS))


def random_interval(rng, lower_zero=False):
    lower = 0.0 if lower_zero else rng.randrange(7) * 0.25
    upper = None if rng.random() < 0.25 else lower + rng.randrange(9) * 0.25
    return lower, upper


def random_tree(rng, depth, lower_zero=False):
    if depth == 0 or rng.random() < 0.25:
        return random_predicate(rng)
    kind = rng.choice(["not", "and", "or", "implies", "always", "eventually", "historically", "once"])
    if kind == "not":
        return (kind, random_tree(rng, depth - 1, lower_zero))
    if kind in ("and", "or", "implies"):
        return (kind, random_tree(rng, depth - 1, lower_zero), random_tree(rng, depth - 1, lower_zero))
    return (kind, random_interval(rng, lower_zero), random_tree(rng, depth - 1, lower_zero))


def text_of(node):
    kind = node[0]
    if kind == "pred":
        (a, b, c, d, e), op = node[1], node[2]
        return f"({a}) * x + ({b}) * y + ({c}) {op} ({d}) * x + ({e})"
    if kind == "not":
        return f"not ({text_of(node[1])})"
    if kind in ("and", "or", "implies"):
        return f"({text_of(node[1])} {kind} {text_of(node[2])})"
    if kind in ("until", "since"):
        (lo, hi), left, right = node[1], node[2], node[3]
        return f"({text_of(left)} {kind}[{lo}, {'inf' if hi is None else hi}] {text_of(right)})"
    (lo, hi), child = node[1], node[2]
    return f"{kind}[{lo}, {'inf' if hi is None else hi}]({text_of(child)})"


def depth_of(node):
    return 1 + max((depth_of(c) for c in node[1:] if isinstance(c, tuple) and c and isinstance(c[0], str)), default=0)


class Lattice:
    def __init__(self, times, x, y):
        self.times, self.x, self.y = times, x, y
        self.n = round((times[-1] - times[0]) / H) + 1
        self.grid = times[0] + H * np.arange(self.n)
        self.lipschitz = 0.0

    def index(self, t):
        return round((t - self.times[0]) / H)

    def window(self, v, a, b, minimum):
        # Extremum over lattice indices [i + a, i + b], clamped to the ends
        # (the signal is held there); a may be -inf, b +inf.
        n = len(v)
        idx = np.arange(n)
        pick = np.minimum if minimum else np.maximum
        if b == math.inf:
            suffix = pick.accumulate(v[::-1])[::-1]
            return suffix[np.clip(idx + a, 0, n - 1)]
        if a == -math.inf:
            prefix = pick.accumulate(v)
            return prefix[np.clip(idx + b, 0, n - 1)]
        out = v[np.clip(idx + a, 0, n - 1)]
        for k in range(a + 1, b + 1):
            out = pick(out, v[np.clip(idx + k, 0, n - 1)])
        return out

    def until_since(self, phi, psi, i, lower, upper, future):
        n = self.n
        lo = round(lower / H)
        w = n if upper is None else round(upper / H)
        near = i + lo if future else i - lo
        if not 0 <= near < n:
            return -math.inf
        if future:
            span_phi, span_psi = phi[i:min(n - 1, i + w) + 1], psi[i:min(n - 1, i + w) + 1]
        else:
            j = max(0, i - w)
            span_phi, span_psi = phi[j:i + 1][::-1], psi[j:i + 1][::-1]
        held = np.minimum.accumulate(span_phi)
        values = np.minimum(span_psi, held)
        values[0] = span_psi[0]
        return float(values[lo:].max())

    def eval(self, node):
        kind = node[0]
        if kind == "pred":
            (a, b, c, d, e), op = node[1], node[2]
            diff = (a * self.x + b * self.y + c) - (d * self.x + e)
            if len(diff) > 1:
                self.lipschitz = max(self.lipschitz, float(np.max(np.abs(np.diff(diff)) / np.diff(self.times))))
            v = np.interp(self.grid, self.times, diff)
            return {"<": -v, "<=": -v, ">": v, ">=": v, "==": -np.abs(v), "!=": np.abs(v)}[op]
        if kind == "not":
            return -self.eval(node[1])
        if kind in ("and", "or", "implies"):
            left, right = self.eval(node[1]), self.eval(node[2])
            if kind == "and":
                return np.minimum(left, right)
            if kind == "or":
                return np.maximum(left, right)
            return np.maximum(-left, right)
        (lo, hi), child = node[1], self.eval(node[2])
        a = round(lo / H)
        b = math.inf if hi is None else round(hi / H)
        if kind == "always":
            return self.window(child, a, b, True)
        if kind == "eventually":
            return self.window(child, a, b, False)
        if kind == "historically":
            return self.window(child, -b, -a, True)
        return self.window(child, -b, -a, False)


def random_trace(rng):
    n = rng.randint(1, 7)
    t = rng.randrange(9) * 0.25 - 1
    times = []
    for _ in range(n):
        times.append(t)
        t += rng.randint(2, 6) * 0.25
    times = np.array(times)
    x = np.array([rng.uniform(-2, 2) for _ in range(n)])
    y = np.array([rng.uniform(-2, 2) for _ in range(n)])
    return times, x, y


def close(got, want, tol):
    if math.isinf(want) or math.isinf(got):
        return got == want
    return abs(got - want) <= tol


@pytest.mark.parametrize("seed", range(12))
def test_matches_lattice_oracle(seed):
    rng = random.Random(seed)
    times, x, y = random_trace(rng)
    tree = random_tree(rng, 3)
    lat = Lattice(times, x, y)
    want = lat.eval(tree)
    got = P(text_of(tree)).robustness_dense_signal(trace_of(times, x=x, y=y))
    tol = depth_of(tree) * lat.lipschitz * H + 1e-9
    for i, t in enumerate(times):
        assert close(got[i], want[lat.index(t)], tol), (text_of(tree), times, x, y, i)


@pytest.mark.parametrize("seed", range(12))
def test_until_since_match_lattice_oracle(seed):
    # Operands whose breakpoints include every sample time (windows from the
    # evaluation time on), so the operator is evaluated exactly at the samples.
    rng = random.Random(1000 + seed)
    times, x, y = random_trace(rng)
    future = rng.random() < 0.5
    tree = ("until" if future else "since", random_interval(rng),
            random_tree(rng, 2, lower_zero=True), random_tree(rng, 2, lower_zero=True))
    lat = Lattice(times, x, y)
    phi, psi = lat.eval(tree[2]), lat.eval(tree[3])
    (lower, upper) = tree[1]
    got = P(text_of(tree)).robustness_dense_signal(trace_of(times, x=x, y=y))
    tol = (depth_of(tree) + 2) * lat.lipschitz * H + 1e-9
    for i, t in enumerate(times):
        want = lat.until_since(phi, psi, lat.index(t), lower, upper, future)
        assert close(got[i], want, tol), (text_of(tree), times, x, y, i)
