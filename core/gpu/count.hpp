#pragma once
// The fixed-sample estimate on the GPU: how many noisy draws of a trace
// satisfy a formula body. Any failure means "run it on the CPU instead".
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "formula/model.hpp"
#include "gpu/runtime.hpp"
#include "signal/trace.hpp"
#include "stats/lifting.hpp"

namespace kv {

// The fixed-sample estimate tries the GPU from this many draws on.
inline constexpr std::uint64_t kGpuMinSamples = 100000;

// 65,535 workgroups of 256 draws per tile, and tiles numbered in 32 bits.
inline constexpr std::uint64_t kGpuTileDraws = 65535ull * 256ull;
inline constexpr std::uint64_t kGpuSampleLimit = kGpuTileDraws * 4294967295ull;

// Temporal bodies keep every node's signal in each invocation's private
// memory; these bound it.
inline constexpr std::size_t kGpuMaxTimePoints = 512;
inline constexpr std::size_t kGpuMaxCells = 8192;

struct GpuCountContext {
  GpuDevice device;
  GpuProgram program;  // "kavrel simulation" and "kavrel reduce count" over "kavrel count layout"
  bool temporal = false;
};

// The shader text the run would use, after every check that needs no device.
struct GpuCountPlan {
  std::string shader;
  bool temporal = false;
  std::vector<float> noise_table;
  std::vector<float> base_state;
  std::vector<float> times;  // temporal bodies only
  // The device the texts were checked on, which the run goes on to use, or
  // why none opened.
  GpuResult<GpuDevice> device = std::unexpected(GpuError::no_adapter());
};

// Everything before the pipelines are built; the texts are checked on the
// device the run goes on to use. A failure without a value is a
// CoreError::GpuRun whose text says what the GPU cannot express.
Result<GpuCountPlan> plan_gpu_count(const Formula& body, const Trace& trace, const LiftingRegistry& registry);

GpuResult<GpuCountContext> build_count_pipelines(const std::string& shader, bool temporal, GpuDevice device);

// The count, or the reason the run failed. A draw that would fail or be
// evaluated differently on the CPU makes the whole run fail.
GpuResult<std::uint64_t> run_count_kernels(GpuCountContext& context, std::span<const float> base_state,
                                           std::span<const float> noise_table, std::span<const float> times,
                                           std::uint64_t n, std::uint32_t seed, const GpuPacing& pacing = {});

void drop_gpu_context(GpuCountContext context);

// Whether a count of k among n draws, of which `undecided` lay within their
// f32 error bound of the threshold, stands (the rule is written at its
// definition).
bool f32_count_decided(std::uint64_t k, std::uint64_t undecided, std::uint64_t n);

// Whether no run can stand any more whose count so far is k, with at most
// `remaining` draws still to come and `undecided` undecided draws so far
// among n: f32_count_decided fails for every final count.
bool f32_count_undecidable(std::uint64_t k, std::uint64_t remaining, std::uint64_t undecided, std::uint64_t n);

Result<std::uint64_t> gpu_count_satisfying(const Formula& body, const Trace& trace, const LiftingRegistry& registry,
                                           std::uint64_t n, std::uint64_t seed, const GpuPacing& pacing = {});

}  // namespace kv
