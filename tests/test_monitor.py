"""Monitor classes from Python: OnlineMonitor (with the lifted ensemble),
MultiMonitor, Monitor and FormulaBank: their surface, argument handling, and
their results against offline robustness, the fixed-sample estimator and
closed forms."""
import gc
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats as sps

import _kavrel as kv
from thread_helpers import run_in_thread

INF = math.inf
FORMULA = "always[0, 1](x > 0) && once[0, 2](y < 1)"


def trace_xy(n=50, seed=3, step=0.5):
    rng = np.random.default_rng(seed)
    return kv.Trace(np.arange(n) * step, {"x": rng.normal(size=n) + 1, "y": rng.normal(size=n)})


def fields(r):
    return repr((r.value, r.lower, r.upper, r.resolved, r.satisfied))


def gaussian_registry(std=1.0, names=("x",)):
    reg = kv.LiftingRegistry()
    for name in names:
        reg.register(name, kv.NoiseModel.gaussian(0.0, std))
    return reg


# ---------------------------------------------------------------------------
# OnlineMonitor


def test_online_surface():
    assert kv.OnlineMonitor.__doc__ == "A streaming monitor that folds one timestamped sample at a time."
    assert kv.OnlineMonitor.__text_signature__ == "(formula)"
    m = kv.OnlineMonitor("(x > 0) && (y < 1)")
    assert m.variable_count == 2
    assert (m.symbol_index("x"), m.symbol_index("y"), m.symbol_index("X")) == (0, 1, None)
    assert repr(m) == "OnlineMonitor(variables=2)"
    assert m.last_probability() is None
    assert kv.OnlineMonitor.run.__doc__.endswith("Replay a whole trace, returning the per-sample verdict.")
    with pytest.raises(TypeError, match=r"^argument 'name': 'int' object cannot be cast as 'str'$"):
        m.symbol_index(1)


def test_update_run_and_offline_agree():
    trace = trace_xy()
    by_update = kv.OnlineMonitor(FORMULA)
    singles = [by_update.update(t, {"x": trace["x"][k], "y": trace["y"][k]})
               for k, t in enumerate(trace.times)]
    packed = kv.OnlineMonitor(FORMULA)
    by_packed = [packed.update_packed(t, [trace["x"][k], trace["y"][k]]) for k, t in enumerate(trace.times)]
    replay = kv.OnlineMonitor(FORMULA).run(trace)
    assert [fields(r) for r in singles] == [fields(r) for r in by_packed] == [fields(r) for r in replay]
    # Lookahead 1 time unit = 2 samples: the exact verdict at k is the offline value at k - 2.
    offline = kv.Formula.parse(FORMULA).robustness_signal(trace)
    assert [r.value for r in replay[2:]] == list(offline[:-2])
    assert all(r.resolved for r in replay[2:]) and not any(r.resolved for r in replay[:2])


def test_run_continues_from_the_state_and_reset():
    trace = trace_xy(10)
    m = kv.OnlineMonitor(FORMULA)
    first = [fields(r) for r in m.run(trace)]
    with pytest.raises(kv.EvaluationError, match=r"^trace times must strictly increase, but time 0 does not follow 4.5$"):
        m.run(trace)
    m.reset()
    assert [fields(r) for r in m.run(trace)] == first
    empty = kv.Trace([], {"x": [], "y": []})
    assert m.run(empty) == []
    with pytest.raises(kv.SemanticError, match="no value available for variable `y`"):
        kv.OnlineMonitor(FORMULA).run(kv.Trace([0.0], {"x": [1.0]}))


def test_constructor_arguments():
    with pytest.raises(TypeError, match=r"^expected a Formula or its string$"):
        kv.OnlineMonitor(1)
    with pytest.raises(TypeError, match=r"^expected a Formula or its string$"):
        kv.OnlineMonitor("\ud800")
    with pytest.raises(kv.ParseError):
        kv.OnlineMonitor("x >")
    with pytest.raises(kv.SemanticError, match=r"^unsupported: probabilistic operators need the statistical monitor$"):
        kv.OnlineMonitor("P >= 0.9 (x > 0)")
    f = kv.Formula.parse("x > 0")
    m = kv.OnlineMonitor(f)
    assert m.update(0, {"x": 2}).value == 2


def test_update_argument_errors_change_nothing():
    m = kv.OnlineMonitor("x > 0")
    with pytest.raises(TypeError, match=r"^argument 'values': 'list' object cannot be cast as 'dict'$"):
        m.update(0, [1.0])
    with pytest.raises(TypeError, match=r"^'int' object cannot be cast as 'str'$"):
        m.update(0, {1: 1.0})
    with pytest.raises(TypeError, match=r"^argument 'time': "):
        m.update("soon", {"x": 1.0})
    with pytest.raises(TypeError, match=r"must be real number|float"):
        m.update(0, {"x": "one"})
    with pytest.raises(TypeError, match=r"^argument 'values': "):
        m.update_packed(0, "12")
    # A key that is no symbol is never read, even when NaN.
    assert m.update(0, {"x": 1.0, "y": math.nan}).value == 1
    assert m.update_packed(1, [2.0, math.nan]).value == 2


@pytest.mark.parametrize(
    "make", [lambda: kv.OnlineMonitor("x > 0"), lambda: kv.Monitor("x > 0")], ids=["online", "monitor"]
)
@pytest.mark.parametrize(
    "values, message",
    [
        (5, r"^argument 'values': 'int' object cannot be cast as 'Sequence'$"),
        ({"x": 1.0}, r"^argument 'values': 'dict' object cannot be cast as 'Sequence'$"),
        (None, r"^argument 'values': 'NoneType' object cannot be cast as 'Sequence'$"),
    ],
)
def test_packed_values_that_are_no_sequence(make, values, message):
    m = make()
    with pytest.raises(TypeError, match=message):
        m.update_packed(0, values)
    assert m.update_packed(0, [1.0]).value == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda: kv.OnlineMonitor("x > 0").update("soon", {"x": 1.0}),
        lambda: kv.OnlineMonitor("x > 0").update_packed([1], [1.0]),
        lambda: kv.Monitor("x > 0").update(object(), {"x": 1.0}),
        lambda: kv.MultiMonitor().update("soon", {}),
        lambda: kv.OnlineMonitor("x > 0").update_packed(0, ["one"]),
    ],
)
def test_conversion_errors_keep_their_cause(call):
    with pytest.raises(TypeError, match=r"^argument '(time|values)': ") as info:
        call()
    cause = info.value.__cause__
    assert isinstance(cause, TypeError) and str(cause) and not str(cause).startswith("argument")
    assert str(info.value).endswith(": " + str(cause))


class Sneaky:
    def __init__(self, target, change):
        self.target, self.change = target, change

    def __float__(self):
        self.change(self.target)
        return 1.0


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: d.__setitem__("z", 1.0), "dictionary changed size during iteration"),
        (lambda d: (d.pop("a"), d.__setitem__("c", 1.0)), "dictionary keys changed during iteration"),
    ],
)
def test_dict_changed_during_update(change, message):
    m = kv.OnlineMonitor("x > 0")
    values = {"x": 3.0}
    values["a"] = Sneaky(values, change)
    values["b"] = 2.0
    with pytest.raises(BaseException) as err:  # noqa: B017 - the fault class derives from BaseException
        m.update(0, values)
    assert str(err.value) == message and not isinstance(err.value, Exception)
    # Nothing consumed time 0.
    assert m.update(0, {"x": 5.0}).value == 5


def test_an_item_beyond_the_noted_size_is_read_before_the_fault():
    # The walk notices replaced keys only once it has taken more items than
    # the dict held: the extra item is read like any other, so its own
    # conversion error comes first.
    m = kv.OnlineMonitor("x > 0")
    values = {"x": 3.0}
    values["a"] = Sneaky(values, lambda d: (d.pop("a"), d.__setitem__("c", "text")))
    with pytest.raises(TypeError, match=r"^must be real number, not str$"):
        m.update(0, values)
    assert m.update(0, {"x": 5.0}).value == 5


def test_values_kept_alive_across_conversion():
    class Dropper:
        def __init__(self, d):
            self.d = d

        def __float__(self):
            self.d.clear()
            gc.collect()
            return 2.0

    m = kv.OnlineMonitor("x > 0")
    values = {}
    values["x"] = Dropper(values)
    with pytest.raises(BaseException, match="dictionary changed size during iteration"):  # noqa: B017
        m.update(0, values)


def test_lifted_probability_equals_the_fixed_sample_estimate():
    # One noisy signal: copy i draws from seed + i in time order, as draw i of
    # the estimator does, so the two counts agree exactly.
    n, reg = 400, gaussian_registry(0.8)
    config = kv.SmcConfig(samples=n, seed=11)
    times = [0.0, 0.5, 1.0, 1.5]
    xs = [0.3, -0.2, 0.6, 0.1]
    trace = kv.Trace(times, {"x": xs})
    body = "always[0, 1.5](x > 0)"
    m = kv.OnlineMonitor.with_lifting(f"P >= 0.5 ({body})", reg, config)
    for t, x in zip(times, xs):
        m.update(t, {"x": x})
    est = kv.Formula.parse(f"P >= 0.5 ({body})").check(trace, reg, config)
    assert m.last_probability() == est.probability
    # And both agree with the closed form within a binomial bound.
    p = np.prod([sps.norm.sf(0, loc=x, scale=0.8) for x in xs])
    assert abs(est.probability - p) < 5 * math.sqrt(p * (1 - p) / n)


def test_lifted_verdicts_and_settings():
    reg = gaussian_registry(1.0)
    m = kv.OnlineMonitor.with_lifting("P >= 0.9 (x > 0)", kv.LiftingRegistry(), kv.SmcConfig(samples=20))
    assert m.update(0, {"x": 1}).value == INF and m.last_probability() == 1
    assert m.update(1, {"x": -1}).value == -INF and m.last_probability() == 0
    m.reset()
    assert m.last_probability() is None
    m = kv.OnlineMonitor.with_lifting("P >= 0.5 (always[0, 1](x > 0))", kv.LiftingRegistry(), kv.SmcConfig(samples=5))
    r = m.update(0, {"x": 1})
    assert math.isnan(r.value) and not r.satisfied and m.last_probability() == 0
    m = kv.OnlineMonitor.with_lifting("P <= 0.1 (x > 0)", kv.LiftingRegistry(), kv.SmcConfig(samples=5))
    assert m.update(0, {"x": -1}).value == INF
    plain = kv.OnlineMonitor.with_lifting("x > 0", reg)
    assert plain.update(0, {"x": 1}).value == 1 and plain.last_probability() is None
    with pytest.raises(kv.SemanticError, match="probabilistic operators need the statistical monitor"):
        kv.OnlineMonitor.with_lifting("!(P >= 0.5 (x > 0))", reg)
    with pytest.raises(kv.EvaluationError, match=r"^invalid statistical model checking configuration: samples must"):
        kv.OnlineMonitor.with_lifting("P >= 0.5 (x > 0)", reg, kv.SmcConfig(samples=0))
    with pytest.raises(kv.EvaluationError, match=r"confidence 1 must lie between 0 and 1, exclusive"):
        kv.OnlineMonitor.with_lifting("P >= 0.5 (x > 0)", reg, kv.SmcConfig(confidence=1.0))


def test_with_lifting_argument_order():
    reg = gaussian_registry()
    with pytest.raises(TypeError, match=r"^argument 'lifting': 'int' object cannot be cast as 'LiftingRegistry'$"):
        kv.OnlineMonitor.with_lifting(1, 1, 1)
    with pytest.raises(TypeError, match=r"^argument 'config': 'Config' object cannot be cast as 'SmcConfig'$"):
        kv.OnlineMonitor.with_lifting(1, reg, kv.Config())
    with pytest.raises(TypeError, match=r"^expected a Formula or its string$"):
        kv.OnlineMonitor.with_lifting(1, reg)


def test_lifted_copies_are_seeded_and_reset_keeps_generators():
    reg = gaussian_registry(1.0, ("x", "y"))
    cfg = kv.SmcConfig(samples=64, seed=5)
    text = "P >= 0.5 (always[0, 1](x > 0) && once[0, 1](y < 1))"
    a, b = kv.OnlineMonitor.with_lifting(text, reg, cfg), kv.OnlineMonitor.with_lifting(text, reg, cfg)
    trace = trace_xy(8)
    ra, rb = a.run(trace), b.run(trace)
    assert [fields(r) for r in ra] == [fields(r) for r in rb] and a.last_probability() == b.last_probability()
    a.reset()
    assert a.last_probability() is None
    # The generators go on after a reset: the first update after it draws
    # what a fresh monitor's second update draws.
    one = gaussian_registry(1.0)
    m, fresh = (kv.OnlineMonitor.with_lifting("P >= 0.5 (x > 0)", one, cfg) for _ in range(2))
    m.update(0, {"x": 0.0})
    m.reset()
    m.update(0, {"x": 0.0})
    fresh.update(0, {"x": 0.0})
    first = fresh.last_probability()
    fresh.update(1, {"x": 0.0})
    assert m.last_probability() == fresh.last_probability()
    assert 0 < first < 1


def test_online_is_bound_to_its_thread():
    m = kv.OnlineMonitor("x > 0")
    for use in (lambda: m.update(0, {"x": 1}), lambda: m.variable_count, lambda: repr(m)):
        err = run_in_thread(use).get("error")
        assert err is not None and not isinstance(err, Exception)
        assert str(err) == "_kavrel::monitor::OnlineMonitor is unsendable, but sent to another thread"


# ---------------------------------------------------------------------------
# MultiMonitor


def test_multi_surface_and_ids():
    mm = kv.MultiMonitor()
    assert (len(mm), mm.ids, mm.probabilities(), repr(mm)) == (0, [], {}, "MultiMonitor(formulas=0)")
    assert mm.update(math.nan, {}) == {}
    mm.add("a", "x > 0")
    mm.add("a", kv.Formula.parse("x > 1"))
    mm.add("b", "y > 0")
    assert mm.ids == ["a", "a", "b"] and len(mm) == 3
    out = mm.update(0, {"x": 5, "y": 2})
    assert list(out) == ["a", "b"] and out["a"].value == 4 and out["b"].value == 2
    assert mm.probabilities() == {"a": None, "b": None} and mm.probability("zzz") is None
    assert mm.remove("a") and mm.remove("a") and not mm.remove("a")
    assert mm.ids == ["b"]
    with pytest.raises(TypeError, match=r"^argument 'id': 'int' object cannot be cast as 'str'$"):
        mm.add(1, "x > 0")
    with pytest.raises(TypeError, match=r"^'int' object cannot be cast as 'Formula'$"):
        mm.add("c", 1)
    with pytest.raises(TypeError, match=r"^expected a Formula or its string$"):
        mm.add_probabilistic("c", 1, gaussian_registry())
    with pytest.raises(kv.SemanticError):
        mm.add("c", "next(next(x > 0))")
    assert len(mm) == 1


def test_multi_equals_entries_run_alone():
    texts = {"f": FORMULA, "g": "eventually[0, 1.5](x > 1)", "h": "(x > 0) since[0, 2] (y > 0)"}
    trace = trace_xy(30)
    mm = kv.MultiMonitor()
    for k, text in texts.items():
        mm.add(k, text)
    alone = {k: kv.OnlineMonitor(t).run(trace) for k, t in texts.items()}
    for i, t in enumerate(trace.times):
        out = mm.update(t, {"x": trace["x"][i], "y": trace["y"][i]})
        for k in texts:
            assert fields(out[k]) == fields(alone[k][i])


def test_multi_failing_update_changes_nothing():
    mm = kv.MultiMonitor()
    mm.add("p", "x > 0")
    mm.add("q", "y > 0")
    with pytest.raises(kv.SemanticError, match="variable `y`"):
        mm.update(1, {"x": 1})
    # The entry over x did not consume time 1, so the retry succeeds.
    out = mm.update(1, {"x": 1, "y": 2})
    assert (out["p"].value, out["q"].value) == (1, 2)
    mm.add("late", "x > 0")
    with pytest.raises(kv.EvaluationError, match=r"^trace times must strictly increase, but time 0.5 does not follow 1$"):
        mm.update(0.5, {"x": 1, "y": 1})
    mm.reset()
    assert set(mm.update(0.5, {"x": 1, "y": 1})) == {"p", "q", "late"}


def test_multi_probabilistic_entries():
    mm = kv.MultiMonitor()
    mm.add_probabilistic("p", "P >= 0.5 (x > 0)", gaussian_registry(0.1), kv.SmcConfig(samples=50))
    mm.add("d", "x > 0")
    assert mm.probabilities() == {"p": None, "d": None}
    mm.update(0, {"x": 1})
    assert mm.probability("p") == 1.0 and mm.probabilities() == {"p": 1.0, "d": None}
    with pytest.raises(TypeError, match=r"^argument 'lifting': 'int' object cannot be cast as 'LiftingRegistry'$"):
        mm.add_probabilistic("p", "x > 0", 1)
    with pytest.raises(TypeError, match=r"^argument 'config': 'int' object cannot be cast as 'SmcConfig'$"):
        mm.add_probabilistic("p", "x > 0", kv.LiftingRegistry(), 1)


# The size check counts what a copy of the ensemble really takes (its
# generator, its nodes and their first window buffers: a kilobyte or more),
# not a hundred bytes. 5e7 copies, or as many as fit the machine at 300 bytes
# each, are refused at once, before any copy is made: the child runs under an
# address space limit that any attempt to build them would hit with a bare
# MemoryError. Moderate counts are still built there.
SIZE_CHILD = r"""
import os, resource, sys
import _kavrel as kv
# AddressSanitizer reserves terabytes of address space for its shadow memory
# and cannot start its allocator under such a limit.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
reg = kv.LiftingRegistry()
reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0))
samples = max(5 * 10**7, os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 300)
mm = kv.MultiMonitor()
for body in sys.argv[1:]:
    formula = f"P >= 0.5 ({body})"
    for build in (lambda n: kv.OnlineMonitor.with_lifting(formula, reg, kv.SmcConfig(samples=n)),
                  lambda n: mm.add_probabilistic(body, formula, reg, kv.SmcConfig(samples=n))):
        try:
            build(samples)
            print("built")
        except MemoryError as e:
            print(type(e).__name__, e)
    kv.OnlineMonitor.with_lifting(formula, reg, kv.SmcConfig(samples=2 * 10**5)).update(0.0, {"x": 0.5})
    mm.add_probabilistic(body, formula, reg, kv.SmcConfig(samples=10**5))
print(mm.ids, sorted(mm.update(0.0, {"x": 0.5})), samples)
"""


def test_lifted_sample_counts_are_checked_against_what_a_copy_takes():
    bodies = ["always[0, 50](x < 1)", "x < 1"]
    out = subprocess.run([sys.executable, "-c", SIZE_CHILD, *bodies], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    samples = int(lines[-1].split()[-1])
    # Without the limit (under AddressSanitizer) the machine's memory binds.
    bound = ("this machine's memory" if "libasan" in os.environ.get("LD_PRELOAD", "")
             else "this process's address-space limit")
    refusal = (f"MemoryError sample count {samples} is too large for {bound}: the lifted monitor keeps one copy of "
               "its body's monitor per sample")
    assert lines[:-1] == [refusal] * 4
    assert lines[-1] == f"{bodies} {sorted(bodies)} {samples}"


OUT_OF_MEMORY_CHILD = r"""
import resource
import _kavrel as kv
reg = kv.LiftingRegistry()
reg.register("x", kv.NoiseModel.gaussian(0.0, 0.001))
reg.register("y", kv.NoiseModel.gaussian(0.0, 1.0))
def build():
    mm = kv.MultiMonitor()
    # Stepped first, so its call is done when the next entry runs out of memory.
    mm.add_probabilistic("y", "P >= 0.5 (y > 0)", reg, kv.SmcConfig(samples=50, seed=1))
    # x falls, so each copy's window keeps every sample and its buffer doubles.
    mm.add_probabilistic("x", "P >= 0.5 (eventually[0, 5000](x > 0))", reg, kv.SmcConfig(samples=20000, seed=2))
    mm.add("plain", "once[0, 3](y > 0)")
    return mm
def results(out):
    return {k: repr(v) for k, v in out.items()}
samples = [(float(k), {"x": 5000.0 - k, "y": float(k * 7 % 5 - 2)}) for k in range(2000)]
mm = build()
status = open("/proc/self/status").read()
size = int(next(line.split()[1] for line in status.splitlines() if line.startswith("VmSize:"))) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), hard))
failed = None
for k, (t, values) in enumerate(samples):
    before = mm.probabilities()
    try:
        mm.update(t, values)
    except MemoryError as e:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        failed, message = k, str(e)
        break
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(failed is not None and failed >= 16, mm.probabilities() == before)
print(message)
twin = build()
expected = [results(twin.update(t, values)) for t, values in samples[:failed + 10]]
print([results(mm.update(t, values)) for t, values in samples[failed:failed + 10]] == expected[failed:])
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot start under a limit on the address space")
def test_multi_update_that_runs_out_of_memory_changes_nothing():
    # The lifted entries' buffers grow until an update runs out of memory; the
    # sample is then taken back from every entry, the one done before it
    # included, and sent again it gives what a twin that never failed gives.
    out = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "True True", "out of memory while allocating the window buffers of the lifted monitor's 20000 copies", "True"]


# Under an address-space limit, the size check of a lifted monitor counts what
# the allocator holds inside the address space already (free blocks, and the
# room its thread heaps keep reserved), not only what lies above it. A twin
# process measures how much address space building and running the monitor
# takes; under a limit that leaves that much and a little more, the same work
# is built and run, not refused.
ADDRESS_SPACE_CHILD = r"""
import gc, os, resource, sys
import numpy as np
import _kavrel as kv
reg = kv.LiftingRegistry()
reg.register("x", kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseInteraction.Additive)
tr = kv.Trace(np.arange(20.0), {"x": np.zeros(20)})
kv.Formula.parse("P >= 0.5 (x < 1)").check_distribution(tr, reg, kv.SmcConfig(samples=1000))  # workers up
formula = sys.argv[1]
if sys.argv[2] == "rebuild":
    kv.OnlineMonitor.with_lifting(formula, reg, kv.SmcConfig(samples=100000, seed=4)).update(0.0, {"x": 0.0})
    gc.collect()
def size():
    return int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
before = size()
if len(sys.argv) > 3:
    resource.setrlimit(resource.RLIMIT_AS, (before + int(sys.argv[3]), resource.RLIM_INFINITY))
try:
    m = kv.OnlineMonitor.with_lifting(formula, reg, kv.SmcConfig(samples=100000, seed=4))
    p = [m.update(float(k), {"x": 0.0}).value for k in range(60)][-1], m.last_probability()
    print(size() - before, p)
except MemoryError as e:
    print("MemoryError", e)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot start under a limit on the address space")
@pytest.mark.parametrize("formula,how", [
    ("P >= 0.5 (always[0, 10](x < 1))", "first"),
    ("P >= 0.5 ((x < 1) until[0, 20] (x > 2))", "rebuild"),
])
def test_lifted_monitor_that_fits_an_address_space_limit_is_built(formula, how):
    def run(*extra):
        out = subprocess.run([sys.executable, "-c", ADDRESS_SPACE_CHILD, formula, how, *extra],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()
    free = run()
    taken, _, result = free.partition(" ")
    limited = run(str(int(taken) + (24 << 20)))
    assert limited.partition(" ")[2] == result


def test_multi_is_bound_to_its_thread():
    mm = kv.MultiMonitor()
    err = run_in_thread(lambda: len(mm)).get("error")
    assert str(err) == "_kavrel::monitor::MultiMonitor is unsendable, but sent to another thread"


# ---------------------------------------------------------------------------
# Monitor


def test_monitor_streaming():
    m = kv.Monitor("always[0, 1](x > 0)")
    assert repr(m) == "Monitor(always[0, 1](x > 0))"
    assert m.last_probability() is None
    assert m.reset() is None  # nothing streamed yet
    assert repr(m.update(0, {"x": 1})) == "Robustness(value=-inf, lower=-inf, upper=1, satisfied=False)"
    assert repr(m.update(1, {"x": 2})) == "Robustness(value=1, satisfied=True)"
    assert m.last_probability() is None
    p = kv.Monitor("P >= 0.5 (x > 0)")
    for _ in range(2):
        with pytest.raises(kv.SemanticError, match=r"^unsupported: probabilistic operators need the statistical monitor$"):
            p.update(0, {"x": 1})
    n = kv.Monitor("x > 0")
    assert n.symbol_index("q") is None
    n.update(3, {"x": 1})
    n.reset()
    assert n.update(0, {"x": 1}).value == 1


def test_monitor_offline_and_config():
    trace = trace_xy(20)
    text = "always[0, 1](x > 0)"
    d = kv.Monitor(text)
    f = kv.Formula.parse(text)
    assert d.robustness(trace) == f.robustness(trace)
    assert d.robustness_signal(trace).tolist() == f.robustness_signal(trace).tolist()
    assert [(s.start, s.end) for s in d.violations(trace)] == [(s.start, s.end) for s in f.violations(trace)]
    dense = kv.Monitor(text, kv.Config(kv.TimeMode.Dense))
    assert dense.robustness(trace) == f.robustness_dense(trace)
    assert dense.robustness_signal(trace).tolist() == f.robustness_dense_signal(trace).tolist()
    assert dense.config.time == kv.TimeMode.Dense and repr(d.config) == "Config(time=TimeMode.Discrete)"
    assert str(dense.formula) == str(f) and isinstance(dense.formula, kv.Formula)
    with pytest.raises(kv.SemanticError):
        kv.Monitor("x * x > 0", kv.Config(kv.TimeMode.Dense)).robustness(trace)
    with pytest.raises(kv.EvaluationError, match=r"^cannot evaluate robustness over an empty trace"):
        d.robustness_signal(kv.Trace([], {"x": []}))
    with pytest.raises(TypeError, match=r"^argument 'config': 'SmcConfig' object cannot be cast as 'Config'$"):
        kv.Monitor(1, kv.SmcConfig())
    assert repr(kv.Monitor(text, None).config) == "Config(time=TimeMode.Discrete)"


def test_monitor_checks_use_the_config_settings():
    reg = gaussian_registry(0.5)
    trace = kv.Trace([0.0, 1.0], {"x": [0.4, 0.2]})
    text = "P >= 0.5 (always[0, 1](x > 0))"
    got = kv.Monitor(text).check(trace, reg)
    want = kv.Formula.parse(text).check(trace, reg, kv.SmcConfig())
    assert (got.probability, got.satisfactions, got.samples) == (want.probability, want.satisfactions, 10000)
    with pytest.raises(kv.SemanticError):
        kv.Monitor("x > 0").check(trace, reg)
    sprt = kv.SprtConfig(p0=0.4, p1=0.6)
    a = kv.Monitor(text).check_sequential(trace, reg, sprt)
    b = kv.Formula.parse(text).check_sequential(trace, reg, sprt)
    assert (a.verdict, a.samples) == (b.verdict, b.samples)
    with pytest.raises(TypeError, match=r"^argument 'config': "):
        kv.Monitor(text).check_sequential(trace, reg, kv.SmcConfig())
    with pytest.raises(TypeError, match=r"^argument 'lifting': "):
        kv.Monitor(text).check(trace, 1)


def test_monitor_check_rare_uses_the_splitting_settings():
    noise = [kv.NoiseModel.gaussian(0.0, 0.3)]
    model = kv.SimModel(["x"], 1.0, 20, [kv.SimExpr.constant(0.0)], [kv.SimExpr.prev(0) + kv.SimExpr.noise(0)], noise)
    system = model.to_stochastic_system()
    text = "P >= 0.9 (always (x < 2))"
    got = kv.Monitor(text).check_rare(system)
    want = kv.Formula.parse(text).check_rare_event(system, kv.RareEventConfig())
    assert (got.probability, got.violation_probability, got.holds, got.simulations) == (
        want.probability, want.violation_probability, want.holds, want.simulations)
    with pytest.raises(TypeError, match=r"^argument 'system': 'int' object cannot be cast as 'StochasticSystem'$"):
        kv.Monitor(text).check_rare(1)
    assert kv.Monitor.check_rare.__doc__.endswith("The rare-event estimate under the monitor's splitting settings.")


def test_monitor_is_bound_to_its_thread():
    m = kv.Monitor("x > 0")
    err = run_in_thread(lambda: m.robustness(trace_xy(3))).get("error")
    assert str(err) == "_kavrel::monitor::Monitor is unsendable, but sent to another thread"


# ---------------------------------------------------------------------------
# FormulaBank


def test_formula_bank():
    bank = kv.FormulaBank()
    empty = kv.Trace([], {})
    assert (len(bank), bank.ids, repr(bank), bank.robustness(empty)) == (0, [], "FormulaBank(formulas=0)", {})
    trace = trace_xy(10)
    bank.add("a", "x > 0")
    bank.add("b", kv.Formula.parse("always[0, 1](y < 1)"))
    bank.add("a", "x > 1")
    assert bank.ids == ["a", "b", "a"] and len(bank) == 3 and repr(bank) == "FormulaBank(formulas=3)"
    got = bank.robustness(trace)
    assert list(got) == ["a", "b"]
    assert got["a"] == kv.Formula.parse("x > 1").robustness(trace)
    assert got["b"] == kv.Formula.parse("always[0, 1](y < 1)").robustness(trace)
    dense = bank.robustness_dense(trace)
    assert dense["b"] == kv.Formula.parse("always[0, 1](y < 1)").robustness_dense(trace)
    with pytest.raises(kv.EvaluationError, match=r"^cannot evaluate robustness over an empty trace"):
        bank.robustness(empty)
    with pytest.raises(TypeError, match=r"^'int' object cannot be cast as 'Formula'$"):
        bank.add("c", 1)
    with pytest.raises(TypeError, match=r"^argument 'trace': 'int' object cannot be cast as 'Trace'$"):
        bank.robustness(1)


def test_formula_bank_first_failure_wins():
    bank = kv.FormulaBank()
    bank.add("ok", "x > 0")
    bank.add("missing", "z > 0")
    bank.add("p", "P >= 0.5 (x > 0)")
    with pytest.raises(kv.SemanticError, match="variable `z`"):
        bank.robustness(trace_xy(4))
    only_p = kv.FormulaBank()
    only_p.add("p", "P >= 0.5 (x > 0)")
    with pytest.raises(kv.EvaluationError, match=r"^the probabilistic operator `P` needs statistical evaluation"):
        only_p.robustness(trace_xy(4))
    # Not bound to a thread.
    assert run_in_thread(lambda: len(bank))["value"] == 3


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_lifted_copies_do_not_reserve_their_windows_up_front():
    # Taking every copy's first window capacity at once would reserve about
    # 1.3 GB here; the copies start small and grow as samples arrive.
    reg = gaussian_registry(0.1, ("x", "y"))
    before = resident_bytes()
    m = kv.OnlineMonitor.with_lifting("P >= 0.9 (always[0, 100](x > 0) && once[0, 50](y > 0))", reg)
    m.update(0, {"x": 1, "y": 1})
    assert resident_bytes() - before < 200 * 2**20
    r = m.update(1, {"x": 1, "y": 1})
    assert not r.resolved and m.last_probability() == 0
