"""Robustness of a requirement over a recorded signal.

A trace is built from NumPy arrays, a requirement is parsed from text (or built
with Expr and the Formula methods), and the robustness says by how much the
trace satisfies it (positive) or violates it (negative).
"""
import numpy as np

import _kavrel as kv

# Ten seconds of a speed signal sampled every 0.25 s.
t = np.arange(0.0, 10.0, 0.25)
speed = 20.0 + 12.0 * np.sin(t)
trace = kv.Trace(t, {"speed": speed})

# "Within the next two seconds the speed stays below 30."
req = kv.Formula.parse("always[0, 2](speed < 30)")
print("requirement:", req)
print("robustness at t=0:", req.robustness(trace))

# The same requirement built in Python.
built = (kv.Expr.var("speed") < 30).always(0, 2)
assert str(built) == str(req)

# Where it does not hold.
for span in req.violations(trace):
    print(f"violated from t={span.start} to t={span.end}")

signal = req.robustness_signal(trace)
print(f"worst margin {signal.min():.3f} at t={t[signal.argmin()]}")
