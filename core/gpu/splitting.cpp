/*
 * Estimates, by fixed-effort multilevel splitting on the GPU, the probability that a trajectory
 * breaks the predicate of an always window starting at 0. check_rare_event_gpu vets the formula
 * and the model, packs the noise table, builds and validates the shader, and sizes the buffers
 * against the u32 index space and the device limits. A first dispatch of the roll kernel scores
 * all n particles. Each later round takes the level L as the (n/2)-th largest score, keeps the
 * particles scoring at least L, gives every other particle a survivor drawn uniformly, and
 * dispatches the resample kernel. SplitRun::level runs each round in paced pieces and returns its
 * scores only once check_split_scores and the precision flag pass.
 */
#include "gpu/splitting.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gpu/gpu_error.hpp"
#include "gpu/runtime.hpp"
#include "gpu/shader.hpp"
#include "gpu/text.hpp"
#include "stats/rng.hpp"
#include "util/display.hpp"
#include "util/interrupt.hpp"
#include "util/slack.hpp"

namespace kv {

namespace {

CoreError run_error(std::string message) { return CoreError::gpu_run(std::move(message)); }

// A draw below k from one 32-bit word, and a second word only when the first
// product's low half lies in the last k values before 2^32.
std::uint32_t uniform_below(NoiseRng& rng, std::uint32_t k) {
  // m / 2^32 is k * u / 2^32 for u uniform in [0, 2^32): the high half is the draw and the low
  // half is its fraction. A second word w can raise the result only by a carry: low + floor(k * w
  // / 2^32) reaches 2^32 only when low > 2^32 - k, since the added term is at most k - 1. The
  // caller passes k = S, which is at least n/2 here.
  const std::uint64_t m = static_cast<std::uint64_t>(k) * rng.next_u32();
  std::uint32_t result = static_cast<std::uint32_t>(m >> 32);
  const std::uint32_t low = static_cast<std::uint32_t>(m);
  if (static_cast<std::uint64_t>(low) > (1ull << 32) - k) {
    const std::uint64_t m2 = static_cast<std::uint64_t>(k) * rng.next_u32();
    if (static_cast<std::uint64_t>(low) + (m2 >> 32) > 0xffffffffull) ++result;
  }
  return result;
}

// IEEE 754 total order of f32 as a signed integer key.
std::int32_t total_order_key(float f) {
  // For a negative float the arithmetic shift gives all ones, and the unsigned shift by one leaves
  // 0x7fffffff, so the XOR flips every bit except the sign. Larger negative magnitudes therefore
  // get smaller keys, while positive floats keep their bits. For example, -2.0f (0xc0000000) keys
  // to 0xbfffffff, below the key 0xc07fffff of -1.0f, and -0.0f keys to -1, just under the key 0
  // of +0.0f.
  const auto i = std::bit_cast<std::int32_t>(f);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

// The uniform block that the kernels read, 32 bytes to match the `split params` buffer: six 32-bit
// fields and two pad words. level_round is 0 for the roll and the round r for each resample, and
// level() sets first_group for each piece.
struct ParamBlock {
  std::uint32_t n_particles, window_len, seed, level_round;
  float level;
  std::uint32_t first_group;
  std::uint32_t pad[2];
};

// Holds references to the resources that a run shares across its rounds and owns none of them, so
// each one must outlive the run.
struct SplitRun {
  GpuDevice& device;
  GpuProgram& program;
  GpuBindGroup& group;
  GpuBuffer& params;
  GpuBuffer& z;
  GpuBuffer& readback;
  GpuBuffer& precision;
  std::uint64_t n;
  GpuPacer& pacer;
  const SplitStepLoops& loops;

  // One round's dispatch, in pieces of whole workgroups (each particle's
  // draws follow from its index; a resampled particle reads only survivors,
  // which no piece writes); each piece's scores come back with it.
  Result<std::vector<float>> level(std::size_t pipeline, ParamBlock block) {
    const std::uint32_t round = block.level_round;
    // Workgroups of 256 particles, the last one possibly partial: n = 1000 gives 4.
    const std::uint64_t workgroups = (n + 255) / 256;
    std::vector<float> scores(n);
    std::uint32_t fault = 0;
    for (std::uint64_t first = 0; first < workgroups;) {
      if (interrupted()) return fail(CoreError::interrupted());
      // The pacer is given the number of workgroups still to run and picks this piece's share;
      // record then feeds the piece's time back to it.
      const std::uint32_t k = pacer.next(workgroups - first);
      // The kernel finds its piece's offset only through first_group, so the params are rewritten
      // before each piece.
      block.first_group = static_cast<std::uint32_t>(first);
      device.write_buffer(params, 0, std::as_bytes(std::span(&block, 1)));
      // count trims the last piece to n. With n = 1000, a piece starting at group 3 covers
      // particles 768 to 999, so count is 232.
      const std::uint64_t from = 256 * first, count = std::min<std::uint64_t>(n, 256 * (first + k)) - from;
      const GpuDispatch pass[] = {{"split pass", pipeline, k}};
      // The piece's scores land at the start of readback and the flag word right after them, so
      // one mapped read of 4 * count + 4 bytes brings back both.
      const GpuCopy copy[] = {{&z, 4 * from, &readback, 0, 4 * count}, {&precision, 0, &readback, 4 * count, 4}};
      const auto start = std::chrono::steady_clock::now();
      auto bytes = device.run_and_read("split encoder", program, group, pass, copy, readback, 4 * count + 4);
      if (!bytes) {
        const auto& f = bytes.error();
        switch (f.stage) {
          case GpuReadFailure::Stage::Poll: return fail(run_error("GPU poll failed: " + f.message));
          case GpuReadFailure::Stage::Channel: return fail(run_error("readback channel failed: " + f.message));
          case GpuReadFailure::Stage::Map: return fail(run_error("readback map failed: " + f.message));
        }
      }
      pacer.record(k, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      std::memcpy(scores.data() + from, bytes->data(), 4 * count);
      // Every piece reads the whole flag word; the value checked after the loop is the one read
      // after the last piece.
      std::memcpy(&fault, bytes->data() + 4 * count, 4);
      first += k;
    }
    // A NaN score or a loop the device cut short is named before the
    // precision flag, which such a particle raises too.
    if (auto ok = check_split_scores(scores, round, loops); !ok) return fail(ok.error());
    if (fault != 0)
      return fail(GpuError::precision(gfmt("in round {} a particle's state or score was rounded by more than the "
                                           "model's noise resolves; run check_rare_event on the CPU",
                                           round))
                      .to_core());
    return scores;
  }
};

}  // namespace

// Stops at the first NaN in index order. The cut-short payload is blamed on the binomial source
// only when its trials outnumber the per-step variable passes. With 3 variables (6 passes), a
// source of 10 trials is named, while one of 4 trials leaves the window length blamed instead. Any
// other NaN is reported as a plain NaN. An empty span, or one without NaN, passes.
Status check_split_scores(std::span<const float> scores, std::uint32_t round, const SplitStepLoops& loops) {
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!std::isnan(scores[i])) continue;
    // A binomial draw loops once per trial: with more trials than the kernel
    // passes over the variables in a step, its trials spent the device's
    // passes, however short the window.
    if (std::bit_cast<std::uint32_t>(scores[i]) == kCutShortScoreBits && loops.binomial_source &&
        loops.binomial_trials > loops.variable_passes)
      return fail(run_error(gfmt("the device stopped the simulation of particle {} early in round {}; noise source {} "
                                 "draws {} binomial trials at each of {} steps, more loop passes than the device runs "
                                 "in one pass: lower the trials, or shorten the window or the horizon",
                                 i, round, *loops.binomial_source, loops.binomial_trials, loops.steps)));
    if (std::bit_cast<std::uint32_t>(scores[i]) == kCutShortScoreBits)
      return fail(run_error(gfmt("the device stopped the simulation of particle {} early in round {}; the window has "
                                 "more steps than the device runs in one pass: shorten the window or the horizon",
                                 i, round)));
    return fail(run_error(
        gfmt("particle {} scored NaN in round {}; a splitting level needs scores that are numbers", i, round)));
  }
  return {};
}

std::uint64_t splitting_window_length(double dt, std::uint64_t horizon, std::optional<double> upper) {
  if (!upper) return horizon + 1;
  // The CPU's splitter keeps step k at dt summed k times and ends the window
  // at the bound widened by the time slack (0.1 summed three times is
  // 0.30000000000000004, inside a window [0, 0.3]).
  const double end = slack_above(*upper);
  // Example: with dt = 0.1, horizon 10 and upper 0.3, t runs through 0.1, 0.2 and
  // 0.30000000000000004, all within the widened end. Then t, about 0.4, passes the end at k = 4,
  // so the window holds steps 0 to 3.
  double t = 0.0;
  for (std::uint64_t k = 1; k <= horizon; ++k) {
    t += dt;
    if (t > end) return k;
  }
  return horizon + 1;
}

Result<GpuSplittingEstimate> check_rare_event_gpu(const Formula& formula, const SimModel& model,
                                                  const RareEventConfig& settings, const GpuPacing& pacing) {
  const auto* p = formula.get_if<Formula::Probabilistic>();
  if (!p) return fail(CoreError::needs_probabilistic());
  const auto* always = p->body->get_if<Formula::Always>();
  if (!always)
    return fail(CoreError::gpu_transpile(
        "the GPU splitter needs an always-shaped inner formula; run check_rare_event on the CPU"));
  if (always->interval.lower != 0.0)
    return fail(CoreError::gpu_transpile("the GPU splitter needs an always window starting at 0, got lower bound " +
                                         fmt_float(always->interval.lower) + "; run check_rare_event on the CPU"));
  const Formula& predicate = *always->body;
  if (has_temporal_operator(predicate))
    return fail(CoreError::gpu_transpile(
        "the GPU splitter needs an atemporal inner predicate; run check_rare_event on the CPU"));
  const std::uint64_t n = settings.particles;
  if (n < kGpuMinParticles)
    return fail(CoreError::invalid_config(
        gfmt("at least {} particles are required, got {}", kGpuMinParticles, n), "gpu splitting"));

  const std::uint64_t wl = splitting_window_length(model.dt, model.horizon, always->interval.upper);
  const std::vector<std::string>& variables = model.variables;

  // Eight floats per noise source: entry 0 holds the family code and entries 2 to 5 its four
  // parameters, while entries 1, 6 and 7 stay zero here. There is at least one slot, so a model
  // without noise still gets a table of eight zeros.
  const std::size_t slots = std::max<std::size_t>(1, model.noise.size());
  std::vector<float> table(8 * slots, 0.0f);
  // A step writes its row and checks its margin's precision, one pass per
  // variable each.
  SplitStepLoops loops;
  loops.steps = wl - 1;
  loops.variable_passes = 2 * variables.size();
  for (std::size_t k = 0; k < model.noise.size(); ++k) {
    auto g = gpu_family(model.noise[k]);
    if (!g) return fail(g.error().to_core());
    // Keeps the binomial source with the most trials for check_split_scores; the strict comparison
    // keeps the earliest of equal sources.
    if (g->family == kGpuBinomialFamily && g->params[0] > static_cast<double>(loops.binomial_trials)) {
      loops.binomial_source = k;
      loops.binomial_trials = static_cast<std::uint64_t>(g->params[0]);
    }
    // The table stores each parameter as a float, so a parameter that f32 cannot hold refuses the
    // run rather than reaching the device.
    for (double p : g->params)
      if (!f32_holds(p))
        return fail(GpuError::precision(gfmt("noise source {} has a parameter outside the single-precision range; "
                                             "run check_rare_event on the CPU",
                                             k))
                        .to_core());
    table[8 * k] = static_cast<float>(g->family);
    for (std::size_t j = 0; j < 4; ++j) table[8 * k + 2 + j] = static_cast<float>(g->params[j]);
  }

  // One validator both checks the generated texts and hands its device to the run. The second
  // value returned is D, the per-particle state width that sizes the trajectory buffer.
  WgslValidator validator("kavrel splitting");
  auto source = splitting_shader_source(model, predicate, variables, &validator);
  if (!source) return fail(source.error());
  const std::uint64_t D = source->second;

  auto device = validator.take_device();
  if (!device) {
    if (device.error().kind() == GpuError::Kind::NoAdapter)
      return fail(run_error("no compatible GPU adapter for the splitting path"));
    return fail(run_error("could not create a GPU device: " + device.error().message()));
  }
  GpuProgramSpec spec;
  spec.shader = source->first;
  spec.module_label = "kavrel splitting shader";
  spec.layout_label = "kavrel splitting layout";
  spec.pipeline_layout_label = "kavrel splitting pipeline layout";
  // These must match the bind group's entries below: 0 params, 1 trajectory, 2 scores z, 3 noise
  // table and 4 assignment (both read-only), 5 precision flag, 6 reach.
  spec.bindings = {{0, GpuBinding::Uniform},
                   {1, GpuBinding::Storage},
                   {2, GpuBinding::Storage},
                   {3, GpuBinding::ReadOnlyStorage},
                   {4, GpuBinding::ReadOnlyStorage},
                   {5, GpuBinding::Storage},
                   {6, GpuBinding::Storage}};
  // The pipeline indices follow this order: level(0, ...) rolls and level(1, ...) resamples.
  spec.pipelines = {{"kavrel roll", "roll_kernel"}, {"kavrel resample", "resample_kernel"}};
  auto program = device->build_program(spec);
  if (!program) return fail(run_error("the splitting shader did not compile: " + program.error()));

  // n, wl and D are each far below 2^64, but their product need not be.
  const bool index_overflow = wl > 0xffffffffull / n || n * wl > 0xffffffffull / D;
  if (index_overflow)
    return fail(run_error(gfmt("a splitting buffer of {} particles by {} steps by {} variables exceeds the u32 index "
                               "space the kernel addresses; reduce particles or the window",
                               n, wl, D)));
  const std::uint64_t workgroups = (n + 255) / 256;
  if (workgroups > kGpuMaxWorkgroupsPerDimension)
    return fail(run_error(gfmt("a splitting run of {} particles needs {} workgroups, past the {} the device "
                               "dispatches per dimension; reduce particles",
                               n, workgroups, kGpuMaxWorkgroupsPerDimension)));
  // A trajectory buffer the device would refuse is refused here, before any
  // buffer exists.
  const std::uint64_t trajectory_bytes = 4 * n * wl * D;
  if (trajectory_bytes > kGpuMaxStorageBindingSize)
    return fail(run_error(gfmt("a splitting buffer of {} particles by {} steps by {} variables needs {} bytes, past "
                               "the {} bytes the device binds at once; reduce particles or the window",
                               n, wl, D, trajectory_bytes, kGpuMaxStorageBindingSize)));

  GpuBuffer trajectory = device->create_buffer("trajectory", trajectory_bytes, gpu_usage::Storage);
  GpuBuffer z = device->create_buffer("z", 4 * n, gpu_usage::Storage | gpu_usage::CopySrc);
  // Each particle's reach below the normal range, which a resampled particle
  // takes over from its survivor; the roll kernel writes every entry.
  GpuBuffer reach = device->create_buffer("reach", 4 * n, gpu_usage::Storage);
  GpuBuffer assignment = device->create_buffer("assignment", 4 * n, gpu_usage::Storage | gpu_usage::CopyDst);
  GpuBuffer noise = device->create_buffer("noise", 4 * table.size(), gpu_usage::Storage,
                                          std::as_bytes(std::span<const float>(table)));
  GpuBuffer params = device->create_buffer("split params", 32, gpu_usage::Uniform | gpu_usage::CopyDst);
  // Sized for a whole round plus the flag word; each piece uses only a prefix of it.
  GpuBuffer readback = device->create_buffer("z readback", 4 * n + 4, gpu_usage::MapRead | gpu_usage::CopyDst);
  // The host writes the flag only here, at creation.
  const std::uint32_t no_fault = 0;
  GpuBuffer precision = device->create_buffer("precision flag", 4, gpu_usage::Storage | gpu_usage::CopySrc,
                                              std::as_bytes(std::span(&no_fault, 1)));
  const std::pair<std::uint32_t, GpuBuffer*> entries[] = {
      {0, &params}, {1, &trajectory}, {2, &z}, {3, &noise}, {4, &assignment}, {5, &precision}, {6, &reach}};
  GpuBindGroup group = device->bind("split bind group", *program, entries);
  GpuPacer pacer(pacing);
  SplitRun run{*device, *program, group, params, z, readback, precision, n, pacer, loops};

  // Only the low 32 bits of the seed reach the kernels and the host RNG.
  const auto seed32 = static_cast<std::uint32_t>(settings.seed);
  auto params_for = [&](std::uint32_t round, float level) {
    return ParamBlock{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(wl), seed32, round, level, 0, {0, 0}};
  };

  // Round 0 rolls every particle with level -infinity, a level that any score meets.
  auto scores = run.level(0, params_for(0, -std::numeric_limits<float>::infinity()));
  if (!scores) return fail(scores.error());
  // prod accumulates the kept fractions S / n, and r counts the rounds dispatched so far.
  double prod = 1.0;
  std::uint32_t r = 1;
  const float margin = static_cast<float>(settings.margin);
  std::vector<float> sorted(n);
  std::vector<std::uint32_t> assign(n);
  std::vector<std::uint32_t> survivors;
  while (true) {
    if (interrupted()) return fail(CoreError::interrupted());
    const std::vector<float>& zs = *scores;
    // Sorted in descending order of total_order_key. NaN is already refused here, and -0.0 sorts
    // below +0.0, a difference that the float >= tests below do not see.
    sorted = zs;
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return total_order_key(a) > total_order_key(b); });
    // L is the (n/2)-th largest score, so S, which also counts the ties with L, is at least n/2.
    // With n = 16, L is sorted[7] and at least eight particles survive.
    const float L = sorted[n / 2 - 1];
    std::uint64_t S = 0;
    for (float v : zs) S += v >= L ? 1 : 0;
    // Stops when the level reaches the margin, when the lower half all equal L (no particle below
    // it, so the level cannot progress), or once r reaches kGpuMaxSplittingRounds + 1. Example:
    // rounds that kept 50 of 100 twice, then 10 of 100 reaching the margin, give 0.5 * 0.5 * 0.1 =
    // 0.025 with levels = 2.
    if (L >= margin || S == n || r >= kGpuMaxSplittingRounds + 1) {
      std::uint64_t hits = 0;
      for (float v : zs) hits += v >= margin ? 1 : 0;
      return GpuSplittingEstimate{prod * static_cast<double>(hits) / static_cast<double>(n), n, r - 1};
    }
    prod = prod * static_cast<double>(S) / static_cast<double>(n);
    survivors.clear();
    for (std::uint64_t i = 0; i < n; ++i)
      if (zs[i] >= L) survivors.push_back(static_cast<std::uint32_t>(i));
    // A fresh RNG for each round, with r in the high bits and the seed in the low 32 bits, so a
    // round's assignment depends only on the seed and the round.
    NoiseRng rng((static_cast<std::uint64_t>(r) << 40) + seed32);
    // Survivors keep their own state, and each other particle continues a survivor drawn uniformly
    // from the S kept, repeats allowed.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (zs[i] >= L || survivors.empty())
        assign[i] = static_cast<std::uint32_t>(i);
      else
        assign[i] = survivors[uniform_below(rng, static_cast<std::uint32_t>(S))];
    }
    // The assignment must reach the device before the resample dispatch reads it through binding
    // 4.
    device->write_buffer(assignment, 0, std::as_bytes(std::span<const std::uint32_t>(assign)));
    scores = run.level(1, params_for(r, L));
    if (!scores) return fail(scores.error());
    ++r;
  }
}

}  // namespace kv
