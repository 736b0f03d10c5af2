"""Controller.control on a double integrator with horizon 20, and SafetyFilter.

Run by hand: python bench/control.py  (with the built module on PYTHONPATH)

Convex path: always (x <= 1) and always (x >= -1) (one QP of 21 variables).
Gradient path: always (abs(x) <= 1) (outside the convex fragment), under a
20 ms budget: the share of calls that return within the budget plus one batch
(8 trials, a trial timed as a call with budget 0), and the share within the
budget itself. The reference column is SLSQP on the convex path's QP.
"""
import time
import timeit

import numpy as np
from scipy.optimize import minimize

import _kavrel as kv

A = np.array([[1.0, 0.1], [0.0, 1.0]])
B = np.array([[0.005], [0.1]])
H = 20
BOX = kv.Bounds([-2.0] * H, [2.0] * H)


def model():
    return kv.SystemModel.linear(A.tolist(), B.tolist(), [0.0, 0.0], ["x", "v"], 0.1, H)


def closed_loop(controller, steps):
    s = np.array([0.5, 1.0])
    times = []
    for _ in range(steps):
        t0 = time.perf_counter()
        u = controller.control(s)
        times.append(time.perf_counter() - t0)
        s = A @ s + B @ u
    return np.array(times)


def slsqp_margin_qp():
    """The convex path's QP at the start state, solved by SLSQP."""
    x0 = np.array([0.5, 1.0])
    rows, consts = [], []
    g = np.zeros((2, H))
    x = x0.copy()
    for t in range(H + 1):
        rows += [-g[0], g[0]]  # 1 - x >= r and x + 1 >= r
        consts += [1 - x[0], x[0] + 1]
        if t < H:
            x = A @ x
            g = A @ g
            g[:, t] += B[:, 0]
    rows, consts = np.array(rows), np.array(consts)
    w = 100.0
    cons = [{"type": "ineq", "fun": lambda z: rows @ z[:H] + consts - z[H]}]
    return lambda: minimize(lambda z: 0.5 * z @ z - w * z[H], np.zeros(H + 1), method="SLSQP",
                            jac=lambda z: z - np.r_[np.zeros(H), w], constraints=cons,
                            bounds=[(-2, 2)] * H + [(None, None)])


def main():
    m = model()
    convex = kv.Controller(m, kv.Formula.parse("always (x <= 1) and always (x >= -1)"), 1, 20_000_000, BOX)
    conv_t = np.median(closed_loop(convex, 40))
    ref = min(timeit.repeat(slsqp_margin_qp(), number=1, repeat=5))

    spec = kv.Formula.parse("always (abs(x) <= 1)")
    one_trial = np.median(closed_loop(kv.Controller(m, spec, 1, 0, BOX), 20))
    budget = 0.020
    grad = kv.Controller(m, spec, 1, int(budget * 1e9), BOX)
    grad_t = closed_loop(grad, 100)
    within_batch = np.mean(grad_t <= budget + 8 * one_trial)
    within = np.mean(grad_t <= budget)

    print(f"{'case':<56}  {'ours':>10}  {'reference':>10}  {'ratio':>8}  reference")
    print(f"{'control, convex path (median per step)':<56}  {conv_t * 1e3:>8.3f}ms  {ref * 1e3:>8.3f}ms  "
          f"{conv_t / ref:>8.2f}  SLSQP on the margin QP")
    print(f"{'control, gradient path, budget 0 (one trial)':<56}  {one_trial * 1e3:>8.3f}ms")
    print(f"{'control, gradient path, 20 ms budget (median)':<56}  {np.median(grad_t) * 1e3:>8.3f}ms  "
          f"max {grad_t.max() * 1e3:.3f}ms")
    print(f"share within budget + one batch ({(budget + 8 * one_trial) * 1e3:.1f} ms): {within_batch:.2%}; "
          f"within the budget itself: {within:.2%}")

    f = kv.SafetyFilter(kv.Bounds([-1.0] * 4, [1.0] * 4))
    rng = np.random.default_rng(0)
    barriers = [(rng.normal(size=4).tolist(), 0.1) for _ in range(6)]
    nominal = rng.uniform(-1, 1, 4)
    filt = min(timeit.repeat(lambda: f.filter(nominal, barriers), number=20, repeat=5)) / 20
    print(f"{'SafetyFilter.filter, 4 inputs, 6 barriers':<56}  {filt * 1e3:>8.3f}ms")


if __name__ == "__main__":
    main()
