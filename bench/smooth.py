"""Cost of the smooth robustness and its reverse-mode gradient.

Run by hand: python bench/smooth.py  (with the built module on PYTHONPATH)

Rows: value and gradient together against the plain robustness signal of the
same formula (target: at most 5x), and against central finite differences of
the same value, which need 2n + 1 evaluations for n trace values (timed as one
evaluation times 2n + 1).
"""

import numpy as np

import _kavrel as kv
from _common import best

N = 10_000
SPEC = "always[0, 50] (x > 0) and eventually[0, 20] (y < 1)"


def main():
    rng = np.random.default_rng(3)
    times = np.arange(N, dtype=np.float64)
    trace = kv.Trace(times, {"x": rng.uniform(-0.2, 1.0, N), "y": rng.uniform(0.0, 1.5, N)})
    f = kv.Formula.parse(SPEC)

    t_grad = best(lambda: f.smooth_value_and_gradient(trace), 20)
    t_plain = best(lambda: f.robustness_signal(trace), 50)
    t_value = best(lambda: f.smooth_robustness(trace), 50)
    evaluations = 2 * (2 * N) + 1
    rows = [
        ("smooth value + gradient vs robustness_signal, 1e4", t_grad, t_plain, "robustness_signal"),
        ("smooth value + gradient vs central differences", t_grad, t_value * evaluations,
         f"{evaluations} x smooth_robustness"),
        ("smooth_robustness vs robustness_signal, 1e4", t_value, t_plain, "robustness_signal"),
    ]
    print(f"{'case':58} {'ours':>12} {'reference':>12} {'ratio':>8}  reference")
    for case, ours, ref, name in rows:
        print(f"{case:58} {ours * 1e3:10.3f}ms {ref * 1e3:10.3f}ms {ours / ref:8.3f}  {name}")


if __name__ == "__main__":
    main()
