"""Falsification: batched CMA-ES on the negated exact robustness, and gradient
descent on the smooth robustness, reported as a Witness."""
import math
import os
import struct
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import _kavrel as kv

P = kv.Formula.parse
MASK = 2**64 - 1


def splitmix64(state):
    """The published generator: returns (new state, output)."""
    state = (state + 0x9E3779B97F4A7C15) & MASK
    t = state
    t = ((t ^ (t >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    t = ((t ^ (t >> 27)) * 0x94D049BB133111EB) & MASK
    return state, t ^ (t >> 31)


def first_normal(seed):
    state, a = splitmix64(seed)
    state, b = splitmix64(state)
    u1, u2 = (a >> 11) * 2.0**-53, (b >> 11) * 2.0**-53
    return math.sqrt(-2.0 * math.log(max(u1, 2.2250738585072014e-308))) * math.cos(6.283185307179586 * u2)


def integrator(horizon=5, x0=0.0):
    return kv.SystemModel.linear([[1.0]], [[1.0]], [x0], ["x"], 1.0, horizon)


def test_first_candidate_is_the_first_normal_of_the_stream():
    # One candidate in one generation; its score |u| beats the start's 0.
    model = integrator(horizon=1)
    cfg = kv.CmaConfig(population=1, max_generations=1, seed=42)
    w = P("next (x == 0)").falsify(model, kv.Bounds([-10.0], [10.0]), cfg)
    assert w.input.tolist() == [0.3 * first_normal(42)]
    assert w.robustness == -abs(w.input[0])


def _total_order_key(v):
    """Integer key whose order is the IEEE 754 total order of the float."""
    bits = struct.unpack("<q", struct.pack("<d", v))[0]
    return bits ^ ((bits >> 63) & 0x7FFFFFFFFFFFFFFF)


def _fma(a, b, c):
    # Fraction arithmetic is exact and its conversion to float rounds once.
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def reference_cma(score, start, lower, upper, population, generations, initial_step, tol_step, seed):
    """The batched search written out plainly: the generator, the sampling
    through the eigenbasis of C, the ranking and the updates, one generation
    after another (the eigenbasis from the module's Jacobi routine)."""
    n = len(start)
    nf = float(n)
    lam = population if population else 4 + math.floor(3.0 * math.log(max(nf, 1.0)))
    mu = max(lam // 2, 1)
    raw = [math.log(mu + 0.5) - math.log(i) for i in range(1, mu + 1)]
    total = 0.0
    for x in raw:
        total += x
    weights = [x / total for x in raw]
    squares = 0.0
    for x in weights:
        squares += x * x
    mueff = 1.0 / squares
    cs = (mueff + 2.0) / (mueff + nf + 5.0)
    ds = 1.0 + 2.0 * max(0.0, math.sqrt((mueff - 1.0) / (nf + 1.0)) - 1.0) + cs
    cc = (4.0 + mueff / nf) / (nf + 4.0 + 2.0 * mueff / nf)
    c1 = 2.0 / ((nf + 1.3) * (nf + 1.3) + mueff)
    cmu = min(1.0 - c1, 2.0 * (mueff - 2.0 + 1.0 / mueff) / ((nf + 2.0) * (nf + 2.0) + mueff))
    chi_n = math.sqrt(nf) * (1.0 - 1.0 / (4.0 * nf) + 1.0 / (21.0 * nf * nf))
    h_threshold = (1.4 + 2.0 / (nf + 1.0)) * chi_n
    ps_factor = math.sqrt(cs * (2.0 - cs) * mueff)
    pc_factor = math.sqrt(cc * (2.0 - cc) * mueff)

    def clamp(p):
        return [lo if math.isnan(v) else min(hi, max(lo, v)) for v, lo, hi in zip(p, lower, upper)]

    def through_basis(rows, factors, v):
        out = [0.0] * n
        for i in range(n):
            d = 0.0
            for j in range(n):
                d += rows[i][j] * v[j]
            coef = factors[i] * d
            for j in range(n):
                out[j] += coef * rows[i][j]
        return out

    state = seed

    def uniform():
        nonlocal state
        state, out = splitmix64(state)
        return (out >> 11) * 2.0**-53

    m = clamp(list(start))
    best_point, best_value = list(m), score(m)
    sigma = initial_step
    c = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    pc, ps = [0.0] * n, [0.0] * n
    for g in range(generations):
        values, rows = kv.synthesis.symmetric_eigen(c)
        d = [math.sqrt(e) if e > 0.0 else 0.0 for e in values]
        inv_d = [1.0 / x if x > 0.0 else 0.0 for x in d]
        xs, ys = [], []
        for _ in range(lam):
            z = []
            for _ in range(n):
                u1, u2 = uniform(), uniform()
                z.append(math.sqrt(-2.0 * math.log(max(u1, 2.2250738585072014e-308))) * math.cos(6.283185307179586 * u2))
            y = through_basis(rows, d, z)
            xs.append(clamp([_fma(sigma, y[j], m[j]) for j in range(n)]))
            ys.append(y)
        f = [score(x) for x in xs]
        for k in range(lam):
            if f[k] > best_value:
                best_point, best_value = xs[k], f[k]
        order = sorted(range(lam), key=lambda k: _total_order_key(f[k]), reverse=True)[:mu]
        yw = [0.0] * n
        for r, k in enumerate(order):
            for j in range(n):
                yw[j] += weights[r] * ys[k][j]
        m = [m[j] + sigma * yw[j] for j in range(n)]
        s = through_basis(rows, inv_d, yw)
        norm2 = 0.0
        for j in range(n):
            ps[j] = (1.0 - cs) * ps[j] + ps_factor * s[j]
            norm2 += ps[j] * ps[j]
        norm = math.sqrt(norm2)
        sigma_new = sigma * math.exp((norm / chi_n - 1.0) * cs / ds)
        if tol_step > 0.0 and sigma_new < tol_step:
            break
        h_sigma = 1.0 if norm / math.sqrt(1.0 - (1.0 - cs) ** (2.0 * (g + 1.0))) < h_threshold else 0.0
        pc = [(1.0 - cc) * pc[j] + h_sigma * pc_factor * yw[j] for j in range(n)]
        a = (1.0 - c1 - cmu) + (1.0 - h_sigma) * c1 * cc * (2.0 - cc)
        for i in range(n):
            for j in range(n):
                s_ij = 0.0
                for r, k in enumerate(order):
                    s_ij += weights[r] * ys[k][i] * ys[k][j]
                c[i][j] = c1 * pc[i] * pc[j] + a * c[i][j] + cmu * s_ij
        sigma = sigma_new
    return best_point, best_value


@pytest.mark.parametrize("population, generations, tol_step, seed", [
    (0, 25, 1e-11, 42),
    (3, 12, 0.0, 2**64 - 1),
    (1, 6, 1e-11, 5),
])
def test_search_is_the_plain_algorithm_bit_for_bit(population, generations, tol_step, seed):
    # Two inputs per step through a coupled model, so C gets off-diagonal terms
    # and its eigenbasis turns.
    model = kv.SystemModel.linear([[1.0, 0.2], [0.0, 0.9]], [[1.0, 0.5], [0.25, -1.0]], [0.0, 0.0],
                                  ["x", "v"], 1.0, 2)
    lower, upper = [-1.0, -2.0, -1.0, -0.5], [1.0, 0.5, 1.5, 2.0]

    def score(u):
        x, v = 0.0, 0.0
        low = 2.0 - x
        for k in range(2):
            x, v = (0.0 + 1.0 * x + 0.2 * v) + (0.0 + 1.0 * u[2 * k] + 0.5 * u[2 * k + 1]), \
                   (0.0 + 0.0 * x + 0.9 * v) + (0.0 + 0.25 * u[2 * k] + -1.0 * u[2 * k + 1])
            low = min(low, 2.0 - x)
        return -low

    cfg = kv.CmaConfig(population=population, max_generations=generations, initial_step=0.7, tol_step=tol_step,
                       seed=seed)
    w = P("always[0, 2] (x <= 2)").falsify(model, kv.Bounds(lower, upper), cfg)
    point, value = reference_cma(score, [0.0] * 4, lower, upper, population, generations, 0.7, tol_step, seed)
    assert w.input.tolist() == point
    assert w.robustness == -value


def test_falsifies_an_integrator_bound():
    f = P("always[0, 5] (x <= 2)")
    w = f.falsify(integrator(), kv.Bounds([-1.0] * 5, [1.0] * 5))
    assert w.robustness < -2.5
    assert isinstance(w.input, np.ndarray) and w.input.shape == (5,)
    assert w.input is w.input and w.trace is w.trace
    assert w.trace.times.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert w.trace["x"].tolist() == pytest.approx(np.concatenate([[0.0], np.cumsum(w.input)]).tolist())
    assert w.robustness == f.robustness(w.trace)


def test_search_repeats_exactly():
    f = P("always[0, 5] (x <= 4.5) and eventually[2, 4] (x >= -1)")
    box = kv.Bounds([-1.0] * 5, [1.0] * 5)
    cfg = kv.CmaConfig(max_generations=40, seed=7)
    runs = [f.falsify(integrator(), box, cfg, restarts=3) for _ in range(2)]
    assert runs[0].input.tobytes() == runs[1].input.tobytes()
    assert runs[0].robustness == runs[1].robustness
    assert f.falsify(integrator(), box).input.tobytes() == f.falsify(integrator(), box, kv.CmaConfig()).input.tobytes()


def test_restarts_keep_the_better_run_and_wrap_the_seed():
    # No input in the box can violate it, so every restart runs.
    f = P("always[0, 5] (x <= 10)")
    box = kv.Bounds([-1.0] * 5, [1.0] * 5)
    cfg = lambda seed: kv.CmaConfig(max_generations=3, seed=seed)
    last = f.falsify(integrator(), box, cfg(MASK))
    wrapped = f.falsify(integrator(), box, cfg(0))
    both = f.falsify(integrator(), box, cfg(MASK), restarts=2)
    assert both.robustness >= 0
    want = wrapped if wrapped.robustness < last.robustness else last
    assert both.input.tobytes() == want.input.tobytes()
    assert f.falsify(integrator(), box, cfg(MASK), restarts=0).input.tobytes() == last.input.tobytes()


def test_no_restart_after_a_violation():
    f = P("always[0, 5] (x <= 2)")
    box = kv.Bounds([-1.0] * 5, [1.0] * 5)
    one = f.falsify(integrator(), box, kv.CmaConfig(seed=3))
    many = f.falsify(integrator(), box, kv.CmaConfig(seed=3), restarts=5)
    assert one.robustness < 0
    assert one.input.tobytes() == many.input.tobytes()


def test_zero_generations_return_the_clamped_start():
    box = kv.Bounds([0.5] * 5, [1.0] * 5)
    w = P("always (x <= 2)").falsify(integrator(), box, kv.CmaConfig(max_generations=0))
    assert w.input.tolist() == [0.5] * 5
    w = P("always (x <= 2)").find_counterexample(integrator(), box, max_iters=0)
    assert w.input.tolist() == [0.5] * 5
    assert w.robustness == 2 - 2.5


def test_candidates_stay_in_the_box():
    # The mean drifts against the upper limit; every candidate is clamped.
    w = P("always (x <= 0.1)").falsify(integrator(horizon=3), kv.Bounds([-0.5] * 3, [0.25] * 3),
                                       kv.CmaConfig(initial_step=5.0, max_generations=30))
    assert w.input.tolist() == [0.25] * 3


def test_find_counterexample_survives_an_undefined_gradient_on_an_unbounded_box():
    # sqrt(x + 0.5) has no derivative where x + 0.5 < 0, so the descent meets NaN
    # gradient entries; it must still come back with a finite input and its trace.
    f = P("always (sqrt(x + 0.5) > 0)")
    w = f.find_counterexample(integrator(), kv.Bounds.unbounded(5))
    assert np.isfinite(w.input).all()
    assert w.robustness == f.robustness(w.trace)


def test_find_counterexample_descends_the_smooth_robustness():
    f = P("always[0, 5] (x <= 2)")
    w = f.find_counterexample(integrator(), kv.Bounds([-1.0] * 5, [1.0] * 5))
    assert w.robustness < -2.5
    assert w.robustness == f.robustness(w.trace)
    # The exact robustness is reported, not the smooth one that drove the search.
    w = f.find_counterexample(integrator(), kv.Bounds([-1.0] * 5, [1.0] * 5), 5, kv.SmoothConfig(2.0))
    assert w.robustness == f.robustness(w.trace)


def test_argument_errors():
    f = P("always[0, 5] (x <= 2)")
    box = kv.Bounds([-1.0] * 5, [1.0] * 5)
    with pytest.raises(kv.EvaluationError, match=r"^invalid smooth robustness configuration: temperature must be "
                                                 r"finite and positive, got 0$"):
        f.find_counterexample(integrator(), box, smooth=kv.SmoothConfig(0.0))
    with pytest.raises(TypeError, match="model"):
        f.falsify(box, box)
    with pytest.raises(TypeError, match="bounds"):
        f.falsify(integrator(), [1.0])
    with pytest.raises(TypeError, match="config"):
        f.falsify(integrator(), box, kv.SmoothConfig())
    with pytest.raises(OverflowError):
        f.falsify(integrator(), box, restarts=-1)
    with pytest.raises(TypeError, match="smooth"):
        f.find_counterexample(integrator(), box, 3, kv.CmaConfig())
    assert f.falsify.__text_signature__ == "($self, model, bounds, config=None, restarts=1)"
    assert f.find_counterexample.__doc__ == \
        "Search for a violating trajectory by gradient descent on the smooth robustness."


def test_search_errors():
    box = kv.Bounds([-1.0] * 5, [1.0] * 5)
    with pytest.raises(kv.SemanticError, match="`y`"):
        P("y > 0").falsify(integrator(), box)
    with pytest.raises(kv.EvaluationError, match="probabilistic"):
        P("x > 0").probability(0.9).falsify(integrator(), box)
    with pytest.raises(kv.EvaluationError, match=r"^invalid cma_es_batched configuration: the objective is not "
                                                 r"finite at the start point$"):
        P("eventually[10, 20] (x > 0)").falsify(integrator(), box)
    with pytest.raises(kv.EvaluationError, match=r"^invalid cma_es_batched configuration: population "
                                                 r"18446744073709551615 is too large for 5 coordinates$"):
        P("x > 0").falsify(integrator(), box, kv.CmaConfig(population=MASK))
    with pytest.raises(kv.SemanticError, match="`y`"):
        P("y > 0").find_counterexample(integrator(), box)


PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def cma_search(search, horizon):
    model = integrator(horizon)
    if search == "falsify":
        box = kv.Bounds([-1.0] * horizon, [1.0] * horizon)
        return P("always (x < 100)").falsify(model, box, kv.CmaConfig(max_generations=1)).input
    return kv.synthesis.synthesize(model, P("eventually (x > 0.5)"), backend=kv.Backend.CmaEs, max_iters=1).input


@pytest.mark.parametrize("search", ["falsify", "synthesize"])
@pytest.mark.parametrize("horizon", [
    300,
    # three 12.8 GB matrices
    pytest.param(40000, marks=pytest.mark.skipif(3 * 40000**2 * 8 <= PHYSICAL_MEMORY,
                                                 reason="the matrices fit in this machine's memory")),
    2**20,
])
def test_cmaes_refuses_matrices_beyond_memory_before_allocating(search, horizon):
    if 3 * horizon**2 * 8 <= PHYSICAL_MEMORY:
        assert len(cma_search(search, horizon)) == horizon
        return
    with pytest.raises(kv.EvaluationError) as e:
        cma_search(search, horizon)
    assert str(e.value) == (f"invalid cma_es_batched configuration: dimension {horizon} is too large for this "
                            f"machine's memory: the search keeps three {horizon}x{horizon} matrices")


def test_witness_has_no_constructor():
    with pytest.raises(TypeError, match=r"^cannot create 'builtins.Witness' instances$"):
        kv.Witness()
    assert kv.Witness.__doc__ == "A witnessing trajectory."


SAME_SCHEDULE = """
import hashlib, os, sys
import _kavrel as kv
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
m = kv.SystemModel.linear([[1.0, 0.1], [0.0, 1.0]], [[0.0], [0.1]], [0.0, 0.0], ["x", "v"], 0.1, 12)
box = kv.Bounds([-1.0] * 12, [1.0] * 12)
f = kv.Formula.parse("always[0, 1.2] (x <= 0.05) or eventually[0.5, 1] (v < -0.2)")
w = f.falsify(m, box, kv.CmaConfig(max_generations=60, population=10), restarts=2)
c = f.find_counterexample(m, box, 20)
# Candidates costly enough to be scored on the pool.
slow = kv.SystemModel.linear([[1.0]], [[0.1]], [0.0], ["x"], 0.1, 30)
g = kv.Formula.parse(" and ".join(f"always[0, {k / 10}] (x * x + {k} * x < {k + 5})" for k in range(1, 40)))
s = g.falsify(slow, kv.Bounds([-1.0] * 30, [1.0] * 30), kv.CmaConfig(max_generations=15))
# Candidates past the open side, or whose roll-out overflows, go unscored.
d = g.falsify(slow, kv.Bounds([-1.0] * 30, [float("inf")] * 30), kv.CmaConfig(max_generations=15, initial_step=1e308))
digest = hashlib.sha256(w.input.tobytes() + c.input.tobytes() + s.input.tobytes() + d.input.tobytes()).hexdigest()
print(digest, repr(w.robustness), repr(c.robustness), repr(s.robustness), repr(d.robustness))
"""


def test_same_result_on_one_worker_and_on_all():
    runs = [subprocess.run([sys.executable, "-c", SAME_SCHEDULE, mode], capture_output=True, text=True, timeout=120)
            for mode in ("one", "all")]
    for run in runs:
        assert run.returncode == 0, run.stderr
    assert runs[0].stdout == runs[1].stdout
