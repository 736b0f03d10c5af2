"""Fixed-sample statistical checks against a vectorised NumPy program.

Run by hand: python bench/smc.py  (with the built module on PYTHONPATH)
Case: P >= 0.5 (always[0, 10] (x < 1)) over a 100-sample trace whose one
signal carries additive N(0, 1) noise, 1e5 draws. The single-worker figure
comes from a child process pinned to one processor (the pool sizes itself
by the processors the process may run on).
"""
import os
import subprocess
import sys
import time

import numpy as np

# 99999 keeps the CPU path: from 100000 draws a usable GPU (even a software one) takes over.
DRAWS = 99_999
LENGTH = 100

SETUP = f"""
import resource, time, numpy as np, _kavrel as kv
t = kv.Trace(np.arange({LENGTH}.0), {{"x": np.zeros({LENGTH})}})
reg = kv.LiftingRegistry()
reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
f = kv.Formula.parse("P >= 0.5 (always[0, 10] (x < 1))")
cfg = kv.SmcConfig(samples={DRAWS})
f.check(t, reg, kv.SmcConfig(samples=1000))
best = cpu = float("inf")
for _ in range(5):
    u0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    r = f.check(t, reg, cfg)
    wall = time.perf_counter() - t0
    u1 = resource.getrusage(resource.RUSAGE_SELF)
    if wall < best:
        best = wall
        cpu = (u1.ru_utime - u0.ru_utime) + (u1.ru_stime - u0.ru_stime)
print(best, cpu, r.satisfactions)
"""


def ours(cpus):
    code = f"import os; os.sched_setaffinity(0, {sorted(cpus)!r})\n" + SETUP
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    seconds, cpu, k = out.stdout.split()
    return float(seconds), float(cpu), int(k)


def numpy_check(seed):
    rng = np.random.default_rng(seed)
    base = np.zeros(LENGTH)
    times = np.arange(float(LENGTH))
    window = times <= 10.0 + 1e-9
    k = 0
    for start in range(0, DRAWS, 20_000):
        m = min(20_000, DRAWS - start)
        lifted = base + rng.standard_normal((m, LENGTH))  # every sample is lifted, as in the check
        rob = np.min(1.0 - lifted[:, window], axis=1)
        k += int(np.count_nonzero(rob >= 0.0))
    return k


def main():
    cpus = os.sched_getaffinity(0)
    one, cpu_one, k1 = ours({min(cpus)})
    many, cpu_many, k_all = ours(cpus)
    assert k1 == k_all, "the count must not depend on the number of threads"
    ref = min(timeit_once(numpy_check) for _ in range(5))
    n = len(cpus)
    print(f"{DRAWS} draws, {LENGTH}-sample trace, {n} processors; satisfactions {k1} (NumPy differs by its own draws)")
    print(f"{'case':44s} {'ours':>12s} {'reference':>12s} {'ratio':>6s}")
    print(f"{'draws/s, one worker vs NumPy vectorised':44s} {DRAWS / one:12.0f} {DRAWS / ref:12.0f} {ref / one:6.2f}")
    print(f"{'draws/s, all workers vs one worker':44s} {DRAWS / many:12.0f} {DRAWS / one:12.0f} {one / many:6.2f}")
    print(f"parallel efficiency: {one / many / n:.2f} ({one / many:.2f}x on {n} processors); "
          f"CPU time all workers / one worker: {cpu_many / cpu_one:.2f} (1.00 means no parallel overhead; "
          f"wall-clock efficiency is only meaningful on an otherwise idle machine)")


def timeit_once(fn):
    t0 = time.perf_counter()
    fn(1)
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
