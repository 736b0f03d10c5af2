"""Monitor classes from Python: OnlineMonitor updates and replays, and the
lifted monitor's copy-steps and its resident size at construction.

There is no reference monitor on this machine: the reference column holds the
published figure of a Rust monitor's Python binding (0.21 us per sample) and
the targets are at least 3e6 packed updates per second and 2e7 replayed
samples per second.

Run by hand: python bench/monitor.py  (with the built module on PYTHONPATH)
"""
import sys
import time

import numpy as np

import _kavrel as kv

FORMULA = "always[0, 1](x > 0) && once[0, 2](y < 1)"
RUST_US = 0.21


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20


def best(fn, repeat=3):
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return min(out)


def lifted_case():
    """Measured first, before the large inputs take memory that it could reuse."""
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 0.1))
    reg.register("y", kv.NoiseModel.gaussian(0.0, 0.1))
    before = resident_mb()
    t0 = time.perf_counter()
    lifted = kv.OnlineMonitor.with_lifting(f"P >= 0.9 ({FORMULA})", reg, kv.SmcConfig(samples=10000))
    build = time.perf_counter() - t0
    built = resident_mb() - before
    steps = 200
    t0 = time.perf_counter()
    for k in range(steps):
        lifted.update_packed(k * 0.01, [1.0 + 0.1 * (k % 7), 0.5])
    per = (time.perf_counter() - t0) / (steps * 10000)
    return (f"lifted, samples=10000: build {build * 1e3:.1f} ms, resident at construction {built:.1f} MB, "
          f"{1 / per:.3e} copy-steps per second ({per * 1e9:.1f} ns each), "
          f"resident after {steps} steps {resident_mb() - before:.1f} MB")



def main():
    lifted_line = lifted_case()
    n = 10**6
    rng = np.random.default_rng(1)
    times = np.arange(n) * 0.01
    xs, ys = rng.normal(size=n) + 1, rng.normal(size=n)
    rows = [(float(t), float(x), float(y)) for t, x, y in zip(times[:200000], xs, ys)]
    packed = [(t, [x, y]) for t, x, y in rows]
    dicts = [(t, {"x": x, "y": y}) for t, x, y in rows]

    def run_packed():
        m = kv.OnlineMonitor(FORMULA)
        up = m.update_packed
        for t, v in packed:
            up(t, v)

    def run_dict():
        m = kv.OnlineMonitor(FORMULA)
        up = m.update
        for t, v in dicts:
            up(t, v)

    trace = kv.Trace(times, {"x": xs, "y": ys})

    def replay():
        kv.OnlineMonitor(FORMULA).run(trace)

    print(f"{'case':58s} {'ours us':>8s} {'ref us':>8s} {'ratio':>6s} {'per second':>12s}")
    for label, fn, count in [
        ("update_packed, per update", run_packed, len(packed)),
        ("update(dict), per update", run_dict, len(dicts)),
        ("run over a 1e6-sample trace, per sample", replay, n),
    ]:
        us = best(fn) / count * 1e6
        print(f"{label:58s} {us:8.4f} {RUST_US:8.2f} {us / RUST_US:6.3f} {1e6 / us:12.3e}")

    print(lifted_line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
