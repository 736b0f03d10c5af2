"""The fixed-sample estimate on the GPU path against the CPU worker pool.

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

CASES = [
    ("atemporal x < 1", "P >= 0.5 (x < 1)"),
    ("always over 8 samples", "P >= 0.5 (always[0, 7] (x < 2))"),
]
SIZES = [10**5, 10**6]
REPEATS = 3

TIMER = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import _kavrel as kv
    cases, sizes, repeats = json.loads(sys.argv[1])
    t = kv.Trace(np.arange(8.0), {"x": np.zeros(8)})
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
    out = {"gpu": kv.gpu.is_available(), "times": {}}
    for name, text in cases:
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


def main():
    gpu = timed(hide_device=False)
    cpu = timed(hide_device=True)
    if not gpu["gpu"]:
        print("no GPU adapter: both columns are the CPU path")
    print(f"{'case':34} {'ours GPU (s)':>13} {'CPU pool (s)':>13} {'ratio':>7}")
    for case, t in gpu["times"].items():
        ref = cpu["times"][case]
        print(f"{case:34} {t:13.3f} {ref:13.3f} {t / ref:7.2f}")


if __name__ == "__main__":
    main()
