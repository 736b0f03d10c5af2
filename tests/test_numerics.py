"""The dense numeric functions of the synthesis submodule: Jacobi eigen,
Cholesky solve and the small dual QP solver, against NumPy and SciPy."""
import math
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import minimize

import _kavrel as kv

S = kv.synthesis


def random_spd(rng, n):
    a = rng.normal(size=(n, n))
    return a @ a.T + n * np.eye(n)


def random_symmetric(rng, n):
    a = rng.normal(size=(n, n))
    return (a + a.T) / 2


# ---------------------------------------------------------------------------
# symmetric_eigen


@pytest.mark.parametrize("n", [1, 2, 3, 5, 12, 30])
def test_eigen_reconstructs_and_matches_eigh(n):
    rng = np.random.default_rng(n)
    a = random_symmetric(rng, n)
    values, vectors = S.symmetric_eigen(a)
    v = np.array(vectors)
    assert isinstance(vectors, list) and all(isinstance(r, list) for r in vectors)
    np.testing.assert_allclose(v @ v.T, np.eye(n), atol=1e-12)
    np.testing.assert_allclose(v.T @ np.diag(values) @ v, a, atol=1e-11)
    np.testing.assert_allclose(np.sort(values), np.linalg.eigh(a)[0], atol=1e-11)
    for k in range(n):
        np.testing.assert_allclose(a @ v[k], values[k] * v[k], atol=1e-10)


def test_eigen_two_by_two_orders_and_signs():
    r = 1 / math.sqrt(2)
    values, vectors = S.symmetric_eigen([[2, 1], [1, 2]])
    np.testing.assert_allclose(values, [1, 3], rtol=1e-15)
    np.testing.assert_allclose(vectors, [[r, -r], [r, r]], rtol=1e-15)
    values, vectors = S.symmetric_eigen([[2, -1], [-1, 2]])
    np.testing.assert_allclose(values, [1, 3], rtol=1e-15)
    np.testing.assert_allclose(vectors, [[r, r], [-r, r]], rtol=1e-15)


@pytest.mark.parametrize("matrix, values, vectors", [
    ([], [], []),
    ([[5.0]], [5.0], [[1.0]]),
    ([[3.0, 0.0], [0.0, -1.0]], [3.0, -1.0], [[1.0, 0.0], [0.0, 1.0]]),
    ([[3.0, 1e-15], [1e-15, -1.0]], [3.0, -1.0], [[1.0, 0.0], [0.0, 1.0]]),
])
def test_eigen_without_a_sweep(matrix, values, vectors):
    got_values, got_vectors = S.symmetric_eigen(matrix)
    assert got_values.tolist() == values
    assert got_vectors == vectors


def test_eigen_array_and_list_agree():
    rng = np.random.default_rng(1)
    a = random_symmetric(rng, 6)
    from_array = S.symmetric_eigen(a)
    from_list = S.symmetric_eigen(a.tolist())
    assert from_array[0].tolist() == from_list[0].tolist()
    assert from_array[1] == from_list[1]


def test_eigen_nan_runs_out_and_returns_nan():
    values, _ = S.symmetric_eigen([[1.0, math.nan], [math.nan, 1.0]])
    assert np.isnan(values).all()


@pytest.mark.parametrize("matrix, message", [
    ([[1, 2, 3], [4, 5, 6]], "matrix must be square: it has 2 rows but row 0 has 3 entries"),
    ([[1, 2, 3], [1, 2], [1, 2, 3]], "matrix must be square: it has 3 rows but row 1 has 2 entries"),
])
def test_eigen_refuses_non_square(matrix, message):
    with pytest.raises(kv.EvaluationError, match="^invalid eigendecomposition configuration: " + message + "$"):
        S.symmetric_eigen(matrix)


# ---------------------------------------------------------------------------
# solve_spd


@pytest.mark.parametrize("n", [1, 2, 7, 25])
def test_spd_against_numpy(n):
    rng = np.random.default_rng(10 + n)
    a = random_spd(rng, n)
    b = rng.normal(size=n)
    np.testing.assert_allclose(S.solve_spd(a, b), np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)


def test_spd_reads_only_the_lower_triangle():
    rng = np.random.default_rng(3)
    a = random_spd(rng, 5)
    b = rng.normal(size=5)
    garbled = np.tril(a) + np.triu(rng.normal(size=(5, 5)), 1)
    assert S.solve_spd(garbled, b).tolist() == S.solve_spd(a, b).tolist()


def test_spd_small_cases():
    assert S.solve_spd([[4.0]], [2.0]).tolist() == [0.5]
    assert S.solve_spd([], []).tolist() == []
    assert np.isnan(S.solve_spd([[math.nan, 0.0], [0.0, 1.0]], [1.0, 1.0])).any()


@pytest.mark.parametrize("matrix, rhs, message", [
    ([], [1.0, 2.0, 3.0], "the 0x0 matrix does not match the right-hand side of length 3"),
    ([[1.0, 0.0], [0.0, 1.0, 2.0]], [1.0], "matrix must be square: it has 2 rows but row 1 has 3 entries"),
    ([[0.0]], [1.0], "matrix is not positive-definite"),
    ([[1.0, 2.0], [2.0, 1.0]], [1.0, 1.0], "matrix is not positive-definite"),
    ([[-1.0]], [1.0], "matrix is not positive-definite"),
])
def test_spd_messages(matrix, rhs, message):
    with pytest.raises(kv.EvaluationError, match="^invalid linear solve configuration: " + message + "$"):
        S.solve_spd(matrix, rhs)


@pytest.mark.parametrize("call", [
    lambda: S.solve_spd("abc", [1.0]),
    lambda: S.solve_spd(["ab"], [1.0]),
    lambda: S.solve_spd(3.0, [1.0]),
    lambda: S.solve_spd([[1.0]], "a"),
    lambda: S.solve_qp([[1.0]], [0.0], [[1.0]], [1.0], -1),
    lambda: S.solve_qp([[1.0]], [0.0], [[1.0]], [1.0], 1.5),
    lambda: S.solve_qp([[1.0]], [0.0], [[1.0]], [1.0], None),
])
def test_conversion_errors(call):
    with pytest.raises((TypeError, OverflowError)):
        call()


@pytest.mark.parametrize("matrix,name", [(3.0, "float"), ("ab", "str"), (None, "NoneType")])
def test_rows_conversion_error_names_the_argument_and_type(matrix, name):
    with pytest.raises(TypeError) as e:
        S.solve_spd(matrix, [1.0])
    assert str(e.value) == f"argument 'matrix': expected a sequence of rows of numbers, not '{name}'"


# ---------------------------------------------------------------------------
# solve_qp


def kkt_residual(p, q, g, h, u):
    """Largest violation of the KKT conditions, with multipliers fitted by
    non-negative least squares on the active rows."""
    from scipy.optimize import nnls
    grad = p @ u + q
    slack = h - g @ u
    active = slack < 1e-6 * (1 + np.abs(h))
    lam = np.zeros(len(h))
    if active.any():
        lam[active], _ = nnls(g[active].T, -grad)
    stationarity = np.abs(grad + g.T @ lam).max()
    primal = max(0.0, (-slack).max()) if len(h) else 0.0
    return stationarity, primal


@pytest.mark.parametrize("seed", range(6))
def test_qp_against_kkt_and_slsqp(seed):
    rng = np.random.default_rng(100 + seed)
    n, m = int(rng.integers(2, 6)), int(rng.integers(1, 8))
    p = random_spd(rng, n)
    q = rng.normal(size=n) * 3
    g = rng.normal(size=(m, n))
    h = rng.uniform(0.1, 1.0, size=m)  # u = 0 is strictly feasible
    u = S.solve_qp(p, q, g, h, 20000)
    stationarity, primal = kkt_residual(p, q, g, h, u)
    assert primal < 1e-6 and stationarity < 1e-5
    ref = minimize(lambda x: 0.5 * x @ p @ x + q @ x, np.zeros(n), jac=lambda x: p @ x + q,
                   constraints=[{"type": "ineq", "fun": lambda x: h - g @ x, "jac": lambda x: -g}],
                   method="SLSQP", options={"ftol": 1e-14, "maxiter": 500})
    np.testing.assert_allclose(u, ref.x, atol=1e-5)


def test_qp_unconstrained_is_the_newton_point():
    rng = np.random.default_rng(7)
    p = random_spd(rng, 4)
    q = rng.normal(size=4)
    expected = -np.linalg.solve(p, q)
    for iters in (0, 5, 200):
        np.testing.assert_allclose(S.solve_qp(p, q, [], [], iters), expected, rtol=1e-12)


def test_qp_small_cases():
    assert S.solve_qp([[1.0]], [-2.0], [[1.0]], [1.0]).tolist() == [1.0]
    assert S.solve_qp([[1.0]], [-2.0], [[1.0]], [1.0], max_iters=0).tolist() == [2.0]
    assert S.solve_qp([], [], [], []).tolist() == []
    infeasible = S.solve_qp([[1.0]], [0.0], [[1.0], [-1.0]], [-1.0, -1.0])
    assert infeasible.shape == (1,)


@pytest.mark.parametrize("h", [[-1e-10, -1e-10], [-0.5, -0.5], [-1.0, -1.0]])
def test_qp_infeasible_with_an_unlimited_budget_returns(h):
    # u <= h0 and -u <= h1 cannot both hold. With small residuals the dual grows
    # slowly, so the step overflows before the multipliers do; the ascent must
    # end then, with the same answer as a long finite run. The call holds the
    # interpreter lock, so only another process can watch it for a hang.
    code = ("import sys, _kavrel as kv; h = [float(v) for v in sys.argv[1:]]; "
            "print(kv.synthesis.solve_qp([[1.0]], [0.0], [[1.0], [-1.0]], h, 2**64 - 1).tolist())")
    run = subprocess.run([sys.executable, "-c", code, *map(repr, h)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    finite = S.solve_qp([[1.0]], [0.0], [[1.0], [-1.0]], h, 20000)
    assert run.stdout.strip() == repr(finite.tolist())


@pytest.mark.parametrize("args, message", [
    (([[1.0]], [0.0], [[1.0, 0.0]], [1.0]),
     "invalid quadratic program configuration: G must be 1x1, one row per constraint in h and one column per "
     "variable, but it is 1x2"),
    (([[1.0, 0.0], [0.0]], [0.0, 0.0], [], []),
     "invalid quadratic program configuration: P must be 2x2 to match q of length 2, but it is 2x2"),
    (([], [0.0], [], []),
     "invalid quadratic program configuration: P must be 1x1 to match q of length 1, but it is 0x0"),
    (([[1.0]], [0.0], [[1.0]], []),
     "invalid quadratic program configuration: G must be 0x1, one row per constraint in h and one column per "
     "variable, but it is 1x1"),
    (([[0.0]], [0.0], [], []), "invalid linear solve configuration: matrix is not positive-definite"),
])
def test_qp_messages(args, message):
    with pytest.raises(kv.EvaluationError) as err:
        S.solve_qp(*args)
    assert str(err.value) == message
