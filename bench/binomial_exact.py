"""Accuracy of the exact binomial intervals (Clopper-Pearson, Jeffreys) over
trial counts from 1e3 to 2^64 - 1, against beta quantiles taken with mpmath.

Run by hand, with the built module on PYTHONPATH:
    python bench/binomial_exact.py [--cache FILE] [--dump FILE] [--compare FILE]
The reference bound solves I_p(a, b) = goal for the same double goal the
module uses ((1 - level) / 2 and 1 - (1 - level) / 2), with the shapes taken
exactly from the integer counts: the beta integral comes from mpmath's
quadrature at 50 digits and a Newton iteration on it. The default grid needs
about 5000 references, some minutes on $KAVREL_BENCH_PROCESSES processes (3);
--cache keeps them in a JSON file between runs.

Printed per trial count: the largest error of a bound (beyond one ulp of it)
over the k and levels of the grid, in units of the exact interval's width,
separately for the levels 0.5 to 0.99 and for the level 1e-9 (where the
Jeffreys width is about 2.5e-9 standard deviations, so that one rounding of
the goal near 1/2 moves a bound by some 1e-7 of it); then the intervals that
miss k/n. --counts, --more-k, --edge-k and --levels choose the grid. --dump
writes every bound's bits, --compare reports the bounds whose bits differ
from such a dump, with their errors before and after.
"""
import argparse
import json
import math
import multiprocessing
import os
import random

import _kavrel as kv

S = kv.stats
LEVELS = (1e-9, 0.5, 0.9, 0.95, 0.99)
TWO40 = 2**40


def trial_counts():
    counts = {10**3, 10**4, 99_498, 99_499, 10**5, 3 * 10**5, 2**20, 2 * 10**6, 5 * 10**6, 10**7, 2 * 10**7, 5 * 10**7}
    for e in range(8, 19):
        counts.add(10**e)
    counts |= {3 * 10**8, 3 * 10**9, 3 * 10**10, 3 * 10**11, TWO40 - 2, TWO40 - 1, TWO40, TWO40 + 1, 2**53 + 1,
               2**63, 2**64 - 1}
    return sorted(counts)


def successes(n, more=0, edge=0):
    ks = {0, 1, 2, 7, 1000, n // 4, n // 3, n // 2, (3 * n) // 4, n - 1, n}
    ks |= set(range(edge + 1)) | set(range(n - edge, n + 1))
    if n % 2 == 0:
        ks.add(n // 2 - 1)
    draw = random.Random(n)
    ks |= {draw.randint(0, n) for _ in range(more)}
    return sorted(k for k in ks if 0 <= k <= n)


def grid(counts, more=0, edge=0, levels=LEVELS):
    for n in counts:
        for k in successes(n, more, edge):
            for level in levels:
                yield k, n, level


def shapes(method, k, n):
    """The exact beta shapes of the lower and upper bound, as (numerator, denominator 2) pairs."""
    f = n - k
    if method == "cp":
        return (2 * k, 2 * (f + 1)), (2 * (k + 1), 2 * f)
    return (2 * k + 1, 2 * f + 1), (2 * k + 1, 2 * f + 1)


def goals(level):
    alpha = 1.0 - level
    return alpha / 2.0, 1.0 - alpha / 2.0


def beta_quantile(a2, b2, goal):
    """The p with I_p(a2/2, b2/2) = goal, as a decimal string of 30 digits."""
    import mpmath as mp
    from scipy import stats as st

    mp.mp.dps = 50
    g = mp.mpf(goal)
    if a2 > b2:  # solve on the side of 0, where the doubles and the start are finer
        return mp.nstr(1 - _quantile_low(mp, st, b2, a2, 1 - g), 30)
    return mp.nstr(_quantile_low(mp, st, a2, b2, g), 30)


def _quantile_low(mp, st, a2, b2, g):
    a, b = mp.mpf(a2) / 2, mp.mpf(b2) / 2
    s = a + b
    mean = a / s
    sd = mp.sqrt(a * b / (s * s * (s + 1)))
    log_beta = mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(s)

    def density(t):
        return mp.exp((a - 1) * mp.log(t) + (b - 1) * mp.log1p(-t) - log_beta)

    marks = [mean + j * sd for j in range(-60, 61, 3)]

    def cdf(x):
        if x <= mean:
            return mp.quad(density, [mp.mpf(0)] + [m for m in marks if 0 < m < x] + [x])
        return 1 - mp.quad(density, [x] + [m for m in marks if x < m < 1] + [mp.mpf(1)])

    start = float(st.beta.ppf(float(g), a2 / 2, b2 / 2))
    if not (0.0 < start < 1.0) or abs(start - float(mean)) > 40 * float(sd):
        start = float(mean)
    x = mp.mpf(start)
    value = cdf(x)
    for _ in range(200):
        step = (value - g) / density(x)
        if not mp.isfinite(step):
            raise RuntimeError(f"no step at {x} for {a2}/2, {b2}/2")
        step = max(min(step, 2 * sd), -2 * sd)  # far in a tail the density is tiny
        nxt = x - step
        while not (0 < nxt < 1):
            step /= 2
            nxt = x - step
        if abs(step) < mp.mpf(10) ** -28 * sd:
            return nxt
        lo, hi = (nxt, x) if nxt < x else (x, nxt)
        inc = mp.quad(density, [lo, hi])
        value = value + inc if nxt > x else value - inc
        x = nxt
    raise RuntimeError(f"no convergence for {a2}/2, {b2}/2, {g}")


def reference_key(a2, b2, goal):
    return f"{a2}:{b2}:{goal.hex()}"


def _solve(args):
    a2, b2, goal = args
    return reference_key(a2, b2, goal), beta_quantile(a2, b2, goal)


def references(cases, cache, save):
    needed = {}
    for method in ("cp", "jeffreys"):
        for k, n, level in cases:
            (la, lb), (ua, ub) = shapes(method, k, n)
            glo, ghi = goals(level)
            if k > 0:
                needed.setdefault(reference_key(la, lb, glo), (la, lb, glo))
            if k < n:
                needed.setdefault(reference_key(ua, ub, ghi), (ua, ub, ghi))
    todo = [v for key, v in needed.items() if key not in cache]
    if todo:
        with multiprocessing.Pool(int(os.environ.get("KAVREL_BENCH_PROCESSES", "3"))) as pool:
            for i, (key, value) in enumerate(pool.imap_unordered(_solve, todo, chunksize=4)):
                cache[key] = value
                if i % 200 == 199:
                    print(f"  {i + 1} of {len(todo)} references", flush=True)
                    save(cache)
    return cache


def ours(method, k, n, level):
    fn = S.clopper_pearson if method == "cp" else S.jeffreys_interval
    ci = fn(k, n, level)
    return ci.lower, ci.upper


def count(text):
    """A trial count written as an integer, 1e7 or an expression such as 2**40-2."""
    return int(eval(text, {"__builtins__": {}}))  # a tool run by hand on its own arguments


def column(method, level):
    if level != 1e-9:
        return 0
    return 1 if method == "cp" else 2


COLUMNS = ("levels 0.5-0.99", "1e-9 CP", "1e-9 Jeffreys")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cache", help="JSON file of reference quantiles, read and extended")
    ap.add_argument("--dump", help="write the bits of every bound to this JSON file")
    ap.add_argument("--compare", help="report bounds whose bits differ from this dump")
    ap.add_argument("--counts", help="comma-separated trial counts in place of the default grid")
    ap.add_argument("--more-k", type=int, default=0, help="this many further success counts per trial count")
    ap.add_argument("--edge-k", type=int, default=0, help="also every k up to this and every n - k up to this")
    ap.add_argument("--levels", help="comma-separated levels in place of the default ones")
    args = ap.parse_args()
    import mpmath as mp

    mp.mp.dps = 50
    counts = [count(t) for t in args.counts.split(",")] if args.counts else trial_counts()
    levels = [float(t) for t in args.levels.split(",")] if args.levels else LEVELS
    cases = list(grid(counts, args.more_k, args.edge_k, levels))
    cache = {}
    if args.cache and os.path.exists(args.cache):
        with open(args.cache) as f:
            cache = json.load(f)

    def save(refs):
        if args.cache:
            with open(args.cache + ".part", "w") as f:
                json.dump(refs, f)
            os.replace(args.cache + ".part", args.cache)

    references(cases, cache, save)
    save(cache)

    dump, old = {}, None
    if args.compare:
        with open(args.compare) as f:
            old = json.load(f)
    worst = {}  # n -> per column (error, where)
    misses, changed = [], []
    for method in ("cp", "jeffreys"):
        for k, n, level in cases:
            lower, upper = ours(method, k, n, level)
            (la, lb), (ua, ub) = shapes(method, k, n)
            glo, ghi = goals(level)
            ref_lo = mp.mpf(0) if k == 0 else mp.mpf(cache[reference_key(la, lb, glo)])
            ref_hi = mp.mpf(1) if k == n else mp.mpf(cache[reference_key(ua, ub, ghi)])
            width = ref_hi - ref_lo
            # Beyond one ulp of the bound: near 1 the doubles are coarser than
            # the narrowest intervals.
            err = float(max(max(abs(mp.mpf(bound) - ref) - math.ulp(bound), 0)
                            for bound, ref in ((lower, ref_lo), (upper, ref_hi))) / width)
            slot = worst.setdefault(n, [(0.0, None)] * len(COLUMNS))
            c = column(method, level)
            if err > slot[c][0]:
                slot[c] = (err, (method, k, level))
            p = mp.mpf(k) / n
            # Clopper-Pearson always holds k/n; Jeffreys where its exact interval does.
            must_hold = method == "cp" or (ref_lo <= p <= ref_hi)
            if must_hold and not (lower <= k / n <= upper):
                misses.append((method, k, n, level, lower, upper))
            key = f"{method}:{k}:{n}:{level!r}"
            dump[key] = [lower.hex(), upper.hex(), err]
            if old is not None and key in old and old[key][:2] != dump[key][:2]:
                changed.append((n, column(method, level), old[key][2], err))

    print("largest error of a bound beyond one ulp, in units of the exact width, over k and method")
    print(f"{'trials':>22s} {COLUMNS[0]:>16s} {'(where)':<34s} {COLUMNS[1]:>12s} {COLUMNS[2]:>14s}")
    for n in sorted(worst):
        (e, at), (e_cp, _), (e_j, _) = worst[n]
        print(f"{n:>22d} {e:16.3e} {str(at):<34s} {e_cp:12.3e} {e_j:14.3e}")
    print(f"{len(misses)} intervals miss k/n")
    for m in misses[:40]:
        print("  miss", m)
    if old is not None:
        print(f"{len(changed)} bounds changed bits against {args.compare}")
        by_n = {}
        for n, c, was, err in changed:
            by_n.setdefault(n, []).append((c, was, err))
        print("  per trial count: bounds changed, the smallest error among them before, the largest after")
        print("  " + " | ".join(f"{name:^25s}" for name in COLUMNS))
        for n in sorted(by_n):
            part = []
            for c in range(len(COLUMNS)):
                r = [x for x in by_n[n] if x[0] == c]
                before = min((x[1] for x in r), default=0)
                after = max((x[2] for x in r), default=0)
                part.append(f"{len(r):5d} {before:9.2e} {after:9.2e}")
            print(f"  {n:>22d}: " + " | ".join(part))
    if args.dump:
        with open(args.dump, "w") as f:
            json.dump(dump, f)


if __name__ == "__main__":
    main()
