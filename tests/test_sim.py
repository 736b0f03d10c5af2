"""SimExpr, SimModel and StochasticSystem: representations, validation
messages in their order, guarded evaluation, draws pinned by the generator's
known answers, simulation failures, and the thread binding of systems."""
import math
import sys

import numpy as np
import pytest
from scipy import stats

import _kavrel as kv
from thread_helpers import run_in_thread

E = kv.SimExpr
N = kv.NoiseModel
U42 = [0.6818961923066714, 0.950275407672484, 0.4275164028565197, 0.6273605211973403]
CONFIG = "invalid sim model configuration: "


def model(variables, dt, horizon, init, advance, noise=()):
    return kv.SimModel(variables, dt, horizon, list(init), list(advance), list(noise))


def same(a, b):
    assert a.times.tolist() == b.times.tolist()
    assert a.variables == b.variables
    for name in a.variables:
        assert a[name].tolist() == b[name].tolist(), name


# ---------------------------------------------------------------------------
# SimExpr


@pytest.mark.parametrize("build, text", [
    (lambda: E.prev(0) + 1.0, "Add(Prev(0), Const(1.0))"),
    (lambda: 1.0 + E.prev(0), "Add(Const(1.0), Prev(0))"),
    (lambda: 2 / E.time(), "Div(Const(2.0), Time)"),
    (lambda: 2.0 - E.noise(3), "Sub(Const(2.0), Noise(3))"),
    (lambda: E.time() * True, "Mul(Time, Const(1.0))"),
    (lambda: E.prev(1) / E.prev(2), "Div(Prev(1), Prev(2))"),
    (lambda: E.constant(1e20), "Const(1e20)"),
    (lambda: E.constant(0.5), "Const(0.5)"),
    (lambda: E.constant(1e-5), "Const(1e-5)"),
    (lambda: E.constant(math.nan), "Const(NaN)"),
    (lambda: E.constant(-math.inf), "Const(-inf)"),
    (lambda: abs(E.prev(0)), 'Call("abs", [Prev(0)])'),
    (lambda: E.prev(0).call("atan"), 'Call("atan", [Prev(0)])'),
    (lambda: E.prev(0).call('q"\n'), r'Call("q\"\n", [Prev(0)])'),
    (lambda: E.time().min(3).max(E.noise(0)), 'Call("max", [Call("min", [Time, Const(3.0)]), Noise(0)])'),
] + [(lambda f=f: getattr(E.time(), f)(), f'Call("{f}", [Time])')
     for f in ["sin", "cos", "tan", "sqrt", "exp", "log", "ln", "floor", "ceil"]])
def test_representation(build, text):
    assert repr(build()) == f"SimExpr({text})"


def test_operands_are_copied_and_unchanged():
    a = E.prev(0)
    b = a + a
    c = b * 2
    assert repr(a) == "SimExpr(Prev(0))"
    assert repr(b) == "SimExpr(Add(Prev(0), Prev(0)))"
    assert repr(c) == "SimExpr(Mul(Add(Prev(0), Prev(0)), Const(2.0)))"


class Floaty:
    def __float__(self):
        return 4.0


class Bad:
    def __float__(self):
        raise ValueError("no")


@pytest.mark.parametrize("call", [
    lambda: E.time() + "a",
    lambda: "a" - E.time(),
    lambda: E.time() * [1.0],
    lambda: E.time() / Bad(),
    lambda: E.time().min("x"),
    lambda: E.time().max(None),
])
def test_operands_that_are_not_numbers(call):
    with pytest.raises(TypeError, match=r"^expected a sim expression or a number$"):
        call()


def test_objects_with_float_are_constants():
    assert repr(E.time() + Floaty()) == "SimExpr(Add(Time, Const(4.0)))"
    assert repr(Floaty() * E.time()) == "SimExpr(Mul(Const(4.0), Time))"


@pytest.mark.parametrize("call", [lambda e: -e, lambda e: e ** 2, lambda e: e // 2, lambda e: e % 2,
                                  lambda e: e < 1])
def test_missing_operators(call):
    with pytest.raises(TypeError):
        call(E.time())


def test_equality_is_identity():
    a = E.time()
    assert a == a and a != E.time()


@pytest.mark.parametrize("call, exc, message", [
    (lambda: E.prev(-1), OverflowError, ""),
    (lambda: E.noise(2**64), OverflowError, ""),
    (lambda: E.prev(1.5), TypeError, "argument 'index': "),
    (lambda: E.constant("x"), TypeError, "argument 'value': "),
    (lambda: E.prev(0).call(1), TypeError, "argument 'name': 'int' object is not a str"),
    (lambda: E(), TypeError, "cannot create 'builtins.SimExpr' instances"),
    (lambda: kv.StochasticSystem(), TypeError, "cannot create 'builtins.StochasticSystem' instances"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(message)


def test_class_surface():
    assert E.__doc__ == "A term in a declarative stochastic update."
    assert E.prev.__doc__ == "The previous value of the variable at `index`."
    assert E.time.__doc__ == "The current time."
    assert E.noise.__doc__ == "A draw from the noise source at `index`."
    assert E.constant.__doc__ is None
    assert E.min.__doc__ == "The smaller of this term and another."
    assert E.max.__doc__ == "The larger of this term and another."
    assert E.prev.__text_signature__ == "(index)"
    assert E.call.__text_signature__ == "($self, name)"
    assert not hasattr(E.time(), "abs")
    assert kv.SimModel.__doc__ == "A declarative stochastic model."
    assert kv.SimModel.__text_signature__ == "(variables, dt, horizon, init, advance, noise)"
    assert kv.SimModel.simulate.__doc__ == "Draw one realization of the model as a trace."
    assert kv.StochasticSystem.__doc__ == "A stochastic system ready for sampling."


# ---------------------------------------------------------------------------
# SimModel construction


@pytest.mark.parametrize("args, message", [
    ((["x"], 0.0, 3, [E.constant(0)], [E.constant(0)]), "dt must be finite and positive, got 0"),
    ((["x"], -0.0, 3, [E.constant(0)], [E.constant(0)]), "dt must be finite and positive, got -0"),
    ((["x"], -1.5, 3, [E.constant(0)], [E.constant(0)]), "dt must be finite and positive, got -1.5"),
    ((["x"], math.nan, 3, [E.constant(0)], [E.constant(0)]), "dt must be finite and positive, got NaN"),
    ((["x"], math.inf, 0, [], []), "dt must be finite and positive, got inf"),
    ((["x"], 1.0, 0, [E.constant(0)], [E.constant(0)]), "horizon must be positive"),
    (([], 1.0, 1, [], []), "at least one variable is required"),
    ((["a", "b", "a"], 1.0, 1, [], []), "variable names must be unique, but `a` is repeated"),
    ((["a", "b"], 1.0, 1, [E.constant(0)], [E.constant(0)] * 2),
     "init and advance each need one expression per variable, got 1 and 2 for 2 variables"),
    ((["a"], 1.0, 1, [E.prev(0)], [E.noise(5)]),
     "an init expression cannot read Prev; the initial state has no previous step"),
    ((["a"], 1.0, 1, [E.noise(0)], [E.noise(1)], [N.dirac(1.0)]), "Noise(1) is out of range for 1 noise sources"),
    ((["a"], 1.0, 1, [E.constant(0)], [E.prev(1)]), "Prev(1) is out of range for 1 variables"),
    ((["a"], 1.0, 1, [E.constant(0)], [E.prev(0).call("atan")]), "unknown function `atan`"),
    ((["a"], 1.0, 1, [E.constant(0)], [E.prev(0).call("min")]), "`min` takes 2 argument(s), got 1"),
    ((["a"], 1.0, 1, [E.constant(0)], [E.prev(0).call("pow")]), "`pow` takes 2 argument(s), got 1"),
    ((["a", "b"], 1.0, 1, [E.constant(0), E.prev(9).call("nope")], [E.prev(7), E.prev(8)]), "unknown function `nope`"),
    ((["a", "b"], 1.0, 1, [E.constant(0)] * 2, [E.prev(1), E.prev(0) + E.prev(7)]),
     "Prev(7) is out of range for 2 variables"),
])
def test_checks_in_order(args, message):
    with pytest.raises(kv.EvaluationError) as info:
        model(*args)
    assert str(info.value) == CONFIG + message


@pytest.mark.parametrize("args, exc, message", [
    (("x", 1.0, 1, [E.constant(0)], [E.constant(0)], []), TypeError, "argument 'variables': "),
    (([1], 1.0, 1, [E.constant(0)], [E.constant(0)], []), TypeError, "argument 'variables': 'int' object is not a str"),
    ((["x"], "a", 1, [E.constant(0)], [E.constant(0)], []), TypeError, "argument 'dt': "),
    ((["x"], 1.0, -1, [E.constant(0)], [E.constant(0)], []), OverflowError, ""),
    ((["x"], 1.0, 2**64, [E.constant(0)], [E.constant(0)], []), OverflowError, ""),
    ((["x"], 1.0, 1.0, [E.constant(0)], [E.constant(0)], []), TypeError, "argument 'horizon': "),
    ((["x"], 1.0, 1, [0.0], [E.constant(0)], []), TypeError, "argument 'init': 'float' object cannot be cast as 'SimExpr'"),
    ((["x"], 1.0, 1, [E.constant(0)], E.constant(0), []), TypeError, "argument 'advance': "),
    ((["x"], 1.0, 1, [E.constant(0)], [E.constant(0)], [E.time()]), TypeError,
     "argument 'noise': 'SimExpr' object cannot be cast as 'NoiseModel'"),
])
def test_constructor_argument_errors(args, exc, message):
    with pytest.raises(exc) as info:
        kv.SimModel(*args)
    assert str(info.value).startswith(message)


def test_attributes_and_representations():
    m = model(("x", "v"), 0.25, 100, [E.constant(0)] * 2, [E.prev(0), E.prev(1)])
    assert m.variables == ["x", "v"] and m.variables is not m.variables
    assert m.dt == 0.25 and m.horizon == 100
    assert repr(m) == 'SimModel(variables=["x", "v"], horizon=100)'
    s = m.to_stochastic_system()
    assert repr(s) == 'StochasticSystem(variables=["x", "v"])'
    assert (s.variables, s.dt, s.horizon) == (["x", "v"], 0.25, 100)
    for obj in (m, s):
        with pytest.raises(AttributeError):
            obj.dt = 1.0
    assert type(s).__name__ == "StochasticSystem"


# ---------------------------------------------------------------------------
# Simulation


def test_counter():
    m = model(["x"], 1.0, 3, [E.constant(0.0)], [E.prev(0) + 1.0])
    for seed in (0, 42, 2**64 - 1):
        t = m.simulate(seed)
        assert t.times.tolist() == [0.0, 1.0, 2.0, 3.0]
        assert t["x"].tolist() == [0.0, 1.0, 2.0, 3.0]


def test_time_reads_the_state_advanced_from():
    t = model(["x"], 0.5, 2, [E.constant(7.0)], [E.time()]).simulate()
    assert t.times.tolist() == [0.0, 0.5, 1.0]
    assert t["x"].tolist() == [7.0, 0.0, 0.5]


def test_times_are_a_running_sum():
    t = model(["x"], 0.1, 3, [E.constant(0.0)], [E.constant(0.0)]).simulate()
    assert t.times.tolist() == [0.0, 0.1, 0.1 + 0.1, 0.1 + 0.1 + 0.1]


def test_uniform_random_walk_follows_the_known_draws():
    u = N.uniform(0.0, 1.0)
    t = model(["x"], 1.0, 3, [E.noise(0)], [E.prev(0) + E.noise(0)], [u]).simulate(42)
    assert t["x"].tolist() == [U42[0], U42[0] + U42[1], U42[0] + U42[1] + U42[2],
                               U42[0] + U42[1] + U42[2] + U42[3]]


def test_draws_go_inits_then_steps_in_declaration_order():
    u = N.uniform(0.0, 1.0)
    m = model(["z", "a"], 1.0, 1,
              [E.noise(0), E.noise(0) * 10.0],
              [E.prev(0) + E.noise(0), E.prev(0) - E.prev(1)], [u])
    for t in (m.simulate(), m.to_stochastic_system().simulate(42)):
        assert t.variables == ["a", "z"]
        assert t["z"].tolist() == [U42[0], U42[0] + U42[2]]
        assert t["a"].tolist() == [U42[1] * 10.0, U42[0] - U42[1] * 10.0]


def test_unused_arguments_draw_nothing():
    # `min` reads both arguments, left first; the noise in the second draws next.
    u = N.uniform(0.0, 1.0)
    t = model(["x", "y"], 1.0, 1, [E.noise(0).min(E.noise(0) * 2.0), E.noise(0)],
              [E.prev(0), E.prev(1)], [u]).simulate()
    assert t["x"].tolist()[0] == min(U42[0], U42[1] * 2.0)
    assert t["y"].tolist()[0] == U42[2]


@pytest.mark.parametrize("expr, expected", [
    (E.constant(1.0) / 0.0, 1e38),
    (E.constant(-1.0) / -1e-10, 1e38),
    (E.constant(1.0) / 1e-8, 1.0 / 1e-8),
    (E.constant(3.0) / 1e-9, 3.0 / 1e-9),
    (E.constant(1000.0).exp(), math.exp(87.0)),
    (E.constant(0.0).ln(), math.log(1e-38)),
    (E.constant(-3.0).ln(), math.log(1e-38)),
    (E.constant(0.0).log(), -38.0),
    (E.constant(-4.0).sqrt(), 0.0),
    (abs(E.constant(-2.5)), 2.5),
    (E.constant(-1.5).floor(), -2.0),
    (E.constant(-1.5).ceil(), -1.0),
    (E.constant(math.nan).min(3.0), 3.0),
    (E.constant(3.0).min(math.nan), 3.0),
    (E.constant(math.nan).max(3.0), 3.0),
    (E.constant(math.nan).sqrt(), 0.0),
    (E.constant(0.5).sin() + E.constant(0.5).cos() * E.constant(0.5).tan(),
     math.sin(0.5) + math.cos(0.5) * math.tan(0.5)),
])
def test_guarded_functions(expr, expected):
    t = model(["x"], 1.0, 1, [E.constant(0.0)], [expr]).simulate()
    assert t["x"].tolist()[1] == expected


def test_model_and_system_agree():
    m = model(["x", "v"], 0.01, 500, [E.noise(0), E.constant(0.0)],
              [E.prev(0) + E.prev(1) * 0.01, E.prev(1) - E.prev(0) * 0.01 + E.noise(1)],
              [N.gaussian(0.0, 1.0), N.student_t(3.0, 0.0, 0.1)])
    s = m.to_stochastic_system()
    for seed in (1, 99):
        same(m.simulate(seed), s.simulate(seed))
        same(m.simulate(seed), m.simulate(seed=seed))
    same(m.simulate(), s.simulate(42))
    assert m.simulate(1)["x"].tolist() != m.simulate(2)["x"].tolist()


def test_noise_free_model_ignores_the_seed():
    m = model(["x"], 1.0, 5, [E.constant(1.0)], [E.prev(0) * 2.0 + E.time()])
    same(m.simulate(1), m.simulate(2))


def test_gaussian_steps_match_scipy():
    m = model(["x"], 1.0, 20000, [E.constant(0.0)], [E.noise(0) * 2.0 + 1.0], [N.gaussian(0.0, 1.0)])
    values = m.simulate(7)["x"][1:]
    assert stats.kstest(values, stats.norm(1.0, 2.0).cdf).pvalue > 1e-3


@pytest.mark.parametrize("args, message", [
    ((["x"], 1e308, 2, [E.constant(0.0)], [E.constant(0.0)]), "a trace time was not finite: inf"),
    ((["x"], 1.0, 2, [E.constant(1e200)], [E.prev(0) * 1e200]), "a trace value was not finite: inf"),
    ((["b", "a"], 1.0, 2, [E.constant(1.0)] * 2, [E.prev(0) * 1e308 * 10.0, E.constant(0.0) - E.prev(1) * 1e308 * 10.0]),
     "a trace value was not finite: inf"),
    ((["x"], 1.0, 1, [E.constant(0.0)], [E.constant(math.nan)]), "a trace value was not finite: NaN"),
])
def test_non_finite_simulations_fail(args, message):
    m = model(*args)
    for sim in (m.simulate, m.to_stochastic_system().simulate):
        with pytest.raises(kv.EvaluationError) as info:
            sim()
        assert str(info.value) == message


@pytest.mark.parametrize("horizon", [2**63, 2**64 - 1, 2**45])
def test_horizons_beyond_memory(horizon):
    m = model(["x", "y"], 1.0, horizon, [E.constant(0.0)] * 2, [E.prev(0), E.prev(1)])
    assert m.horizon == horizon
    refusal = f"^horizon {horizon} is too large for this machine's memory: a trajectory keeps 3 columns"
    with pytest.raises(MemoryError, match=refusal):
        m.simulate()
    with pytest.raises(MemoryError, match=refusal):
        m.to_stochastic_system().simulate()


def test_deep_expressions():
    e = E.prev(0)
    for _ in range(3000):
        e = (e + 1.0).sin() * 0.5
    x = 0.25
    for _ in range(3000):
        x = math.sin(x + 1.0) * 0.5
    t = model(["x"], 1.0, 1, [E.constant(0.25)], [e]).simulate()
    assert t["x"].tolist()[1] == x


# ---------------------------------------------------------------------------
# Thread binding


def test_system_is_bound_to_its_thread():
    s = model(["x"], 1.0, 2, [E.constant(0.0)], [E.prev(0) + 1.0]).to_stochastic_system()
    for use in (lambda: s.simulate(), lambda: s.variables, lambda: s.horizon, lambda: repr(s)):
        box = run_in_thread(use)
        err = box.get("error")
        assert err is not None and not isinstance(err, Exception) and isinstance(err, BaseException)
        assert str(err) == "_kavrel::stats::StochasticSystem is unsendable, but sent to another thread"
    assert s.simulate()["x"].tolist() == [0.0, 1.0, 2.0]
    assert s.variables == ["x"]


def test_system_made_on_an_ended_thread_is_refused_on_any_later_one():
    # A new thread often gets the identifier of one that has ended; the
    # binding must still tell them apart.
    m = model(["x"], 1.0, 2, [E.constant(0.0)], [E.prev(0) + 1.0])
    made = run_in_thread(m.to_stochastic_system)
    s = made["value"]
    for _ in range(3):
        box = run_in_thread(lambda: s.simulate())
        err = box.get("error")
        assert err is not None and not isinstance(err, Exception)
        assert str(err) == "_kavrel::stats::StochasticSystem is unsendable, but sent to another thread"
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        del s, made
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1 and "being dropped on another thread" in str(seen[0])


def test_model_is_not_bound():
    m = model(["x"], 1.0, 2, [E.constant(0.0)], [E.prev(0) + 1.0])
    box = run_in_thread(lambda: m.simulate()["x"].tolist())
    assert box == {"value": [0.0, 1.0, 2.0]}
    # A system made on a worker thread works there.
    box = run_in_thread(lambda: m.to_stochastic_system().simulate()["x"].tolist())
    assert box == {"value": [0.0, 1.0, 2.0]}


def test_system_dropped_on_another_thread_is_reported():
    m = model(["x"], 1.0, 2, [E.constant(0.0)], [E.prev(0) + 1.0])
    box = run_in_thread(m.to_stochastic_system)
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        del box["value"]
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1 and isinstance(seen[0], RuntimeError)
    assert str(seen[0]) == "_kavrel::stats::StochasticSystem is unsendable, but is being dropped on another thread"
