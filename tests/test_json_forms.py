"""JSON forms of formulas and noise models: writer texts, reader rules and messages."""
import json
import math
import os
import random
import struct
from decimal import Decimal

import pytest

import _kavrel as kv
from _kavrel import EvaluationError, Formula, NoiseModel
from thread_helpers import run_in_thread

EXAMPLE = (
    '{"And":[{"Probabilistic":["GreaterEqual",0.95,{"Always":[{"lower":0.0,"upper":10.0},{"Predicate":{"lhs":'
    '{"Call":["abs",[{"Binary":["Sub",{"Variable":"x"},{"Literal":1.0}]}]]},"op":"Less","rhs":{"Literal":0.5}}}]}'
    ']},{"Not":{"Until":[{"lower":2.0,"upper":null},{"Predicate":{"lhs":{"Variable":"y"},"op":"GreaterEqual",'
    '"rhs":{"Literal":1e-7}}},{"Predicate":{"lhs":{"Binary":["Mul",{"Literal":2.0},{"Variable":"z"}]},"op":'
    '"NotEqual","rhs":{"Literal":3.0}}}]}}]}'
)


def test_worked_example_byte_for_byte():
    assert len(EXAMPLE.encode()) == 457
    f = Formula.from_json(EXAMPLE)
    assert f.to_json() == EXAMPLE
    assert Formula.from_json(f.to_json()).to_json() == EXAMPLE


def test_parsed_formula_writes_the_example():
    f = Formula.parse("P>=0.95(always[0, 10](abs(x - 1) < 0.5)) and not((y >= 0.0000001 until[2, inf] 2 * z != 3))")
    assert f.to_json() == EXAMPLE


def reference_number(x):
    """The number form, derived from Python's shortest repr."""
    if not math.isfinite(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    t = Decimal(repr(abs(x))).as_tuple()
    digits = "".join(map(str, t.digits))
    g = len(digits) - 1 + t.exponent
    digits = digits.lstrip("0")
    g_fix = len("".join(map(str, t.digits))) - len(digits)
    g -= g_fix
    digits = digits.rstrip("0") or "0"
    n = len(digits)
    if -5 <= g <= 15:
        if g < 0:
            return sign + "0." + "0" * (-g - 1) + digits
        if g < n - 1:
            return sign + digits[: g + 1] + "." + digits[g + 1:]
        return sign + digits + "0" * (g - n + 1) + ".0"
    mant = digits[0] + ("." + digits[1:] if n > 1 else "")
    return sign + mant + "e" + ("-" if g < 0 else "+") + str(abs(g))


def literal_text(x):
    f = Formula.from_json('{"Predicate":{"lhs":{"Literal":%s},"op":"Less","rhs":{"Variable":"v"}}}' % repr(x))
    text = f.to_json()
    prefix = '{"Predicate":{"lhs":{"Literal":'
    return text[len(prefix):text.index('},"op"')]


@pytest.mark.parametrize("value,written", [
    (5.0, "5.0"), (0.95, "0.95"), (-3.0, "-3.0"), (123.456, "123.456"), (1e-5, "0.00001"), (1.5e-5, "0.000015"),
    (9.5e-6, "9.5e-6"), (1e-7, "1e-7"), (1e15, "1000000000000000.0"), (1e16, "1e+16"), (1.5e16, "1.5e+16"),
    (0.1 + 0.2, "0.30000000000000004"), (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e+308"),
    (2.0, "2.0"), (1e-6, "1e-6"), (-0.0, "-0.0"), (0.0, "0.0"),
])
def test_number_table(value, written):
    assert literal_text(value) == written
    assert reference_number(value) == written


def test_number_form_of_random_doubles():
    rng = random.Random(4)
    values = []
    while len(values) < 3000:
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x):
            values.append(x)
    values += [rng.uniform(-1e6, 1e6) for _ in range(1000)] + [rng.randrange(-10**6, 10**6) / 1000 for _ in range(1000)]
    for x in values:
        text = literal_text(x)
        assert text == reference_number(x), x
        back = json.loads(text)
        assert back == x and math.copysign(1, back) == math.copysign(1, x), x


def test_nonfinite_values_are_written_null():
    f = Formula.from_json('{"Predicate":{"lhs":{"Literal":1e308},"op":"Less","rhs":{"Variable":"v"}}}')
    assert Formula.parse("x < 1").to_json() == '{"Predicate":{"lhs":{"Variable":"x"},"op":"Less","rhs":{"Literal":1.0}}}'
    nan = Formula.from_json(f.to_json().replace("1e+308", "1e308"))
    assert nan.to_json() == f.to_json()
    with pytest.raises(EvaluationError, match="invalid type: null, expected f64"):
        Formula.from_json('{"Predicate":{"lhs":{"Literal":null},"op":"Less","rhs":{"Variable":"v"}}}')


def test_strings_are_escaped_by_the_table():
    name = 'a"b\\c\td\x01\x1f/é\x7f'
    f = Formula.from_json(json.dumps({"Predicate": {"lhs": {"Variable": name}, "op": "Less", "rhs": {"Literal": 1}}}))
    text = f.to_json()
    assert '"a\\"b\\\\c\\td\\u0001\\u001f/é\x7f"' in text
    assert json.loads(text)["Predicate"]["lhs"]["Variable"] == name


# ---- Random formulas round trip. ----

def rand_expr(rng, depth):
    k = rng.randrange(4 if depth > 0 else 2) if depth > 0 else rng.randrange(2)
    if depth > 0 and k >= 2:
        if k == 2:
            return {"Binary": [rng.choice(["Add", "Sub", "Mul", "Div", "Mod", "Pow"]),
                               rand_expr(rng, depth - 1), rand_expr(rng, depth - 1)]}
        return {"Call": [rng.choice(["abs", "max", "", "ünï"]), [rand_expr(rng, depth - 1) for _ in range(rng.randrange(3))]]}
    if k == 0:
        return {"Literal": rng.choice([rng.uniform(-1e3, 1e3), 1e-7, 1e300, -0.0, 7.0])}
    return {"Variable": rng.choice(["x", "y", "speed", 'q"\\'])}


def rand_interval(rng):
    lo = rng.choice([0.0, 1.5, -1.0, 5.0])
    return {"lower": lo, "upper": rng.choice([None, 2.0, 10.0])}


def rand_formula(rng, depth):
    names = ["Predicate", "Not", "And", "Or", "Implies", "Always", "Eventually", "Until", "Next", "Since",
             "Historically", "Once", "Probabilistic"]
    name = names[0] if depth == 0 else rng.choice(names)
    sub = lambda: rand_formula(rng, depth - 1)  # noqa: E731
    if name == "Predicate":
        return {"Predicate": {"lhs": rand_expr(rng, 2), "op": rng.choice(
            ["Less", "LessEqual", "Greater", "GreaterEqual", "Equal", "NotEqual"]), "rhs": rand_expr(rng, 2)}}
    if name in ("Not", "Next"):
        return {name: sub()}
    if name in ("And", "Or", "Implies"):
        return {name: [sub(), sub()]}
    if name in ("Until", "Since"):
        return {name: [rand_interval(rng), sub(), sub()]}
    if name == "Probabilistic":
        return {name: [rng.choice(["GreaterEqual", "Greater", "LessEqual", "Less"]), rng.uniform(-1, 2), sub()]}
    return {name: [rand_interval(rng), sub()]}


@pytest.mark.parametrize("seed", range(40))
def test_random_formulas_round_trip(seed):
    rng = random.Random(seed)
    d = rand_formula(rng, rng.randrange(1, 6))
    text = json.dumps(d, indent=rng.choice([None, 1]), ensure_ascii=rng.random() < 0.5)
    f = Formula.from_json(text)
    out = f.to_json()
    assert json.loads(out) == d
    assert Formula.from_json(out).to_json() == out
    assert " " not in out.replace('"a b"', "")


# ---- Reader messages. ----

P = '{"Predicate":{"lhs":{"Variable":"x"},"op":"Less","rhs":{"Literal":1.0}}}'


@pytest.mark.parametrize("text,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("null", "expected value at line 1 column 1"),
    ('"Not"', "invalid type: unit variant, expected newtype variant"),
    ('"And"', "invalid type: unit variant, expected tuple variant"),
    ('{"Eventualy":1}', "unknown variant `Eventualy`, expected one of `Predicate`, `Not`, `And`, `Or`, `Implies`, "
                        "`Always`, `Eventually`, `Until`, `Next`, `Since`, `Historically`, `Once`, `Probabilistic` "
                        "at line 1 column 12"),
    ('{"And":[' + P + ']}', "invalid length 1, expected tuple variant Formula::And with 2 elements at line 1 column 81"),
    ('{"And":[' + P + "," + P + "," + P + "]}", "trailing characters at line 1 column 155"),
    ('{"And":{}}', "invalid type: map, expected tuple variant Formula::And at line 1 column 7"),
    ('{"Not":' + P + ',"Next":' + P + "}", "expected value at line 1 column 79"),
    ('{"Always":' + P + "}", "invalid type: map, expected tuple variant Formula::Always at line 1 column 10"),
    ('{"Always":[[0],' + P + "]}", "invalid length 1, expected struct Interval with 2 elements at line 1 column 14"),
    ('{"Always":[{"upper":5},' + P + "]}", "missing field `lower` at line 1 column 22"),
    ('{"Always":[{"lower":0,"lower":1},' + P + "]}", "duplicate field `lower` at line 1 column 29"),
    ('{"Always":[{"lower":null},' + P + "]}", "invalid type: null, expected f64 at line 1 column 24"),
    ('{"Predicate":{"lhs":{"Variable":"x"},"op":"Less"}}', "missing field `rhs` at line 1 column 49"),
    ('{"Predicate":{"lhs":{"Variable":"x"},"lhs":{"Variable":"x"}}}', "duplicate field `lhs` at line 1 column 42"),
    ('{"Predicate":["Literal","Less",{"Literal":1}]}',
     "invalid type: unit variant, expected newtype variant at line 1 column 23"),
    ('{"Predicate":{"lhs":{"Literal":"5"},"op":"Less","rhs":{"Literal":1}}}',
     'invalid type: string "5", expected f64 at line 1 column 34'),
    ('{"Predicate":{"lhs":{"Binary":["Add",{"Variable":"x"}]},"op":"Less","rhs":{"Literal":1}}}',
     "invalid length 2, expected tuple variant Expr::Binary with 3 elements at line 1 column 54"),
    ('{"Predicate":{"lhs":{"Binary":["Plus",{"Variable":"x"},{"Literal":1}]},"op":"Less","rhs":{"Literal":1}}}',
     "unknown variant `Plus`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Mod`, `Pow` at line 1 column 37"),
    ('{"Predicate":{"lhs":{"Call":["max"]},"op":"Less","rhs":{"Literal":1}}}',
     "invalid length 1, expected tuple variant Expr::Call with 2 elements at line 1 column 35"),
    ('{"Predicate":{"lhs":{"Variable":"x","Literal":1},"op":"Less","rhs":{"Literal":1}}}',
     "expected value at line 1 column 35"),
    ('{"Predicate":{"lhs":{"variable":"x"},"op":"Less","rhs":{"Literal":1}}}',
     "unknown variant `variable`, expected one of `Binary`, `Call`, `Literal`, `Variable` at line 1 column 31"),
    ('{"Probabilistic":[{"Most":null},0.5,' + P + "]}",
     "unknown variant `Most`, expected one of `GreaterEqual`, `Greater`, `LessEqual`, `Less` at line 1 column 25"),
    ('{"Probabilistic":[{"Greater":nul},0.5,' + P + "]}", "expected ident at line 1 column 33"),
    ('{"Probabilistic":[{"Greater":1},0.5,' + P + "]}", "invalid type: integer `1`, expected unit at line 1 column 30"),
    (P + " x", "trailing characters at line 1 column 74"),
    ('{"Predicate":[{"Variable":"x"},"Less",{"Literal":1},]}', "trailing comma at line 1 column 53"),
    ('{"Predicate":{"lhs":{"Literal":1e400},"op":"Less","rhs":{"Literal":1}}}', "number out of range at line 1 column 36"),
    ('{"Predicate":{"lhs":{"Literal":01},"op":"Less","rhs":{"Literal":1}}}', "invalid number at line 1 column 33"),
    ('{"Predicate":{"lhs":{"Variable":"a\\qb"},"op":"Less","rhs":{"Literal":1}}}', "invalid escape at line 1 column 36"),
])
def test_formula_reader_messages(text, message):
    with pytest.raises(EvaluationError) as e:
        Formula.from_json(text)
    assert str(e.value) == "invalid formula JSON: " + message


@pytest.mark.parametrize("text", [
    '{"Always":[[0,null],%s]}' % P, '{"Always":[[0.0, null],%s]}' % P, '{"Always":[{"lower":0},%s]}' % P,
    '{"Always":[{"upper":null,"lower":0,"note":"x"},%s]}' % P,
])
def test_interval_forms(text):
    assert Formula.from_json(text).to_json() == '{"Always":[{"lower":0.0,"upper":null},%s]}' % P


def test_alternative_forms_and_white_space():
    a = Formula.from_json(' { "Predicate" : [ {"Variable":"x"} , {"Less":null} , { "Literal" : 1 } ] } \n\t')
    assert a.to_json() == P
    b = Formula.from_json('{"Predicate":{"rhs":{"Literal":1.0},"op":"Less","lhs":{"Variable":"x"}}}')
    assert b.to_json() == P
    e = Formula.from_json('{"Predicate":{"lhs":{"Binary":[{"Add":null},{"Variable":"x"},{"Literal":1}]},'
                          '"op":"Less","rhs":{"Call":["max",[]]}}}')
    assert "x + 1 < max()" in str(e)


def test_nesting_limit():
    def nots(n):
        return '{"Not":' * n + P + "}" * n
    Formula.from_json(nots(124))
    with pytest.raises(EvaluationError, match="recursion limit exceeded"):
        Formula.from_json(nots(125))
    # Values under ignored keys are stepped over without using the stack or the limit.
    deep = "[" * 1_000_000 + "]" * 1_000_000
    f = Formula.from_json('{"Predicate":{"lhs":{"Variable":"x"},"junk":%s,"op":"Less","rhs":{"Literal":1}}}' % deep)
    assert f.to_json() == P
    with pytest.raises(EvaluationError, match="EOF while parsing a list"):
        Formula.from_json('{"Predicate":{"lhs":{"Variable":"x"},"junk":%s' % ("[" * 1_000_000))


PX = '{"Predicate":{"lhs":{"Variable":"x"},"op":"GreaterEqual","rhs":{"Literal":1.0}}}'
UNCHECKED = [
    '{"Always":[{"lower":5.0,"upper":2.0},%s]}' % PX,
    '{"Eventually":[{"lower":-1.0,"upper":3.0},%s]}' % PX,
    '{"Eventually":[{"lower":-2.0,"upper":-1.0},%s]}' % PX,
    '{"Until":[{"lower":4.0,"upper":1.0},%s,%s]}' % (PX, PX),
    '{"Historically":[{"lower":3.0,"upper":-2.0},%s]}' % PX,
    '{"Once":[{"lower":-3.0,"upper":null},%s]}' % PX,
    '{"Since":[{"lower":2.0,"upper":0.5},%s,%s]}' % (PX, PX),
    '{"Always":[{"lower":1e300,"upper":null},%s]}' % PX,
]


def tolerate(call):
    """An evaluator may refuse a value with the module's own errors, never crash."""
    try:
        call()
    except kv.KavrelError:
        pass


@pytest.mark.parametrize("text", UNCHECKED)
def test_inverted_intervals_are_tolerated_by_every_evaluator(text):
    f = Formula.from_json(text)
    trace = kv.Trace([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], {"x": [0.5, 2.0, 0.1, 3.0, -1.0, 0.0]})
    for call in (lambda: f.robustness(trace), lambda: f.robustness_signal(trace), lambda: f.violations(trace),
                 lambda: f.robustness_dense(trace), lambda: f.robustness_dense_signal(trace),
                 lambda: f.smooth_robustness(trace), lambda: f.smooth_value_and_gradient(trace)):
        tolerate(call)

    def stream():
        m = kv.OnlineMonitor(f)
        for t, x in zip(trace.times, [0.5, 2.0, 0.1, 3.0, -1.0, 0.0]):
            m.update(float(t), {"x": float(x)})
    tolerate(stream)
    model = kv.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 4)
    bounds = kv.Bounds([-2.0] * 4, [2.0] * 4)
    for backend in (kv.Backend.Milp, kv.Backend.Gradient, kv.Backend.Auto):
        tolerate(lambda: kv.synthesis.synthesize(model, f, bounds, backend=backend, max_iters=5))
    tolerate(lambda: kv.Controller(model, f, 1, 0, bounds).control([0.0]))
    tolerate(lambda: f.smooth_gradient(model, [0.0], [0.5] * 4))
    tolerate(lambda: f.falsify(model, bounds))
    reg = kv.LiftingRegistry()
    reg.register("x", NoiseModel.gaussian(0.0, 0.1))
    p = Formula.from_json('{"Probabilistic":["GreaterEqual",0.5,%s]}' % text)
    tolerate(lambda: p.check(trace, reg, kv.SmcConfig(samples=200)))


@pytest.mark.parametrize("threshold", [1.5, -1.0, 1e300])
def test_thresholds_outside_the_unit_interval_are_tolerated(threshold):
    trace = kv.Trace([0.0, 1.0, 2.0], {"x": [0.5, 2.0, 0.1]})
    reg = kv.LiftingRegistry()
    reg.register("x", NoiseModel.gaussian(0.0, 0.1))
    for op in ("GreaterEqual", "Less"):
        f = Formula.from_json('{"Probabilistic":["%s",%r,%s]}' % (op, threshold, UNCHECKED[0]))
        tolerate(lambda: f.check(trace, reg, kv.SmcConfig(samples=200)))
        tolerate(lambda: f.check_sequential(trace, reg, kv.SprtConfig(0.6, 0.4)))
        tolerate(lambda: f.robustness(trace))
        tolerate(lambda: kv.Monitor(f).update(0.0, {"x": 1.0}))
        tolerate(lambda: kv.OnlineMonitor.with_lifting(f, reg).update(0.0, {"x": 1.0}))
    # From 100000 draws the estimate compiles the body into a GPU program when a device is there.
    f = Formula.from_json('{"Probabilistic":["GreaterEqual",%r,%s]}' % (threshold, UNCHECKED[0]))
    tolerate(lambda: f.check(trace, reg, kv.SmcConfig(samples=100000)))


# ---- Noise models. ----

ALL_MODELS = [
    NoiseModel.dirac(1.5), NoiseModel.gaussian(0.0, 1.0), NoiseModel.uniform(-0.5, 0.5), NoiseModel.log_normal(0.1, 0.2),
    NoiseModel.exponential(2.0), NoiseModel.gamma(2.0, 0.5), NoiseModel.beta(2.0, 3.0), NoiseModel.weibull(1.5, 2.0),
    NoiseModel.rayleigh(0.7), NoiseModel.gumbel(0.0, 1.0), NoiseModel.cauchy(0.0, 0.3),
    NoiseModel.student_t(3.0, 0.0, 1.0), NoiseModel.truncated_normal(0.0, 1.0, -1.0, 2.0), NoiseModel.poisson(4.0),
    NoiseModel.binomial(10, 0.5), NoiseModel.bootstrap([0.1, -0.2, 1e-7]),
    NoiseModel.mixture([2.0, 1.0], [NoiseModel.gaussian(0.0, 1.0), NoiseModel.uniform(-0.5, 0.5)]),
]


def array_form(d):
    """The same document with every field object written as an array, and the top level as [tag]."""
    (name, fields), = d["kind"].items()
    values = list(fields.values())
    if name == "Mixture":
        values[2] = [array_form(c) for c in values[2]]
    return [{name: values}]


@pytest.mark.parametrize("model", ALL_MODELS, ids=lambda m: repr(m).split()[3])
def test_noise_round_trips(model):
    text = model.to_json()
    assert repr(NoiseModel.from_json(text)) == repr(model)
    assert NoiseModel.from_json(text).to_json() == text
    d = json.loads(text)
    assert repr(NoiseModel.from_json(json.dumps(array_form(d)))) == repr(model)


def test_noise_texts():
    assert NoiseModel.gaussian(0.0, 1.0).to_json() == '{"kind":{"Gaussian":{"mean":0.0,"std_dev":1.0}}}'
    assert NoiseModel.binomial(10, 0.5).to_json() == '{"kind":{"Binomial":{"n":10,"p":0.5}}}'
    assert NoiseModel.bootstrap([0.1, -0.2]).to_json() == '{"kind":{"Bootstrap":{"residuals":[0.1,-0.2]}}}'
    mix = ('{"kind":{"Mixture":{"weights":[2.0,1.0],"total":3.0,"components":[{"kind":{"Gaussian":{"mean":0.0,'
           '"std_dev":1.0}}},{"kind":{"Uniform":{"low":-0.5,"high":0.5}}}]}}}')
    assert ALL_MODELS[-1].to_json() == mix
    other = NoiseModel.from_json('[{"Mixture":[[2,1],0,[[{"Gaussian":[0,1]}],{"kind":{"Uniform":{"high":0.5,'
                                 '"low":-0.5}},"note":"x"}]]}]')
    assert other.to_json() == mix


@pytest.mark.parametrize("text,message", [
    ('{"kind":{"Gaussian":{"mean":0,"std_dev":-1}}}',
     "invalid Gaussian noise model: standard deviation must be non-negative, got -1"),
    ('{"kind":{"Mixture":{"weights":[1],"total":1,"components":[{"kind":{"Gaussian":{"mean":0,"std_dev":-1}}}]}}}',
     "invalid Gaussian noise model: standard deviation must be non-negative, got -1 at line 1 column 102"),
    ('{"kind":{"Exponential":{"lambda":0}}}', "invalid Exponential noise model: rate must be positive, got 0"),
    ('{"kind":{"Poisson":{"lambda":-2}}}', "invalid Poisson noise model: rate must be positive, got -2"),
    ('{"kind":{"Exponential":{"rate":1}}}', "missing field `lambda` at line 1 column 33"),
    ('{"kind":{"Binomial":{"n":0,"p":0.5}}}', "invalid Binomial noise model: number of trials must be positive"),
    ('{"kind":{"Binomial":{"n":2.0,"p":0.5}}}', "invalid type: floating point `2.0`, expected u64 at line 1 column 28"),
    ('{"kind":{"Binomial":{"n":-1,"p":0.5}}}', "invalid value: integer `-1`, expected u64 at line 1 column 27"),
    ('{"kind":{"TruncatedNormal":{"mean":0,"std_dev":1,"lower":1,"upper":1}}}',
     "invalid TruncatedNormal noise model: lower bound 1 must be strictly below upper bound 1"),
    ('{"kind":{"Bootstrap":{"residuals":[]}}}', "invalid Bootstrap noise model: residuals must be non-empty"),
    ('{"kind":{"Mixture":{"weights":[0,0],"total":0,"components":[{"kind":{"Dirac":{"value":1}}},'
     '{"kind":{"Dirac":{"value":2}}}]}}}', "invalid Mixture noise model: weights must sum to a positive value"),
    ('{"kind":{"Mixture":{"weights":[1],"total":0,"components":[{"kind":{"Dirac":{"value":1}}},'
     '{"kind":{"Dirac":{"value":2}}}]}}}',
     "invalid Mixture noise model: weights length (1) must equal components length (2)"),
    ('{"kind":{"Mixture":{"weights":[],"total":0,"components":[]}}}',
     "invalid Mixture noise model: a mixture needs at least one component"),
    ("{}", "missing field `kind` at line 1 column 2"),
    ('{"kind":{"Gaussian":{"mean":0}}}', "missing field `std_dev` at line 1 column 30"),
    ('{"kind":{"Gaussian":[0]}}', "invalid length 1, expected struct variant Kind::Gaussian with 2 elements "
                                   "at line 1 column 23"),
    ('{"kind":"Gaussian"}', "invalid type: unit variant, expected struct variant at line 1 column 18"),
    ('{"kind":{"Normal":{}}}', "unknown variant `Normal`, expected one of `Dirac`, `Gaussian`, `Uniform`, `LogNormal`, "
                               "`Exponential`, `Gamma`, `Beta`, `Weibull`, `Rayleigh`, `Gumbel`, `Cauchy`, `StudentT`, "
                               "`TruncatedNormal`, `Poisson`, `Binomial`, `Bootstrap`, `Mixture` at line 1 column 17"),
    ('{"kind":{"Dirac":{"value":1}}} x', "trailing characters at line 1 column 32"),
    ("[]", "invalid length 0, expected struct RawNoiseModel with 1 element at line 1 column 2"),
    # A missing field or element is found at the closing bracket, which counts.
    ("{ }", "missing field `kind` at line 1 column 3"),
    ('{"kind":{"Gaussian":{"mean":0\n  }}}', "missing field `std_dev` at line 2 column 3"),
    ('[\n]', "invalid length 0, expected struct RawNoiseModel with 1 element at line 2 column 1"),
    ('{"kind":{"Dirac":{"value":null}}}', "invalid type: null, expected f64 at line 1 column 30"),
    ('\ufeff{"kind":{"Dirac":{"value":1}}}', "expected value at line 1 column 1"),
])
def test_noise_reader_messages(text, message):
    with pytest.raises(EvaluationError) as e:
        NoiseModel.from_json(text)
    assert str(e.value) == "invalid noise model JSON: " + message


# A number found where something else was wanted is shown in the writers'
# number form (exponent form outside 1e-5..1e16), whatever its size.
@pytest.mark.parametrize("read,text,message", [
    ("formula", '{"Predicate":{"lhs":{"Variable":1e300},"op":"Less","rhs":{"Literal":1}}}',
     "invalid type: floating point `1e+300`, expected a string at line 1 column 37"),
    ("formula", '{"Predicate":{"lhs":{"Variable":1e-7},"op":"Less","rhs":{"Literal":1}}}',
     "invalid type: floating point `1e-7`, expected a string at line 1 column 36"),
    ("formula", '{"Predicate":{"lhs":{"Call":[-2.5e-5,[]]},"op":"Less","rhs":{"Literal":1}}}',
     "invalid type: floating point `-0.000025`, expected a string at line 1 column 36"),
    ("formula", '{"Probabilistic":[{"Greater":12345678901234567890123.0},0.5,{"Not":1}]}',
     "invalid type: floating point `1.2345678901234568e+22`, expected unit at line 1 column 54"),
    ("noise", '{"kind":{"Binomial":{"n":18446744073709551616,"p":0.5}}}',
     "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 45"),
    ("noise", '{"kind":{"Binomial":{"n":1e-7,"p":0.5}}}',
     "invalid type: floating point `1e-7`, expected u64 at line 1 column 29"),
    ("noise", '{"kind":{"Bootstrap":{"residuals":1e16}}}',
     "invalid type: floating point `1e+16`, expected a sequence at line 1 column 38"),
    ("noise", '{"kind":{"Binomial":{"n":1e15,"p":0.5}}}',
     "invalid type: floating point `1000000000000000.0`, expected u64 at line 1 column 29"),
])
def test_numbers_found_are_described_in_the_written_form(read, text, message):
    cls, prefix = (Formula, "invalid formula JSON: ") if read == "formula" else (NoiseModel, "invalid noise model JSON: ")
    with pytest.raises(EvaluationError) as e:
        cls.from_json(text)
    assert str(e.value) == prefix + message


def test_noise_accepts_boundaries():
    assert "p: 1.0" in repr(NoiseModel.from_json('{"kind":{"Binomial":{"n":3,"p":1}}}'))
    NoiseModel.from_json('{"kind":{"Uniform":{"low":1,"high":1}}}')
    with pytest.raises(EvaluationError, match="expected f64"):
        NoiseModel.from_json('{"kind":{"Mixture":{"weights":[1],"total":null,"components":[{"kind":{"Dirac":'
                             '{"value":1}}}]}}}')


def test_deep_mixtures_are_written_but_not_read():
    m = NoiseModel.dirac(1.0)
    for _ in range(40):
        m = NoiseModel.mixture([1.0], [m])
    with pytest.raises(EvaluationError, match="recursion limit exceeded"):
        NoiseModel.from_json(m.to_json())


def test_from_file(tmp_path):
    path = tmp_path / "m.json"
    path.write_text(NoiseModel.gaussian(0.0, 2.0).to_json())
    assert repr(NoiseModel.from_file(str(path))) == repr(NoiseModel.gaussian(0.0, 2.0))
    with pytest.raises(TypeError):
        NoiseModel.from_file(path)
    with pytest.raises(EvaluationError, match=r"^could not read .*missing\.json: "):
        NoiseModel.from_file(str(tmp_path / "missing.json"))
    with pytest.raises(EvaluationError, match=r"^could not read .*: is a directory"):
        NoiseModel.from_file(str(tmp_path))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(EvaluationError, match=r"^could not read .*: not a regular file"):
        NoiseModel.from_file(str(fifo))
    bad = tmp_path / "bad.json"
    bad.write_text('{"kind":{"Gaussian":{"mean":0}}}')
    with pytest.raises(EvaluationError) as e:
        NoiseModel.from_file(str(bad))
    assert str(e.value) == f"invalid noise model JSON in {bad}: missing field `std_dev` at line 1 column 30"
    latin = tmp_path / "latin.json"
    latin.write_bytes(b'{"kind":{"Dirac":{"value":1}},"n":"\xe9"}')
    with pytest.raises(EvaluationError, match="could not read"):
        NoiseModel.from_file(str(latin))


def test_to_json_takes_no_arguments():
    with pytest.raises(TypeError):
        NoiseModel.dirac(1.0).to_json(1)
    with pytest.raises(TypeError):
        Formula.parse("x < 1").to_json(1)
    assert Formula.parse("x < 1").from_json(P).to_json() == P
    with pytest.raises(TypeError):
        Formula.from_json(5)


# ---- Tall trees are written without a deep call stack. ----
# Building a tall tree costs time in proportion to its height squared, so only
# one shape is built to the builders' limit; the others are built high enough to
# overflow a small stack with one call frame per level.

TREE_LIMIT = 10000  # formula and term nodes on the longest path, and nesting of mixtures
SMALL_STACK = 64 * 1024


def tall_formula(kind, n):
    """A tree with n levels above `x > 0` (or above `x` in its term), and its JSON
    assembled from the shallow form."""
    x = kv.Expr.var("x")
    leaf = x > 0
    pred = leaf.to_json()
    iv = '{"lower":0.0,"upper":1.0}'
    f = leaf
    if kind == "not":
        for _ in range(n):
            f = ~f
        return f, '{"Not":' * n + pred + "}" * n
    if kind == "until":
        for _ in range(n):
            f = leaf.until(f, 0, 1)
        return f, ('{"Until":[' + iv + "," + pred + ",") * n + pred + "]}" * n
    if kind == "and":
        for _ in range(n):
            f = f & leaf
        return f, '{"And":[' * n + pred + ("," + pred + "]}") * n
    t = x
    for _ in range(n):
        t = t + 1 if kind == "sum" else t.sqrt()
    if kind == "sum":
        lhs = '{"Binary":["Add",' * n + '{"Variable":"x"}' + ',{"Literal":1.0}]}' * n
    else:
        lhs = '{"Call":["sqrt",[' * n + '{"Variable":"x"}' + "]]}" * n
    return t > 0, '{"Predicate":{"lhs":' + lhs + ',"op":"Greater","rhs":{"Literal":0.0}}}'


def written_on(stack, obj):
    box = run_in_thread(obj.to_json, stack_size=stack)
    assert "error" not in box
    return box["value"]


def test_tallest_formula_is_written_on_a_small_stack():
    f, expected = tall_formula("not", TREE_LIMIT - 2)
    with pytest.raises(EvaluationError, match="nested deeper"):
        ~f
    assert written_on(256 * 1024, f) == expected


@pytest.mark.parametrize("kind, n", [("until", 2000), ("and", 2000), ("sum", 3000), ("call", 3000)])
def test_tall_formulas_are_written_on_a_small_stack(kind, n):
    f, expected = tall_formula(kind, n)
    assert written_on(SMALL_STACK, f) == expected


def test_deep_mixtures_are_written_on_a_small_stack():
    leaf = NoiseModel.gaussian(0.0, 1.0)
    m = leaf
    for _ in range(3000):
        m = NoiseModel.mixture([2.0], [m])
    head = '{"kind":{"Mixture":{"weights":[2.0],"total":2.0,"components":['
    assert written_on(SMALL_STACK, m) == head * 3000 + leaf.to_json() + "]}}}" * 3000
    # Siblings after a nested mixture.
    dirac = NoiseModel.dirac(2.0)
    wide = NoiseModel.mixture([1.0, 2.0], [NoiseModel.mixture([1.0, 3.0], [leaf, dirac]), leaf])
    assert json.loads(written_on(SMALL_STACK, wide)) == {"kind": {"Mixture": {
        "weights": [1.0, 2.0], "total": 3.0, "components": [
            {"kind": {"Mixture": {"weights": [1.0, 3.0], "total": 4.0, "components": [
                json.loads(leaf.to_json()), json.loads(dirac.to_json())]}}},
            json.loads(leaf.to_json())]}}}


def test_from_file_refuses_a_path_holding_nul(tmp_path):
    # The file that the text before the NUL names exists, and is not read instead.
    target = tmp_path / "m.json"
    target.write_text(NoiseModel.gaussian(0.0, 2.0).to_json())
    path = str(target) + "\x00.json"
    with pytest.raises(EvaluationError) as e:
        NoiseModel.from_file(path)
    assert str(e.value) == f"could not read {path}: file name contained an unexpected NUL byte"
    # The same refusal, in the same words, as the trace reader's.
    with pytest.raises(EvaluationError, match="file name contained an unexpected NUL byte$"):
        kv.Trace.from_path(str(tmp_path / "t") + "\x00.csv")
