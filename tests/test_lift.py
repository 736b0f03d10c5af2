"""LiftingRegistry: registration, representation, draw order pinned by the
generator's known answers, argument errors, and the distribution of lifted
values against SciPy."""
import numpy as np
import pytest
from scipy import stats

import _kavrel as kv

N = kv.NoiseModel
ADD, MUL = kv.NoiseInteraction.Additive, kv.NoiseInteraction.Multiplicative
# The first uniforms of a generator seeded with 42.
U42 = [0.6818961923066714, 0.950275407672484, 0.4275164028565197, 0.6273605211973403]


def trace(**signals):
    n = len(next(iter(signals.values()))) if signals else 0
    return kv.Trace(np.arange(float(n)), signals)


def same(a, b):
    assert a.times.tolist() == b.times.tolist()
    assert a.variables == b.variables
    for name in a.variables:
        assert a[name].tolist() == b[name].tolist(), name


def test_empty_registry():
    r = kv.LiftingRegistry()
    assert r.is_empty is True
    assert r.variables == []
    assert repr(r) == "LiftingRegistry(variables=[])"
    t = trace(x=[1.0, 2.0, 3.0])
    same(r.lift(t), t)


def test_class_surface():
    assert kv.LiftingRegistry.__doc__ == "The per-variable noise models used to lift a trace."
    assert kv.LiftingRegistry.__text_signature__ == "()"
    assert kv.LiftingRegistry.register.__text_signature__ == "($self, variable, model, interaction=...)"
    assert kv.LiftingRegistry.lift.__text_signature__ == "($self, trace, seed=42)"
    assert kv.LiftingRegistry.lift.__doc__ == "Draw one stochastic realization of `trace` from the registered models."
    r = kv.LiftingRegistry()
    with pytest.raises(AttributeError):
        r.is_empty = False
    assert r.variables is not r.variables


def test_names_in_byte_order_and_escaped():
    r = kv.LiftingRegistry()
    for name in ["temp", "speed", "Speed", 'a"b\\', "tab\t", "\x01"]:
        assert r.register(name, N.dirac(0.0)) is None
    assert r.variables == ["\x01", "Speed", 'a"b\\', "speed", "tab\t", "temp"]
    assert r.is_empty is False
    assert repr(r) == (r'LiftingRegistry(variables=["\u{1}", "Speed", "a\"b\\", "speed", "tab\t", "temp"])')
    two = kv.LiftingRegistry()
    two.register("temp", N.dirac(0.0))
    two.register("speed", N.dirac(0.0))
    assert repr(two) == 'LiftingRegistry(variables=["speed", "temp"])'


def test_register_again_replaces_model_and_interaction():
    r = kv.LiftingRegistry()
    r.register("x", N.dirac(0.5))
    r.register("x", N.dirac(2.0), MUL)
    assert r.variables == ["x"]
    assert r.lift(trace(x=[1.0, 3.0]))["x"].tolist() == [2.0, 6.0]


@pytest.mark.parametrize("value, interaction, expected", [
    (0.5, ADD, [1.5, -1.5, 4.5]),
    (0.5, MUL, [0.5, -1.0, 2.0]),
    (0.0, MUL, [0.0, 0.0, 0.0]),
])
def test_dirac_lifting(value, interaction, expected):
    r = kv.LiftingRegistry()
    r.register("x", N.dirac(value), interaction=interaction)
    out = r.lift(trace(x=[1.0, -2.0, 4.0]), seed=3)
    assert out["x"].tolist() == expected


def test_draws_follow_name_then_time_order():
    # b is registered first, but a is lifted first: a takes the first two
    # uniforms of seed 42, b the next two.
    r = kv.LiftingRegistry()
    r.register("b", N.uniform(0.0, 1.0))
    r.register("a", N.uniform(0.0, 1.0), MUL)
    r.register("ghost", N.uniform(0.0, 1.0))
    base = trace(b=[10.0, 20.0], a=[1.0, 2.0], c=[7.0, 8.0])
    out = r.lift(base)
    assert out["a"].tolist() == [1.0 * U42[0], 2.0 * U42[1]]
    assert out["b"].tolist() == [10.0 + U42[2], 20.0 + U42[3]]
    assert out["c"].tolist() == [7.0, 8.0]
    assert out.variables == ["a", "b", "c"]
    same(r.lift(base, seed=42), out)
    # The input is left as it was.
    assert base["a"].tolist() == [1.0, 2.0]


def test_seeds():
    r = kv.LiftingRegistry()
    r.register("x", N.gaussian(0.0, 1.0))
    t = trace(x=np.zeros(50))
    same(r.lift(t, 7), r.lift(t, 7))
    assert r.lift(t, 7)["x"].tolist() != r.lift(t, 8)["x"].tolist()
    r.lift(t, 2**64 - 1)


def test_registered_model_is_a_copy():
    r = kv.LiftingRegistry()
    m = N.dirac(1.0)
    r.register("x", m)
    del m
    assert r.lift(trace(x=[1.0]))["x"].tolist() == [2.0]


def test_overflow_is_an_evaluation_error():
    r = kv.LiftingRegistry()
    r.register("x", N.uniform(2.0, 3.0), MUL)
    with pytest.raises(kv.EvaluationError, match=r"^a trace value was not finite: inf$"):
        r.lift(trace(x=[1.0, 1e308]))


def test_overflow_deep_in_a_long_signal_reports_the_first_value():
    # Draws are combined a block at a time; the first value that is not finite is reported.
    r = kv.LiftingRegistry()
    r.register("x", N.uniform(2.0, 3.0), MUL)
    x = np.ones(3000)
    x[1000], x[2500] = -1e308, 1e308
    with pytest.raises(kv.EvaluationError, match=r"^a trace value was not finite: -inf$"):
        r.lift(trace(x=x.tolist()))


@pytest.mark.parametrize("call, exc, message", [
    (lambda r, t: r.register(1, N.dirac(0.0)), TypeError, "argument 'variable': 'int' object is not a str"),
    (lambda r, t: r.register("x", 1.0), TypeError, "argument 'model': 'float' object cannot be cast as 'NoiseModel'"),
    (lambda r, t: r.register("x", N.dirac(0.0), 0), TypeError,
     "argument 'interaction': 'int' object cannot be cast as 'NoiseInteraction'"),
    (lambda r, t: r.register("x"), TypeError,
     "LiftingRegistry.register() missing 1 required positional argument: 'model'"),
    (lambda r, t: r.lift([1.0]), TypeError, "argument 'trace': 'list' object cannot be cast as 'Trace'"),
    (lambda r, t: r.lift(t, seed=1.5), TypeError, "argument 'seed': "),
    (lambda r, t: r.lift(t, seed=None), TypeError, "argument 'seed': "),
    (lambda r, t: r.lift(t, seed=-1), OverflowError, ""),
    (lambda r, t: r.lift(t, seed=2**64), OverflowError, ""),
    (lambda r, t: kv.LiftingRegistry(1), TypeError, "LiftingRegistry.__new__() takes 0 positional arguments"),
])
def test_argument_errors(call, exc, message):
    r = kv.LiftingRegistry()
    with pytest.raises(exc) as info:
        call(r, trace(x=[1.0]))
    assert str(info.value).startswith(message)
    assert r.is_empty


# ---------------------------------------------------------------------------
# Distributions of lifted values against SciPy

KS_P_MIN = 1e-3


@pytest.mark.parametrize("mean, std_dev, base, interaction, dist", [
    (1.5, 2.0, 0.0, ADD, stats.norm(1.5, 2.0)),
    (0.0, 0.5, -4.0, ADD, stats.norm(-4.0, 0.5)),
    (1.0, 0.1, 3.0, MUL, stats.norm(3.0, 0.3)),
])
def test_gaussian_lifting_matches_scipy(mean, std_dev, base, interaction, dist):
    r = kv.LiftingRegistry()
    r.register("x", N.gaussian(mean, std_dev), interaction)
    values = r.lift(trace(x=np.full(20000, base)), seed=2024)["x"]
    assert stats.kstest(values, dist.cdf).pvalue > KS_P_MIN


def test_signals_draw_independently():
    r = kv.LiftingRegistry()
    r.register("a", N.gaussian(0.0, 1.0))
    r.register("b", N.gaussian(0.0, 1.0))
    out = r.lift(trace(a=np.zeros(20000), b=np.zeros(20000)), seed=5)
    # Two independent normal samples of one law: a two-sample test does not
    # reject, and their correlation is near zero.
    assert stats.ks_2samp(out["a"], out["b"]).pvalue > KS_P_MIN
    assert abs(np.corrcoef(out["a"], out["b"])[0, 1]) < 0.03
