"""The exact synthesis back end beside HiGHS (scipy.optimize.milp) on the same
big-M encoding.

Run by hand: python bench/milp.py  (with the built module on PYTHONPATH)

Instance: a double integrator over 10 steps, always (x <= 0.2) and
eventually (x >= 0.25), inputs in [-1, 1]: 22 predicate variables and 24
binaries (11 for the always, 11 for the eventually, 2 for the conjunction).
The node count and the proof of optimality come from bench/milp_driver.cpp,
built here against the core library next to the module.
"""
import os
import shutil
import subprocess
import timeit
from pathlib import Path

import numpy as np
from scipy.optimize import Bounds, LinearConstraint, milp

import _kavrel as kv

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "milp_driver.cpp"
CORE = HERE.parent / "core"
A = np.array([[1.0, 0.1], [0.0, 1.0]])
B = np.array([[0.005], [0.1]])
H = 10
TEXT = "always (x <= 0.2) and eventually (x >= 0.25)"


def build_driver():
    lib = Path(os.environ.get("KAVREL_BUILD_DIR") or Path(kv.__file__).resolve().parent) / "libkavrel_core.a"
    cxx = os.environ.get("CXX") or shutil.which("g++")
    exe = lib.parent / "milp_driver"
    if not exe.exists() or exe.stat().st_mtime < max(SOURCE.stat().st_mtime, lib.stat().st_mtime):
        cmd = [cxx, "-std=c++23", "-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math", f"-I{CORE}",
               str(SOURCE), str(lib), "-licuuc", "-lsqlite3", "-lz", "-pthread", "-o", str(exe)]
        subprocess.run(cmd, check=True)
    return exe


def same_encoding():
    """Our encoding, written out: states, predicate variables, big-M min/max."""
    names = []
    lower, upper, rows = [], [], []

    def var(lo, hi, tag):
        names.append(tag)
        lower.append(lo)
        upper.append(hi)
        return len(names) - 1

    def row(pairs, lo, hi):
        rows.append((pairs, lo, hi))

    u = [var(-1, 1, "u") for _ in range(H)]
    x = [[var(-np.inf, np.inf, "x"), var(-np.inf, np.inf, "v")] for _ in range(H + 1)]
    for i in range(2):
        row([(x[0][i], 1.0)], 0.0, 0.0)
    for t in range(H):
        for i in range(2):
            row([(x[t + 1][i], 1.0), (x[t][0], -A[i, 0]), (x[t][1], -A[i, 1]), (u[t], -B[i, 0])], 0.0, 0.0)
    # Reachable span of x: |x_t| <= sum of |B| steps; big-M = 4 S + 1 as the back end computes it.
    span = np.zeros(2)
    s = np.zeros(2)
    for _ in range(H):
        s = np.abs(A) @ s + np.abs(B[:, 0])
        span = np.maximum(span, s)
    big = max(4 * (span[0] + 0.25) + 1, 1)
    binaries = []

    def minmax(ops, is_max):
        z = var(-np.inf, np.inf, "z")
        bs = []
        for xo in ops:
            b = var(0, 1, "b")
            binaries.append(b)
            bs.append(b)
            if is_max:
                row([(z, 1), (xo, -1)], 0, np.inf)
                row([(z, 1), (xo, -1), (b, big)], -np.inf, big)
            else:
                row([(z, 1), (xo, -1)], -np.inf, 0)
                row([(z, 1), (xo, -1), (b, -big)], -big, np.inf)
        row([(b, 1) for b in bs], 1, 1)
        return z

    always = []
    for t in range(H + 1):  # 0.2 - x
        p = var(-np.inf, np.inf, "p")
        row([(p, 1), (x[t][0], 1)], 0.2, 0.2)
        always.append(p)
    eventually = []
    for t in range(H + 1):  # x - 0.25
        p = var(-np.inf, np.inf, "p")
        row([(p, 1), (x[t][0], -1)], -0.25, -0.25)
        eventually.append(p)
    root = minmax([minmax(always, False), minmax(eventually, True)], False)
    n = len(names)
    mat = np.zeros((len(rows), n))
    lo = np.empty(len(rows))
    hi = np.empty(len(rows))
    for k, (pairs, a, b) in enumerate(rows):
        for j, c in pairs:
            mat[k, j] += c
        lo[k], hi[k] = a, b
    cost = np.zeros(n)
    cost[root] = -1.0
    integrality = np.zeros(n)
    integrality[binaries] = 1
    return cost, LinearConstraint(mat, lo, hi), Bounds(lower, upper), integrality, len(binaries), root


def main():
    model = kv.SystemModel.linear(A.tolist(), B.tolist(), [0.0, 0.0], ["x", "v"], 0.1, H)
    spec = kv.Formula.parse(TEXT)
    box = kv.Bounds([-1.0] * H, [1.0] * H)
    ours = min(timeit.repeat(lambda: kv.synthesis.synthesize(model, spec, box, backend=kv.Backend.Milp),
                             number=1, repeat=3))
    rho = kv.synthesis.synthesize(model, spec, box, backend=kv.Backend.Milp).robustness
    cost, cons, bounds, integrality, nbin, root = same_encoding()
    opts = {"mip_rel_gap": 0}
    ref = min(timeit.repeat(lambda: milp(cost, constraints=cons, bounds=bounds, integrality=integrality,
                                         options=opts), number=1, repeat=3))
    res = milp(cost, constraints=cons, bounds=bounds, integrality=integrality, options=opts)
    try:
        out = subprocess.run([str(build_driver()), "3"], capture_output=True, text=True, check=True).stdout.split()
        core_s, nodes, proven = float(out[0]), int(out[1]), out[2] == "1"
    except (OSError, subprocess.CalledProcessError, TypeError) as e:
        core_s, nodes, proven = float("nan"), -1, False
        print("driver unavailable:", e)
    print(f"instance: {TEXT}, horizon {H}, {nbin} binaries")
    print(f"robustness: ours {rho:.9f}, HiGHS {-res.fun:.9f}")
    print(f"{'case':<40}  {'ours':>10}  {'reference':>10}  {'ratio':>8}  reference")
    print(f"{'synthesize(backend=Milp)':<40}  {ours * 1e3:>8.2f}ms  {ref * 1e3:>8.2f}ms  {ours / ref:>8.1f}  "
          f"scipy.optimize.milp (HiGHS)")
    print(f"{'search alone (' + str(nodes) + ' nodes, proven ' + str(proven) + ')':<40}  "
          f"{core_s * 1e3:>8.2f}ms  {ref * 1e3:>8.2f}ms  {core_s / ref:>8.1f}  scipy.optimize.milp (HiGHS)")


if __name__ == "__main__":
    main()
