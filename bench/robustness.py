"""Cost of discrete-time robustness against one NumPy pass and an interpreted monitor.

Run by hand: python bench/robustness.py  (with the built module on PYTHONPATH)

The monitor rows need `pip install rtamt`; they are skipped without it. That
monitor costs seconds per million samples, so it runs on a shorter prefix and
the rows compare time per sample (both sides are linear in the trace length
for a fixed window).
"""
import timeit

import numpy as np

import _kavrel as kv

N = 1_000_000
MONITOR_N = 100_000
ALWAYS = "always[0, 100](x > 0.5)"
UNTIL = "(x > 0) until[0, 50] (y > 0)"
SHORT = "always[0, 5](x > 0.5) and eventually[0, 3](y > 0)"


def best(fn, number, repeat=5):
    """Best time per call, in seconds."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def monitor_spec(text, variables):
    import rtamt

    spec = rtamt.StlDiscreteTimeSpecification()
    for v in variables:
        spec.declare_var(v, "float")
    spec.spec = text
    spec.parse()
    return spec


def main():
    rng = np.random.default_rng(7)
    times = np.arange(N, dtype=np.float64)
    xs = rng.uniform(0.0, 1.0, N)
    ys = rng.uniform(-1.0, 0.2, N)
    trace = kv.Trace(times, {"x": xs, "y": ys})
    always, until, short = kv.Formula.parse(ALWAYS), kv.Formula.parse(UNTIL), kv.Formula.parse(SHORT)

    rows = []  # (case, ours s, reference s, reference name)
    numpy_pass = best(lambda: xs - 0.5, 20)
    t_always = best(lambda: always.robustness_signal(trace), 5)
    t_until = best(lambda: until.robustness_signal(trace), 3)
    rows.append((f"robustness_signal {ALWAYS}, 1e6 samples", t_always, numpy_pass, "numpy x - 0.5"))
    rows.append((f"robustness_signal {UNTIL}, 1e6", t_until, numpy_pass, "numpy x - 0.5"))

    small = kv.Trace(times[:100], {"x": xs[:100], "y": ys[:100]})
    t_long = best(lambda: short.robustness(trace), 20_000)
    t_small = best(lambda: short.robustness(small), 20_000)
    rows.append(("robustness (prefix only) of SHORT, 1e6 samples", t_long, t_small, "same, 100-sample trace"))

    try:
        import rtamt  # noqa: F401
    except ImportError:
        monitor = None
    else:
        m = MONITOR_N
        data_x = {"time": times[:m].tolist(), "x": xs[:m].tolist()}
        data_xy = dict(data_x, y=ys[:m].tolist())
        spec_always = monitor_spec(ALWAYS, ["x"])
        spec_until = monitor_spec(UNTIL, ["x", "y"])
        # Same semantics on unit-spaced samples: check before timing.
        small_x = {"time": times[:300].tolist(), "x": xs[:300].tolist(), "y": ys[:300].tolist()}
        short_trace = kv.Trace(times[:300], {"x": xs[:300], "y": ys[:300]})
        for spec, f in ((spec_always, always), (spec_until, until)):
            theirs = np.array([v for _, v in spec.evaluate(small_x)])
            ours = f.robustness_signal(short_trace)
            assert np.allclose(theirs[:200], ours[:200]), "the monitors disagree"
        monitor = (
            best(lambda: spec_always.evaluate(data_x), 1, repeat=1) / m * N,
            best(lambda: spec_until.evaluate(data_xy), 1, repeat=1) / m * N,
        )

    print(f"SHORT = {SHORT}")
    print(f"{'case':66s} {'ours us':>10s} {'ref us':>11s} {'ratio':>8s}  reference")
    for case, ours, ref, name in rows:
        print(f"{case:66s} {ours * 1e6:10.2f} {ref * 1e6:11.2f} {ours / ref:8.2f}  {name}")
    if monitor is None:
        print("interpreted monitor rows skipped: rtamt is not installed")
    else:
        for (case, ours), theirs in zip(((ALWAYS, t_always), (UNTIL, t_until)), monitor):
            label = f"speed-up over rtamt, {case}, 1e6 samples"
            print(f"{label:66s} {ours * 1e6:10.2f} {theirs * 1e6:11.0f} {theirs / ours:7.0f}x  "
                  f"rtamt offline discrete, scaled from {MONITOR_N:,} samples")


TARGETS = [
    # (formula, samples, at most this many NumPy passes)
    ("always[0, 100](x > 0.5)", 1_000_000, 2.5),
    ("always[0, 100](x > 0.5)", 100_000, 4.0),
    ("always[0, 10](x > 0.5)", 100_000, 4.0),
    ("always[0, 1000](x > 0.5)", 100_000, 4.0),
    ("always[0, 10000](x > 0.5)", 100_000, 4.0),
    ("(x > 0) until[0, 50] (y > 0)", 1_000_000, 4.0),
    ("always[0, 100](x > 0.5 and y < 2)", 1_000_000, 5.0),
    ("eventually[0, 10](always[0, 5](x > 0))", 1_000_000, 5.0),
]


def minor_faults_per_call(fn, calls=20):
    """Minor page faults per call of fn in a steady state (after a first call)."""
    import resource

    fn()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def targets():
    """The speed targets of whole-trace robustness signals, each against one NumPy
    pass `x - 0.5` over the same data in the same run, and the minor page faults
    per repeated call against the result's own pages (at most a quarter)."""
    rng = np.random.default_rng(7)
    traces = {}
    print(f"\n{'case':52s} {'ours ms':>9s} {'numpy ms':>9s} {'ratio':>6s} {'target':>6s} {'faults':>7s} {'pages':>6s}")
    for text, n, target in TARGETS:
        if n not in traces:
            xs = rng.uniform(0.0, 1.0, n)
            trace = kv.Trace(np.arange(n, dtype=np.float64), {"x": xs, "y": rng.uniform(-1.0, 0.2, n)})
            traces[n] = (xs, trace)
        xs, trace = traces[n]
        f = kv.Formula.parse(text)
        calls = max(3, 5_000_000 // n)
        numpy_pass = best(lambda: xs - 0.5, calls)
        ours = best(lambda: f.robustness_signal(trace), calls)
        faults = minor_faults_per_call(lambda: f.robustness_signal(trace))
        pages = n * 8 // 4096
        print(f"{text + f', {n:.0e}':52s} {ours * 1e3:9.3f} {numpy_pass * 1e3:9.3f} {ours / numpy_pass:6.2f} "
              f"{target:6.1f} {faults:7.1f} {pages:6d}")


if __name__ == "__main__":
    main()
    targets()
