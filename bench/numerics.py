"""Dense numeric routines of the synthesis submodule beside NumPy and SciPy.

Run by hand: python bench/numerics.py  (with the built module on PYTHONPATH)

The eigendecomposition is cyclic Jacobi (O(n^3) per sweep, several sweeps)
against LAPACK's tridiagonal eigh; the QP is dual projected gradient ascent
with a fixed trial budget against SLSQP on the primal, and its set-up (the
factor and the inverse of P) against NumPy's inverse. The 200x200 and n=400
rows are large enough that the routines poll for Ctrl-C many times per call:
their times show that the polling costs nothing. The references run on
one BLAS thread, as ours runs on one thread (and a loaded machine makes
threaded BLAS times meaningless).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
from scipy.optimize import minimize

import _kavrel as kv
from _common import best

S = kv.synthesis


def qp_problem(n, m, seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(n, n))
    p = a @ a.T + n * np.eye(n)
    q = rng.normal(size=n) * 3
    g = rng.normal(size=(m, n))
    h = rng.uniform(0.1, 1.0, size=m)
    return p, q, g, h


def slsqp(p, q, g, h):
    n = len(q)
    return minimize(lambda x: 0.5 * x @ p @ x + q @ x, np.zeros(n), jac=lambda x: p @ x + q,
                    constraints=[{"type": "ineq", "fun": lambda x: h - g @ x, "jac": lambda x: -g}],
                    method="SLSQP", options={"ftol": 1e-10, "maxiter": 500}).x


def main():
    rows = []  # (case, ours s, reference s, reference name)
    rng = np.random.default_rng(1)
    a = rng.normal(size=(50, 50))
    a = (a + a.T) / 2
    a_list = a.tolist()
    rows.append(("symmetric_eigen 50x50", best(lambda: S.symmetric_eigen(a_list), 10),
                 best(lambda: np.linalg.eigh(a), 200), "numpy.linalg.eigh"))
    b = rng.normal(size=50)
    spd = a @ a.T + 50 * np.eye(50)
    spd_list = spd.tolist()
    rows.append(("solve_spd 50x50", best(lambda: S.solve_spd(spd_list, b), 200),
                 best(lambda: np.linalg.solve(spd, b), 2000), "numpy.linalg.solve"))

    # Sizes at which the routines poll for Ctrl-C many times per call.
    big = rng.normal(size=(200, 200))
    big = (big + big.T) / 2
    big_list = big.tolist()
    rows.append(("symmetric_eigen 200x200", best(lambda: S.symmetric_eigen(big_list), 3),
                 best(lambda: np.linalg.eigh(big), 50), "numpy.linalg.eigh"))
    p4, q4, _, _ = qp_problem(400, 0, 3)
    p4_list, q4_list = p4.tolist(), q4.tolist()
    rows.append(("solve_qp n=400 m=0 (factor and inverse of P)",
                 best(lambda: S.solve_qp(p4_list, q4_list, [], [], 0), 5),
                 best(lambda: np.linalg.inv(p4) @ q4, 20), "numpy.linalg.inv"))

    p, q, g, h = qp_problem(30, 60, 2)
    lists = (p.tolist(), q.tolist(), g.tolist(), h.tolist())
    ref = slsqp(p, q, g, h)
    for iters in (200, 2000):
        u = S.solve_qp(*lists, iters)
        gap = np.abs(u - ref).max()
        viol = max(0.0, (g @ u - h).max())
        rows.append((f"solve_qp n=30 m=60 max_iters={iters} (|u-ref| {gap:.1e}, viol {viol:.1e})",
                     best(lambda: S.solve_qp(*lists, iters), 5), best(lambda: slsqp(p, q, g, h), 5), "SLSQP"))

    width = max(len(r[0]) for r in rows)
    print(f"{'case':<{width}}  {'ours':>10}  {'reference':>10}  {'ratio':>8}  reference")
    for case, ours, ref_t, name in rows:
        print(f"{case:<{width}}  {ours * 1e3:>8.3f}ms  {ref_t * 1e3:>8.3f}ms  {ours / ref_t:>8.2f}  {name}")


if __name__ == "__main__":
    main()
