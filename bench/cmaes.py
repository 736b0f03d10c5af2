"""Batched CMA-ES against `cma` from PyPI.

Run by hand: python bench/cmaes.py  (with the built module on PYTHONPATH;
the reference rows need `pip install cma` and are skipped without it)

Our search runs through Formula.falsify on a model whose one step copies the
input into the state (x1 = u), with a predicate whose robustness is the
objective f, so that falsify minimises f. Rows:
- time per generation over 300 generations in 20 dimensions (target: at least
  10x less than the reference, which evaluates the same f in Python);
- evaluations to reach f <= 1e-8 on a shifted sphere and ellipsoid, with the
  same population and budget, averaged over seeds (target: the same within
  noise; the reference runs without its active (negative-weight) update,
  which the specified algorithm does not have). A seed's count for ours is found by bisection on max_generations: a
  shorter run is a prefix of a longer one with the same seed.
"""
import time

import numpy as np

import _kavrel as kv

N = 20
LAMBDA = 4 + int(np.floor(3 * np.log(N)))
TARGET = 1e-8
SEEDS = range(1, 6)
BUDGET_GENERATIONS = 3000
COEF = {"sphere": [1.0] * N, "ellipsoid": [10 ** (6 * i / (N - 1)) for i in range(N)]}


def problem(name):
    coef = COEF[name]
    terms = " + ".join(f"{c!r} * (u{i} - 1) * (u{i} - 1)" for i, c in enumerate(coef))
    formula = kv.Formula.parse(f"next ({terms} > 0)")
    model = kv.SystemModel.linear(np.zeros((N, N)), np.eye(N), np.zeros(N), [f"u{i}" for i in range(N)], 1.0, 1)

    def f(x):
        return float(np.dot(coef, (np.asarray(x) - 1.0) ** 2))

    return formula, model, f


def ours_value(formula, model, generations, seed, tol_step=1e-11):
    cfg = kv.CmaConfig(max_generations=generations, seed=seed, tol_step=tol_step)
    return formula.falsify(model, kv.Bounds.unbounded(N), cfg).robustness


def ours_evaluations(formula, model, seed):
    if ours_value(formula, model, BUDGET_GENERATIONS, seed) > TARGET:
        return None
    lo, hi = 0, BUDGET_GENERATIONS  # f(lo) > target >= f(hi)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if ours_value(formula, model, mid, seed) <= TARGET:
            hi = mid
        else:
            lo = mid
    return 1 + hi * LAMBDA


def reference_evaluations(f, seed):
    import cma

    opts = {"popsize": LAMBDA, "seed": seed, "ftarget": TARGET, "verbose": -9,
            "maxfevals": 1 + BUDGET_GENERATIONS * LAMBDA, "CMA_diagonal": False,
            "CMA_active": False}
    es = cma.CMAEvolutionStrategy(np.zeros(N), 0.3, opts)
    es.optimize(f)
    return es.result.evaluations if es.result.fbest <= TARGET else None


def per_generation_ours(formula, model):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        ours_value(formula, model, 300, 1, tol_step=0.0)
        best = min(best, time.perf_counter() - start)
    return best / 300


def per_generation_reference(f):
    import cma

    opts = {"popsize": LAMBDA, "seed": 1, "verbose": -9, "tolfun": 0, "tolx": 0, "tolflatfitness": 0,
            "tolfunhist": 0, "tolstagnation": 10**9}
    es = cma.CMAEvolutionStrategy(np.zeros(N), 0.3, opts)
    start = time.perf_counter()
    for _ in range(300):
        xs = es.ask()
        es.tell(xs, [f(x) for x in xs])
    return (time.perf_counter() - start) / 300


def mean(xs):
    xs = [x for x in xs if x is not None]
    return sum(xs) / len(xs) if xs else float("nan")


def main():
    try:
        import cma  # noqa: F401
        have_reference = True
    except ImportError:
        have_reference = False
        print("cma is not installed: reference rows skipped")

    rows = []
    formula, model, f = problem("sphere")
    t_ours = per_generation_ours(formula, model)
    t_ref = per_generation_reference(f) if have_reference else float("nan")
    rows.append((f"time per generation, {N}-d sphere, lambda {LAMBDA}", t_ours * 1e3, t_ref * 1e3, "ms"))
    for name in ("sphere", "ellipsoid"):
        formula, model, f = problem(name)
        ours = [ours_evaluations(formula, model, s) for s in SEEDS]
        ref = [reference_evaluations(f, s) for s in SEEDS] if have_reference else []
        rows.append((f"evaluations to f <= {TARGET:g}, {name}, mean of {len(SEEDS)} seeds", mean(ours), mean(ref), ""))
        rows.append((f"  per seed: ours {ours}", float("nan"), float("nan"), ""))
        if have_reference:
            rows.append((f"  per seed: cma  {ref}", float("nan"), float("nan"), ""))
    print(f"{'case':64} {'ours':>12} {'reference':>12} {'ratio':>8}")
    for case, ours, ref, unit in rows:
        if ours != ours:
            print(case)
            continue
        print(f"{case:64} {ours:10.4f}{unit:2} {ref:10.4f}{unit:2} {ours / ref:8.3f}")


if __name__ == "__main__":
    main()
