"""Cost of dense-time robustness against discrete-time robustness of the same
formula on the same trace.

Run by hand: python bench/dense.py  (with the built module on PYTHONPATH)

Dense time always evaluates the whole trace, while discrete `robustness` reads
only the prefix the first sample depends on; so each dense case is compared
with both discrete `robustness` and the whole-trace `robustness_signal`.
The second table is Until and Since over 1e5 samples in every shape, the
worst cases included (left operand high, right one low, so no window can stop
early; a positive lower bound with no upper one), against a budget of 2 us
per sample: each is a sliding fold over the grid, linear in the samples.
The last table is formulas without a temporal operator, from 2e3 to 2e6
samples: the predicate pass alone.
"""
import timeit

import numpy as np

import _kavrel as kv

ALWAYS = "always[0, 10](x > 0)"
UNTIL = "(x > 0) until[1, 5] (y > 0)"
UNBOUNDED = "(x > 0) until (y > 0)"


def best(fn, number, repeat=5):
    """Best time per call, in seconds."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def trace(n, x_range, y_range, seed):
    rng = np.random.default_rng(seed)
    times = np.arange(n, dtype=np.float64)
    return kv.Trace(times, {"x": rng.uniform(*x_range, n), "y": rng.uniform(*y_range, n)})


def main():
    cases = [
        (ALWAYS, trace(100_000, (-0.2, 1.0), (-1.0, 0.2), 7), "1e5"),
        (UNTIL, trace(2_000, (-0.2, 1.0), (-1.0, 0.2), 8), "2000"),
        (UNBOUNDED, trace(2_000, (1.0, 2.0), (-1.0, 0.0), 9), "2000"),
    ]
    rows = []  # (case, ours s, reference s, reference name)
    for text, tr, size in cases:
        f = kv.Formula.parse(text)
        dense = best(lambda: f.robustness_dense(tr), 3)
        dense_signal = best(lambda: f.robustness_dense_signal(tr), 3)
        discrete = best(lambda: f.robustness(tr), 20)
        discrete_signal = best(lambda: f.robustness_signal(tr), 20)
        rows.append((f"robustness_dense {text}, {size} samples", dense, discrete, "robustness"))
        rows.append((f"robustness_dense {text}, {size} samples", dense, discrete_signal, "robustness_signal"))
        rows.append((f"robustness_dense_signal {text}, {size}", dense_signal, discrete_signal, "robustness_signal"))

    width = max(len(r[0]) for r in rows)
    print(f"{'case':<{width}}  {'ours':>10}  {'reference':>10}  {'ratio':>8}  reference")
    for case, ours, ref, name in rows:
        print(f"{case:<{width}}  {ours * 1e3:>8.3f}ms  {ref * 1e3:>8.3f}ms  {ours / ref:>8.1f}  {name}")


SHAPES = [
    # (formula, left operand range, right operand range)
    ("(x > 0) until (y > 0)", (1.0, 2.0), (-1.0, 0.0)),
    ("(x > 0) until[10, inf] (y > 0)", (1.0, 2.0), (-1.0, 0.0)),
    ("(x > 0) until[1, 5] (y > 0)", (-0.2, 1.0), (-1.0, 0.2)),
    ("(x > 0) until[0, 50] (y > 0)", (1.0, 2.0), (-1.0, 0.0)),
    ("(x > 0) until[0.5, 0.5] (y > 0)", (-1.0, 1.0), (-1.0, 1.0)),
    ("(x > 0) since (y > 0)", (1.0, 2.0), (-1.0, 0.0)),
    ("(x > 0) since[10, inf] (y > 0)", (1.0, 2.0), (-1.0, 0.0)),
    ("(x > 0) since[2, 100] (y > 0)", (-0.2, 1.0), (-1.0, 0.2)),
]


def shapes():
    n = 100_000
    budget = 2e-6 * n
    print(f"\n{'case (1e5 samples)':<45}  {'ours':>10}  {'budget':>10}  {'ratio':>8}  us/sample")
    for k, (text, x_range, y_range) in enumerate(SHAPES):
        tr = trace(n, x_range, y_range, 20 + k)
        f = kv.Formula.parse(text)
        ours = best(lambda: f.robustness_dense_signal(tr), 1, repeat=3)
        print(f"{text:<45}  {ours * 1e3:>8.1f}ms  {budget * 1e3:>8.1f}ms  {ours / budget:>8.2f}  {ours / n * 1e6:.2f}")


PREDICATES = ["x > 0", "not (x > 0)", "2 * x - y > 0.5"]


def predicates():
    """Formulas without a temporal operator: the predicate pass alone, whose
    cost is building the breakpoints from the trace's columns."""
    print(f"\n{'case (no temporal operator)':<50}  {'dense':>10}  {'signal':>10}  ns/sample (dense)")
    for n in [2_000, 20_000, 200_000, 2_000_000]:
        tr = trace(n, (-1.0, 1.0), (-1.0, 1.0), n)
        number = max(1, 200_000 // n)
        for text in PREDICATES:
            f = kv.Formula.parse(text)
            dense = best(lambda: f.robustness_dense(tr), number, repeat=7)
            signal = best(lambda: f.robustness_dense_signal(tr), number, repeat=7)
            print(f"{text + f', {n} samples':<50}  {dense * 1e6:>8.1f}us  {signal * 1e6:>8.1f}us  {dense / n * 1e9:.2f}")


if __name__ == "__main__":
    shapes()
    main()
    predicates()
