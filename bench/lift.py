"""Trace lifting and declarative simulation against NumPy and plain Python.

Run by hand: python bench/lift.py  (with the built module on PYTHONPATH)
"""
import timeit

import numpy as np

import _kavrel as kv

E = kv.SimExpr


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def lifting_rows():
    n = 1_000_000
    x = np.sin(np.arange(n) * 1e-3)
    t = kv.Trace(np.arange(float(n)), {"x": x})
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
    ours = best(lambda: reg.lift(t, 1), 5)
    ref = best(lambda: x + np.random.default_rng().normal(size=x.size), 5)
    rows = [("lift 1e6 samples, Gaussian additive (ms)", ours * 1e3, ref * 1e3)]

    reg_u = kv.LiftingRegistry()
    reg_u.register("x", kv.NoiseModel.uniform(-1.0, 1.0), kv.NoiseInteraction.Multiplicative)
    ours = best(lambda: reg_u.lift(t, 1), 5)
    ref = best(lambda: x * np.random.default_rng().uniform(-1.0, 1.0, size=x.size), 5)
    rows.append(("lift 1e6 samples, uniform multiplicative (ms)", ours * 1e3, ref * 1e3))
    return rows


def simulation_rows():
    steps = 100_000
    dt = 0.01
    # A noisy damped oscillator: position and velocity.
    m = kv.SimModel(["x", "v"], dt, steps, [E.constant(1.0), E.constant(0.0)],
                    [E.prev(0) + E.prev(1) * dt, E.prev(1) - (E.prev(0) * 4.0 + E.prev(1) * 0.1) * dt + E.noise(0)],
                    [kv.NoiseModel.gaussian(0.0, 0.01)])
    s = m.to_stochastic_system()

    def python_loop():
        noise = np.random.default_rng(1).normal(0.0, 0.01, size=steps).tolist()
        xs, vs, ts = [1.0], [0.0], [0.0]
        x, v, t = 1.0, 0.0, 0.0
        for k in range(steps):
            x, v = x + v * dt, v - (x * 4.0 + v * 0.1) * dt + noise[k]
            t += dt
            xs.append(x)
            vs.append(v)
            ts.append(t)
        return kv.Trace(np.array(ts), {"x": np.array(xs), "v": np.array(vs)})

    ref = best(python_loop, 1, 3)
    rows = []
    for label, fn in (("SimModel.simulate, 2 variables (ns/step)", lambda: m.simulate(1)),
                      ("StochasticSystem.simulate, 2 variables (ns/step)", lambda: s.simulate(1))):
        rows.append((label, best(fn, 3) / steps * 1e9, ref / steps * 1e9))
    return rows


def main():
    print(f"{'case':52s} {'ours':>10s} {'reference':>10s} {'ratio':>6s}")
    print("references: NumPy default_rng (lifting), a plain Python loop over pre-drawn NumPy noise (simulation)")
    for label, ours, ref in lifting_rows() + simulation_rows():
        print(f"{label:52s} {ours:10.2f} {ref:10.2f} {ours / ref:6.2f}")


if __name__ == "__main__":
    main()
