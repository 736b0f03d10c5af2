"""Formulas and terms from Python: parsing, builders, operators, canonical text,
tree queries, the height limit, and robustness against a reference evaluator."""
import inspect
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _kavrel as kv

Formula, Expr = kv.Formula, kv.Expr
x, y = Expr.var("x"), Expr.var("y")
a, b = x > 0, y > 0
P = Formula.parse


# ---------------------------------------------------------------------------
# Class conventions


@pytest.mark.parametrize("cls", [Formula, Expr])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins.{cls.__name__}' instances$"):
        cls()


def test_docstrings_and_signatures():
    assert Formula.__doc__ == "A signal temporal logic formula."
    assert Expr.__doc__ == "A term in a predicate."
    docs = {
        Formula.parse: ("(text)", "Parse a formula from its textual syntax."),
        Formula.always: ("($self, lower=0.0, upper=None)", "Holds at every point of [lower, upper]."),
        Formula.eventually: ("($self, lower=0.0, upper=None)", "Holds at some point of [lower, upper]."),
        Formula.historically: ("($self, lower=0.0, upper=None)", "Held at every past point of [lower, upper]."),
        Formula.once: ("($self, lower=0.0, upper=None)", "Held at some past point of [lower, upper]."),
        Formula.next: ("($self)", None),
        Formula.until: ("($self, other, lower=0.0, upper=None)", None),
        Formula.since: ("($self, other, lower=0.0, upper=None)", None),
        Formula.probability: ('($self, threshold, op=">=")', "Wrap the formula in a probabilistic operator."),
        Expr.var: ("(name)", "A reference to a trace variable."),
        Expr.constant: ("(value)", "A constant value."),
        Expr.call: ("($self, name)", None),
        Expr.sin: ("($self)", None),
        Expr.ceil: ("($self)", None),
        Expr.min: ("($self, other)", "The smaller of this term and another."),
        Expr.max: ("($self, other)", "The larger of this term and another."),
    }
    for fn, (sig, doc) in docs.items():
        assert fn.__text_signature__ == sig, fn
        assert fn.__doc__ == doc, fn
    assert list(inspect.signature(Formula.probability).parameters) == ["self", "threshold", "op"]


@pytest.mark.parametrize("name", ["depth", "is_temporal", "variables"])
def test_queries_are_read_only_attributes(name):
    f = P("x > 0")
    with pytest.raises(AttributeError):
        setattr(f, name, 1)


def test_formula_identity_semantics():
    f = P("x > 0")
    assert f == f and f != P("x > 0")
    assert hash(f) == hash(f)
    assert bool(f) and bool(P("x < 0"))
    with pytest.raises(TypeError):
        f < f


# ---------------------------------------------------------------------------
# Parsing and canonical text

CANONICAL = [
    ("x > 0", "x > 0"),
    ("always x > 0", "always[0, inf](x > 0)"),
    ("G[0,inf] x > 0", "always[0, inf](x > 0)"),
    ("eventually[0, 5](speed > 10)", "eventually[0, 5](speed > 10)"),
    ("x > 0 until[1, 2.5] y < 3", "(x > 0 until[1, 2.5] y < 3)"),
    ("not (a > 0 and b > 0)", "not((a > 0 and b > 0))"),
    ("P >= 0.95 (always abs(e) < 0.1)", "P>=0.95(always[0, inf](abs(e) < 0.1))"),
    ("historically[0, 3] p > 0 implies once q == 1", "(historically[0, 3](p > 0) implies once[0, inf](q == 1))"),
    ("x > 0 or y > 1 and z > 2", "(x > 0 or (y > 1 and z > 2))"),
    ("a > 0 -> b > 0 -> c > 0", "(a > 0 implies (b > 0 implies c > 0))"),
    ("(x + 1) * 2 > 0", "(x + 1) * 2 > 0"),
    ("-x ^ 2 > 0", "(0 - x) ^ 2 > 0"),
    ("a - (b - c) > a ^ b ^ c", "a - (b - c) > a ^ b ^ c"),
    ("X x > 0 S[1, 2] y > 0", "(next(x > 0) since[1, 2] y > 0)"),
    ("x > 1e21 && y < .00000015", "(x > 1000000000000000000000 and y < 0.00000015)"),
    ("max(a, b) > f()", "max(a, b) > f()"),
]


@pytest.mark.parametrize("text,canonical", CANONICAL)
def test_parse_prints_canonical_text(text, canonical):
    f = P(text)
    assert str(f) == canonical
    assert str(P(canonical)) == canonical


PARSE_ERRORS = [
    ("", 1, 1, "expected a value or `(`, found end of input"),
    ("x > 0 y > 1", 1, 7, "unexpected variable `y` after a complete formula"),
    ("G > 0", 1, 1, "expected a value, found `always`; `G`, `globally`, and `always` are reserved for the always operator"),
    ("always[5, 2] x > 0", 1, 7, "interval lower bound 5 is greater than upper bound 2"),
    ("x = 1", 1, 3, "stray `=`; write `==` to compare for equality"),
    ("a > 0 and\n  $", 2, 3, "unexpected character `$`"),
]


@pytest.mark.parametrize("text,line,column,message", PARSE_ERRORS)
def test_parse_errors(text, line, column, message):
    with pytest.raises(kv.ParseError) as e:
        P(text)
    assert str(e.value) == f"parse error at line {line}, column {column}: {message}"


def test_parse_needs_a_str():
    with pytest.raises(TypeError, match=r"^argument 'text': 'bytes' object is not a str$"):
        P(b"x > 0")


# ---------------------------------------------------------------------------
# Builders and operators

BUILT = [
    (lambda: a.always(), "always[0, inf](x > 0)"),
    (lambda: a.always(upper=None), "always[0, inf](x > 0)"),
    (lambda: a.always(2, 2), "always[2, 2](x > 0)"),
    (lambda: a.eventually(0.5, 2), "eventually[0.5, 2](x > 0)"),
    (lambda: a.historically(True, 3), "historically[1, 3](x > 0)"),
    (lambda: a.once(upper=4), "once[0, 4](x > 0)"),
    (lambda: a.always(-0.0), "always[-0, inf](x > 0)"),
    (lambda: a.next(), "next(x > 0)"),
    (lambda: a.until(b), "(x > 0 until[0, inf] y > 0)"),
    (lambda: a.until(b, 1, 2), "(x > 0 until[1, 2] y > 0)"),
    (lambda: a.since(other=b, upper=3), "(x > 0 since[0, 3] y > 0)"),
    (lambda: a.probability(0.9), "P>=0.9(x > 0)"),
    (lambda: a.probability(0, ">"), "P>0(x > 0)"),
    (lambda: a.probability(1, "<="), "P<=1(x > 0)"),
    (lambda: a.probability(threshold=0.5, op="<"), "P<0.5(x > 0)"),
    (lambda: ~a, "not(x > 0)"),
    (lambda: a & b, "(x > 0 and y > 0)"),
    (lambda: a | b, "(x > 0 or y > 0)"),
    (lambda: a >> b, "(x > 0 implies y > 0)"),
    (lambda: a & a, "(x > 0 and x > 0)"),
    (lambda: ~(a | b) >> a.next(), "(not((x > 0 or y > 0)) implies next(x > 0))"),
]


@pytest.mark.parametrize("build,text", BUILT)
def test_builders(build, text):
    f = build()
    assert isinstance(f, Formula)
    assert str(f) == text
    assert repr(f) == f'Formula.parse("{text}")'
    assert (str(a), str(b)) == ("x > 0", "y > 0")  # operands untouched


class Half:
    def __float__(self):
        return 0.5


BUILD_ERRORS = [
    (lambda: a.always(3, 2), kv.EvaluationError,
     "invalid interval configuration: interval lower bound 3 is greater than upper bound 2"),
    (lambda: a.always(-1), kv.EvaluationError,
     "invalid interval configuration: an interval lower bound must be finite and at least 0, found -1"),
    (lambda: a.once(float("nan")), kv.EvaluationError,
     "invalid interval configuration: an interval lower bound must be finite and at least 0, found NaN"),
    (lambda: a.always(0, float("inf")), kv.EvaluationError,
     "invalid interval configuration: an interval upper bound must be finite; leave it unbounded for inf, found inf"),
    (lambda: a.until(b, 5, 2), kv.EvaluationError,
     "invalid interval configuration: interval lower bound 5 is greater than upper bound 2"),
    (lambda: a.always(None), TypeError, "argument 'lower': must be real number, not NoneType"),
    (lambda: a.eventually(0, "1"), TypeError, "argument 'upper': must be real number, not str"),
    (lambda: a.always(10**400), OverflowError, "int too large to convert to float"),
    (lambda: a.until(5), TypeError, "argument 'other': 'int' object cannot be cast as 'Formula'"),
    (lambda: a.since(x), TypeError, "argument 'other': 'Expr' object cannot be cast as 'Formula'"),
    (lambda: a.until(), TypeError, "Formula.until() missing 1 required positional argument: 'other'"),
    (lambda: a.probability(1.5, "=>"), kv.EvaluationError, "probability threshold 1.5 is outside [0, 1]"),
    (lambda: a.probability(-0.25), kv.EvaluationError, "probability threshold -0.25 is outside [0, 1]"),
    (lambda: a.probability(float("nan")), kv.EvaluationError, "probability threshold NaN is outside [0, 1]"),
    (lambda: a.probability(0.5, " >="), kv.EvaluationError,
     "probability comparison must be one of >=, >, <=, <, got ' >='"),
    (lambda: a.probability(0.5, "=="), kv.EvaluationError,
     "probability comparison must be one of >=, >, <=, <, got '=='"),
    (lambda: a.probability(0.5, None), TypeError, "argument 'op': 'NoneType' object is not a str"),
    (lambda: a.probability("0.5"), TypeError, "argument 'threshold': must be real number, not str"),
    (lambda: a.next(1), TypeError, None),
]


@pytest.mark.parametrize("build,exc,message", BUILD_ERRORS)
def test_builder_errors(build, exc, message):
    with pytest.raises(exc) as e:
        build()
    if message is not None:
        assert str(e.value) == message


def test_bounds_take_any_float_conversion():
    assert str(a.eventually(Half(), Half())) == "eventually[0.5, 0.5](x > 0)"
    assert str(a.probability(Half())) == "P>=0.5(x > 0)"


@pytest.mark.parametrize("op", ["__and__", "__or__", "__rshift__"])
@pytest.mark.parametrize("other", [1, "x", None, x])
def test_connectives_need_formulas_on_both_sides(op, other):
    assert getattr(a, op)(other) is NotImplemented
    with pytest.raises(TypeError, match="unsupported operand"):
        {"__and__": lambda: a & other, "__or__": lambda: a | other, "__rshift__": lambda: a >> other}[op]()
    with pytest.raises(TypeError, match="unsupported operand"):
        {"__and__": lambda: other & a, "__or__": lambda: other | a, "__rshift__": lambda: other >> a}[op]()


@pytest.mark.parametrize("expr", ["a << a", "a ^ a", "a + a", "-a", "+a"])
def test_no_other_formula_operators(expr):
    with pytest.raises(TypeError):
        eval(expr, {"a": a})


# ---------------------------------------------------------------------------
# Tree queries

QUERIES = [
    (a, 1, False, ["x"]),
    (~(a & b), 3, False, ["x", "y"]),
    (a.probability(0.9), 2, False, ["x"]),
    (~(a | b), 3, False, ["x", "y"]),
    (a.next(), 2, True, ["x"]),
    (P("y > 1 and x < y"), 2, False, ["x", "y"]),
    (P("always[0, 5](x > 0 and y > 1)"), 3, True, ["x", "y"]),
    (P("not(not(x > 0))"), 3, False, ["x"]),
    (P("Speed > 0 and speed > 1 and abs(z) < x"), 3, False, ["Speed", "speed", "x", "z"]),
    (P("P>=0.9(always x > 0)"), 3, True, ["x"]),
    (P("P>=0.9(x > 0)"), 2, False, ["x"]),
    (P("sin(1) > 2"), 1, False, []),
    (b.since(a, 1), 2, True, ["x", "y"]),
    (a.once(), 2, True, ["x"]),
]


@pytest.mark.parametrize("f,depth,temporal,names", QUERIES)
def test_queries(f, depth, temporal, names):
    assert f.depth == depth
    assert f.is_temporal is temporal
    assert f.variables == names
    assert f.variables is not f.variables


# ---------------------------------------------------------------------------
# Representation

REPRS = [
    ("x", 'Formula.parse("x > 0")'),
    ('a"b', 'Formula.parse("a\\"b > 0")'),
    ("back\\slash", 'Formula.parse("back\\\\slash > 0")'),
    ("l\nf\tt\rc\0", 'Formula.parse("l\\nf\\tt\\rc\\0 > 0")'),
    ("it's", "Formula.parse(\"it's > 0\")"),
    ("größe", 'Formula.parse("größe > 0")'),
    ("e\u0301", 'Formula.parse("e\\u{301} > 0")'),
    ("zw\u200bsp", 'Formula.parse("zw\\u{200b}sp > 0")'),
    ("bell\x07", 'Formula.parse("bell\\u{7} > 0")'),
    ("a b", 'Formula.parse("a b > 0")'),
]


@pytest.mark.parametrize("name,text", REPRS)
def test_repr_quotes_the_canonical_text(name, text):
    f = Expr.var(name) > 0
    assert repr(f) == text
    assert str(f) == name + " > 0"


# ---------------------------------------------------------------------------
# Expr


class Seven:
    def __index__(self):
        return 7


TERMS = [
    (lambda: x + 1, "x + 1"),
    (lambda: 1 + x, "1 + x"),
    (lambda: 2 - x, "2 - x"),
    (lambda: x - 2, "x - 2"),
    (lambda: 3 * x, "3 * x"),
    (lambda: x / y, "x / y"),
    (lambda: 1 / x, "1 / x"),
    (lambda: x % 2, "x % 2"),
    (lambda: 5 % x, "5 % x"),
    (lambda: -x, "0 - x"),
    (lambda: abs(x), "abs(x)"),
    (lambda: x ** 2, "x ^ 2"),
    (lambda: 2 ** x, "2 ^ x"),
    (lambda: pow(x, 2, 5), "x ^ 2"),
    (lambda: x + True, "x + 1"),
    (lambda: x + Seven(), "x + 7"),
    (lambda: x + Half(), "x + 0.5"),
    (lambda: (x + y) * (x - y), "(x + y) * (x - y)"),
    (lambda: x - (y - 1), "x - (y - 1)"),
    (lambda: x - y - 1, "x - y - 1"),
    (lambda: (x ** y) ** 2, "(x ^ y) ^ 2"),
    (lambda: x ** y ** 2, "x ^ y ^ 2"),
    (lambda: -(x ** 2), "0 - x ^ 2"),
    (lambda: (-x) ** 2, "(0 - x) ^ 2"),
    (lambda: x.sin().cos().tan(), "tan(cos(sin(x)))"),
    (lambda: (x + 1).sqrt(), "sqrt(x + 1)"),
    (lambda: x.exp() + x.log() + x.ln(), "exp(x) + log(x) + ln(x)"),
    (lambda: x.floor() * x.ceil(), "floor(x) * ceil(x)"),
    (lambda: x.min(2), "min(x, 2)"),
    (lambda: x.max(y + 1), "max(x, y + 1)"),
    (lambda: x.min(other=True), "min(x, 1)"),
    (lambda: x.call("foo"), "foo(x)"),
    (lambda: x.call("min"), "min(x)"),
    (lambda: x.call(""), "(x)"),
    (lambda: Expr.constant(-3), "-3"),
    (lambda: Expr.constant(-0.0), "-0"),
    (lambda: Expr.constant(float("nan")), "NaN"),
    (lambda: Expr.constant(float("-inf")), "-inf"),
    (lambda: Expr.constant(1e21), "1000000000000000000000"),
    (lambda: Expr.constant(1.5e-7), "0.00000015"),
    (lambda: Expr.constant(value=2), "2"),
    (lambda: Expr.var(""), ""),
    (lambda: Expr.var("a b"), "a b"),
    (lambda: Expr.var(name="always"), "always"),
]


@pytest.mark.parametrize("build,text", TERMS)
def test_terms(build, text):
    e = build()
    assert isinstance(e, Expr)
    assert repr(e) == f"Expr({text})"
    assert str(e) == repr(e)
    assert (repr(x), repr(y)) == ("Expr(x)", "Expr(y)")


COMPARISONS = [
    (lambda: x < 3, "x < 3"),
    (lambda: x <= 3, "x <= 3"),
    (lambda: x > 3, "x > 3"),
    (lambda: x >= 3, "x >= 3"),
    (lambda: x == y, "x == y"),
    (lambda: x != y, "x != y"),
    (lambda: 3 < x, "x > 3"),
    (lambda: 3 >= x, "x <= 3"),
    (lambda: 3 == x, "x == 3"),
    (lambda: x > -3, "x > -3"),
    (lambda: 0 < x < 5, "x < 5"),
    (lambda: abs(x - y) <= x.max(y) * 0.1, "abs(x - y) <= max(x, y) * 0.1"),
]


@pytest.mark.parametrize("build,text", COMPARISONS)
def test_comparisons_build_predicates(build, text):
    f = build()
    assert isinstance(f, Formula)
    assert str(f) == text


EXPR_ERRORS = [
    (lambda: x + "a", TypeError, "expected an expression or a number"),
    (lambda: "a" + x, TypeError, "expected an expression or a number"),
    (lambda: x + None, TypeError, "expected an expression or a number"),
    (lambda: x * [1], TypeError, "expected an expression or a number"),
    (lambda: [1] * x, TypeError, "expected an expression or a number"),
    (lambda: x ** 10**400, TypeError, "expected an expression or a number"),
    (lambda: x == None, TypeError, "expected an expression or a number"),  # noqa: E711
    (lambda: x < "1", TypeError, "expected an expression or a number"),
    (lambda: x < a, TypeError, "expected an expression or a number"),
    (lambda: x.max("a"), TypeError, "expected an expression or a number"),
    (lambda: x.min(), TypeError, "Expr.min() missing 1 required positional argument: 'other'"),
    (lambda: Expr.constant("1"), TypeError, "argument 'value': must be real number, not str"),
    (lambda: Expr.constant(10**400), OverflowError, "int too large to convert to float"),
    (lambda: Expr.var(1), TypeError, "argument 'name': 'int' object is not a str"),
    (lambda: x.call(None), TypeError, "argument 'name': 'NoneType' object is not a str"),
    (lambda: x.sin(1), TypeError, None),
    (lambda: +x, TypeError, None),
    (lambda: x // 2, TypeError, None),
    (lambda: ~x, TypeError, None),
    (lambda: x & x, TypeError, None),
    (lambda: hash(x), TypeError, None),
    (lambda: {x}, TypeError, None),
]


@pytest.mark.parametrize("build,exc,message", EXPR_ERRORS)
def test_expr_errors(build, exc, message):
    with pytest.raises(exc) as e:
        build()
    if message is not None:
        assert str(e.value) == message


def test_expr_equality_builds_formulas():
    assert x in [Expr.var("y")]
    assert bool(x == 1)
    assert str(Expr.var("x") - 1 >= Expr.var("y") / 2) == "x - 1 >= y / 2"


# ---------------------------------------------------------------------------
# Height limit: recursive consumers of trees must never meet one taller than
# kMaxTreeDepth, so the builders refuse to make one.

LIMIT = 10000
TALL_FORMULA = f"formula is nested deeper than {LIMIT} levels"
TALL_TERM = f"term is nested deeper than {LIMIT} levels"


@pytest.fixture(scope="module")
def tallest_formula():
    f = x > 0  # a predicate over a variable is two levels tall
    for _ in range(LIMIT - 2):
        f = f.next()
    return f


@pytest.fixture(scope="module")
def tallest_term():
    e = x
    for _ in range(LIMIT - 1):
        e = e.sin()
    return e


def test_formula_at_the_height_limit_works(tallest_formula):
    f = tallest_formula
    assert f.depth == LIMIT - 1
    assert str(f) == "next(" * (LIMIT - 2) + "x > 0" + ")" * (LIMIT - 2)
    assert f.variables == ["x"] and f.is_temporal
    assert repr(f).startswith('Formula.parse("next(next(')


@pytest.mark.parametrize("grow", [
    lambda f: f.next(),
    lambda f: ~f,
    lambda f: f & a,
    lambda f: a | f,
    lambda f: f >> f,
    lambda f: f.always(),
    lambda f: f.eventually(0, 1),
    lambda f: f.historically(),
    lambda f: f.once(1),
    lambda f: f.until(a),
    lambda f: a.since(f, 0, 2),
    lambda f: f.probability(0.5),
])
def test_one_level_over_the_formula_limit_is_refused(tallest_formula, grow):
    with pytest.raises(kv.EvaluationError) as e:
        grow(tallest_formula)
    assert str(e.value) == TALL_FORMULA


def test_term_at_the_height_limit_works(tallest_term):
    e = tallest_term
    assert repr(e) == "Expr(" + "sin(" * (LIMIT - 1) + "x" + ")" * (LIMIT - 1) + ")"
    # A predicate over it would be one level too tall.
    with pytest.raises(kv.EvaluationError) as err:
        e > 0
    assert str(err.value) == TALL_FORMULA
    with pytest.raises(kv.EvaluationError) as err:
        0 == e
    assert str(err.value) == TALL_FORMULA


@pytest.mark.parametrize("grow", [
    lambda e: e.sin(),
    lambda e: e.ceil(),
    lambda e: e.call("f"),
    lambda e: e.min(1),
    lambda e: x.max(e),
    lambda e: -e,
    lambda e: abs(e),
    lambda e: e + 1,
    lambda e: 1 - e,
    lambda e: e * x,
    lambda e: x / e,
    lambda e: e % 2,
    lambda e: 2 ** e,
    lambda e: pow(e, 2, 3),
])
def test_one_level_over_the_term_limit_is_refused(tallest_term, grow):
    with pytest.raises(kv.EvaluationError) as err:
        grow(tallest_term)
    assert str(err.value) == TALL_TERM


# ---------------------------------------------------------------------------
# Print, parse, print: random trees built through the Python API

KEYWORDS = {"always", "globally", "G", "eventually", "finally", "F", "until", "U", "next", "X", "since", "S",
            "historically", "H", "once", "O", "and", "or", "not", "implies", "P", "inf"}
names = st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,5}", fullmatch=True).filter(lambda s: s not in KEYWORDS)
literals = st.floats(min_value=0.0, allow_nan=False, allow_infinity=False).filter(
    lambda v: math.copysign(1.0, v) > 0)
bounds = st.floats(min_value=0.0, max_value=1e6, allow_nan=False).filter(lambda v: math.copysign(1.0, v) > 0)
thresholds = st.floats(min_value=0.0, max_value=1.0).filter(lambda v: math.copysign(1.0, v) > 0)
FUNCTIONS = ["sin", "cos", "tan", "sqrt", "exp", "log", "ln", "floor", "ceil"]
BINARY = [
    lambda l, r: l + r, lambda l, r: l - r, lambda l, r: l * r, lambda l, r: l / r, lambda l, r: l % r,
    lambda l, r: l ** r, lambda l, r: l.min(r), lambda l, r: l.max(r),
]


def term_tree(children):
    return st.one_of(
        st.tuples(st.sampled_from(BINARY), children, children).map(lambda t: t[0](t[1], t[2])),
        st.tuples(st.sampled_from(FUNCTIONS), children).map(lambda t: getattr(t[1], t[0])()),
        st.tuples(names, children).map(lambda t: t[1].call(t[0])),
        children.map(lambda e: -e),
        children.map(abs),
        st.tuples(literals, children).map(lambda t: t[0] + t[1]),  # a reflected operator
    )


terms = st.recursive(st.one_of(names.map(Expr.var), literals.map(Expr.constant)), term_tree, max_leaves=6)
COMPARE = [lambda l, r: l < r, lambda l, r: l <= r, lambda l, r: l > r, lambda l, r: l >= r,
           lambda l, r: l == r, lambda l, r: l != r]
predicates = st.tuples(st.sampled_from(COMPARE), terms, st.one_of(terms, literals)).map(
    lambda t: t[0](t[1], t[2]))


@st.composite
def windows(draw):
    lo = draw(bounds)
    if draw(st.booleans()):
        return (lo,)
    return (lo, lo + draw(bounds))


def formula_tree(children):
    one = st.sampled_from(["always", "eventually", "historically", "once"])
    two = st.sampled_from(["until", "since"])
    return st.one_of(
        children.map(lambda f: ~f),
        children.map(lambda f: f.next()),
        st.tuples(children, children).map(lambda t: t[0] & t[1]),
        st.tuples(children, children).map(lambda t: t[0] | t[1]),
        st.tuples(children, children).map(lambda t: t[0] >> t[1]),
        st.tuples(one, children, windows()).map(lambda t: getattr(t[1], t[0])(*t[2])),
        st.tuples(two, children, children, windows()).map(lambda t: getattr(t[1], t[0])(t[2], *t[3])),
        st.tuples(children, thresholds, st.sampled_from([">=", ">", "<=", "<"])).map(
            lambda t: t[0].probability(t[1], t[2])),
    )


formulas = st.recursive(predicates, formula_tree, max_leaves=6)


@settings(max_examples=300, deadline=None)
@given(formulas)
def test_printed_text_parses_back_to_the_same_text(f):
    text = str(f)
    g = P(text)
    assert str(g) == text
    assert repr(g) == repr(f)
    assert (g.depth, g.is_temporal, g.variables) == (f.depth, f.is_temporal, f.variables)


# ---------------------------------------------------------------------------
# Reading back at the nesting limit: a parsed tree always prints to a text that
# parses back to it, also when its fully parenthesised text nests too deep.

NESTING = "formula nests deeper than the limit of 256"
CMP = {"Less": "<", "LessEqual": "<=", "Greater": ">", "GreaterEqual": ">=", "Equal": "==", "NotEqual": "!="}
PCMP = {"GreaterEqual": ">=", "Greater": ">", "LessEqual": "<=", "Less": "<"}
OPS = {"Add": ("+", 1), "Sub": ("-", 1), "Mul": ("*", 2), "Div": ("/", 2), "Mod": ("%", 2), "Pow": ("^", 3)}


def number_text(v):
    return str(int(v)) if v == int(v) else repr(v)  # the tests below use short decimals only


def reference_term(e, context=0):
    """The canonical term text, from the JSON form: parentheses only where precedence needs them."""
    (kind, v), = e.items()
    if kind == "Literal":
        return number_text(v)
    if kind == "Variable":
        return v
    if kind == "Call":
        return v[0] + "(" + ", ".join(reference_term(a) for a in v[1]) + ")"
    symbol, p = OPS[v[0]]
    left, right = (4, 3) if v[0] == "Pow" else (p, p + 1)
    text = reference_term(v[1], left) + " " + symbol + " " + reference_term(v[2], right)
    return "(" + text + ")" if p < context else text


def window_text(w):
    return "[" + number_text(w["lower"]) + ", " + ("inf" if w["upper"] is None else number_text(w["upper"])) + "]"


def reference_canonical(d):
    """The fully parenthesised formula text, from the JSON form."""
    (kind, v), = d.items()
    if kind == "Predicate":
        return reference_term(v["lhs"]) + " " + CMP[v["op"]] + " " + reference_term(v["rhs"])
    if kind in ("Not", "Next"):
        return kind.lower() + "(" + reference_canonical(v) + ")"
    if kind in ("And", "Or", "Implies"):
        return "(" + reference_canonical(v[0]) + " " + kind.lower() + " " + reference_canonical(v[1]) + ")"
    if kind in ("Until", "Since"):
        return ("(" + reference_canonical(v[1]) + " " + kind.lower() + window_text(v[0]) + " "
                + reference_canonical(v[2]) + ")")
    if kind == "Probabilistic":
        return "P" + PCMP[v[0]] + number_text(v[1]) + "(" + reference_canonical(v[2]) + ")"
    return kind.lower() + window_text(v[0]) + "(" + reference_canonical(v[1]) + ")"


def parses(text):
    try:
        return P(text)
    except kv.ParseError as e:
        assert NESTING in str(e)
        return None


def check_reads_back(f):
    """The printed text parses back to the same tree; it is the fully parenthesised
    text whenever that one is within the parser's limit."""
    import json
    import sys
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old, 20000))
    try:
        tree = json.loads(f.to_json())
        reference = reference_canonical(tree)
    finally:
        sys.setrecursionlimit(old)
    text = str(f)
    back = P(text)
    assert back.to_json() == f.to_json()
    if parses(reference) is not None:
        assert text == reference
    else:
        assert text != reference
    return text


def chain(n):
    """Texts for n repetitions of each operator kind, from the nesting the parser counts."""
    return {
        "not": "not " * n + "x > 0",
        "implies": " implies ".join(["x > 0"] * (n + 1)),
        "until": " until ".join(["x > 0"] * (n + 1)),
        "since": " since[0, 5] ".join(["x > 0"] * (n + 1)),
        "and": " and ".join(["x > 0"] * (n + 1)),
        "or": " or ".join(["x > 0"] * (n + 1)),
        "minus": "x > " + "-" * n + "1",
        "minus-first": "-x" + " + x" * n + " > 0",
        "sum": "x" + " - x" * n + " > 0",
        "product": "x" + " / x" * n + " > 0",
        "power": "x" + " ^ x" * n + " > 0",
        "call": "f(" * n + "x" + ")" * n + " > 0",
        "term-group": "x > " + "(" * n + "1" + ")" * n,
        "group": "(" * n + "x > 0" + ")" * n,
        "always": "always (" * n + "x > 0" + ")" * n,
        "next": "next (" * n + "x > 0" + ")" * n,
        "probability": "P>=0.5(" * n + "x > 0" + ")" * n,
        "not-group": "not (x > 0 and " * n + "x > 0" + ")" * n,
        "minus-group": "x > " + "-(x + " * n + "1" + ")" * n,
        "left-implies": "(" * n + "x > 0" + " implies x > 0)" * n,
    }


def deepest(kind):
    lo, hi = 0, 1024  # accepted at lo, refused at hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if parses(chain(mid)[kind]) is not None else (lo, mid)
    return lo


@pytest.mark.parametrize("kind", list(chain(1)))
def test_chains_at_the_limit_read_back(kind):
    n = deepest(kind)
    assert n > 0
    for k in (1, n - 1, n):
        check_reads_back(P(chain(k)[kind]))
    # The parser refuses exactly as before one step further.
    with pytest.raises(kv.ParseError, match=NESTING):
        P(chain(n + 1)[kind])


@pytest.mark.parametrize("text, canonical", [
    # One step past what the fully parenthesised text can carry, and the spelling used instead.
    ("not " * 51 + "x > 0", "not " * 51 + "x > 0"),
    ("x > " + "-" * 85 + "1", "x > 0 - " + "-" * 84 + "1"),
    (" until ".join(["x > 0"] * 52), " until[0, inf] ".join(["x > 0"] * 52)),
], ids=["not", "minus", "until"])
def test_spare_spelling(text, canonical):
    f = P(text)
    assert str(f) == canonical
    assert canonical in repr(f)
    assert P(canonical).to_json() == f.to_json()


def test_long_chains_built_in_python_read_back():
    # Flat, a chain of more than 250 operators is refused; split into groups it is not.
    for n in (300, 2000):
        f = a
        for k in range(n):
            f = f & (x > k)
        text = check_reads_back(f)
        assert "(" in text
    t = x
    for _ in range(600):
        t = t - 1
    check_reads_back(t > 0)
    # A tree with no text within the limit prints fully parenthesised.
    f = a
    for _ in range(300):
        f = ~f
    assert str(f) == "not(" * 300 + "x > 0" + ")" * 300


def split_chain(ks, word):
    """The grouping of a left-nested chain of `word` over the operands "not ... x > 0"
    (ks[j] times `not` in operand j) that the parser counts least, and that count.

    From the parser's rules: an operand costs k + 5 inside the chain (the until and
    since levels, an atom for each `not` and one more, a power and a primary), the
    m-th operator of a flat run adds m to the operand after it, a group around a
    shorter chain costs 4 more than that chain, and the whole text 1 more. Each
    operator keeps the flat run that costs least, the longest one on ties."""
    n = len(ks)
    operand = [k + 5 for k in ks]
    unit, flat, own = [operand[0]], [0], [0]  # unit[i]: operators 1..i read as one operand
    for i in range(1, n):
        best, behind = None, None
        for s in range(1, i + 1):  # operators i-s+1 .. i flat after the unit i-s
            behind = 1 + operand[i - s + 1] if behind is None else max(behind + 1, 1 + operand[i - s + 1])
            cost = max(unit[i - s], behind)
            if best is None or cost <= best:
                best, flat_run = cost, s
        own.append(best)
        flat.append(flat_run)
        unit.append(best + 4)

    def text(i):
        if i == 0:
            return "not " * ks[0] + "x > 0"
        p = i - flat[i]
        head = text(p) if p == 0 else "(" + text(p) + ")"
        return head + "".join(f" {word} " + "not " * ks[j] + "x > 0" for j in range(p + 1, i + 1))

    return text(n - 1), 1 + own[n - 1]


@st.composite
def chain_operands(draw):
    """Mostly shallow operands, and a few deep ones that bring the grouped text near the limit."""
    ks = draw(st.lists(st.integers(0, 12), min_size=50, max_size=160))
    for _ in range(draw(st.integers(0, 3))):
        ks[draw(st.integers(0, len(ks) - 1))] = draw(st.integers(150, 251))
    return ks


@settings(max_examples=60, deadline=None)
@given(st.sampled_from(["and", "or"]), chain_operands())
def test_long_chains_print_the_grouping_the_parser_counts_least(word, ks):
    def operand(k):
        # Built with `~`: an operand of 251 nots is past what the parser reads on its own.
        g = P("x > 0")
        for _ in range(k):
            g = ~g
        return g

    f = operand(ks[0])
    for k in ks[1:]:
        g = operand(k)
        f = f & g if word == "and" else f | g
    canonical = "(" * (len(ks) - 1) + "not(" * ks[0] + "x > 0" + ")" * ks[0] + "".join(
        f" {word} " + "not(" * k + "x > 0" + ")" * k + ")" for k in ks[1:])
    grouped, count = split_chain(ks, word)
    if parses(canonical) is None and count <= 256:
        assert str(f) == grouped
    else:
        assert str(f) == canonical


atoms = st.sampled_from(["x > 0", "-x * 2 > 1", "f(x, -y) <= 0", "x ^ -y ^ 2 != 0", "P>=0.9(x > 0)", "0 - x + 1 == 0"])
WRAPPERS = {
    "not": lambda s, n: "not " * n + "(" + s + ")",
    "implies": lambda s, n: "x > 0 implies " * n + s,
    "left-implies": lambda s, n: "(" * n + "(" + s + ")" + " implies y > 0)" * n,
    "and": lambda s, n: "(" + s + ")" + " and y > 0" * n,
    "or": lambda s, n: "y > 0 or " * n + "(" + s + ")",
    "until": lambda s, n: "x > 0 until " * n + "(" + s + ")",
    "since": lambda s, n: "(" + s + ")" + " since[1, 2] x > 0" * n,
    "always": lambda s, n: "always[0, 3] (" * n + s + ")" * n,
    "next": lambda s, n: "next (" * n + s + ")" * n,
    "probability": lambda s, n: "P<0.5(" * n + s + ")" * n,
    "group": lambda s, n: "(" * n + s + ")" * n,
}
TERMS = {
    "minus": lambda t, n: "-" * n + "(" + t + ")",
    "sum": lambda t, n: "(" + t + ")" + " - x" * n,
    "sum-right": lambda t, n: "x + (" * n + t + ")" * n,
    "product": lambda t, n: "2 * (" + t + ")" + " % x" * n,
    "power": lambda t, n: "x ^ " * n + "(" + t + ")",
    "call": lambda t, n: "g(" * n + t + ")" * n,
    "minus-first": lambda t, n: "-(" + t + ")" + " + 1" * n,
}


@st.composite
def deep_texts(draw):
    term = "x"
    for kind, n in draw(st.lists(st.tuples(st.sampled_from(sorted(TERMS)), st.integers(0, 130)), max_size=3)):
        term = TERMS[kind](term, n)
    text = draw(st.sampled_from(["{} > 0", "1 < {}", "{} == y"])).format(term)
    if draw(st.booleans()):
        text = draw(atoms)
    for kind, n in draw(st.lists(st.tuples(st.sampled_from(sorted(WRAPPERS)), st.integers(0, 130)), max_size=4)):
        text = WRAPPERS[kind](text, n)
    return text


@settings(max_examples=300, deadline=None)
@given(deep_texts())
def test_deep_texts_read_back(text):
    f = parses(text)
    if f is not None:
        check_reads_back(f)


# ---------------------------------------------------------------------------
# Robustness

EMPTY = "cannot evaluate robustness over an empty trace; add at least one timed sample first"
METHODS = ["robustness", "robustness_signal", "violations"]


def trace_of(times, **signals):
    return kv.Trace(np.asarray(times, dtype=float), {k: np.asarray(v, dtype=float) for k, v in signals.items()})


def test_main_road():
    tr = trace_of([0, 1, 2], x=[2.5, -1, 3])
    f = P("x > 0")
    assert f.robustness(tr) == 2.5
    assert type(f.robustness(tr)) is float
    sig = f.robustness_signal(tr)
    assert isinstance(sig, np.ndarray) and sig.dtype == np.float64 and sig.shape == (3,)
    assert sig.tolist() == [2.5, -1.0, 3.0]
    spans = f.violations(tr)
    assert [(s.start, s.end) for s in spans] == [(1.0, 1.0)]
    assert type(spans[0]) is kv.Interval and repr(spans[0]) == "Interval(start=1, end=1)"


ROBUSTNESS = [
    # (formula, times, signals, robustness signal)
    ("x > 0", [0, 1, 2, 3], dict(x=[-1, -2, 3, -4]), [-1, -2, 3, -4]),
    ("next x > 0", [0], dict(x=[1]), [-math.inf]),
    ("eventually[1, 2] x > 0", [0], dict(x=[1]), [-math.inf]),
    ("always[1, 2] x > 0", [0], dict(x=[1]), [math.inf]),
    ("x > 0 until y > 0", [0], dict(x=[1], y=[-3]), [-3]),
    ("eventually[0, 1] x > 0", [0, 1, 2, 3, 4], dict(x=[0, 1, 2, 3, 9]), [1, 2, 3, 9, 9]),
    ("eventually[0, 1] x > 0", [3, 4 + 0.5e-9], dict(x=[0, 5]), [5, 5]),
    ("eventually[0, 1] x > 0", [3, 4 + 1e-6], dict(x=[0, 5]), [0, 5]),
    ("historically x > 0", [0, 1, 2], dict(x=[3, 1, 2]), [3, 1, 1]),
    ("once[2, 3] x > 0", [0, 1, 2, 3], dict(x=[5, 1, 2, 3]), [-math.inf, -math.inf, 5, 5]),
    ("always[0, 2](next x > 0)", [0, 1, 2, 3], dict(x=[9, 1, 2, 3]), [1, -math.inf, -math.inf, -math.inf]),
    ("x > 0 until[1, 2] y > 0", [0, 1, 2, 3], dict(x=[-1, 5, 5, 5], y=[9, 2, 3, -4]),
     [-1, 3, -4, -math.inf]),
    ("x > 0 since y > 0", [0, 1], dict(x=[7, 1], y=[2, -5]), [2, 1]),
    ("x < y and x == 1 or x != 2", [0, 1], dict(x=[1, 4], y=[3, 3]), [1, 2]),
    ("x > 0 implies y > 0", [0], dict(x=[2], y=[-5]), [-2]),
]


@pytest.mark.parametrize("text,times,signals,expected", ROBUSTNESS)
def test_robustness_cases(text, times, signals, expected):
    f, tr = P(text), trace_of(times, **signals)
    assert f.robustness_signal(tr).tolist() == expected
    assert f.robustness(tr) == expected[0]


@pytest.mark.parametrize("text,values,spans", [
    ("x > 0", [-1, -2, 3, -4], [(0, 1), (3, 3)]),
    ("sqrt(x + 1) - 2 > 0", [9, -5, 0, 24], [(2, 2)]),  # NaN is not a violation
    ("x > 0", [-1, -1, -1, -1], [(0, 3)]),
    ("x > 0", [0, 1, 0, 1], []),
])
def test_violation_spans(text, values, spans):
    tr = trace_of([0, 1.5, 2, 3], x=values)
    assert [(s.start, s.end) for s in P(text).violations(tr)] == [(tr.times[i], tr.times[j]) for i, j in spans]


EVAL_ERRORS = [
    ("P>=0.9(x > 0)", kv.EvaluationError,
     "the probabilistic operator `P` needs statistical evaluation; deterministic robustness is undefined for it"),
    ("always (x > 0 and P>=0.9(x > 0))", kv.EvaluationError,
     "the probabilistic operator `P` needs statistical evaluation; deterministic robustness is undefined for it"),
    ("z > 0", kv.SemanticError,
     "no value available for variable `z`; add a signal named `z` to the trace, or include it in the streaming update"),
    ("(x - 1) / (x - x) > 1", kv.EvaluationError, "division by zero while evaluating `x - 1 / x - x`"),
    ("x % 0 > 1", kv.EvaluationError, "division by zero while evaluating `x % 0`"),
    ("min(x) > 1", kv.EvaluationError, "function `min` takes 2 argument(s) but got 1"),
    ("foo(x, x) > 1", kv.EvaluationError,
     "unknown function `foo` applied to 2 argument(s); supported functions are abs, sqrt, exp, ln, log, sin, cos, "
     "tan, floor, ceil, min, max"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("text,exc,message", EVAL_ERRORS)
def test_evaluation_errors(method, text, exc, message):
    tr = trace_of([0, 1], x=[1, 2])
    with pytest.raises(exc) as e:
        getattr(P(text), method)(tr)
    assert str(e.value) == message


def test_terms_built_in_python_fail_only_when_evaluated():
    tr = trace_of([0, 1], x=[1, 2])
    with pytest.raises(kv.EvaluationError, match="^unknown function `foo` applied to 1 argument"):
        (x.call("foo") > 0).robustness(tr)
    with pytest.raises(kv.EvaluationError, match="^function `min` takes 2 argument"):
        (x.call("min") > 0).robustness(tr)


@pytest.mark.parametrize("method", METHODS)
def test_empty_trace(method):
    with pytest.raises(kv.EvaluationError) as e:
        getattr(P("x > 0"), method)(kv.Trace([]))
    assert str(e.value) == EMPTY


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("arg", [1, None, "x"])
def test_trace_argument_must_be_a_trace(method, arg):
    with pytest.raises(TypeError) as e:
        getattr(P("x > 0"), method)(arg)
    assert str(e.value) == f"argument 'trace': '{type(arg).__name__}' object cannot be cast as 'Trace'"


def test_prepared_trace_is_not_a_trace():
    prepared = trace_of([0, 1], x=[1, 2]).prepare(kv.Interpolation.Linear)
    with pytest.raises(TypeError, match="^argument 'trace': 'PreparedTrace' object cannot be cast as 'Trace'$"):
        P("x > 0").robustness(prepared)


def test_holds_everywhere_has_no_violations():
    tr = trace_of(np.arange(50.0), x=np.linspace(1, 2, 50))
    assert P("always[0, 3](x > 0)").violations(tr) == []
    assert P("always[0, 3](x > 0)").robustness_signal(tr).shape == (50,)


def test_tallest_formula_evaluates(tallest_formula):
    # Evaluators may recurse: the tallest tree the builders allow must be safe.
    tr = trace_of(np.arange(3.0), x=[1, 2, 3])
    sig = tallest_formula.robustness_signal(tr)
    assert sig.tolist() == [-math.inf] * 3
    assert tallest_formula.robustness(tr) == -math.inf


# A reference evaluator of the discrete semantics, written from the definitions:
# every window is a plain scan over the samples, with bounds widened by the
# slack after the offset is added to the time.

SLACK = 1e-9


def ref_term(e, sig, n):
    kind = e[0]
    if kind == "var":
        return sig[e[1]]
    if kind == "const":
        return np.full(n, e[1])
    if kind == "neg":
        return 0.0 - ref_term(e[1], sig, n)
    if kind == "abs":
        return np.abs(ref_term(e[1], sig, n))
    left, right = ref_term(e[2], sig, n), ref_term(e[3], sig, n)
    return {"+": np.add, "-": np.subtract, "*": np.multiply, "min": np.fmin, "max": np.fmax}[e[1]](left, right)


def ref_formula(f, t, sig):
    n = len(t)
    kind = f[0]
    if kind == "pred":
        l, r = ref_term(f[2], sig, n), ref_term(f[3], sig, n)
        return {"<": r - l, "<=": r - l, ">": l - r, ">=": l - r, "==": -np.abs(l - r), "!=": np.abs(l - r)}[f[1]]
    if kind == "not":
        return -ref_formula(f[1], t, sig)
    if kind == "next":
        return np.append(ref_formula(f[1], t, sig)[1:], -math.inf)
    if kind in ("and", "or", "implies"):
        p, q = ref_formula(f[1], t, sig), ref_formula(f[2], t, sig)
        return {"and": np.fmin(p, q), "or": np.fmax(p, q), "implies": np.fmax(-p, q)}[kind]
    lo, hi = f[1], (math.inf if f[2] is None else f[2])
    if kind in ("always", "eventually", "historically", "once"):
        p = ref_formula(f[3], t, sig)
        future = kind in ("always", "eventually")
        use_min = kind in ("always", "historically")
        out = np.empty(n)
        for i in range(n):
            start = (t[i] + lo) - SLACK if future else (t[i] + -hi) - SLACK
            end = (t[i] + hi) + SLACK if future else (t[i] + -lo) + SLACK
            window = p[(t >= start) & (t <= end)]
            if window.size == 0:
                out[i] = math.inf if use_min else -math.inf
            else:
                out[i] = window.min() if use_min else window.max()
        return out
    p, q = ref_formula(f[3], t, sig), ref_formula(f[4], t, sig)
    out = np.full(n, -math.inf)
    for i in range(n):
        if kind == "until":
            start, end = (t[i] + lo) - SLACK, (t[i] + hi) + SLACK
            candidates = [min([q[j], *p[i:j]]) for j in range(i, n) if start <= t[j] <= end]
        else:
            start, end = (t[i] - hi) - SLACK, (t[i] - lo) + SLACK
            candidates = [min([q[j], *p[j + 1:i + 1]]) for j in range(i + 1) if start <= t[j] <= end]
        if candidates:
            out[i] = max(candidates)
    return out


def ref_spans(t, values):
    spans, start = [], None
    for k, v in enumerate(values):
        if v < 0 and start is None:
            start = k
        elif not v < 0 and start is not None:
            spans.append((t[start], t[k - 1]))
            start = None
    if start is not None:
        spans.append((t[start], t[-1]))
    return spans


def build_term(e):
    kind = e[0]
    if kind == "var":
        return Expr.var(e[1])
    if kind == "const":
        return Expr.constant(e[1])
    if kind == "neg":
        return -build_term(e[1])
    if kind == "abs":
        return abs(build_term(e[1]))
    l, r = build_term(e[2]), build_term(e[3])
    return {"+": lambda: l + r, "-": lambda: l - r, "*": lambda: l * r, "min": lambda: l.min(r),
            "max": lambda: l.max(r)}[e[1]]()


def build_formula(f):
    kind = f[0]
    if kind == "pred":
        l, r = build_term(f[2]), build_term(f[3])
        return {"<": l < r, "<=": l <= r, ">": l > r, ">=": l >= r, "==": l == r, "!=": l != r}[f[1]]
    if kind == "not":
        return ~build_formula(f[1])
    if kind == "next":
        return build_formula(f[1]).next()
    if kind in ("and", "or", "implies"):
        p, q = build_formula(f[1]), build_formula(f[2])
        return {"and": p & q, "or": p | q, "implies": p >> q}[kind]
    if kind in ("until", "since"):
        return getattr(build_formula(f[3]), kind)(build_formula(f[4]), f[1], f[2])
    return getattr(build_formula(f[3]), kind)(f[1], f[2])


# Grid values make window edges fall exactly on sample times; other floats
# land anywhere.
grid = st.sampled_from([0.0, 0.5, 1.0, 1.5, 2.0, 3.0])
ref_bounds = st.one_of(grid, st.floats(0.0, 4.0).map(lambda v: v + 0.0))
ref_values = st.floats(-10.0, 10.0).map(lambda v: v + 0.0)
ref_terms = st.recursive(
    st.one_of(st.sampled_from(["x", "y"]).map(lambda v: ("var", v)), ref_values.map(lambda v: ("const", v))),
    lambda c: st.one_of(
        c.map(lambda e: ("neg", e)), c.map(lambda e: ("abs", e)),
        st.tuples(st.just("bin"), st.sampled_from(["+", "-", "*", "min", "max"]), c, c)),
    max_leaves=3)
ref_predicates = st.tuples(st.just("pred"), st.sampled_from(["<", "<=", ">", ">=", "==", "!="]), ref_terms,
                           ref_terms)


@st.composite
def ref_window(draw):
    lo = draw(ref_bounds)
    hi = None if draw(st.booleans()) else lo + draw(st.one_of(grid, st.floats(0.0, 4.0)))
    return lo, hi


ref_formulas = st.recursive(
    ref_predicates,
    lambda c: st.one_of(
        c.map(lambda f: ("not", f)), c.map(lambda f: ("next", f)),
        st.tuples(st.sampled_from(["and", "or", "implies"]), c, c),
        st.builds(lambda k, w, f: (k, *w, f), st.sampled_from(["always", "eventually", "historically", "once"]),
                  ref_window(), c),
        st.builds(lambda k, w, f, g: (k, *w, f, g), st.sampled_from(["until", "since"]), ref_window(), c, c)),
    max_leaves=5)


@st.composite
def ref_traces(draw):
    n = draw(st.integers(1, 12))
    steps = draw(st.lists(st.one_of(grid.filter(lambda v: v > 0), st.floats(0.01, 3.0)), min_size=n, max_size=n))
    t = draw(st.sampled_from([0.0, 0.5, 7.25])) + np.cumsum(np.array(steps)) - steps[0]
    sig = {v: np.array(draw(st.lists(ref_values, min_size=n, max_size=n))) for v in ("x", "y")}
    return t, sig


@settings(max_examples=400, deadline=None)
@given(ref_formulas, ref_traces())
def test_robustness_signal_matches_the_reference(tree, data):
    t, sig = data
    f = build_formula(tree)
    tr = kv.Trace(t, sig)
    expected = ref_formula(tree, t, sig)
    got = f.robustness_signal(tr)
    np.testing.assert_array_equal(got, expected, err_msg=str(f))
    assert f.robustness(tr) == expected[0]
    assert [(s.start, s.end) for s in f.violations(tr)] == ref_spans(t, expected)


# Large time stamps: a sample lying on a window bound must stay inside it
# although the bound, a sum of a time and an offset, is rounded at the scale
# of the times (epoch seconds near 1.7e9 are 2.4e-7 apart, above a fixed slack
# of 1e-9). The expected values are plain shifts of the samples.
@pytest.mark.parametrize("base", [1e8, 1.7e9, 1e12])
def test_windows_at_large_time_stamps(base):
    n = 60
    times = base + 0.1 * np.arange(n)
    rng = np.random.default_rng(5)
    x, y = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    tr = trace_of(times, x=x, y=y)
    inf = math.inf

    def shifted(v, k, fill):
        out = np.full(n, fill)
        if k >= 0:
            out[: n - k] = v[k:]
        else:
            out[-k:] = v[: n + k]
        return out

    cases = {
        "eventually[0.3, 0.3] x > 0": shifted(x, 3, -inf),
        "always[0.2, 0.3] x > 0": np.fmin(shifted(x, 2, inf), shifted(x, 3, inf)),
        "once[0.3, 0.3] x > 0": shifted(x, -3, -inf),
        "historically[0.2, 0.3] x > 0": np.fmin(shifted(x, -2, inf), shifted(x, -3, inf)),
        "x > 0 until[0.3, 0.3] y > 0": np.fmin.reduce([shifted(y, 3, -inf), x, shifted(x, 1, inf),
                                                       shifted(x, 2, inf)]),
        "x > 0 since[0.3, 0.3] y > 0": np.fmin.reduce([shifted(y, -3, -inf), x, shifted(x, -1, inf),
                                                       shifted(x, -2, inf)]),
    }
    for text, want in cases.items():
        got = P(text).robustness_signal(tr)
        np.testing.assert_array_equal(got, want, err_msg=text)
    # The robustness at the first sample reads as far as the window reaches.
    assert P("eventually[0.3, 0.3] x > 0").robustness(tr) == x[3]
