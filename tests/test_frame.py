"""The module frame: start-up order, exceptions, class conventions, settings,
enums and argument parsing."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import _kavrel as kv

ALL = [
    "__version__", "KavrelError", "ParseError", "SemanticError", "EvaluationError", "TimeMode",
    "Config", "Robustness", "Interval", "Interpolation", "Trace", "PreparedTrace", "RingBuffer", "Expr",
    "Formula", "Monitor", "OnlineMonitor", "MultiMonitor", "FormulaBank", "ConfidenceInterval",
    "IntervalMethod", "NoiseModel", "NoiseInteraction", "LiftingRegistry", "SmcConfig", "SmcResult",
    "RobustnessDistribution", "SprtConfig", "SprtResult", "SprtVerdict", "BayesConfig", "BayesResult",
    "BayesVerdict", "SimExpr", "SimModel", "StochasticSystem", "RareEventConfig", "RareEventResult",
    "stats", "SoftKind", "SmoothConfig", "Backend", "Bounds", "SystemModel", "SynthesisResult",
    "SafetyFilter", "ChanceConstraint", "ChanceReport", "Witness", "CmaConfig", "Controller",
    "synthesis", "SpecBuilder", "GpuSplittingEstimate", "gpu",
]
EXCEPTIONS = {"KavrelError", "ParseError", "SemanticError", "EvaluationError"}
CLASSES = [n for n in ALL if n[0].isupper() and n not in EXCEPTIONS]
WITH_SIGNATURE = {
    "Config", "SmcConfig", "SprtConfig", "BayesConfig", "RareEventConfig", "SmoothConfig", "CmaConfig",
    "Trace", "RingBuffer", "Monitor", "OnlineMonitor", "MultiMonitor", "FormulaBank", "LiftingRegistry",
    "SimModel", "SpecBuilder", "Bounds", "SafetyFilter", "ChanceConstraint", "Controller",
}
ENUMS = {
    "TimeMode": ["Discrete", "Dense"],
    "Interpolation": ["Linear", "ZeroOrderHold", "CubicSpline"],
    "IntervalMethod": ["Wilson", "ClopperPearson", "Jeffreys", "AgrestiCoull"],
    "SprtVerdict": ["AcceptH0", "AcceptH1", "Inconclusive"],
    "BayesVerdict": ["Holds", "Fails", "Inconclusive"],
    "NoiseInteraction": ["Additive", "Multiplicative"],
    "SoftKind": ["LogSumExp", "ArithmeticGeometricMean"],
    "Backend": ["Auto", "Gradient", "CmaEs", "Milp"],
}
SETTINGS = {
    "SmcConfig": dict(samples=10000, confidence=0.95, seed=42, method=kv.IntervalMethod.Wilson),
    "SprtConfig": dict(p0=0.1, p1=0.2, alpha=0.05, beta=0.05, max_samples=100000, seed=42),
    "BayesConfig": dict(threshold=0.9, bayes_factor=100.0, max_samples=100000, seed=42),
    "RareEventConfig": dict(particles=4096, margin=0.0, seed=42),
    "SmoothConfig": dict(temperature=10.0, kind=kv.SoftKind.LogSumExp),
    "CmaConfig": dict(population=0, max_generations=300, initial_step=0.3, tol_step=1e-11, seed=42),
}


def test_module_names_in_order():
    assert kv.__all__ == ALL
    assert kv.__version__ == "0.3.1"
    assert kv.__doc__ == ""
    held = {n for n in dir(kv) if isinstance(getattr(kv, n), type)}
    assert held == set(CLASSES) | EXCEPTIONS


@pytest.mark.parametrize("name", ["stats", "synthesis", "gpu"])
def test_submodules_are_bare(name):
    sub = getattr(kv, name)
    assert sub.__name__ == name
    assert sub.__doc__ is None
    assert f"_kavrel.{name}" not in sys.modules
    with pytest.raises(ImportError):
        __import__(f"_kavrel.{name}")


def test_exceptions():
    assert kv.KavrelError.__bases__ == (Exception,)
    docs = {
        "KavrelError": "Base class for KAVREL errors.",
        "ParseError": "A formula failed to parse.",
        "SemanticError": "A well-formed formula means something invalid.",
        "EvaluationError": "An evaluation, data, or fit error.",
    }
    for name, doc in docs.items():
        cls = getattr(kv, name)
        assert cls.__module__ == "_kavrel" and cls.__name__ == name and cls.__doc__ == doc
        if name != "KavrelError":
            assert cls.__bases__ == (kv.KavrelError,)


def test_second_initialisation_fails_and_first_module_survives():
    code = textwrap.dedent("""
        import sys, _kavrel
        first = _kavrel
        del sys.modules["_kavrel"]
        try:
            import _kavrel
        except ImportError as e:
            assert str(e).endswith("may only be initialized once per interpreter process"), e
        else:
            raise SystemExit("no ImportError")
        assert first.SmcConfig(samples=3).samples == 3
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


@pytest.mark.parametrize("name", CLASSES)
def test_class_conventions(name):
    cls = getattr(kv, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name not in WITH_SIGNATURE:
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
            cls()
    else:
        assert cls.__text_signature__ is not None


def test_docstrings_and_signature():
    assert kv.SmcConfig.__doc__ == "Settings for statistical model checking by sampling."
    params = list(inspect.signature(kv.SmcConfig).parameters)
    assert params == ["samples", "confidence", "seed", "method"]
    assert kv.Trace.__doc__ == "A multivariate signal."
    assert kv.SmcResult.__doc__ == "The outcome of a statistical check."


@pytest.mark.parametrize("name,fields", SETTINGS.items())
def test_settings_defaults_and_writable_fields(name, fields):
    cls = getattr(kv, name)
    required = {k: v for k, v in fields.items() if k in ("p0", "p1", "threshold")}
    obj = cls(**required)
    for field, default in fields.items():
        if field in required:
            continue
        assert getattr(obj, field) == default
    for field in fields:
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(obj, field)
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_settings_conversion_rules():
    c = kv.SmcConfig()
    with pytest.raises(OverflowError):
        c.samples = -1
    with pytest.raises(TypeError, match="^argument 'samples': "):
        c.samples = 2.5
    c.samples = 0  # stored unchecked
    assert c.samples == 0
    c.confidence = 1  # any float conversion
    assert c.confidence == 1.0 and isinstance(c.confidence, float)
    c.method = kv.IntervalMethod.Jeffreys
    assert c.method == kv.IntervalMethod.Jeffreys
    with pytest.raises(TypeError, match="^argument 'method': 'int' object cannot be cast as 'IntervalMethod'$"):
        c.method = 2
    with pytest.raises(TypeError, match="^argument 'seed': "):
        kv.SmcConfig(seed=None)  # None is not the default
    assert kv.SmcConfig(5, 0.9).samples == 5


def test_config_time_is_read_only():
    c = kv.Config(time=kv.TimeMode.Dense)
    assert c.time == kv.TimeMode.Dense
    assert repr(c) == "Config(time=TimeMode.Dense)"
    assert repr(kv.Config()) == "Config(time=TimeMode.Discrete)"
    with pytest.raises(AttributeError):
        c.time = kv.TimeMode.Discrete


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: kv.SprtConfig(), "SprtConfig.__new__() missing 2 required positional arguments: 'p0' and 'p1'"),
        (lambda: kv.SprtConfig(0.1), "SprtConfig.__new__() missing 1 required positional argument: 'p1'"),
        (lambda: kv.SmcConfig(bogus=1), "SmcConfig.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda: kv.SmcConfig(1, samples=2), "SmcConfig.__new__() got multiple values for argument 'samples'"),
        (lambda: kv.SmcConfig(1, 2, 3, 4, 5),
         "SmcConfig.__new__() takes from 0 to 4 positional arguments but 5 were given"),
        (lambda: kv.BayesConfig(1, 2, 3, 4, 5),
         "BayesConfig.__new__() takes from 1 to 4 positional arguments but 5 were given"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


class Interrupting:
    """A number whose conversions raise what no conversion may swallow."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


INTERRUPTED_CONVERSIONS = [
    ("float argument", lambda o: kv.RingBuffer(2).push(o, 1.0)),
    ("integer argument", lambda o: kv.RingBuffer(o)),
    ("unsigned index", lambda o: kv.RingBuffer(2).get(o)),
    ("settings field", lambda o: kv.SmcConfig(samples=o)),
    ("float sequence item", lambda o: kv.Trace([0.0, o])),
    ("dict of sequences", lambda o: kv.Trace([0.0], {"x": [o]})),
    ("term operand", lambda o: kv.Expr.var("x") + o),
    ("sim operand", lambda o: kv.SimExpr.constant(0.0) * o),
    ("enum comparison", lambda o: kv.Interpolation.Linear == o),
]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", [c[1] for c in INTERRUPTED_CONVERSIONS], ids=[c[0] for c in INTERRUPTED_CONVERSIONS])
def test_conversions_pass_interrupts_through_unchanged(call, exc_type):
    exc = exc_type("stop")
    with pytest.raises(exc_type) as e:
        call(Interrupting(exc))
    assert e.value is exc


@pytest.mark.parametrize("call, exc, text", [
    (lambda: kv.Trace.from_csv("t,x\n0,1\x00\n"), kv.EvaluationError,
     "could not read trace: row 2: could not parse x value '1\x00'"),
    (lambda: kv.Trace([0.0, 1.0], {"a\x00b": [1.0]}), kv.EvaluationError,
     "signal `a\x00b` has 1 samples but the trace has 2 time points"),
    (lambda: kv.RingBuffer(2).push(Interrupting(TypeError("bad\x00float")), 0.0), TypeError,
     "argument 'time': bad\x00float"),
])
def test_exception_texts_keep_nul_characters(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text


@pytest.mark.parametrize("name,variants", ENUMS.items())
def test_enums(name, variants):
    cls = getattr(kv, name)
    assert cls.__module__ == "builtins"
    for value, variant in enumerate(variants):
        v = getattr(cls, variant)
        assert v is getattr(cls, variant)
        assert int(v) == value
        assert repr(v) == str(v) == f"{name}.{variant}"
        assert v == value and not (v != value)
        assert v == getattr(cls, variant)
        with pytest.raises(TypeError):
            hash(v)
    first = getattr(cls, variants[0])
    assert first != getattr(cls, variants[1])
    assert not (first == 0.0)  # a float does not compare by value
    assert not (first == "0")
    assert not (first == 2**70)
    with pytest.raises(TypeError):
        first < getattr(cls, variants[1])
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
        cls()


def test_enum_against_other_enum_and_index():
    class Idx:
        def __index__(self):
            return 1
    assert kv.TimeMode.Dense == Idx()
    assert kv.TimeMode.Dense == True  # noqa: E712 - bool is an int
    assert not (kv.TimeMode.Discrete == kv.SoftKind.LogSumExp)


@pytest.mark.parametrize(
    "obj,text",
    [
        (kv.SmcConfig(), "SmcConfig(samples=10000, confidence=0.95, seed=42)"),
        (kv.SmcConfig(confidence=1e-7, samples=3), "SmcConfig(samples=3, confidence=0.0000001, seed=42)"),
        (kv.SmoothConfig(), "SmoothConfig(temperature=10, kind=SoftKind.LogSumExp)"),
        (kv.SmoothConfig(temperature=float("-inf"), kind=kv.SoftKind.ArithmeticGeometricMean),
         "SmoothConfig(temperature=-inf, kind=SoftKind.ArithmeticGeometricMean)"),
    ],
)
def test_settings_representations(obj, text):
    assert repr(obj) == text


def test_default_representation():
    assert repr(kv.SprtConfig(0.1, 0.2)).startswith("<builtins.SprtConfig object at 0x")
