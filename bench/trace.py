"""Cost of building, resampling and streaming traces, against NumPy and the standard library.

Run by hand: python bench/trace.py  (with the built module on PYTHONPATH)
"""
import collections
import timeit

import numpy as np

import _kavrel as kv


def best(stmt, g, number, repeat=7):
    """Best time per call, in microseconds."""
    return min(timeit.repeat(stmt, globals=g, number=number, repeat=repeat)) / number * 1e6


def main():
    rng = np.random.default_rng(1)
    n = 1_000_000
    times = np.cumsum(rng.uniform(0.5, 1.5, n))
    values = rng.normal(size=n)

    m = 100_000
    src_t = np.cumsum(rng.uniform(0.5, 1.5, m))
    src_y = rng.normal(size=m)
    src = kv.Trace(src_t, {"x": src_y})
    query = np.sort(rng.uniform(src_t[0] - 10, src_t[-1] + 10, n))
    prepared = src.prepare(kv.Interpolation.Linear)

    ring = kv.RingBuffer(1024)
    roomy = kv.RingBuffer(5_000_000)  # never fills during the run: push returns None
    dq = collections.deque(maxlen=1024)
    for i in range(2048):
        ring.push(0.0, float(i))
        dq.append((0.0, float(i)))

    g = dict(kv=kv, np=np, times=times, values=values, src=src, src_t=src_t, src_y=src_y, query=query,
             prepared=prepared, Linear=kv.Interpolation.Linear, ring=ring, roomy=roomy, dq=dq, t=0.5, v=1.5)
    rows = [
        ("Trace(times, {'x': values}), 1e6 float64 samples",
         "kv.Trace(times, {'x': values})",
         "np.array(times, copy=True); np.array(values, copy=True)", 20),
        ("  same, reference keeping both copies alive together",
         "kv.Trace(times, {'x': values})",
         "(np.array(times, copy=True), np.array(values, copy=True))", 20),
        ("Trace.resample, 1e6 queries over 1e5 samples, Linear",
         "src.resample(query, Linear)",
         "np.interp(query, src_t, src_y)", 10),
        ("  same, with the result read back as an array",
         "src.resample(query, Linear)['x']",
         "np.interp(query, src_t, src_y)", 10),
        ("  same, through PreparedTrace",
         "prepared.resample(query)",
         "np.interp(query, src_t, src_y)", 10),
        ("RingBuffer.push, full (evicts) vs deque.append(const)",
         "ring.push(t, v)",
         "dq.append((0.0, 1.5))", 200_000),
        ("  same, deque building its (t, v) tuple per call",
         "ring.push(t, v)",
         "dq.append((t, v))", 200_000),
        ("  push with room (returns None) vs deque.append(v)",
         "roomy.push(t, v)",
         "dq.append(v)", 200_000),
    ]
    print(f"{'case':58s} {'ours us':>10s} {'ref us':>10s} {'ratio':>6s}")
    for label, ours, ref, number in rows:
        a = best(ours, g, number)
        b = best(ref, g, number)
        print(f"{label:58s} {a:10.3f} {b:10.3f} {a / b:6.2f}")


if __name__ == "__main__":
    main()
