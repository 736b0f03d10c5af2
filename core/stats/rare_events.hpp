#pragma once
// Adaptive multilevel splitting: the probability that a stochastic system
// violates a safety-shaped formula, when it is too small for plain sampling.
//
// A particle is one simulated trajectory with a score per step (the negated
// robustness of the body over the prefix, clamped to +-1e12; higher is closer
// to violation); it stops at the horizon or once its score reaches the
// margin. Each level discards the particles with the lowest score and replaces
// each with a copy of a random survivor cut at the survivor's first step above
// that score and simulated onward with fresh randomness; the estimate is the
// product of the surviving fractions. One master generator seeded with the
// seed gives every particle's generator and every choice, so a seed gives one
// result. Runs on the calling thread.
//
// Particles keep their states in one array each and record k stands for the
// prefix up to step k, so memory is O(particles x horizon x variables) in both
// scoring modes.
#include <cstdint>

#include "error.hpp"
#include "formula/model.hpp"
#include "stats/results.hpp"
#include "stats/sim.hpp"

namespace kv {

// Null when `formula` qualifies, else the name of the first operator that makes
// it unfit ("not", "implies", "eventually", "until", "next", "P").
const char* unsafe_operator(const Formula& formula);
// Predicates under Not, And, Or and Implies only.
bool is_atemporal(const Formula& formula);

// Fails with CoreError::NeedsProbabilistic, CoreError::InvalidConfig (a body
// that is not safety shaped; fewer than two particles) or CoreError::Splitting
// (a score that is not finite, naming the particle and the step). Throws
// MemoryRefusal, naming the count, before any simulation when the particles
// cannot fit in memory.
Result<RareEventResult> adaptive_multilevel_splitting(const Formula& formula, const StochasticSystem& system,
                                                      std::uint64_t particles, double margin, std::uint64_t seed);

}  // namespace kv
