"""Cost of the binding frame on the call path, against comparable CPython built-ins.

Run by hand: python bench/frame.py  (with the built module on PYTHONPATH)
"""
import timeit

import numpy as np

import _kavrel as kv

N = 2_000_000


def best(stmt, setup_globals, number=N, repeat=5):
    return min(timeit.repeat(stmt, globals=setup_globals, number=number, repeat=repeat)) / number * 1e9


def main():
    cfg = kv.SmcConfig()
    c = complex(1.0, 2.0)
    lst = [1, 2, 3]
    d = {"x": 1}
    trace = kv.Trace(np.arange(3.0), {"x": np.arange(3.0)})
    def fn():
        pass

    g = dict(cfg=cfg, c=c, lst=lst, d=d, trace=trace, fn=fn)
    rows = [
        ("field read: SmcConfig.samples vs complex.real", "cfg.samples", "c.real"),
        ("float field read: SmcConfig.confidence vs complex.imag", "cfg.confidence", "c.imag"),
        ("field write: SmcConfig.seed = 7 vs function.__defaults__ = None", "cfg.seed = 7", "fn.__defaults__ = None"),
        ("trivial call: len(trace) vs len(list)", "len(trace)", "len(lst)"),
        ("method call: trace.__len__() vs list.__len__()", "trace.__len__()", "lst.__len__()"),
        ("positional call: trace.get('y') vs dict.get('y')", "trace.get('y')", "d.get('y')"),
        ("keyword call: trace.get(name='y') vs str.encode(encoding='utf-8')", "trace.get(name='y')",
         "'y'.encode(encoding='utf-8')"),
        ("membership: 'x' in trace vs 'x' in dict", "'x' in trace", "'x' in d"),
    ]
    print(f"{'case':60s} {'ours ns':>9s} {'ref ns':>9s} {'ratio':>6s}")
    for label, ours, ref in rows:
        a = best(ours, g)
        b = best(ref, g)
        print(f"{label:60s} {a:9.1f} {b:9.1f} {a / b:6.2f}")


if __name__ == "__main__":
    main()
