"""Adaptive multilevel splitting against crude Monte Carlo.

Run by hand: python bench/rare_events.py  (with the built module on PYTHONPATH)
System: the Gaussian random walk x+ = x + N(0, 0.1) from 0 over 100 steps;
formula P >= 0.99 (always (x < c)) for c = 3 (violation about 2e-3) and c = 4.9
(about 1e-6); 1000 particles. The relative error of splitting is measured
over independent seeds; crude Monte Carlo needs n = (1 - p) / (p * err^2)
paths of 100 steps for the same error. Its time is that many draws of the
fixed-sample estimator (Formula.check) on a 100-sample trace with one
Gaussian-lifted signal, which costs about what a 100-step path costs.
"""
import statistics
import time

import numpy as np

import _kavrel as kv

E = kv.SimExpr
PARTICLES = 1000
SEEDS = 20
STEPS = 100


def walk():
    m = kv.SimModel(["x"], 1.0, STEPS, [E.constant(0.0)], [E.prev(0) + E.noise(0)], [kv.NoiseModel.gaussian(0.0, 0.1)])
    return m.to_stochastic_system()


def crude_seconds_per_path():
    t = kv.Trace(np.arange(float(STEPS)), {"x": np.zeros(STEPS)})
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 0.1))
    f = kv.Formula.parse("P >= 0.99 (always (x < 3))")
    draws = 99_999  # below the GPU threshold: the CPU loop
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        f.check(t, reg, kv.SmcConfig(samples=draws))
        best = min(best, time.perf_counter() - t0)
    return best / draws


def main():
    sys = walk()
    per_path = crude_seconds_per_path()
    print(f"{PARTICLES} particles, {SEEDS} seeds per case; crude Monte Carlo at {per_path * 1e6:.2f} us per path "
          f"(fixed-sample estimator, all workers)")
    print(f"{'case':34s} {'p':>9s} {'rel.err':>7s} {'AMS s':>7s} {'AMS steps':>10s} {'crude steps':>12s} "
          f"{'crude s':>9s} {'work ratio':>10s} {'time ratio':>10s}")
    for c in (3.0, 4.9):
        f = kv.Formula.parse(f"P >= 0.99 (always (x < {c}))")
        estimates, steps, seconds = [], [], []
        for seed in range(SEEDS):
            t0 = time.perf_counter()
            r = f.check_rare_event(sys, kv.RareEventConfig(particles=PARTICLES, seed=seed))
            seconds.append(time.perf_counter() - t0)
            estimates.append(r.violation_probability)
            steps.append(r.simulations)
        p = statistics.fmean(estimates)
        err = statistics.stdev(estimates) / p
        n_crude = (1 - p) / (p * err * err)
        crude_steps = n_crude * STEPS
        crude_s = n_crude * per_path
        ams_s = statistics.fmean(seconds)
        ams_steps = statistics.fmean(steps)
        print(f"{'walk, always (x < ' + str(c) + ')':34s} {p:9.2e} {err:7.3f} {ams_s:7.3f} {ams_steps:10.3g} "
              f"{crude_steps:12.3g} {crude_s:9.3g} {crude_steps / ams_steps:10.1f} {crude_s / ams_s:10.1f}")


if __name__ == "__main__":
    main()
