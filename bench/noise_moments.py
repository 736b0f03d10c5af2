"""Accuracy of NoiseModel.mean() and variance() against mpmath, region by region.

Prints, for each region of a grid of truncated normals (bounds around the
mean, one near the mean and one in a tail, both in one tail, far tails,
bounds close together) and of beta shapes (plain, sums or products past the
double range), the largest relative error of our mean and variance, and of
scipy.stats.truncnorm.stats for comparison. The mean's error is taken on the
scale of max(|mean|, standard deviation), since a symmetric interval's mean
is 0.

Run by hand: python bench/noise_moments.py  (with the built module on PYTHONPATH)
"""
import math
import sys
import warnings
from pathlib import Path

from scipy import stats

import _kavrel as kv

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from noise_reference import beta_moments, truncated_normal_moments  # noqa: E402

N = kv.NoiseModel
TOP = sys.float_info.max


def errors(got_mean, got_var, want_mean, want_var):
    def rel(got, want, scale):
        if got is None or not math.isfinite(got):
            return math.inf
        return abs(got - want) / scale if scale > 0 else abs(got)

    return (rel(got_mean, want_mean, max(abs(want_mean), math.sqrt(want_var))),
            rel(got_var, want_var, abs(want_var)))


def tail_grid(starts, widths):
    out = []
    for a in starts:
        for w in widths:
            if a + w > a:
                out += [(0.0, 1.0, a, a + w), (0.0, 1.0, -(a + w), -a)]
    return out


WIDTHS = [0.1, 0.3, 0.5, 1.0, 2.0, 10.0, 1e300]
REGIONS = {
    "around the mean": [(0.0, 1.0, lo, hi) for lo, hi in [
        (-1, 4), (-3, 3), (-1e300, 2), (-10, 10), (-0.5, 1e300), (-1e300, 0.5), (-2, 0.1), (-40, 40),
        (-1e300, 1e300), (-0.4, 2), (-5, 0.2), (-0.01, 3), (-1, 1), (-0.5, 0.5)]] + [(1.0, 2.0, -1.0, 4.0)],
    "mean to tail": tail_grid([0.0, 0.25, 0.5], WIDTHS),
    "one tail, 1 to 3 sd": tail_grid([1.0, 1.5, 2.0, 2.5, 3.0], WIDTHS),
    "one tail, 3.5 to 7 sd": tail_grid([3.5, 4.0, 5.0, 6.0, 7.0], WIDTHS),
    "one tail, 8 to 37 sd": tail_grid([8.0, 9.0, 10.0, 15.0, 26.0, 37.0], WIDTHS),
    "far tail, 40 sd to 1e8": tail_grid([40.0, 100.0, 1e3, 1e5, 1e8], [1e-3, 0.1, 1.0, 1e300]),
    "bounds 1e-10 to 0.03 apart": tail_grid([0.0, 0.5, 2.0, 4.0, 9.0], [1e-10, 1e-6, 1e-3, 0.03])
    + [(0.0, 1.0, -w, w) for w in (1e-10, 1e-6, 1e-3, 0.03)],
    "other means and scales": [(100.0, 0.5, 101.0, 104.0), (-3.0, 1e-3, -2.99, -2.95), (5.0, 3.0, 30.0, 40.0),
                               (1e6, 10.0, 1e6 + 50, 1e6 + 60), (2.0, 0.1, 1.0, 1.1), (1e3, 1.0, 0.0, 990.0)],
}


def truncated_table():
    print(f"{'truncated normal region':30s} {'cases':>5s} {'mean err':>9s} {'var err':>9s} "
          f"{'scipy mean':>10s} {'scipy var':>9s}")
    for name, cases in REGIONS.items():
        ours, theirs = [0.0, 0.0], [0.0, 0.0]
        for mean, sd, lo, hi in cases:
            want = truncated_normal_moments(mean, sd, lo, hi)
            m = N.truncated_normal(mean, sd, lo, hi)
            for k, e in enumerate(errors(m.mean(), m.variance(), *want)):
                ours[k] = max(ours[k], e)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                sm, sv = stats.truncnorm.stats((lo - mean) / sd, (hi - mean) / sd, loc=mean, scale=sd)
            for k, e in enumerate(errors(float(sm), float(sv), *want)):
                theirs[k] = max(theirs[k], e)
        print(f"{name:30s} {len(cases):5d} {ours[0]:9.2e} {ours[1]:9.2e} {theirs[0]:10.2e} {theirs[1]:9.2e}")


BETA_REGIONS = {
    "plain shapes": [(2.0, 5.0), (0.5, 0.5), (1e-3, 2e-3), (1e150, 1e-150), (3e100, 1e50), (1e-100, 1e-100)],
    "sum past the double range": [(1e308, 1.5e308), (TOP, TOP), (1.5e308, 1e300), (9e307, TOP)],
    "square of the sum past it": [(1e200, 1e200), (1e155, 3.0), (2.9e151, 2.4e-6), (1e160, 1e-160)],
    "product below normal range": [(1e-200, 1e-200), (5e-324, 1.5e-323), (1e-160, 1e-160), (1e-300, 0.5)],
}


def beta_table():
    print(f"\n{'beta region':30s} {'cases':>5s} {'mean err':>9s} {'var err':>9s}")
    for name, cases in BETA_REGIONS.items():
        worst = [0.0, 0.0]
        for a, b in cases:
            want = beta_moments(a, b)
            m = N.beta(a, b)
            got = (m.mean(), m.variance())
            for k in range(2):
                # Subnormal results are held to the spacing of the subnormals.
                scale = max(abs(want[k]), 2.0**-1022)
                e = abs(got[k] - want[k]) / scale if got[k] is not None and math.isfinite(got[k]) else math.inf
                worst[k] = max(worst[k], e)
        print(f"{name:30s} {len(cases):5d} {worst[0]:9.2e} {worst[1]:9.2e}")


def main():
    truncated_table()
    beta_table()
    return 0


if __name__ == "__main__":
    sys.exit(main())
