"""Binomial confidence intervals from Python against SciPy.

Run by hand: python bench/stats.py  (with the built module on PYTHONPATH)
Each case computes one interval per (successes, trials, level) triple; the
reference is SciPy vectorised over all triples at once (beta.ppf for the exact
intervals, a NumPy closed form for the score intervals).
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

    cases = [
        ("Wilson", loop(S.wilson_interval), score_ref(False)),
        ("Agresti-Coull", loop(S.agresti_coull), score_ref(True)),
        ("Clopper-Pearson", loop(S.clopper_pearson), beta_ref(k, n - k + 1, k + 1, n - k)),
        ("Jeffreys", loop(S.jeffreys_interval), beta_ref(k + 0.5, n - k + 0.5, k + 0.5, n - k + 0.5)),
    ]
    print(f"{N} triples, trials up to 1e5, levels 0.9/0.95/0.99; times per interval")
    print(f"{'case':40s} {'ours (us)':>10s} {'reference (us)':>15s} {'ratio':>6s}")
    for label, ours, ref in cases:
        a = seconds(ours) / N * 1e6
        b = seconds(ref) / N * 1e6
        print(f"{label:40s} {a:10.3f} {b:15.3f} {a / b:6.2f}")


if __name__ == "__main__":
    main()
