"""Trace, its resampling and PreparedTrace."""
import array
import collections
import inspect
import math
import types
import unicodedata

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

import _kavrel as kv

Interp = kv.Interpolation
RULES = [Interp.Linear, Interp.ZeroOrderHold, Interp.CubicSpline]
EMPTY = "cannot evaluate robustness over an empty trace; add at least one timed sample first"


def exact(a, b):
    """Equal bit for bit (so -0.0 differs from 0.0)."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


class F:
    """A number known only through __float__."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class I:
    """An integer known only through __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# ---------------------------------------------------------------------------
# Float sequences


class NoItems(np.ndarray):
    """An array whose items cannot be read one by one: only the buffer works."""

    def __getitem__(self, i):
        raise AssertionError("read item by item")


@pytest.mark.parametrize(
    "times",
    [
        [0, 1, 2],
        (0.0, 1.0, 2.0),
        range(3),
        [F(0.0), I(1), 2],
        np.arange(3.0),
        np.arange(3, dtype=np.float32),
        np.arange(3, dtype=np.int64),
        np.arange(3, dtype=np.int32),
        np.arange(3, dtype=np.int16),
        np.arange(3, dtype=np.uint8),
        np.arange(3, dtype=">f8"),
        np.arange(6.0)[::2] / 2,
        np.arange(3.0).view(NoItems),
        array.array("d", [0, 1, 2]),
        memoryview(array.array("q", [0, 1, 2])),
        collections.deque([0, 1, 2]),
    ],
    ids=lambda v: type(v).__name__ + "-" + str(getattr(v, "dtype", "")),
)
def test_float_sequences_accepted(times):
    t = kv.Trace(times, {"x": times})
    assert exact(t.times, [0.0, 1.0, 2.0])
    assert exact(t["x"], [0.0, 1.0, 2.0])


@pytest.mark.parametrize(
    "times",
    ["012", {0.0, 1.0}, {0.0: 1.0}, iter([0.0, 1.0]), 1.0, None, [0.0, "1"], [0.0, None], np.float64(1.0),
     np.zeros((2, 2))],
    ids=repr,
)
def test_float_sequences_refused_name_the_argument(times):
    with pytest.raises(TypeError, match="^argument 'times': "):
        kv.Trace(times)
    t = kv.Trace([0.0, 1.0])
    with pytest.raises(TypeError, match="^argument 'values': "):
        t.add_signal("x", times)
    with pytest.raises(TypeError, match="^argument 'times': "):
        t.resample(times, Interp.Linear)


def test_str_is_not_a_sequence_of_numbers():
    with pytest.raises(TypeError, match="^argument 'times': .*str"):
        kv.Trace("012")


def test_item_conversion_errors_other_than_type_pass_unchanged():
    with pytest.raises(OverflowError):
        kv.Trace([10**400])


class OnlyGetItem:
    """The old sequence protocol: items by index until IndexError, no length."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class Overstated(OnlyGetItem):
    def __len__(self):
        return len(self.items) + 5


class IteratesBackwards(Overstated):
    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items[::-1])


class BadItem(OnlyGetItem):
    def __getitem__(self, i):
        if i == 1:
            raise TypeError("no second item")
        return super().__getitem__(i)


@pytest.mark.parametrize("seq, expected", [
    (OnlyGetItem([0.0, 1.5, 3.0]), [0.0, 1.5, 3.0]),
    (Overstated([0.0, 1.5, 3.0]), [0.0, 1.5, 3.0]),
    (IteratesBackwards([3.0, 1.5, 0.0]), [0.0, 1.5, 3.0]),
], ids=["getitem only", "overstated len", "iteration order"])
def test_float_sequences_are_read_by_iteration(seq, expected):
    # The same reading as list(), the independent reference.
    assert list(seq) == expected
    t = kv.Trace(seq, {"x": seq})
    assert t.times.tolist() == expected and t["x"].tolist() == expected


def test_errors_while_reading_a_sequence_name_the_argument():
    with pytest.raises(TypeError) as e:
        kv.Trace(BadItem([0.0, 1.0, 2.0]))
    assert str(e.value) == "argument 'times': no second item"
    with pytest.raises(TypeError) as e:
        kv.Trace([0.0]).resample(BadItem([0.0, 1.0]), kv.Interpolation.Linear)
    assert str(e.value) == "argument 'times': no second item"


class Huge:
    """Claims an enormous length without holding anything."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return 0.0


@pytest.mark.parametrize("seq", [range(2**62), Huge()], ids=["range", "len"])
def test_enormous_sequences_raise_memory_error(seq):
    with pytest.raises(MemoryError, match="^out of memory: an allocation of this call failed$"):
        kv.Trace(seq)


def test_list_shrinking_under_conversion_is_refused():
    values = [0.0, 0.0, 0.0]

    class Shrink:
        def __float__(self):
            values.clear()
            return 1.0

    values[0] = Shrink()
    with pytest.raises(RuntimeError):
        kv.Trace(values)


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "times,signals,message",
    [
        ([0, 1], {"x": [1, 2, 3]}, "signal `x` has 3 samples but the trace has 2 time points"),
        ([0, 1, 1], None, "trace times must strictly increase, but time 1 does not follow 1"),
        ([2, 1], None, "trace times must strictly increase, but time 1 does not follow 2"),
        ([0, math.nan, -5], None, "a trace time was not finite: NaN"),
        ([-0.0, 0.0], None, "trace times must strictly increase, but time 0 does not follow -0"),
        ([math.inf], None, "a trace time was not finite: inf"),
        ([0, 1, 2], {"x": [1, math.inf, math.nan]}, "a trace value was not finite: inf"),
        ([0, 1, 2], {"x": [math.nan, 1]}, "signal `x` has 2 samples but the trace has 3 time points"),
        ([0, 1], {"a": [1, 2], "b": [1, math.nan]}, "a trace value was not finite: NaN"),
    ],
)
@pytest.mark.parametrize("form", ["list", "array", "strided"])
def test_construction_errors(times, signals, message, form):
    # A packed float64 array is checked while it is copied, other inputs after
    # they are converted: the same faults either way.
    def as_form(values):
        if form == "list":
            return values
        a = np.asarray(values, dtype=np.float64)
        return a if form == "array" else np.repeat(a, 2)[::2]

    signals = None if signals is None else {k: as_form(v) for k, v in signals.items()}
    with pytest.raises(kv.EvaluationError) as e:
        kv.Trace(as_form(times), signals)
    assert str(e.value) == message


def test_construction_copies_its_arrays():
    times, values = np.arange(4.0), np.array([1.0, 2.0, 3.0, 4.0])
    t = kv.Trace(times, {"x": values})
    times[:] = np.nan
    values[:] = np.nan
    assert exact(t.times, [0.0, 1.0, 2.0, 3.0]) and exact(t["x"], [1.0, 2.0, 3.0, 4.0])


# The checks run block by block; the first fault in sample order is reported
# wherever it falls, also when a later block holds another.
@pytest.mark.parametrize("first,second,message", [
    ((1500, math.nan), (1700, -1.0), "a trace time was not finite: NaN"),
    ((1500, -1.0), (1700, math.nan), "trace times must strictly increase, but time -1 does not follow 1499"),
    ((4095, math.inf), (4096, -1.0), "a trace time was not finite: inf"),
])
def test_construction_reports_the_first_fault_of_a_long_trace(first, second, message):
    times = np.arange(5000.0)
    for at, value in (first, second):
        times[at] = value
    with pytest.raises(kv.EvaluationError) as e:
        kv.Trace(times, None)
    assert str(e.value) == message
    values = np.zeros(5000)
    values[3000], values[3100] = -math.inf, math.nan
    with pytest.raises(kv.EvaluationError, match="^a trace value was not finite: -inf$"):
        kv.Trace(np.arange(5000.0), {"x": values})


def test_basic_trace():
    t = kv.Trace([0, 1, 2], {"x": [1.0, 2.0, 3.0]})
    assert len(t) == 3 and t.variables == ["x"] and not t.is_empty
    x = t["x"]
    assert isinstance(x, np.ndarray) and x.dtype == np.float64 and x.ndim == 1
    assert exact(x, [1.0, 2.0, 3.0])
    assert exact(kv.Trace([0, 1, 2], {"x": np.array([1, 2, 3])})["x"], [1.0, 2.0, 3.0])


def test_empty_trace_keeps_its_signals():
    t = kv.Trace([], {"x": []})
    assert len(t) == 0 and t.is_empty and t.variables == ["x"]
    assert repr(kv.Trace([])) == "Trace(len=0, variables=[])"


@pytest.mark.parametrize(
    "signals,expected",
    [
        ([("x", [1.0])], "argument 'signals': 'list' object cannot be cast as 'dict'"),
        (types.MappingProxyType({"x": [1.0]}), "argument 'signals': 'mappingproxy' object cannot be cast as 'dict'"),
    ],
)
def test_signals_must_be_a_dict(signals, expected):
    with pytest.raises(TypeError) as e:
        kv.Trace([0.0], signals)
    assert str(e.value) == expected


def test_dict_subclass_is_accepted_in_insertion_order_and_names_sort_bytewise():
    t = kv.Trace([0.0], collections.OrderedDict([("b", [1]), ("B", [2]), ("a10", [3]), ("a2", [4])]))
    assert t.variables == ["B", "a10", "a2", "b"] == list(t)
    assert kv.Trace([0.0], {"x2": [0], "x10": [0], "x1": [0], "x": [0], "": [0]}).variables == [
        "", "x", "x1", "x10", "x2"]


@pytest.mark.parametrize(
    "signals,expected",
    [
        ({1: [1.0]}, "'int' object is not a str"),
        ({"x": 1.0}, "expected a sequence of numbers, not 'float'"),
        ({"x": "1"}, "a str cannot be taken as a sequence of numbers"),
    ],
)
def test_dict_item_errors_carry_no_argument_prefix(signals, expected):
    with pytest.raises(TypeError) as e:
        kv.Trace([0.0], signals)
    assert str(e.value) == expected


def test_dict_changed_by_a_conversion_does_not_crash():
    signals = {}

    class Clear:
        def __float__(self):
            signals.clear()
            return 1.0

    signals["a"] = [Clear()]
    signals["b"] = [2.0]
    t = kv.Trace([0.0], signals)
    assert t.variables == ["a", "b"]


@pytest.mark.parametrize(
    "arg,exc,match",
    [
        (3, None, None),
        (0, None, None),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        (2.5, TypeError, "^argument 'len': "),
        (2**62, MemoryError, "^out of memory while allocating 4611686018427387904 time points$"),
    ],
)
def test_indexed(arg, exc, match):
    if exc is None:
        t = kv.Trace.indexed(arg)
        assert exact(t.times, np.arange(float(arg))) and t.variables == []
    else:
        with pytest.raises(exc, match=match):
            kv.Trace.indexed(arg)
    assert exact(kv.Trace.indexed(len=2).times, [0.0, 1.0])


# ---------------------------------------------------------------------------
# Signals and container behaviour


def test_add_signal_replaces_and_keeps_order():
    t = kv.Trace([0, 1], {"b": [1, 2], "a": [3, 4]})
    t.add_signal("b", [5, 6])
    assert t.variables == ["a", "b"] and exact(t["b"], [5.0, 6.0])
    t.add_signal(name="c", values=(7, 8))
    assert t.variables == ["a", "b", "c"]


def test_failed_add_signal_leaves_the_trace_unchanged():
    t = kv.Trace([0, 1], {"x": [1, 2]})
    with pytest.raises(kv.EvaluationError, match="^a trace value was not finite: NaN$"):
        t.add_signal("x", [3, math.nan])
    assert exact(t["x"], [1.0, 2.0])
    with pytest.raises(TypeError, match="^argument 'name': 'int' object is not a str$"):
        t.add_signal(1, [3, 4])


def test_add_signals_keeps_items_before_the_failure():
    t = kv.Trace([0, 1])
    with pytest.raises(kv.EvaluationError, match="^a trace value was not finite: NaN$"):
        t.add_signals({"a": [1, 2], "b": [1, math.nan], "c": [5, 6]})
    assert t.variables == ["a"]
    with pytest.raises(TypeError, match="^argument 'signals': "):
        t.add_signals([("d", [1, 2])])


def test_get_and_indexing():
    t = kv.Trace([0, 1], {"x": [1, 2]})
    assert exact(t.get("x"), [1.0, 2.0])
    assert t.get("y") is None
    sentinel = object()
    assert t.get("y", sentinel) is sentinel and t.get("y", default=7) == 7
    with pytest.raises(KeyError) as e:
        t["y"]
    assert e.value.args == ("y",)
    assert "x" in t and "y" not in t
    for bad in [lambda: 1 in t, lambda: t[1], lambda: t.get(1)]:
        with pytest.raises(TypeError, match="^argument 'name': 'int' object is not a str$"):
            bad()
    with pytest.raises(TypeError) as e:
        t.get()
    assert str(e.value) == "Trace.get() missing 1 required positional argument: 'name'"


def test_iteration_is_a_snapshot_and_arrays_are_copies():
    t = kv.Trace([0, 1], {"x": [1, 2]})
    it = iter(t)
    t.add_signal("y", [3, 4])
    assert list(it) == ["x"] and list(t) == t.variables == ["x", "y"]
    t.times[0] = 99.0
    t["x"][0] = 99.0
    t.get("x")[1] = 99.0
    assert exact(t.times, [0.0, 1.0]) and exact(t["x"], [1.0, 2.0])
    assert t.times is not t.times


def test_strided_arrays_are_read_in_order():
    t = kv.Trace([0, 1, 2], {"x": np.arange(3.0)[::-1], "y": np.arange(6.0).reshape(3, 2)[:, 1]})
    assert exact(t["x"], [2.0, 1.0, 0.0]) and exact(t["y"], [1.0, 3.0, 5.0])


def test_a_trace_is_not_itself_a_float_sequence():
    with pytest.raises(TypeError, match="^argument 'times': "):
        kv.Trace(kv.Trace([0.0]))


def _expected_quoted(name):
    escapes = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    out = []
    for c in name:
        if c in escapes:
            out.append(escapes[c])
        elif c.isprintable() and unicodedata.category(c) not in ("Mn", "Me"):
            out.append(c)
        else:
            out.append("\\u{%x}" % ord(c))
    return '"' + "".join(out) + '"'


# Characters whose class has been stable across Unicode versions.
REPR_NAMES = [
    "speed", "", "a b", 'say "hi"', "back\\slash", "\n\r\t\0", "\x01\x1b\x7f", "\x85\x9f", "caf\xe9",
    "stra\xdfe", "\u65e5\u672c", "\U0001f600", "e\u0301", "\u20dd", "\u200b", "\u2028\u2029", "\xa0\u3000",
    "\ue000", "\u0378", "\ufeff", "'single'",
]


@pytest.mark.parametrize("name", REPR_NAMES, ids=ascii)
def test_repr_escapes_like_a_quoted_string(name):
    t = kv.Trace([0.0, 1.0, 2.0], {name: [0, 0, 0]})
    assert repr(t) == f"Trace(len=3, variables=[{_expected_quoted(name)}])"


def test_repr_lists_names_in_order():
    t = kv.Trace([0, 1, 2], {"x": [0, 0, 0], "speed": [0, 0, 0]})
    assert repr(t) == str(t) == 'Trace(len=3, variables=["speed", "x"])'


def test_lone_surrogate_name_is_refused():
    with pytest.raises(UnicodeEncodeError):
        kv.Trace([0.0], {"\ud800": [1.0]})


def test_class_surface():
    assert kv.Trace.__doc__ == "A multivariate signal."
    assert list(inspect.signature(kv.Trace).parameters) == ["times", "signals"]
    assert kv.Trace.indexed.__doc__ == "A trace on the integer grid 0, 1, ..., len-1."
    assert kv.Trace.get.__doc__ == "The value array for one variable, or `default`."
    assert kv.Trace.prepare.__doc__ == "Fix the interpolation coefficients for repeated resampling."
    assert kv.Trace.add_signal.__doc__ is None and kv.Trace.resample.__doc__ is None
    assert list(inspect.signature(kv.Trace.add_signal).parameters) == ["self", "name", "values"]
    with pytest.raises(TypeError) as e:
        kv.Trace()
    assert str(e.value) == "Trace.__new__() missing 1 required positional argument: 'times'"
    assert kv.PreparedTrace.__doc__ == "A trace with its interpolation coefficients precomputed."
    with pytest.raises(TypeError, match=r"^cannot create 'builtins\.PreparedTrace' instances$"):
        kv.PreparedTrace()
    t = kv.Trace([0.0])
    with pytest.raises(AttributeError):
        t.extra = 1
    with pytest.raises(AttributeError):
        t.times = [1.0]
    assert repr(t.prepare(Interp.Linear)).startswith("<builtins.PreparedTrace object at ")


# ---------------------------------------------------------------------------
# Borrows


def test_mutation_takes_the_trace_before_reading_its_arguments():
    t = kv.Trace([0.0, 1.0])

    class Peek:
        def __float__(self):
            return float(len(t))

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.add_signal("x", [Peek(), 1.0])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.add_signals({"x": [1.0, Peek()]})
    assert t.variables == [] and len(t) == 2  # nothing applied, and the trace is free again
    t.add_signal("x", [1.0, 2.0])
    assert exact(t["x"], [1.0, 2.0])


def test_reading_blocks_a_mutation_from_a_conversion():
    t = kv.Trace([0.0, 1.0], {"x": [1, 2]})

    class Write:
        def __float__(self):
            t.add_signal("y", [0.0, 0.0])
            return 0.5

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.resample([Write()], Interp.Linear)
    assert t.variables == ["x"]


# ---------------------------------------------------------------------------
# Resampling

T3 = ([0.0, 1.0, 2.0], [0.0, 10.0, 20.0])


@pytest.mark.parametrize(
    "times,values,rule,query,expected",
    [
        (*T3, Interp.Linear, [-1, 0.5, 1, 3], [0, 5, 10, 20]),
        (*T3, Interp.ZeroOrderHold, [0.5, 1, 1.5], [0, 10, 10]),
        ([-1.0, 0.0, 1.0], [1.0, 2.0, 3.0], Interp.ZeroOrderHold, [-0.5, -0.0], [1.0, 1.0]),
        ([-1.0, 0.0, 1.0], [1.0, 2.0, 3.0], Interp.ZeroOrderHold, [0.0], [2.0]),
        ([2.0], [7.0], Interp.Linear, [0, 2, 5], [7, 7, 7]),
        ([2.0], [7.0], Interp.ZeroOrderHold, [0, 2, 5], [7, 7, 7]),
        ([2.0], [7.0], Interp.CubicSpline, [0, 2, 5], [7, 7, 7]),
        ([0.0, 1.0, 2.0], [0.0, 1.0, 0.0], Interp.CubicSpline, [0.5, 1.5], [0.6875, 0.6875]),
        (*T3, Interp.CubicSpline, [], []),
    ],
)
def test_resample_cases(times, values, rule, query, expected):
    t = kv.Trace(times, {"x": values})
    r = t.resample(query, rule)
    assert exact(r.times, query) and r.variables == ["x"]
    assert exact(r["x"], expected)
    assert exact(t.prepare(rule).resample(query)["x"], expected)


def test_two_point_spline_is_the_line():
    t = kv.Trace([0.0, 3.0], {"x": [1.0, -2.0]})
    q = np.linspace(-1, 4, 23)
    cubic = t.resample(q, Interp.CubicSpline)["x"]
    # The single triple is (slope, 0, 0): a straight line, read off exactly as
    # the linear rule reads it, ((y1 - y0) * dt) / h + y0.
    line = np.where(q <= 0, 1.0, np.where(q >= 3, -2.0, ((-2.0 - 1.0) * q) / 3.0 + 1.0))
    assert exact(cubic, line)
    assert exact(cubic, t.resample(q, Interp.Linear)["x"])
    assert exact(t.prepare(Interp.CubicSpline).resample(q)["x"], line)


@pytest.mark.parametrize(
    "query,message",
    [
        ([1.0, 1.0], "trace times must strictly increase, but time 1 does not follow 1"),
        ([2.0, 1.0], "trace times must strictly increase, but time 1 does not follow 2"),
        ([math.nan], "a trace time was not finite: NaN"),
        ([0.5, 1.5], "a trace value was not finite: -inf"),
    ],
)
def test_resample_errors(query, message):
    t = kv.Trace([0.0, 1.0, 2.0], {"x": [1e308, -1e308, 1e308]})
    for resample in (lambda q: t.resample(q, Interp.Linear), t.prepare(Interp.Linear).resample):
        with pytest.raises(kv.EvaluationError) as e:
            resample(query)
        assert str(e.value) == message
    assert exact(t["x"], [1e308, -1e308, 1e308])


def test_empty_trace_fails_before_the_query_is_checked():
    empty = kv.Trace([], {"x": []})
    for call in (lambda: empty.resample([2.0, 1.0], Interp.Linear), lambda: empty.prepare(Interp.Linear).resample([math.nan])):
        with pytest.raises(kv.EvaluationError) as e:
            call()
        assert str(e.value) == EMPTY


def test_interp_must_be_the_enum():
    t = kv.Trace([0.0], {"x": [1.0]})
    for call in (lambda: t.resample([0.0], 0), lambda: t.prepare(2)):
        with pytest.raises(TypeError, match="^argument 'interp': 'int' object cannot be cast as 'Interpolation'$"):
            call()
    assert Interp.CubicSpline == 2 and int(Interp.ZeroOrderHold) == 1 and repr(Interp.Linear) == "Interpolation.Linear"


def test_prepared_trace_owns_copies():
    t = kv.Trace([0.0, 1.0], {"x": [0.0, 1.0]})
    p = t.prepare(Interp.CubicSpline)
    t.add_signal("y", [5.0, 6.0])
    t.add_signal("x", [9.0, 9.0])
    r = p.resample([0.5])
    assert r.variables == ["x"] and exact(r["x"], [0.5])
    assert exact(t.resample([0.5], Interp.Linear)["x"], [9.0])


def _random_trace(rng, n, signals=3):
    times = np.cumsum(rng.uniform(0.01, 2.0, n)) - 5.0
    data = {f"s{k}": rng.normal(0, 10 ** rng.uniform(-3, 3), n) for k in range(signals)}
    return times, data


def _queries(rng, times, m, inside=False):
    lo, hi = (times[0], times[-1]) if inside else (times[0] - 3, times[-1] + 3)
    q = np.unique(np.concatenate([rng.uniform(lo, hi, m), times[rng.integers(0, len(times), m // 4)]]))
    return q[(q > lo) & (q < hi)] if inside else q


@pytest.mark.parametrize("seed", range(4))
def test_linear_matches_numpy_interp(seed):
    rng = np.random.default_rng(seed)
    times, data = _random_trace(rng, int(rng.integers(2, 400)))
    q = _queries(rng, times, 1000)
    r = kv.Trace(times, data).resample(q, Interp.Linear)
    for name, y in data.items():
        ref = np.interp(q, times, y)
        np.testing.assert_allclose(r[name], ref, rtol=1e-13, atol=1e-14 * np.abs(y).max())


@pytest.mark.parametrize("seed", range(4))
def test_cubic_spline_matches_scipy_natural(seed):
    rng = np.random.default_rng(100 + seed)
    times, data = _random_trace(rng, int(rng.integers(3, 300)))
    q = _queries(rng, times, 1000, inside=True)
    r = kv.Trace(times, data).resample(q, Interp.CubicSpline)
    for name, y in data.items():
        ref = CubicSpline(times, y, bc_type="natural")(q)
        np.testing.assert_allclose(r[name], ref, rtol=1e-11, atol=1e-12 * np.abs(y).max())


@pytest.mark.parametrize("seed", range(3))
def test_zero_order_hold_matches_a_sorted_search(seed):
    rng = np.random.default_rng(200 + seed)
    times, data = _random_trace(rng, int(rng.integers(1, 300)))
    q = _queries(rng, times, 1000)
    r = kv.Trace(times, data).resample(q, Interp.ZeroOrderHold)
    idx = np.clip(np.searchsorted(times, q, side="right") - 1, 0, len(times) - 1)
    for name, y in data.items():
        assert exact(r[name], y[idx])


@pytest.mark.parametrize("rule", RULES, ids=str)
@pytest.mark.parametrize("n", [1, 2, 3, 50])
def test_prepared_equals_direct_bit_for_bit(rule, n):
    rng = np.random.default_rng(n)
    times, data = _random_trace(rng, n)
    t = kv.Trace(times, data)
    p = t.prepare(rule)
    for q in (_queries(rng, times, 300), np.sort(rng.uniform(-10, 10, 7)), []):
        direct, prepared = t.resample(q, rule), p.resample(times=q)
        assert direct.variables == prepared.variables == sorted(data)
        assert exact(direct.times, prepared.times)
        for name in data:
            assert exact(direct[name], prepared[name])
