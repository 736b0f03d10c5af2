"""Ctrl-C during a long call: each call below is given a budget that would keep it
busy for hours; SIGINT must end it with KeyboardInterrupt, and the objects it used
must then give what fresh ones give. Every case runs in a child process that the
test kills when it does not answer in time, so a call that ignores the signal fails
its case instead of hanging the suite."""
import json
import select
import signal
import subprocess
import sys
import time

import pytest

import _kavrel as kv

needs_gpu = pytest.mark.skipif(not kv.gpu.is_available(), reason="no GPU adapter")

# The child builds a case's objects, says "ready", and makes the long call; after
# the interruption it makes a small call on the same objects and on fresh ones.
CHILD = r'''
import json, os, sys
import numpy as np
import _kavrel as kv

E = kv.SimExpr
F = kv.Formula.parse
S = kv.synthesis


def noisy(noise, text="P >= 0.5 (always[0, 20](x < 1))", T=100):
    reg = kv.LiftingRegistry()
    reg.register("x", noise, kv.NoiseInteraction.Additive)
    return F(text), kv.Trace(np.arange(T, dtype=float), {"x": np.zeros(T)}), reg


def slow_draws():
    # Every draw lifts 40000 samples of 1024 trials each, about 0.1 s; one
    # processor, so the calling thread's polls alone decide when the call ends
    # and the case loads no more than that processor.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    return noisy(kv.NoiseModel.binomial(1024, 0.5), "P >= 0.5 (x < 512)", 40000)


def walk():
    return kv.SimModel(["x"], 1.0, 100, [E.constant(0.0)], [E.prev(0) + E.noise(0)],
                       [kv.NoiseModel.gaussian(0.0, 0.1)])


def integrator(horizon):
    return kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, horizon)


def box(n):
    return kv.Bounds([-1.0] * n, [1.0] * n)


def nested(n):
    text = "x > 0"
    for _ in range(n):
        text = f"always[0, 1]({text})"
    return F(text)


def qp_program(n, m):
    # Badly scaled: the dual ascent needs far more than a second to settle.
    rng = np.random.default_rng(1)
    p = np.diag(np.geomspace(1.0, 1e4, n)).tolist()
    return p, (rng.normal(size=n) * 100).tolist(), rng.normal(size=(m, n)).tolist(), np.abs(rng.normal(size=m)).tolist()


def leading(rows, k):
    return [row[:k] for row in rows[:k]]


def chance():
    system = kv.SimModel(["x"], 1.0, 3, [E.noise(0)], [E.prev(0)], [kv.NoiseModel.uniform(0.0, 1.0)])
    return kv.ChanceConstraint(F("always[0, 2](x >= 0.3)"), 0.2), system.to_stochastic_system()


def smc(samples, seed=3):
    return kv.SmcConfig(samples=samples, seed=seed)


SPRT = dict(p0=0.5, p1=0.5000001, alpha=1e-9, beta=1e-9)

PAST = "P >= 0.5 (historically[0, 2](x < 1))"


def lifting(slow=False):
    # The slow model scans 40000 mixture weights per draw, so that an update
    # of a small ensemble takes long.
    k = 40000 if slow else 1
    model = kv.NoiseModel.mixture([0.0] * (k - 1) + [1.0], [kv.NoiseModel.gaussian(0.0, 1.0)] * k)
    reg = kv.LiftingRegistry()
    reg.register("x", model, kv.NoiseInteraction.Additive)
    return reg


def multi(slow=True):
    m = kv.MultiMonitor()
    m.add("plain", "x < 1")
    m.add_probabilistic("fast", PAST, lifting(), smc(2000))
    if slow:
        m.add_probabilistic("slow", PAST, lifting(slow=True), smc(40000))
    return m


def multi_state(m):
    return [m.ids, [(k, r.value) for k, r in m.update(0.0, {"x": 0.5}).items()], m.probabilities()]


def windows(n):
    return kv.Trace(np.arange(n) * 0.1, {"x": np.sin(np.arange(n) * 0.7)})


def replayed(m):
    return [[r.lower, r.upper] for r in m.run(windows(40))] + [m.last_probability()]


WINDOWS = "P >= 0.5 (always[0, 1](x < 0.9) && (x < 0.99) since[0.2, 2] (x > -0.5))"

DENSE = "(always[0, 50](x < 0.9) until[0, 200] eventually[0, 30](y > 0.5)) or historically[0, 40](x > -0.9)"


def waves(n=4 * 10**6):
    # Made by NumPy in a moment; dense robustness over it takes several seconds.
    t = np.arange(n, dtype=float)
    return F(DENSE), kv.Trace(t, {"x": np.sin(0.001 * t), "y": np.cos(0.0013 * t)})


def dense_state(o):
    # The formula over a short trace, and a cheap formula over the long one.
    return [o[0].robustness_dense_signal(waves(500)[1]).tolist(), F("x > 0.5").robustness_dense(o[1])]

# name: (objects, long call, small call)
CASES = {
    # A bootstrap model keeps the estimate on the CPU.
    "check": (lambda: noisy(kv.NoiseModel.bootstrap([-1.5, 0.5, 2.0])),
              lambda o: o[0].check(o[1], o[2], smc(10**9)),
              lambda o: o[0].check(o[1], o[2], smc(2000)).satisfactions),
    # 99999 samples keep the estimate on the CPU.
    "check_slow_draws": (slow_draws,
                         lambda o: o[0].check(o[1], o[2], smc(99999)),
                         lambda o: o[0].check(o[1], o[2], smc(3)).satisfactions),
    "check_gpu": (lambda: noisy(kv.NoiseModel.gaussian(0.0, 1.0), "P >= 0.5 (x < 1)", 4),
                  lambda o: o[0].check(o[1], o[2], smc(10**10)),
                  lambda o: o[0].check(o[1], o[2], smc(100000)).satisfactions),
    "check_distribution": (lambda: noisy(kv.NoiseModel.gaussian(0.0, 1.0)),
                           lambda o: o[0].check_distribution(o[1], o[2], smc(2 * 10**7)),
                           lambda o: [r.satisfactions if i == 0 else r.mean
                                      for i, r in enumerate(o[0].check_distribution(o[1], o[2], smc(1000)))]),
    # The values of a billion draws take 8 GB, zeroed before the first draw.
    "check_distribution_buffer": (lambda: noisy(kv.NoiseModel.gaussian(0.0, 1.0), "P >= 0.5 (x < 1)", 4),
                                  lambda o: o[0].check_distribution(o[1], o[2], smc(10**9)),
                                  lambda o: o[0].check_distribution(o[1], o[2], smc(1000))[1].mean),
    "check_sequential": (lambda: noisy(kv.NoiseModel.gaussian(0.0, 1.0)),
                         lambda o: o[0].check_sequential(o[1], o[2], kv.SprtConfig(**SPRT, max_samples=2**62)),
                         lambda o: o[0].check_sequential(o[1], o[2], kv.SprtConfig(**SPRT, max_samples=300)).samples),
    # Each draw walks a window over 50 samples: a long tile of draws on the device.
    "check_gpu_temporal": (lambda: noisy(kv.NoiseModel.gaussian(0.0, 1.0), "P >= 0.5 (always[0, 5](x < 2))", 50),
                           lambda o: o[0].check(o[1], o[2], smc(10**11)),
                           lambda o: o[0].check(o[1], o[2], smc(2000)).satisfactions),
    "check_rare_event": (lambda: (F("P >= 0.99 (always (x < 3))"), walk().to_stochastic_system()),
                         lambda o: o[0].check_rare_event(o[1], kv.RareEventConfig(particles=10**6)),
                         lambda o: o[0].check_rare_event(o[1], kv.RareEventConfig(particles=64)).probability),
    "check_rare_event_gpu": (lambda: (F("P >= 0.99 (always (x < 3))"), walk()),
                             lambda o: o[0].check_rare_event_gpu(o[1], kv.RareEventConfig(particles=2**18)),
                             lambda o: o[0].check_rare_event_gpu(o[1], kv.RareEventConfig(particles=256)).levels),
    "synthesize_cmaes": (lambda: (integrator(20), F("always (x < 1) and eventually (x > 0.5)"), box(20)),
                         lambda o: S.synthesize(*o, backend=kv.Backend.CmaEs, max_iters=2**62, population=5000),
                         lambda o: S.synthesize(*o, backend=kv.Backend.CmaEs, max_iters=3).robustness),
    # Each gradient of 1500 inputs takes seconds; the small call only shows the objects still work.
    "synthesize_gradient": (lambda: (integrator(1500), F("always (x < 100) and eventually (x > 0.5)")),
                            lambda o: S.synthesize(*o, backend=kv.Backend.Gradient, max_iters=2**62),
                            lambda o: S.synthesize(*o, backend=kv.Backend.CmaEs, max_iters=1).robustness),
    "synthesize_milp": (lambda: (integrator(4), nested(6), box(4)),
                        lambda o: S.synthesize(*o),
                        lambda o: S.synthesize(o[0], F("always (x > 0)"), o[2]).robustness),
    "falsify": (lambda: (F("always (x < 100)"), integrator(20), box(20)),
                lambda o: o[0].falsify(o[1], o[2], kv.CmaConfig(max_generations=2**62, tol_step=0.0)),
                lambda o: o[0].falsify(o[1], o[2], kv.CmaConfig(max_generations=3)).robustness),
    "solve_qp": (lambda: qp_program(100, 1000),
                 lambda o: S.solve_qp(*o, max_iters=2**64 - 1),
                 lambda o: S.solve_qp(*o, max_iters=5).tolist()),
    # The factor and the inverse of P take a minute before the first trial.
    "solve_qp_setup": (lambda: (np.eye(2500).tolist(), [0.0] * 2500, [[1.0] * 2500], [1.0]),
                       lambda o: S.solve_qp(*o, max_iters=2**64 - 1),
                       lambda o: S.solve_qp(leading(o[0], 3), o[1][:3], [r[:3] for r in o[2]], o[3]).tolist()),
    # The convex path's roll-out, terms and QP set-up, with a budget of hours;
    # the small call's budget of 0 leaves one gradient trial.
    "controller_convex": (lambda: (integrator(2000), F("always (x >= 1)"), box(2000)),
                          lambda o: kv.Controller(o[0], o[1], 1, 10**13, o[2]).control([0.0]),
                          lambda o: kv.Controller(o[0], o[1], 1, 0, o[2]).control([0.0]).tolist()),
    # From the second generation on, each eigendecomposition of C takes seconds.
    "synthesize_cmaes_wide": (lambda: (integrator(1000), F("always (x < 1) and eventually (x > 0.5)"), box(1000)),
                              lambda o: S.synthesize(*o, backend=kv.Backend.CmaEs, max_iters=2**62),
                              lambda o: S.synthesize(*o, backend=kv.Backend.CmaEs, max_iters=1).robustness),
    "chance_validate": (chance,
                        lambda o: o[0].validate(o[1], 10**12, 1),
                        lambda o: o[0].validate(o[1], 500, 1).lower_bound),
    # Lifted monitors: building the ensemble, one update, a replay of many
    # updates, and a multi-monitor update whose second lifted entry is stopped.
    "with_lifting": (lambda: (F(PAST), lifting()),
                     lambda o: kv.OnlineMonitor.with_lifting(o[0], o[1], smc(5 * 10**6)),
                     lambda o: replayed(kv.OnlineMonitor.with_lifting(o[0], o[1], smc(1000)))),
    "add_probabilistic": (lambda: (multi(slow=False), lifting()),
                          lambda o: o[0].add_probabilistic("big", PAST, o[1], smc(5 * 10**6)),
                          lambda o: multi_state(o[0])),
    "lifted_update": (lambda: kv.OnlineMonitor.with_lifting(PAST, lifting(slow=True), smc(40000)),
                      lambda m: m.update(0.0, {"x": 0.5}),
                      lambda m: [m.update(0.0, {"x": 0.5}).value, m.last_probability()]),
    "lifted_run": (lambda: kv.OnlineMonitor.with_lifting(WINDOWS, lifting(), smc(20000)),
                   lambda m: m.run(windows(10**5)),
                   replayed),
    "multi_update": (multi,
                     lambda m: m.update(0.0, {"x": 0.5}),
                     multi_state),
    "robustness_dense": (waves, lambda o: o[0].robustness_dense(o[1]), dense_state),
    "robustness_dense_signal": (waves, lambda o: o[0].robustness_dense_signal(o[1]), dense_state),
}

make, long_call, small_call = CASES[sys.argv[1]]
objects = make()
print("ready", flush=True)
try:
    long_call(objects)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as e:
    outcome = f"{type(e).__name__}: {e}"
print(outcome, flush=True)
print(json.dumps({"after": small_call(objects), "fresh": small_call(make())}), flush=True)
'''

CPU_CASES = ["check", "check_distribution", "check_sequential", "check_rare_event", "synthesize_cmaes",
             "synthesize_gradient", "synthesize_milp", "falsify", "solve_qp", "solve_qp_setup", "controller_convex",
             "synthesize_cmaes_wide", "chance_validate"]
LIFTED_CASES = ["with_lifting", "add_probabilistic", "lifted_update", "lifted_run", "multi_update"]
GPU_CASES = ["check_gpu", "check_gpu_temporal", "check_rare_event_gpu"]

# (seconds into the call before the signal, seconds the call has to answer)
# where the default (0.3, within) does not fit. The temporal GPU case is signalled
# once the device is busy with draws and answers within a second, long before
# the device could finish a tile. The dense signal is stopped later, in its
# Until sweep, which follows the window operators that make its operands.
SIGNAL_TIMING = {"check_gpu_temporal": (1.5, 1.0), "robustness_dense_signal": (2.5, 1.0)}


def read_line(proc, timeout):
    """The child's next line, or None when it says nothing within `timeout` seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip() if ready else None


def default_sigint():
    # A suite started as a background job of a non-interactive shell inherits an
    # ignored SIGINT, and a Python started so installs no handler for it: give
    # each child the disposition of a program started in a terminal.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupt(case, within=10):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=default_sigint)
    try:
        assert read_line(proc, 60) == "ready", proc.stderr.read() if proc.poll() is not None else "no answer"
        delay, limit = SIGNAL_TIMING.get(case, (0.3, within))
        time.sleep(delay)  # well inside the call
        proc.send_signal(signal.SIGINT)
        # By default a hang guard, not a measure of speed: polling is meant to stop the call within 0.2 s.
        outcome = read_line(proc, limit)
        assert outcome is not None, f"{case} did not answer SIGINT within {limit} s"
        # The last line may already sit in the reader's buffer, which communicate()
        # would skip: read on through the same buffered reader. The child writes far
        # less than a pipe holds, so waiting first cannot block it.
        proc.wait(timeout=60)
        out, err = proc.stdout.read(), proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    return outcome, json.loads(out)


@pytest.mark.parametrize("case", CPU_CASES + [pytest.param(c, marks=needs_gpu) for c in GPU_CASES])
def test_sigint_ends_a_long_call_and_leaves_its_objects_working(case):
    outcome, small = interrupt(case)
    assert outcome == "KeyboardInterrupt"
    assert small["after"] == small["fresh"]


def test_sigint_ends_sampling_with_slow_draws_within_a_second():
    # A poll every sixteen draws would let about 1.5 s pass here.
    outcome, small = interrupt("check_slow_draws", within=1.0)
    assert outcome == "KeyboardInterrupt"
    assert small["after"] == small["fresh"]


def test_sigint_ends_check_distribution_while_its_values_are_zeroed():
    # Zeroing them took seconds without a poll.
    outcome, small = interrupt("check_distribution_buffer", within=2)
    assert outcome == "KeyboardInterrupt"
    assert small["after"] == small["fresh"]


# A lifted ensemble's work grows with its size, and one that is not stopped
# finishes in a few seconds: the guard is tighter here, so that it fails.
@pytest.mark.parametrize("case", LIFTED_CASES)
def test_sigint_stops_a_lifted_monitor_and_leaves_it_as_it_was(case):
    outcome, small = interrupt(case, within=2)
    assert outcome == "KeyboardInterrupt"
    assert small["after"] == small["fresh"]


# Dense robustness polls in every pass over the trace (the window operators
# early in the call, the Until sweep later): it answers within a second.
@pytest.mark.parametrize("case", ["robustness_dense", "robustness_dense_signal"])
def test_sigint_ends_dense_robustness_within_a_second(case):
    outcome, small = interrupt(case, within=1.0)
    assert outcome == "KeyboardInterrupt"
    assert small["after"] == small["fresh"]


# Short lifted calls, made one after another: a call looks for Ctrl-C only every
# so often, so a signal that comes in the middle of a short call often finds the
# call past its last paced look, its work still to be kept. The call must then be
# taken back too, so that the sample it carried is accepted when sent again. In
# each round the child wakes a helper process just before it starts its calls;
# the helper sends SIGINT shortly after, so the signal comes inside the round's
# first call, far from its end. The child sends the interrupted sample again, and
# at last compares every answer with a twin that was never interrupted.
SHORT_CALLS_CHILD = r'''
import signal, subprocess, sys
import _kavrel as kv

signal.signal(signal.SIGINT, signal.default_int_handler)
FORMULA = "P >= 0.5 (always[0, 5](x < 1))"
# Says it is ready, then sends SIGINT half a millisecond after each byte it reads:
# inside the call that the byte announced, which takes a few milliseconds.
HELPER = ("import os, signal, sys, time\nprint(flush=True)\nwhile sys.stdin.buffer.read(1):\n"
          "    time.sleep(0.0005)\n    os.kill(os.getppid(), signal.SIGINT)\n")


def registry():
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 0.3), kv.NoiseInteraction.Additive)
    return reg


def config(samples=50000):
    # A call takes about ten milliseconds: under the time between two paced
    # looks, and long enough that a helper slowed by a loaded machine still
    # signals inside it.
    return kv.SmcConfig(samples=samples, seed=1)


def online(samples=50000):
    return kv.OnlineMonitor.with_lifting(FORMULA, registry(), config(samples))


def multi():
    m = kv.MultiMonitor()
    m.add("plain", "x < 1")
    m.add_probabilistic("lifted", FORMULA, registry(), config())
    return m


def x(k):
    return 0.15 * (k % 9)


def answer(r, p):
    return (r.lower, r.upper, p)


# Call k of a replay replays the samples 2k and 2k + 1. The traces are made
# beforehand, so that the signal comes inside the replay and not while its
# trace is made.
TRACES = [kv.Trace([2.0 * k, 2.0 * k + 1], {"x": [x(2 * k), x(2 * k + 1)]}) for k in range(1000)]


def run(m, k):
    return [answer(r, None) for r in m.run(TRACES[k])] + [m.last_probability()]


# call k sends sample k (or samples) and gives what the monitor answers
CALLS = {
    "update": (online, lambda m, k: answer(m.update(float(k), {"x": x(k)}), m.last_probability())),
    "update_packed": (online, lambda m, k: answer(m.update_packed(float(k), [x(k)]), m.last_probability())),
    # Half the copies: a replay steps two samples.
    "run": (lambda: online(25000), run),
    "multi_update": (multi, lambda m, k: [(i, answer(r, m.probability(i))) for i, r in
                                          m.update(float(k), {"x": x(k)}).items()]),
}

make, call = CALLS[sys.argv[1]]
m = make()
answers = [call(m, 0)]
helper = subprocess.Popen([sys.executable, "-c", HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
helper.stdout.readline()
for _ in range(int(sys.argv[2])):
    try:
        helper.stdin.write(b"!")
        helper.stdin.flush()
        while True:
            answers.append(call(m, len(answers)))
    except KeyboardInterrupt:
        pass
    try:
        answers.append(call(m, len(answers)))
    except Exception as e:
        print(f"{type(e).__name__}: {e}", flush=True)
        break
helper.stdin.close()
helper.wait()
twin = make()
print("same" if answers == [call(twin, k) for k in range(len(answers))] else "different", flush=True)
'''


@pytest.mark.parametrize("call", ["update", "update_packed", "run", "multi_update"])
def test_sigint_inside_a_short_lifted_call_takes_it_back(call):
    proc = subprocess.run([sys.executable, "-c", SHORT_CALLS_CHILD, call, "12"], capture_output=True, text=True,
                          timeout=120)  # a hang guard
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[0] == "same", proc.stdout
