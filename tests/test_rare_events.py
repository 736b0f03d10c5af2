"""Adaptive multilevel splitting over stochastic systems: shape checks, the
fixed rules of a run, and the estimate against a NumPy Monte Carlo."""
import math

import numpy as np
import pytest

import _kavrel as kv

E = kv.SimExpr
SHAPE = ("invalid rare-event splitting configuration: the inner formula must be safety shaped, so its robustness "
         "can only fall as a trajectory grows and a violated prefix settles the run, but `{}` does not qualify; "
         "write a shape like `always[0, 10](x < 8)`, or score trajectories from `StochasticSystem::simulate` "
         "directly to estimate a liveness formula")
PARTICLES = ("invalid adaptive splitting configuration: particle count must be at least two, since a level branches "
             "a survivor")


def walk(horizon=100, sigma=0.1, start=0.0):
    """x+ = x + N(0, sigma) from `start`."""
    m = kv.SimModel(["x"], 1.0, horizon, [E.constant(start)], [E.prev(0) + E.noise(0)],
                    [kv.NoiseModel.gaussian(0.0, sigma)])
    return m.to_stochastic_system()


def system(init, advance, horizon=20, noise=()):
    return kv.SimModel(["x"], 1.0, horizon, [init], [advance], list(noise)).to_stochastic_system()


def rare(text, sys, **cfg):
    return kv.Formula.parse(text).check_rare_event(sys, kv.RareEventConfig(**cfg) if cfg else None)


def outcome(r):
    return (r.probability, r.violation_probability, r.holds, r.simulations)


def test_random_walk_against_monte_carlo():
    r = rare("P >= 0.99 (always (x < 3))", walk())
    rng = np.random.default_rng(2024)
    hits = 0
    for _ in range(10):
        paths = np.cumsum(rng.normal(0.0, 0.1, size=(100_000, 100)), axis=1)
        hits += int(np.count_nonzero(paths.max(axis=1) >= 3.0))
    mc = hits / 1_000_000
    assert mc / 1.5 <= r.violation_probability <= mc * 1.5
    assert r.probability == 1.0 - r.violation_probability
    assert r.holds == (r.probability >= 0.99)
    # A seed gives one result, simulations included.
    assert outcome(rare("P >= 0.99 (always (x < 3))", walk(), particles=4096, seed=42)) == outcome(r)
    assert outcome(rare("P >= 0.99 (always (x < 3))", walk(), seed=43)) != outcome(r)


def test_state_and_trajectory_scoring_agree():
    # Always[0, inf) over an atemporal child is scored state by state; a window
    # that covers the horizon is scored over whole prefixes. Both give the
    # running maximum of x - 3, so the runs are identical.
    sys = walk(horizon=40, sigma=0.2)
    state = rare("P >= 0.5 (always (x < 2))", sys, particles=200, seed=5)
    trajectory = rare("P >= 0.5 (always[0, 1000] (x < 2))", sys, particles=200, seed=5)
    assert outcome(state) == outcome(trajectory)
    assert 0.0 < state.violation_probability < 1.0


def test_window_shorter_than_the_horizon():
    # Scores stop changing after the window: the levels, and so the estimate,
    # are those of a system that ends with the window; only the steps differ.
    long = rare("P >= 0.5 (always[0, 10] (x < 1))", walk(horizon=60, sigma=0.2), particles=100, seed=8)
    short = rare("P >= 0.5 (always[0, 10] (x < 1))", walk(horizon=10, sigma=0.2), particles=100, seed=8)
    state = rare("P >= 0.5 (always (x < 1))", walk(horizon=10, sigma=0.2), particles=100, seed=8)
    assert long.violation_probability == short.violation_probability == state.violation_probability
    assert short.simulations == state.simulations < long.simulations


@pytest.mark.parametrize(
    "body,name",
    [
        ("always[0, 5] (eventually[0, 1] (x > 1))", "eventually"),
        ("always[0, 5] (not (historically[0, 1] (x > 1)))", "not"),
        ("(eventually[0, 1] (x > 1)) -> (x < 3)", "implies"),
        ("always[0, 5] ((x < 1) && (P >= 0.5 (x < 2)))", "P"),
        ("((x < 1) until[0, 2] (x > 2)) && (next (x < 1))", "until"),
        ("next (x < 1)", "next"),
    ],
)
def test_unfit_bodies_are_named(body, name):
    for particles in (1, 100):  # the shape is checked first
        with pytest.raises(kv.EvaluationError) as e:
            rare(f"P >= 0.9 ({body})", walk(horizon=5), particles=particles)
        assert str(e.value) == SHAPE.format(name)


@pytest.mark.parametrize("body", ["(x < 1) since[0, 2] (historically[0, 1] (x < 2))",
                                  "(x > -9) -> (always[0, 3] (x < 5))", "historically (x < 5)",
                                  "always[1, inf] (x < 1)"])
def test_fit_bodies_run(body):
    r = rare(f"P >= 0.9 ({body})", walk(horizon=8), particles=20)
    assert 0.0 <= r.violation_probability <= 1.0


def test_particle_count():
    with pytest.raises(kv.EvaluationError) as e:
        rare("P >= 0.9 (always (x < 3))", walk(horizon=5), particles=1)
    assert str(e.value) == PARTICLES
    assert rare("P >= 0.9 (always (x < 3))", walk(horizon=5), particles=2).simulations > 0
    with pytest.raises(kv.SemanticError, match="probabilistic operator `P`"):
        rare("always (x < 3)", walk(horizon=5), particles=1)


def test_fixed_outcomes():
    # Every particle starts in the rare event (robustness 0 counts, its score -0 reaches margin 0).
    assert outcome(rare("P >= 0.9 (always (x < 3))", walk(start=3.0))) == (0.0, 1.0, False, 0)
    assert outcome(rare("P >= 0.9 (always (x < 3))", walk(start=5.0), particles=10)) == (0.0, 1.0, False, 0)
    # No noise: every particle has the same score and no level has a survivor.
    r = rare("P >= 0.9 (always (x < 3))", system(E.constant(0.0), E.prev(0)), particles=10)
    assert outcome(r) == (1.0, 0.0, True, 200)
    # A margin of -inf is reached at once; +inf and NaN never are.
    assert outcome(rare("P >= 0.9 (always (x < 3))", walk(), particles=10, margin=-math.inf)) == (0.0, 1.0, False, 0)
    for margin in (math.inf, math.nan):
        r = rare("P >= 0.9 (always (x < 3))", walk(horizon=5), particles=4, margin=margin)
        assert 0.0 <= r.violation_probability < 1.0
    # holds compares the probability, not the violation probability.
    assert rare("P < 0.5 (always (x < 3))", walk(start=5.0), particles=2).holds


def test_scores_that_are_not_finite():
    grow = system(E.constant(1.0), E.prev(0) * E.constant(10.0), horizon=400)
    with pytest.raises(kv.EvaluationError) as e:
        rare("P >= 0.9 (always (x > -1))", grow, particles=3)
    assert str(e.value) == "adaptive splitting failed at particle 0, level 309: score is not finite"
    with pytest.raises(kv.EvaluationError) as e:
        rare("P >= 0.9 (always[0, 500] (x > -1))", grow, particles=3)
    assert str(e.value) == "adaptive splitting failed at particle 0, level 309: score is not finite"
    bad_start = system(E.constant(1e308) * E.constant(10.0), E.prev(0))
    with pytest.raises(kv.EvaluationError) as e:
        rare("P >= 0.9 (always (x > -1))", bad_start, particles=3)
    assert str(e.value) == "adaptive splitting failed at particle 0, level 0: score is not finite"
    with pytest.raises(kv.EvaluationError, match="^adaptive splitting failed at particle 0, level 0: "):
        rare("P >= 0.9 (always (y > -1))", walk(), particles=3)  # not a system variable


def test_memory_that_cannot_fit_is_refused_before_the_run():
    with pytest.raises(MemoryError):
        rare("P >= 0.9 (always[0, 10] (x < 3))", walk(horizon=1000), particles=2**40)


def test_arguments():
    f = kv.Formula.parse("P >= 0.9 (always (x < 3))")
    with pytest.raises(TypeError, match="^argument 'system': 'int' object cannot be cast as 'StochasticSystem'$"):
        f.check_rare_event(1)
    with pytest.raises(TypeError, match="^argument 'config': 'SmcConfig' object cannot be cast as 'RareEventConfig'$"):
        f.check_rare_event(walk(horizon=5), kv.SmcConfig())
    sys = walk(horizon=5)
    assert outcome(f.check_rare_event(system=sys, config=None)) == outcome(f.check_rare_event(sys))
    assert repr(rare("P >= 0.9 (always (x < 3))", walk(start=5.0), particles=2)) == \
        "RareEventResult(probability=0, holds=false)"
