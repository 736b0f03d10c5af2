"""The fixed-sample estimate on the GPU path against the CPU worker pool, and
GPU multilevel splitting against adaptive multilevel splitting on the CPU.

`Formula.check` takes the GPU from 100000 draws on when a device is present.
The same calls are timed in a child interpreter that sees no Vulkan or EGL
driver, where they run on the CPU pool. On a software device (lavapipe) this
measures that the GPU path works end to end, not what a real GPU would give.

Run by hand: python bench/gpu.py  (with the built module on PYTHONPATH)
"""
import json
import os
import subprocess
import sys
import textwrap

# (case, formula, samples in the trace)
CASES = [
    ("atemporal x < 1", "P >= 0.5 (x < 1)", 8),
    ("always over 8 samples", "P >= 0.5 (always[0, 7] (x < 2))", 8),
    # Long draws: the device's work goes out in submissions of about 0.2 s.
    ("always over 50 samples", "P >= 0.5 (always[0, 5] (x < 2))", 50),
]
SIZES = [10**5, 10**6]
REPEATS = 3

TIMER = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import _kavrel as kv
    cases, sizes, repeats = json.loads(sys.argv[1])
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
    out = {"gpu": kv.gpu.is_available(), "times": {}}
    for name, text, length in cases:
        t = kv.Trace(np.arange(float(length)), {"x": np.zeros(length)})
        f = kv.Formula.parse(text)
        for n in sizes:
            best = float("inf")
            for _ in range(repeats):
                start = time.perf_counter()
                f.check(t, reg, kv.SmcConfig(samples=n, seed=1))
                best = min(best, time.perf_counter() - start)
            out["times"][f"{name} n={n}"] = best
    print(json.dumps(out))
    """
)


def timed(hide_device):
    env = dict(os.environ)
    if hide_device:
        env.update(VK_ICD_FILENAMES=os.devnull, VK_DRIVER_FILES=os.devnull, __EGL_VENDOR_LIBRARY_FILENAMES=os.devnull)
    arg = json.dumps([CASES, SIZES, REPEATS])
    res = subprocess.run([sys.executable, "-c", TIMER, arg], env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def splitting():
    """Random walk x+ = x + N(0, 0.1), 100 steps, violation of always (x < 3)."""
    import time

    import _kavrel as kv

    E = kv.SimExpr
    model = kv.SimModel(["x"], 1.0, 100, [E.constant(0.0)], [E.prev(0) + E.noise(0)],
                        [kv.NoiseModel.gaussian(0.0, 0.1)])
    system = model.to_stochastic_system()
    f = kv.Formula.parse("P >= 0.99 (always (x < 3))")
    print()
    print(f"{'splitting, 4096 particles':34} {'ours GPU (s)':>13} {'CPU AMS (s)':>13} {'ratio':>7}")
    if not kv.gpu.is_available():
        print("no GPU adapter: skipped")
        return
    cfg = kv.RareEventConfig(particles=4096)
    best = [float("inf"), float("inf")]
    for _ in range(REPEATS):
        start = time.perf_counter()
        gpu = f.check_rare_event_gpu(model, cfg)
        best[0] = min(best[0], time.perf_counter() - start)
        start = time.perf_counter()
        cpu = f.check_rare_event(system, cfg)
        best[1] = min(best[1], time.perf_counter() - start)
    case = f"walk p_gpu={gpu.violation_probability:.2e} p_cpu={1 - cpu.probability:.2e}"
    print(f"{case:34} {best[0]:13.3f} {best[1]:13.3f} {best[0] / best[1]:7.2f}")


FALLBACK = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import _kavrel as kv
    repeats = json.loads(sys.argv[1])
    out = {}
    def best(call):
        t = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            call()
            t = min(t, time.perf_counter() - start)
        return t
    def case(name, f, trace, reg, n):
        cfg = kv.SmcConfig(samples=n, seed=540530)
        out[name] = [best(lambda: f.check(trace, reg, cfg)), best(lambda: f.check_distribution(trace, reg, cfg))]
    gauss = kv.LiftingRegistry()
    gauss.register("x", kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
    far = kv.Trace(np.arange(50.0), {"x": np.full(50, 1e8)})
    f = kv.Formula.parse("P >= 0.5 (always[0, 5] (x < 100000002.0))")
    for n in (10**5, 10**6):
        case(f"1e8 + N(0, 1), always, n={n}", f, far, gauss, n)
    tn = kv.LiftingRegistry()
    tn.register("x", kv.NoiseModel.truncated_normal(0.0, 1.0, 8.0, 9.0), kv.NoiseInteraction.Additive)
    near = kv.Trace(0.5 * np.arange(459.0), {"x": np.full(459, 10000.0)})
    f = kv.Formula.parse("P >= 0.5 (always[0.0, 3.5987699797634747] "
                         "((x >= 10008.206513633892) until (x < 10008.027795134407)))")
    case("1e4 + TN(8, 9), until, n=100000", f, near, tn, 10**5)
    print(json.dumps(out))
    """
)


def fallback():
    """Runs that single precision cannot decide go to the CPU. Far above the
    noise scale nearly every draw is undecided and the device gives up after its
    first piece; near it (31 of 100000 undecided against a limit of about 6 at
    the count) only the last draws could tell, and the device runs to the end."""
    res = subprocess.run([sys.executable, "-c", FALLBACK, json.dumps(REPEATS)], capture_output=True, text=True,
                         check=True)
    print()
    print(f"{'fallback to the CPU':34} {'check (s)':>13} {'CPU only (s)':>13} {'ratio':>7}")
    for case, (check, cpu) in json.loads(res.stdout).items():
        print(f"{case:34} {check:13.3f} {cpu:13.3f} {check / cpu:7.2f}")


def main():
    gpu = timed(hide_device=False)
    cpu = timed(hide_device=True)
    if not gpu["gpu"]:
        print("no GPU adapter: both columns are the CPU path")
    print(f"{'case':34} {'ours GPU (s)':>13} {'CPU pool (s)':>13} {'ratio':>7}")
    for case, t in gpu["times"].items():
        ref = cpu["times"][case]
        print(f"{case:34} {t:13.3f} {ref:13.3f} {t / ref:7.2f}")
    fallback()
    splitting()


if __name__ == "__main__":
    main()
