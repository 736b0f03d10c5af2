"""Time until a size beyond the process's memory limit is refused, and until a
large robustness-distribution call answers Ctrl-C while its buffer is filled.

Run by hand: python bench/memory_limits.py  (with the built module on PYTHONPATH)

Each case runs in a child under an address-space limit of 4 GB (ulimit -v), so
that a build the check lets through fails only when the allocator does.
"""
import signal
import subprocess
import sys
import time

CHILD = r"""
import resource, sys, time
import _kavrel as kv
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
reg = kv.LiftingRegistry()
reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
TEMPORAL = ("P >= 0.5 (always[0, 1](x < 0.9) && (x < 0.99) since[0.2, 2] (x > -0.5) && historically[0, 2](x < 1) "
            "&& once[0, 3](x > 0) && always[0, 5](eventually[0, 5](x < 1)))")
model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 20000)
cases = {
    "lifted 1e7 copies of x < 1":
        lambda: kv.OnlineMonitor.with_lifting("P >= 0.5 (x < 1)", reg, kv.SmcConfig(samples=10**7)),
    "lifted 1e6 copies of a temporal body":
        lambda: kv.OnlineMonitor.with_lifting(TEMPORAL, reg, kv.SmcConfig(samples=10**6)),
    "synthesize CmaEs over 20000 inputs":
        lambda: kv.synthesis.synthesize(model, kv.Formula.parse("eventually (x > 0.5)"), backend=kv.Backend.CmaEs,
                                        max_iters=1),
}
start = time.perf_counter()
try:
    cases[sys.argv[1]]()
    outcome = "built"
except Exception as e:
    outcome = f"{type(e).__name__}: {str(e)[:100]!r}"
print(f"{time.perf_counter() - start:.2f} s  {outcome}")
"""

SIGINT_CHILD = r"""
import numpy as np
import _kavrel as kv
reg = kv.LiftingRegistry()
reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
f = kv.Formula.parse("P >= 0.5 (x < 1)")
t = kv.Trace(np.arange(4.0), {"x": np.zeros(4)})
print("ready", flush=True)
try:
    f.check_distribution(t, reg, kv.SmcConfig(samples=10**9))
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def refusals():
    for case in ["lifted 1e7 copies of x < 1", "lifted 1e6 copies of a temporal body",
                 "synthesize CmaEs over 20000 inputs"]:
        out = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True)
        print(f"{case}: {out.stdout.strip() or out.stderr.strip()[-200:]}")


def sigint_answer():
    proc = subprocess.Popen([sys.executable, "-c", SIGINT_CHILD], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    sent = time.perf_counter()
    proc.send_signal(signal.SIGINT)
    line = proc.stdout.readline().strip()
    print(f"check_distribution of 1e9 samples, SIGINT 0.3 s in: {line} after {time.perf_counter() - sent:.2f} s")
    proc.wait()


if __name__ == "__main__":
    refusals()
    sigint_answer()
