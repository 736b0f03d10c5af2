"""Binomial confidence intervals from Python against SciPy.

Run by hand: python bench/stats.py  (with the built module on PYTHONPATH)
Each case computes one interval per (successes, trials, level) triple, one
Python call each. The reference is scipy.stats.beta.ppf vectorised over all
triples at once (the two bounds of each method's beta quantiles; Clopper-Pearson's
for the score intervals), and, for the score intervals, their NumPy closed form.
"""
import time

import numpy as np
from scipy import stats as st

import _kavrel as kv

N = 100_000


def triples(n):
    rng = np.random.default_rng(7)
    trials = rng.integers(1, 100_000, size=n)
    successes = rng.integers(0, trials + 1)
    levels = rng.choice([0.9, 0.95, 0.99], size=n)
    return successes, trials, levels


def seconds(fn):
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    k, n, lv = triples(N)
    ks, ns, ls = k.tolist(), n.tolist(), lv.tolist()
    alpha = 1 - lv
    S = kv.stats

    def loop(fn):
        return lambda: [fn(a, b, c) for a, b, c in zip(ks, ns, ls)]

    def beta_ref(lo_a, lo_b, hi_a, hi_b):
        def run():
            with np.errstate(all="ignore"):
                lower = np.where(k == 0, 0.0, st.beta.ppf(alpha / 2, lo_a, lo_b))
                upper = np.where(k == n, 1.0, st.beta.ppf(1 - alpha / 2, hi_a, hi_b))
            return lower, upper
        return run

    def score_ref(agresti):
        def run():
            z = st.norm.ppf((1 + lv) / 2)
            if agresti:
                nt = n + z * z
                p = (k + z * z / 2) / nt
                half = z * np.sqrt(p * (1 - p) / nt)
                c = p
            else:
                p = k / n
                d = 1 + z * z / n
                c = (p + z * z / (2 * n)) / d
                half = z / d * np.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
            return np.clip(c - half, 0, 1), np.clip(c + half, 0, 1)
        return run

    cp_ref = beta_ref(k, n - k + 1, k + 1, n - k)
    cases = [
        ("Wilson", loop(S.wilson_interval), cp_ref, score_ref(False)),
        ("Agresti-Coull", loop(S.agresti_coull), cp_ref, score_ref(True)),
        ("Clopper-Pearson", loop(S.clopper_pearson), cp_ref, None),
        ("Jeffreys", loop(S.jeffreys_interval), beta_ref(k + 0.5, n - k + 0.5, k + 0.5, n - k + 0.5), None),
    ]
    print(f"{N} triples, trials up to 1e5, levels 0.9/0.95/0.99; times per interval in microseconds")
    print(f"{'case':20s} {'ours':>9s} {'beta.ppf':>9s} {'ratio':>7s} {'NumPy form':>11s} {'ratio':>7s}")
    for label, ours, ref, closed in cases:
        a = seconds(ours) / N * 1e6
        b = seconds(ref) / N * 1e6
        line = f"{label:20s} {a:9.3f} {b:9.3f} {a / b:7.2f}"
        if closed:
            c = seconds(closed) / N * 1e6
            line += f" {c:11.3f} {a / c:7.2f}"
        print(line)


if __name__ == "__main__":
    main()
