"""Bulk draws through our generator against NumPy's default generator.

NoiseModel has no sampling method in Python, so the draws are timed in
bench/noise_driver.cpp, built here against the core library found next to the
built module (or in $KAVREL_BUILD_DIR). NumPy is timed in the same run.

Run by hand: python bench/noise.py  (with the built module on PYTHONPATH)
"""
import subprocess
import sys
import timeit
from pathlib import Path

import numpy as np

from _common import build_driver

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "noise_driver.cpp"
N = 10**6
REPEATS = 7


def best(fn, repeat=REPEATS):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    exe = build_driver(SOURCE)
    out = subprocess.run([str(exe), "time", str(N), str(REPEATS)], capture_output=True, text=True, check=True)
    normal, uniform, normal_model, uniform_model = (float(x) for x in out.stdout.split())

    rng = np.random.default_rng(42)
    buf = np.empty(N)
    np_normal = best(lambda: rng.normal(size=N))
    np_random = best(lambda: rng.random(N))
    np_normal_out = best(lambda: rng.standard_normal(out=buf))
    np_random_out = best(lambda: rng.random(out=buf))

    rows = [
        ("1e6 normals: fill_standard_normal vs default_rng().normal(size=1e6)", normal, np_normal),
        ("1e6 normals: fill_standard_normal vs standard_normal(out=buf)", normal, np_normal_out),
        ("1e6 normals: Gaussian(0,1).sample loop vs default_rng().normal", normal_model, np_normal),
        ("1e6 uniforms: fill_uniform vs default_rng().random(1e6)", uniform, np_random),
        ("1e6 uniforms: fill_uniform vs random(out=buf)", uniform, np_random_out),
        ("1e6 uniforms: Uniform(0,1).sample loop vs default_rng().random", uniform_model, np_random),
    ]
    print(f"{'case':72s} {'ours ms':>8s} {'ref ms':>8s} {'ratio':>6s}")
    for label, ours, ref in rows:
        print(f"{label:72s} {ours * 1e3:8.2f} {ref * 1e3:8.2f} {ours / ref:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
