#pragma once
// Fixed-effort multilevel splitting of a declarative model on the GPU: the
// probability that P(always[0, b] predicate) is violated. No CPU fallback:
// every failure is the caller's error.
#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"
#include "formula/model.hpp"
#include "gpu/runtime.hpp"
#include "stats/config.hpp"
#include "stats/sim.hpp"

namespace kv {

struct GpuSplittingEstimate {
  double violation_probability = 0.0;
  std::uint64_t particles = 0;
  std::uint32_t levels = 0;
};

inline constexpr std::uint64_t kGpuMinParticles = 16;
inline constexpr std::uint32_t kGpuMaxSplittingRounds = 64;

// Steps of a trajectory, step 0 included: those whose time, a running sum of
// dt, is at most `upper` widened by the time slack (as the CPU's splitter
// takes them), capped at horizon + 1.
std::uint64_t splitting_window_length(double dt, std::uint64_t horizon, std::optional<double> upper);

// The score a splitting kernel writes for a particle one of whose loops the
// device ended early: a NaN with its own payload (the kernels' final_score).
inline constexpr std::uint32_t kCutShortScoreBits = 0x7fc0c0ffu;

// What the loops of one step run over, for naming what spent the device's loop
// passes when it cut one: the kernels' own passes over the variables, and the
// binomial noise source with the most trials, if any, whose draw loops once per
// trial.
struct SplitStepLoops {
  std::uint64_t steps = 0;  // steps that draw, after step 0
  std::uint64_t variable_passes = 0;
  std::optional<std::size_t> binomial_source;
  std::uint64_t binomial_trials = 0;
};

// A NaN score would sort first and decide the level; like the CPU splitter,
// which refuses a score that is not finite, the run refuses it.
Status check_split_scores(std::span<const float> scores, std::uint32_t round, const SplitStepLoops& loops = {});

Result<GpuSplittingEstimate> check_rare_event_gpu(const Formula& formula, const SimModel& model,
                                                  const RareEventConfig& settings, const GpuPacing& pacing = {});

}  // namespace kv
