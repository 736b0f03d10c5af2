"""RingBuffer: the window, its running statistics and lookups by time."""
import inspect
import math
import re

import numpy as np
import pytest

import _kavrel as kv

NON_INCREASING = "trace times must strictly increase, but time {} does not follow {}"


def filled(*samples, capacity=8):
    b = kv.RingBuffer(capacity)
    for t, v in samples:
        b.push(t, v)
    return b


def held(b):
    return [b.get(i) for i in range(len(b))]


def test_capacity_three_evicts_the_oldest():
    b = kv.RingBuffer(3)
    assert [b.push(t, t + 1) for t in range(3)] == [None, None, None]
    assert b.push(3, 4) == (0.0, 1.0)
    assert len(b) == 3 and b.front() == (1.0, 2.0) and b.back() == (3.0, 4.0)
    assert b.mean() == 3.0 and b.variance() == 1.0 and b.is_full and not b.is_empty
    assert all(type(x) is float for x in b.push(4, 5))


def test_capacity_one():
    b = kv.RingBuffer(1)
    assert b.push(0, 5) is None
    assert b.push(time=1, value=7) == (0.0, 5.0)
    assert b.mean() == 7.0 and b.variance() is None and b.std_dev() is None


@pytest.mark.parametrize(
    "arg,exc,message",
    [
        (0, kv.EvaluationError, "invalid ring buffer configuration: capacity must be at least 1"),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        (2.5, TypeError, "argument 'capacity': 'float' object cannot be interpreted as an integer"),
        (2**63, MemoryError, "out of memory while allocating a ring buffer of capacity 9223372036854775808"),
        (2**40, MemoryError, "out of memory while allocating a ring buffer of capacity 1099511627776"),
    ],
)
def test_construction_failures(arg, exc, message):
    with pytest.raises(exc) as e:
        kv.RingBuffer(arg)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize(
    "time,value,message",
    [
        (math.nan, 1.0, "a trace time was not finite: NaN"),
        (1.0, math.inf, "a trace value was not finite: inf"),
        (-math.inf, math.nan, "a trace time was not finite: -inf"),
        (4.99, 1.0, NON_INCREASING.format("4.99", "5")),
        (5 - 1.5e-9, 1.0, NON_INCREASING.format("4.9999999985", "5")),
    ],
)
def test_failed_push_changes_nothing(time, value, message):
    b = filled((4, 1.0), (5, 3.0), capacity=2)
    before = (held(b), b.mean(), b.variance())
    with pytest.raises(kv.EvaluationError) as e:
        b.push(time, value)
    assert str(e.value) == message
    assert (held(b), b.mean(), b.variance()) == before


def test_times_within_the_slack_are_accepted():
    b = filled((5, 1.0))
    assert b.push(5, 2.0) is None
    assert b.push(5 - 0.5e-9, 3.0) is None
    assert [s[0] for s in held(b)] == [5.0, 5.0, 5 - 0.5e-9]


@pytest.mark.parametrize("capacity", [2, 8])
def test_times_cannot_drift_below_their_maximum(capacity):
    # Each push is within the slack of the newest, but the run would walk back
    # without bound if only the newest were compared.
    b = filled((5, 0.0), (5 - 0.6e-9, 0.0), capacity=capacity)
    with pytest.raises(kv.EvaluationError) as e:
        b.push(5 - 1.2e-9, 0.0)
    assert str(e.value) == NON_INCREASING.format("4.9999999988", "5")
    b.push(5 - 0.9e-9, 0.0)
    b.push(5 + 1.0, 0.0)
    with pytest.raises(kv.EvaluationError):
        b.push(6 - 1.1e-9, 0.0)


def test_pop_back_restores_the_maximum_of_what_remains():
    b = filled((1, 0.0), (5, 0.0), (5 - 0.8e-9, 0.0))
    b.pop_back()
    with pytest.raises(kv.EvaluationError):
        b.push(5 - 1.1e-9, 0.0)  # 5 is still held
    b.pop_back()
    b.push(2.0, 0.0)  # only 1 is held now
    assert held(b) == [(1.0, 0.0), (2.0, 0.0)]


@pytest.mark.parametrize("leave", ["pop_front", "evict"])
def test_a_sample_that_has_left_no_longer_blocks_pushes(leave):
    b = kv.RingBuffer(3 if leave == "pop_front" else 1)
    b.push(1.0, 0)
    b.push(1 - 0.9e-9, 1)
    if leave == "pop_front":
        assert b.pop_front() == (1.0, 0.0)
    assert b.push(1 - 1.5e-9, 2) == (None if leave == "pop_front" else (1 - 0.9e-9, 1.0))
    assert b.back() == (1 - 1.5e-9, 2.0)


def test_pushes_are_checked_against_the_largest_time_held():
    # A plain model of the window decides every push; pops from both ends and
    # clears in between reach every rebuild of the buffer's running maxima.
    rng = np.random.default_rng(11)
    for capacity in (1, 2, 3, 5, 16):
        b, model = kv.RingBuffer(capacity), []
        for _ in range(3000):
            op = rng.choice(["push"] * 6 + ["pop_front", "pop_back", "clear"], p=[0.11] * 6 + [0.15, 0.15, 0.04])
            if op == "push":
                top = max((s[0] for s in model), default=0.0)
                t = float(top + rng.choice([-2e-9, -1.2e-9, -0.8e-9, -0.3e-9, 0.0, 1e-9, 0.5]))
                v = float(rng.integers(10))
                if model and max(s[0] for s in model) - 1e-9 > t:
                    with pytest.raises(kv.EvaluationError) as e:
                        b.push(t, v)
                    named = re.fullmatch(NON_INCREASING.format("(.*)", "(.*)"), str(e.value)).groups()
                    assert [float(x) for x in named] == [t, max(s[0] for s in model)]
                    continue
                evicted = b.push(t, v)
                assert evicted == (model.pop(0) if len(model) == capacity else None)
                model.append((t, v))
            elif op == "clear":
                b.clear()
                model.clear()
            else:
                assert getattr(b, op)() == ((model.pop(0) if op == "pop_front" else model.pop()) if model else None)
            assert held(b) == model


def test_between_with_a_nan_bound_is_empty():
    b = filled((1, 0.0), (2, 1.0), (3, 2.0))
    for start, end in ((math.nan, 2.0), (1.0, math.nan), (math.nan, math.nan)):
        assert b.between(start, end) == []
    assert b.between(-math.inf, math.inf) == held(b)


def test_random_jitter_keeps_time_order_for_lookups():
    rng = np.random.default_rng(7)
    b = kv.RingBuffer(64)
    t, top = 0.0, 0.0
    for _ in range(2000):
        t = t + rng.uniform(-2e-9, 1e-9)
        try:
            b.push(t, 1.0)
            top = max(top, t)
        except kv.EvaluationError:
            assert t < top - 1e-9
            t = top
    times = [s[0] for s in held(b)]
    assert all(x >= max(times[: i + 1]) - 1e-9 for i, x in enumerate(times))


def test_empty_buffer_answers_none():
    b = kv.RingBuffer(4)
    for m in ["mean", "variance", "std_dev", "min", "max", "front", "back", "pop_front", "pop_back", "time_range"]:
        assert getattr(b, m)() is None, m
    assert b.at_time(0.0) is None and b.closest_to_time(0.0) is None and b.get(0) is None
    assert b.between(-1, 1) == [] and len(b) == 0 and b.is_empty and not b.is_full
    with pytest.raises(IndexError, match="^ring buffer index out of range$"):
        b[0]


@pytest.mark.parametrize(
    "method,args,expected",
    [
        ("at_time", (1 + 0.5e-9,), 10.0),
        ("at_time", (1 - 0.5e-9,), 10.0),
        ("at_time", (1.5,), None),
        ("at_time", (2.0,), 20.0),
        ("at_time", (3.0,), None),
        ("closest_to_time", (1.5,), (1.0, 10.0)),
        ("closest_to_time", (1.6,), (2.0, 20.0)),
        ("closest_to_time", (-5.0,), (1.0, 10.0)),
        ("closest_to_time", (9.0,), (2.0, 20.0)),
        ("between", (1, 2), [(1.0, 10.0), (2.0, 20.0)]),
        ("between", (2, 1), []),
        ("between", (1 + 0.5e-9, 2 - 0.5e-9), [(1.0, 10.0), (2.0, 20.0)]),
        ("between", (1 + 2e-9, 2 - 2e-9), []),
        ("between", (1.5, 5), [(2.0, 20.0)]),
        ("time_range", (), (1.0, 2.0)),
    ],
)
def test_lookups_by_time(method, args, expected):
    b = filled((1.0, 10.0), (2.0, 20.0))
    assert getattr(b, method)(*args) == expected


def test_oldest_within_the_slack_wins():
    b = filled((1.0, 1.0), (1.0, 2.0), (1.0 + 0.5e-9, 3.0))
    assert b.at_time(1.0 + 0.4e-9) == 1.0


def test_lookups_after_wrapping():
    b = kv.RingBuffer(3)
    for t in range(7):
        b.push(float(t), float(10 * t))
    assert held(b) == [(4.0, 40.0), (5.0, 50.0), (6.0, 60.0)]
    assert b.at_time(5.0) == 50.0 and b.closest_to_time(4.4) == (4.0, 40.0)
    assert b.between(4.5, 10) == [(5.0, 50.0), (6.0, 60.0)]


# Large time stamps: a bound computed as a time plus an offset is rounded at
# the scale of the times (epoch seconds near 1.7e9 are 2.4e-7 apart, far above
# 1e-9), so the lookups widen their bounds by a few units in the last place of
# the times compared. Every sample on a bound is kept, its neighbours a tenth
# away are not; the expected samples are plain index ranges.
@pytest.mark.parametrize("base", [0.0, 1e8, 1.7e9, 1e12])
def test_lookups_at_large_time_stamps_keep_the_samples_on_their_bounds(base):
    n = 60
    times = base + 0.1 * np.arange(n)
    b = kv.RingBuffer(n)
    for i, t in enumerate(times):
        b.push(float(t), float(i))
    samples = held(b)
    for i in range(n):
        for k in (-3, -1, 0, 1, 2, 5):
            assert b.at_time(float(times[i] + 0.1 * k)) == (i + k if 0 <= i + k < n else None), (i, k)
        for lo, hi in ((0, 3), (2, 3), (-3, -1), (-2, 2), (3, 3)):
            got = b.between(float(times[i] + 0.1 * lo), float(times[i] + 0.1 * hi))
            assert got == samples[max(i + lo, 0) : max(min(i + hi + 1, n), 0)], (i, lo, hi)
        assert b.closest_to_time(float(times[i] + 0.04)) == samples[i]


@pytest.mark.parametrize("base,accepted", [(1.0, 0.5e-9), (1.7e9, 2 * 2.0**-22), (1e12, 2 * 2.0**-13)])
def test_push_order_slack_grows_with_the_times(base, accepted):
    # A couple of units in the last place below the largest time held is
    # accepted (times 2.4e-7 apart near 1.7e9 are neighbours), ten are not.
    b = filled((base, 0.0))
    assert b.push(base - accepted, 1.0) is None
    with pytest.raises(kv.EvaluationError):
        b.push(base - 5 * accepted, 2.0)
    assert held(b) == [(base, 0.0), (base - accepted, 1.0)]


@pytest.mark.parametrize("index,expected", [(0, (1.0, 1.0)), (2, (3.0, 3.0)), (-1, (3.0, 3.0)), (-3, (1.0, 1.0))])
def test_indexing(index, expected):
    b = filled((1, 1), (2, 2), (3, 3))
    assert b[index] == expected


@pytest.mark.parametrize("index", [3, -4, 2**62, -(2**62)])
def test_indexing_out_of_range(index):
    b = filled((1, 1), (2, 2), (3, 3))
    with pytest.raises(IndexError, match="^ring buffer index out of range$"):
        b[index]
    if index >= 0:
        assert b.get(index) is None


def test_index_conversions():
    b = filled((1, 1))
    with pytest.raises(OverflowError):
        b.get(-1)
    with pytest.raises(OverflowError):
        b[2**64]
    with pytest.raises(TypeError, match="^argument 'index': "):
        b[0.0]
    with pytest.raises(TypeError, match="^argument 'index': "):
        b.get("0")


@pytest.mark.parametrize("name", ["time", "value"])
def test_push_arguments_name_themselves(name):
    b = kv.RingBuffer(2)
    args = {"time": 1.0, "value": 2.0, name: "x"}
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        b.push(**args)

    class F:
        def __float__(self):
            return 3.0

    assert b.push(F(), 2) is None and b.back() == (3.0, 2.0)


def test_clear_forgets_times_and_statistics():
    b = filled((10, 4.0), (11, 6.0))
    b.clear()
    assert len(b) == 0 and b.mean() is None
    b.push(-100, 2.5)
    assert b.mean() == 2.5 and held(b) == [(-100.0, 2.5)]


def test_popping_everything_resets_exactly():
    b = filled((1, 0.1), (2, 0.7), (3, 1e9))
    assert b.pop_front() == (1.0, 0.1)
    assert b.pop_back() == (3.0, 1e9)
    assert b.pop_back() == (2.0, 0.7)
    assert b.mean() is None
    b.push(0.0, 0.3)
    assert b.mean() == 0.3 and b.variance() is None
    b.push(0.0, 0.3)
    assert b.variance() == 0.0


def _two_pass(values):
    mean = 0.0
    for v in values:
        mean += v
    mean /= len(values)
    m2 = 0.0
    for v in values:
        m2 += (v - mean) * (v - mean)
    return mean, m2


@pytest.mark.parametrize("seed", range(4))
def test_statistics_follow_numpy(seed):
    rng = np.random.default_rng(seed)
    capacity = int(rng.integers(2, 40))
    b = kv.RingBuffer(capacity)
    offset = rng.uniform(-1e3, 1e3)
    t = 0.0
    for step in range(600):
        r = rng.random()
        if r < 0.1:
            b.pop_front()
        elif r < 0.15:
            b.pop_back()
        else:
            t += 1.0
            b.push(t, offset + rng.normal(0, 5))
        values = np.array([s[1] for s in held(b)])
        if len(values) == 0:
            assert b.mean() is None
            continue
        np.testing.assert_allclose(b.mean(), values.mean(), rtol=1e-10, atol=1e-9)
        assert b.min() == values.min() and b.max() == values.max()
        if len(values) >= 2:
            np.testing.assert_allclose(b.variance(), values.var(ddof=1), rtol=1e-9, atol=1e-9)
            np.testing.assert_allclose(b.std_dev(), values.std(ddof=1), rtol=1e-9, atol=1e-9)
        if step % 50 == 0:
            b.recompute_statistics()
            mean, m2 = _two_pass(list(values))
            assert b.mean() == mean
            if len(values) >= 2:
                assert b.variance() == max(m2 / (len(values) - 1), 0.0)


def test_recompute_on_empty():
    b = kv.RingBuffer(2)
    b.recompute_statistics()
    assert b.mean() is None and len(b) == 0


def test_attributes_and_repr():
    b = kv.RingBuffer(4)
    assert repr(b) == str(b) == "RingBuffer(len=0, capacity=4)"
    b.push(0, 0)
    assert repr(b) == "RingBuffer(len=1, capacity=4)"
    assert b.capacity == 4 and type(b.capacity) is int
    for attr in ["capacity", "is_empty", "is_full"]:
        with pytest.raises(AttributeError):
            setattr(b, attr, 1)
    with pytest.raises(AttributeError):
        b.extra = 1
    assert kv.RingBuffer.__doc__ == "A fixed-capacity window over the most recent samples, with rolling statistics."
    assert list(inspect.signature(kv.RingBuffer).parameters) == ["capacity"]
    assert kv.RingBuffer.push.__doc__ == "Append a sample, returning the evicted oldest sample."
    assert kv.RingBuffer.mean.__doc__ is None and kv.RingBuffer.between.__doc__ is None
    with pytest.raises(TypeError):
        iter(b)


def test_a_push_holds_the_buffer_while_reading_its_arguments():
    b = kv.RingBuffer(4)

    class Peek:
        def __float__(self):
            b.mean()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.push(Peek(), 1.0)
    assert len(b) == 0
    b.push(1.0, 1.0)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.at_time(type("Push", (), {"__float__": lambda self: (b.push(2.0, 2.0), 1.0)[1]})())
    assert len(b) == 1
