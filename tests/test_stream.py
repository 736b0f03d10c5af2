"""Streaming monitors: node rules, input checks, refusals, and the streamed
verdicts against offline robustness and brute-force references."""
import math

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import _kavrel as kv
from thread_helpers import run_in_thread

INF = math.inf


def stream(text, samples, names=("x",)):
    m = kv.OnlineMonitor(text)
    out = []
    for t, *vals in samples:
        r = m.update(t, dict(zip(names, vals)))
        out.append((r.lower, r.upper) if not r.resolved else r.value)
    return out


# ---------------------------------------------------------------------------
# Node rules on small cases


@pytest.mark.parametrize(
    "text, values, expected",
    [
        ("always[0, 2](x > 0)", [3, 1, 2, 5], [(-INF, 3), (-INF, 1), 1, 1]),
        ("eventually[0, 2](x > 0)", [3, 1, 2, 5], [(3, INF), (3, INF), 3, 5]),
        ("always[0, 1](eventually[0, 1](x > 0))", [1, -2, 3, -4], [(-INF, INF), (-INF, 1), 1, 3]),
        ("always(x > 0)", [3, 1, 2], [(-INF, 3), (-INF, 1), (-INF, 1)]),
        ("once[0, 2](x > 0)", [1, 5, 2, 0, -1], [1, 5, 5, 5, 2]),
        ("historically[1, 2](x > 0)", [3, 1, 2, 5], [INF, 3, 1, 1]),
        ("next(x > 0)", [4, 7], [(-INF, INF), 7]),
        ("!(always[0, 1](x > 0))", [3, 1], [(-3, INF), -1]),
    ],
)
def test_node_rules(text, values, expected):
    assert stream(text, [(t, v) for t, v in enumerate(values)]) == expected


def test_until_and_since_rules():
    got = stream("(p > 0) until[0, 1] (q > 0)", [(0, 2, -1), (0.5, 2, -1), (1, 2, 4)], ("p", "q"))
    assert got == [(-1, INF), (-1, INF), 2]
    got = stream("(p > 0) since (q > 0)", [(0, 5, 1), (1, 5, -3), (2, -2, -3)], ("p", "q"))
    assert got == [1, 1, -2]
    assert stream("(p > 0) since[5, 6] (q > 0)", [(0, 1, 1), (1, 1, 1)], ("p", "q")) == [-INF, -INF]


def test_sparse_window_and_nan():
    # Samples five units apart: only the current one lies in the window.
    assert stream("always[0, 1](x > 0)", [(0, 2), (5, 3), (10, 1)]) == [(-INF, 2), 3, 1]
    assert stream("always[0, 1](sqrt(x) > 0)", [(0, 4), (5, -1)]) == [(-INF, 2), INF]
    assert stream("always[0, 1](sqrt(x) > 0)", [(0, 4), (0.5, -1), (1, 9)]) == [(-INF, 2), (-INF, 2), 2]
    assert stream("once[0, 1](sqrt(x) > 0)", [(0, -1), (0.5, 4)]) == [-INF, 2]


@pytest.mark.parametrize(
    "text, samples, expected",
    [
        # The junction delays q by the lookahead of the left side.
        ("always[0, 1](p > 0) && (q > 0)", [(0, 5, 1), (1, 4, 2), (2, 3, 7)], [(-INF, 5), 1, 2]),
        ("(p > 0) -> (q > 0)", [(0, 2, -1)], [-1]),
        ("always[0, inf](p > 0) && (q > 0)", [(0, 1, 1), (1, 1, 1)], [(-INF, INF), (-INF, INF)]),
    ],
)
def test_junctions(text, samples, expected):
    assert stream(text, samples, ("p", "q")) == expected


def test_reset_and_time_order():
    m = kv.OnlineMonitor("next(x > 0)")
    m.update(0, {"x": 4})
    assert m.update(1, {"x": 7}).value == 7
    with pytest.raises(kv.EvaluationError, match=r"^trace times must strictly increase, but time 1 does not follow 1$"):
        m.update(1, {"x": 1})
    m.reset()
    r = m.update(0, {"x": 1})
    assert (r.lower, r.upper, r.resolved) == (-INF, INF, False)


def test_input_errors_change_nothing():
    m = kv.OnlineMonitor("always[0, 1](x + y > 0)")
    with pytest.raises(kv.SemanticError, match=r"^no value available for variable `x`; add a signal named `x`"):
        m.update(0, {})
    with pytest.raises(kv.EvaluationError, match=r"^a trace value was not finite: NaN$"):
        m.update(math.nan, {"x": math.nan, "y": 1})
    with pytest.raises(kv.EvaluationError, match=r"^a trace time was not finite: inf$"):
        m.update(INF, {"x": 1, "y": 1})
    with pytest.raises(kv.EvaluationError, match=r"^the packed update slice has 1 values but the formula needs 2$"):
        m.update_packed(0, [1.0])
    # None of these consumed time 0.
    assert m.update_packed(0, [1.0, 2.0, math.nan]).upper == 3


def test_error_in_a_term_leaves_every_node_as_it_was():
    # The left branch would step before the right one's division fails.
    m = kv.OnlineMonitor("always[0, 2](x > 0) && always[0, 2](1 / y > 0)")
    m.update(0, {"x": 5, "y": 1})
    with pytest.raises(kv.EvaluationError, match="division by zero"):
        m.update(1, {"x": -7, "y": 0})
    # Time advanced, but the left window never saw x = -7.
    m.update(2, {"x": 5, "y": 1})
    assert m.update(3, {"x": 5, "y": 1}).value == 1


@pytest.mark.parametrize(
    "text, message",
    [
        ("next(next(x > 0))", "a future-time operator nested inside a past-time operator"),
        ("historically(always[0, 1](x > 0))", "a future-time operator nested inside a past-time operator"),
        ("(x > 0) until[0, 1] eventually[0, 1](x > 0)", "a future-time operator nested inside"),
        ("next(x > 0) && always[0, 1](x > 0)", "a boolean junction mixing a next-delayed branch"),
        ("P >= 0.9 (x > 0)", "probabilistic operators need the statistical monitor"),
        ("!(P >= 0.9 (x > 0))", "probabilistic operators need the statistical monitor"),
    ],
)
def test_refusals(text, message):
    with pytest.raises(kv.SemanticError, match=r"^unsupported: " + message):
        kv.OnlineMonitor(text)


def test_accepted_nestings_and_no_variables():
    kv.OnlineMonitor("always[0, 1](eventually[0, 1](x > 0))")
    kv.OnlineMonitor("always[0, 1](x > 0) && always[0, 2](y > 0)")
    m = kv.OnlineMonitor("1 > 0")
    assert m.variable_count == 0
    assert m.update(0, {}).value == 1 and m.update_packed(1, []).value == 1


# ---------------------------------------------------------------------------
# Streamed against offline


def lookahead(node):
    kind = node[0]
    if kind == "atom" or kind in ("since", "hist", "once"):
        return (0.0, 0)
    if kind == "not":
        return lookahead(node[1])
    if kind in ("and", "or", "implies"):
        a, b = lookahead(node[1]), lookahead(node[2])
        return (max(a[0], b[0]), max(a[1], b[1]))
    if kind in ("always", "eventually"):
        c = lookahead(node[3])
        return (c[0] + node[2], c[1])
    if kind == "until":
        return (node[2], 0)
    if kind == "next":
        c = lookahead(node[1])
        return (c[0], c[1] + 1)
    raise AssertionError(kind)


def text_of(node):
    kind = node[0]
    if kind == "atom":
        return node[1]
    if kind == "not":
        return f"!({text_of(node[1])})"
    if kind in ("and", "or", "implies"):
        op = {"and": "&&", "or": "||", "implies": "->"}[kind]
        return f"({text_of(node[1])}) {op} ({text_of(node[2])})"
    if kind in ("always", "eventually", "hist", "once"):
        name = {"always": "always", "eventually": "eventually", "hist": "historically", "once": "once"}[kind]
        upper = "inf" if node[2] is None else node[2]
        return f"{name}[{node[1]}, {upper}]({text_of(node[3])})"
    if kind in ("until", "since"):
        upper = "inf" if node[2] is None else node[2]
        return f"({text_of(node[3])}) {kind}[{node[1]}, {upper}] ({text_of(node[4])})"
    if kind == "next":
        return f"next({text_of(node[1])})"
    raise AssertionError(kind)


ATOMS = ["x > 0", "y < 0.5", "x - y >= 0.25", "x * y > -0.5", "abs(x) <= 1"]


def formulas(step):
    bound = st.integers(0, 4).map(lambda k: k * step)

    def window(draw_upper_none):
        return st.tuples(bound, bound).map(lambda ab: (min(ab), max(ab)))

    atom = st.sampled_from(ATOMS).map(lambda a: ("atom", a))

    def past(children):
        return st.one_of(
            st.tuples(st.just("not"), children),
            st.tuples(st.sampled_from(["and", "or", "implies"]), children, children),
            st.tuples(st.sampled_from(["hist", "once"]), window(True), st.booleans(), children).map(
                lambda t: (t[0], t[1][0], None if t[2] else t[1][1], t[3])),
            st.tuples(window(True), st.booleans(), children, children).map(
                lambda t: ("since", t[0][0], None if t[1] else t[0][1], t[2], t[3])),
        )

    past_only = st.recursive(atom, past, max_leaves=4)

    def future(children):
        return st.one_of(
            st.tuples(st.just("not"), children),
            st.tuples(st.sampled_from(["and", "or", "implies"]), children, children),
            st.tuples(st.sampled_from(["always", "eventually"]), window(False), children).map(
                lambda t: (t[0], t[1][0], t[1][1], t[2])),
            st.tuples(window(False), past_only, past_only).map(lambda t: ("until", t[0][0], t[0][1], t[1], t[2])),
            past_only.map(lambda c: ("next", c)),
        )

    return st.recursive(past_only, future, max_leaves=6)


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_resolved_verdicts_equal_offline_robustness(data):
    step = data.draw(st.sampled_from([1.0, 0.25, 0.1]))
    node = data.draw(formulas(step))
    n = 40
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    times = np.arange(n) * step
    xs = rng.choice([-1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 2.0], n)
    ys = rng.choice([-1.0, 0.0, 0.5, 1.5], n)
    text = text_of(node)
    try:
        m = kv.OnlineMonitor(text)
    except kv.SemanticError:
        assume(False)
    trace = kv.Trace(times, {"x": xs, "y": ys})
    offline = kv.Formula.parse(text).robustness_signal(trace)
    la_time, la_steps = lookahead(node)
    lag = int(round(la_time / step)) + la_steps
    verdicts = m.run(trace)
    exact = 0
    for k, r in enumerate(verdicts):
        if not r.resolved:
            assert r.lower <= r.upper or math.isnan(r.lower) or math.isnan(r.upper)
            continue
        exact += 1
        ref = k - lag
        assert ref >= 0
        want = offline[ref]
        assert r.value == want or (math.isnan(r.value) and math.isnan(want)), (text, k, ref)
    if la_time == 0 and la_steps == 0:
        assert exact == n  # past and atomic formulas answer exactly at once
    assert exact >= n - lag - 1 - int(round(la_time / step))


def brute_since(phi, psi, t, i, a, b):
    best = -INF
    for j in range(i, -1, -1):
        if not (t[i] - b - 1e-9 <= t[j] <= t[i] - a + 1e-9):
            continue
        hold = min([phi[k] for k in range(j + 1, i + 1)], default=INF)
        best = max(best, min(psi[j], hold))
    return best


def brute_window(v, t, i, a, b, fn, empty):
    inside = [v[j] for j in range(i + 1) if t[i] - b - 1e-9 <= t[j] <= t[i] - a + 1e-9]
    return fn(inside) if inside else empty


@settings(max_examples=60, deadline=None)
@given(
    st.lists(st.floats(0.05, 2.0), min_size=1, max_size=30),
    st.integers(0, 2**32 - 1),
    st.floats(0, 2),
    st.one_of(st.none(), st.floats(0, 3)),
)
def test_past_operators_against_brute_force_on_irregular_times(gaps, seed, a, width):
    t = np.cumsum(gaps)
    rng = np.random.default_rng(seed)
    p = rng.normal(size=len(t)).round(2)
    q = rng.normal(size=len(t)).round(2)
    b = INF if width is None else a + width
    upper = "inf" if width is None else repr(b)
    for text, want in [
        (f"(p > 0) since[{a!r}, {upper}] (q > 0)", lambda i: brute_since(p, q, t, i, a, b)),
        (f"historically[{a!r}, {upper}](p > 0)", lambda i: brute_window(p, t, i, a, b, min, INF)),
        (f"once[{a!r}, {upper}](q > 0)", lambda i: brute_window(q, t, i, a, b, max, -INF)),
    ]:
        m = kv.OnlineMonitor(text)
        got = [m.update(ti, {"p": pi, "q": qi}).value for ti, pi, qi in zip(t, p, q)]
        assert got == [want(i) for i in range(len(t))], text


def lmin(a, b):
    """Minimum keeping the left operand on ties (and the other one for NaN)."""
    return b if a != a else (b if b < a else a)


def lmax(a, b):
    return b if a != a else (b if b > a else a)


def candidate_since(phi, psi, t, a, b):
    """Since by its candidate buffer: phimin lowered in every entry, a newer
    entry worth at least as much removing older ones, the maximum taken front
    to back. Its ties decide the sign of a zero."""
    pending, cand, out = [], [], []
    for ti, f, s in zip(t, phi, psi):
        for e in pending + cand:
            e[2] = lmin(e[2], f)
        pending.append([ti, s, INF])
        while pending and pending[0][0] <= ti - a + 1e-9:
            e = pending.pop(0)
            while cand and e[2] >= cand[-1][2] and lmin(e[1], e[2]) >= lmin(cand[-1][1], cand[-1][2]):
                cand.pop()
            cand.append(e)
        while cand and cand[0][0] < ti - b - 1e-9:
            cand.pop(0)
        best = -INF
        for e in cand:
            best = lmax(best, lmin(e[1], e[2]))
        out.append(best)
    return out


def signed(values):
    return [(v, math.copysign(1.0, v)) for v in values]


@pytest.mark.parametrize("a, b", [(0, INF), (1, INF), (0, 0), (0, 1), (1, 2), (0, 3), (2, 3)])
def test_since_zeros_carry_the_sign_of_the_candidate_buffer(a, b):
    rng = np.random.default_rng(11)
    upper = "inf" if b == INF else repr(b)
    text = f"(p > 0) since[{a}, {upper}] (q > 0)"
    choices = np.array([-1.0, -0.0, 0.0, 0.0, -0.0, 1.0, 2.0])
    for _ in range(150):
        n = int(rng.integers(1, 12))
        t = np.cumsum(rng.choice([0.5, 1.0, 1.0, 2.0], size=n))
        p, q = rng.choice(choices, size=n), rng.choice(choices, size=n)
        m = kv.OnlineMonitor(text)
        got = [m.update(ti, {"p": pi, "q": qi}).value for ti, pi, qi in zip(t, p, q)]
        assert signed(got) == signed(candidate_since(p, q, t, a, b)), (list(t), list(p), list(q))


def test_until_long_window_against_offline():
    n = 3000
    rng = np.random.default_rng(7)
    times = np.arange(n) * 0.5
    trace = kv.Trace(times, {"p": rng.normal(size=n) + 1.5, "q": rng.normal(size=n)})
    for text, lag in [("(p > 0) until[2, 100] (q > 1)", 200), ("(p > 0) until[0, 7.5] (q > 1)", 15)]:
        offline = kv.Formula.parse(text).robustness_signal(trace)
        got = kv.OnlineMonitor(text).run(trace)
        assert [r.value for r in got[lag:]] == list(offline[: n - lag])
        assert all(not r.resolved for r in got[:lag])


# ---------------------------------------------------------------------------
# Verdicts


@pytest.mark.parametrize(
    "text, samples, expected",
    [
        ("x > 0", [(0, 2.0)], "Robustness(value=2, satisfied=True)"),
        ("x > 0", [(0, -0.5)], "Robustness(value=-0.5, satisfied=False)"),
        ("x > 0", [(0, 0.0)], "Robustness(value=0, satisfied=True)"),
        ("always[0, 1](x > 0)", [(0, 1.0)], "Robustness(value=-inf, lower=-inf, upper=1, satisfied=False)"),
        ("eventually[0, 1](x > 0)", [(0, 1.0)], "Robustness(value=inf, lower=1, upper=inf, satisfied=True)"),
        ("next(x > 0)", [(0, 1.0)], "Robustness(value=NaN, lower=-inf, upper=inf, satisfied=False)"),
    ],
)
def test_verdict_to_robustness(text, samples, expected):
    m = kv.OnlineMonitor(text)
    for t, *vals in samples:
        r = m.update(t, dict(zip(["x", "y"], vals)))
    assert repr(r) == expected
    assert float(r) == r.value or math.isnan(r.value)
    if r.resolved:
        assert r.lower == r.upper == r.value


def test_config_and_time_mode():
    assert repr(kv.Config()) == repr(kv.Config(kv.TimeMode.Discrete)) == "Config(time=TimeMode.Discrete)"
    c = kv.Config(time=kv.TimeMode.Dense)
    assert c.time == kv.TimeMode.Dense and int(c.time) == 1 and c.time == 1
    assert kv.TimeMode.Discrete != kv.TimeMode.Dense
    with pytest.raises(TypeError):
        kv.TimeMode.Discrete < kv.TimeMode.Dense
    for bad in (None, 1):
        with pytest.raises(TypeError, match="argument 'time'"):
            kv.Config(bad)
    with pytest.raises(AttributeError):
        c.time = kv.TimeMode.Discrete
    assert kv.Config.__doc__.endswith("Monitor settings.")


def test_windows_at_large_time_stamps_keep_the_offline_samples():
    # Epoch-like stamps: a sample on a window bound is kept by rounding only
    # when the slack grows with the times.
    n = 60
    times = 1e8 + 0.1 * np.arange(n)
    xs = np.sin(np.arange(n))
    trace = kv.Trace(times, {"x": xs})
    for text, lag in [("eventually[0.3, 0.3](x > 0)", 3), ("always[0.2, 0.5](x > 0)", 5), ("once[0.3, 0.3](x > 0)", 0)]:
        offline = kv.Formula.parse(text).robustness_signal(trace)
        got = kv.OnlineMonitor(text).run(trace)
        assert [r.value for r in got[lag:]] == list(offline[: n - lag]), text


@pytest.mark.parametrize(
    "text",
    ["once[5, 50](x > 0)", "historically[0, 37.5](x > 0)", "(x > 0) since[3, 40] (y > 0)", "historically[2, inf](x > 0)",
     "(x > 0) since[2, inf] (y > 0)", "once(x > 0)"],
)
def test_long_past_windows_equal_offline_index_for_index(text):
    n = 4000
    rng = np.random.default_rng(5)
    trace = kv.Trace(np.arange(n) * 0.5, {"x": rng.normal(size=n) + 2, "y": rng.normal(size=n)})
    offline = kv.Formula.parse(text).robustness_signal(trace)
    assert [r.value for r in kv.OnlineMonitor(text).run(trace)] == list(offline)


def test_deep_formulas_stream_on_a_small_thread_stack():
    f = kv.Expr.var("x") > 0
    for i in range(6000):
        f = ~f if i % 2 else f.once(0, 1)
    f = f.always(0, 1) & (kv.Expr.var("y") > 0)
    samples = [(0, 2.0, 1.0), (1, 3.0, 1.0), (2, 1.0, 1.0)]
    want = [repr(kv.OnlineMonitor(f).update(t, {"x": x, "y": y})) for t, x, y in [samples[0]]]

    def body():
        m = kv.OnlineMonitor(f)
        return [repr(m.update(t, {"x": x, "y": y})) for t, x, y in samples]

    box = run_in_thread(body, stack_size=256 * 1024)
    assert "error" not in box, box.get("error")
    assert box["value"][0] == want[0] and len(box["value"]) == 3
