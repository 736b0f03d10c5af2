"""Cost of polling for Ctrl-C in dense-time robustness: the same calls on a big
trace, timed in builds made before and after the polls were added.

Run by hand: python bench/dense_polling.py BUILD [BUILD ...]
  each BUILD a folder holding a built _kavrel module (a build tree); the first
  one is the reference of the ratios. N=... sets the trace length (4e6).

Every pass over the trace polls: between strides of 65536 steps, a read of a
coarse clock. Each build runs in a process of its own, the best of a few runs
is kept, and the values must agree bit for bit across builds.
"""
import os
import subprocess
import sys

CHILD = r"""
import sys, time
import numpy as np
import _kavrel as kv

n = int(float(sys.argv[1]))
t = np.arange(n, dtype=float)
trace = kv.Trace(t, {"x": np.sin(0.001 * t), "y": np.cos(0.0013 * t)})
f = kv.Formula.parse(
    "(always[0, 50](x < 0.9) until[0, 200] eventually[0, 30](y > 0.5)) or historically[0, 40](x > -0.9)")
for name in ("robustness_dense", "robustness_dense_signal"):
    call = getattr(f, name)
    best, value = float("inf"), None
    for _ in range(3):
        start = time.perf_counter()
        value = call(trace)
        best = min(best, time.perf_counter() - start)
    digest = np.asarray(value, dtype=np.float64).view(np.uint64).sum(dtype=np.uint64)
    print(name, best, int(digest), flush=True)
"""


def run(build, n):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    out = subprocess.run([sys.executable, "-c", CHILD, str(n)], env=env, capture_output=True, text=True, check=True)
    rows = {}
    for line in out.stdout.splitlines():
        name, seconds, digest = line.split()
        rows[name] = (float(seconds), digest)
    return rows


def main():
    builds = sys.argv[1:]
    if not builds:
        sys.exit(__doc__)
    n = int(float(os.environ.get("N", "4e6")))
    results = [run(b, n) for b in builds]
    width = max(len(b) for b in builds)
    print(f"{n:.0e} samples; best of 3 calls per build")
    for name in results[0]:
        print(f"\n{name}")
        ref, digest = results[0][name]
        for build, rows in zip(builds, results):
            seconds, d = rows[name]
            same = "same values" if d == digest else "VALUES DIFFER"
            print(f"  {build:<{width}}  {seconds:8.3f} s  {seconds / ref:6.3f}  {same}")


if __name__ == "__main__":
    main()
