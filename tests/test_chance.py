"""ChanceConstraint and ChanceReport: the Wilson lower bound against its
closed form over the realisations drawn one by one, messages and repeats."""
import math
import subprocess
import sys
import textwrap

import pytest
from scipy.stats import norm

import _kavrel as kv
from thread_helpers import run_in_thread

E = kv.SimExpr
N = kv.NoiseModel
F = kv.Formula.parse


def system():
    """x starts uniform on [0, 1] and stays there."""
    noise = [N.uniform(0.0, 1.0)]
    return kv.SimModel(["x"], 1.0, 3, [E.noise(0)], [E.prev(0)], noise).to_stochastic_system()


def wilson_lower(k, n, c):
    z = norm.ppf((c + 1) * 0.5)
    p = k / n
    d = z * z / n + 1
    centre = (z * z / (2 * n) + p) / d
    spread = z / d * math.sqrt(z * z / (4 * n * n) + p * (1 - p) / n)
    return max(centre - spread, 0.0)


@pytest.mark.parametrize("threshold, samples, seed, confidence", [
    (0.3, 500, 42, 0.0), (0.9, 300, 7, 0.99), (0.5, 1, 3, 0.8), (1.5, 200, 1, 0.95),
])
def test_lower_bound_against_closed_form(threshold, samples, seed, confidence):
    s = system()
    spec = F(f"always[0, 2] (x >= {threshold})")
    k = sum(spec.robustness(s.simulate(seed + i)) >= 0 for i in range(samples))
    c = kv.ChanceConstraint(spec, 0.2, confidence)
    r = c.validate(s, samples, seed)
    level = confidence if confidence > 0 else 0.95
    assert r.samples == samples
    assert r.estimate == k / samples
    assert r.lower_bound == pytest.approx(wilson_lower(k, samples, level), abs=1e-12)
    assert r.holds == (r.lower_bound >= 0.2)
    again = c.validate(s, samples, seed)
    assert (again.estimate, again.lower_bound, again.holds) == (r.estimate, r.lower_bound, r.holds)


def test_known_bounds():
    s = system()
    always = kv.ChanceConstraint(F("x >= 0"), 0.99)
    r = always.validate(s)
    assert r.estimate == 1 and r.lower_bound == pytest.approx(0.99617, abs=1e-5) and r.holds
    assert repr(r) == f"ChanceReport(estimate=1, lower_bound={r.lower_bound!r}, holds=true)"
    one = kv.ChanceConstraint(F("x >= 0"), 0.5).validate(s, 1)
    assert one.lower_bound == pytest.approx(1 / (1 + norm.ppf(0.975) ** 2), rel=1e-12)
    assert not one.holds and "holds=false" in repr(one)
    never = kv.ChanceConstraint(F("x > 2"), 0.0).validate(s, 50)
    assert never.estimate == 0 and never.lower_bound == pytest.approx(0, abs=1e-15) and never.holds


def test_tightening_raises_the_target():
    s = system()
    r1 = kv.ChanceConstraint(F("x >= 0.1"), 0.8).validate(s, 400)
    r2 = kv.ChanceConstraint(F("x >= 0.1"), 0.8, 0.95, 0.1).validate(s, 400)
    assert r1.lower_bound == r2.lower_bound
    assert r1.holds and not r2.holds


@pytest.mark.parametrize("args, message", [
    ((1.5,), "target probability 1.5 must be in [0, 1]"),
    ((math.nan,), "target probability NaN must be in [0, 1]"),
    ((-0.1,), "target probability -0.1 must be in [0, 1]"),
])
def test_constructor_messages(args, message):
    with pytest.raises(kv.EvaluationError) as err:
        kv.ChanceConstraint(F("x > 0"), *args)
    assert str(err.value) == "invalid chance constraint configuration: " + message


@pytest.mark.parametrize("confidence, samples, message", [
    (1.0, 10, "confidence level 1 must be in (0, 1)"),
    (math.inf, 10, "confidence level inf must be in (0, 1)"),
    (0.9, 0, "samples must be positive"),
])
def test_validate_messages(confidence, samples, message):
    c = kv.ChanceConstraint(F("x > 0"), 0.5, confidence)
    with pytest.raises(kv.EvaluationError) as err:
        c.validate(system(), samples)
    assert str(err.value) == "invalid chance constraint configuration: " + message


def test_default_confidence_for_non_positive_values():
    s = system()
    ref = kv.ChanceConstraint(F("x > 0.5"), 0.5, 0.95).validate(s, 100)
    for conf in (0.0, -1.0, math.nan):
        r = kv.ChanceConstraint(F("x > 0.5"), 0.5, conf).validate(s, 100)
        assert r.lower_bound == ref.lower_bound


def test_errors_of_the_samples_and_arguments():
    s = system()
    with pytest.raises(kv.SemanticError, match="`y`"):
        kv.ChanceConstraint(F("y > 0"), 0.5).validate(s, 20)
    with pytest.raises(TypeError, match="spec"):
        kv.ChanceConstraint("x > 0", 0.5)
    with pytest.raises(TypeError, match="probability"):
        kv.ChanceConstraint(F("x > 0"), "a")
    c = kv.ChanceConstraint(F("x > 0"), 0.5)
    with pytest.raises(TypeError, match="system"):
        c.validate(3)
    with pytest.raises(OverflowError):
        c.validate(s, -1)
    with pytest.raises(OverflowError):
        c.validate(s, 10, 2**64)
    with pytest.raises(TypeError):
        kv.ChanceReport()


def test_seed_wraps_and_system_is_thread_bound():
    s = system()
    c = kv.ChanceConstraint(F("x > 0.5"), 0.5)
    wrapped = c.validate(s, 2, 2**64 - 1)
    k = sum(F("x > 0.5").robustness(s.simulate(seed)) >= 0 for seed in (2**64 - 1, 0))
    assert wrapped.estimate == k / 2
    err = run_in_thread(lambda: c.validate(s, 5)).get("error")
    assert err is not None and "unsendable" in str(err)


# Realisations that fail with inf or -inf by the sign of their draw: the error of a
# validation is that of its lowest failing realisation (here always the first), and a
# failing validation of 10^12 realisations ends as soon as that one is found.
LOWEST_FAILURE = textwrap.dedent("""
    import _kavrel as kv
    E = kv.SimExpr
    m = kv.SimModel(["x"], 1.0, 3, [E.noise(0) * E.constant(1e308) * E.constant(10.0)], [E.prev(0)],
                    [kv.NoiseModel.uniform(-1.0, 1.0)])
    s = m.to_stochastic_system()
    c = kv.ChanceConstraint(kv.Formula.parse("always[0, 2](x >= 0.3)"), 0.2)

    def message(n, seed):
        try:
            c.validate(s, n, seed)
        except kv.EvaluationError as e:
            return str(e)

    for seed in range(6):
        print(message(1, seed) == message(10**12, seed) == message(10**6 + 7, seed), message(1, seed))
""")


def test_a_failing_validation_reports_its_first_realisation_at_once():
    run = subprocess.run([sys.executable, "-c", LOWEST_FAILURE], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 6 and all(line.startswith("True a trace value was not finite: ") for line in lines)
    assert {line.split()[-1] for line in lines} == {"inf", "-inf"}
