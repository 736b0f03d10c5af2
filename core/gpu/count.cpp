#include "gpu/count.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include "gpu/text.hpp"
#include <limits>

#include "gpu/f32_round.hpp"
#include "gpu/shader.hpp"
#include "gpu/wgsl.hpp"
#include "util/interrupt.hpp"

namespace kv {

namespace {

std::span<const std::byte> bytes_of(std::span<const float> v) { return std::as_bytes(v); }

CoreError bare(std::string what) { return CoreError::gpu_run(std::move(what)); }

// Without the number of undecided draws, which depends on where a run that
// stops early stopped.
GpuError undecided_error(std::uint64_t n) {
  return GpuError::precision(
      gfmt("too many of {} draws came closer to the threshold than single precision resolves", n));
}

}  // namespace

Result<GpuCountPlan> plan_gpu_count(const Formula& body, const Trace& trace, const LiftingRegistry& registry) {
  const std::vector<std::string> variables = sorted_variables(body);
  const std::size_t V = variables.size();
  GpuCountPlan plan;
  plan.noise_table.assign(8 * V, 0.0f);
  std::vector<GpuResidualError> residual_error(V);
  for (std::size_t s = 0; s < V; ++s) {
    const LiftEntry* entry = registry.entry(variables[s]);
    if (!entry) continue;
    auto g = gpu_family(entry->model);
    if (!g) return fail(g.error().to_core());
    for (double p : g->params)
      if (!f32_holds(p)) return fail(bare("a noise parameter lies outside the single-precision range"));
    float* slot = plan.noise_table.data() + 8 * s;
    slot[0] = static_cast<float>(g->family);
    slot[1] = entry->interaction == NoiseInteraction::Multiplicative ? 1.0f : 0.0f;
    for (std::size_t k = 0; k < 4; ++k) slot[2 + k] = static_cast<float>(g->params[k]);
    residual_error[s] = gpu_residual_error(*g);
  }
  // Entries 6 and 7 of each slot: the bounds the kernels start a variable's
  // error from (the rounding of its samples, and its residual's error).
  auto set_error_entries = [&](std::size_t s, std::span<const double> samples) {
    float* slot = plan.noise_table.data() + 8 * s;
    const double a = static_cast<double>(f32_rounding_error(samples)) + residual_error[s].absolute * kF32BoundUnit;
    const double r = residual_error[s].relative * kF32BoundUnit;
    slot[6] = f32_at_least(a);
    slot[7] = f32_at_least(r);
  };

  plan.temporal = has_temporal_operator(body);
  WgslValidator validator("kavrel gpu monte carlo");
  if (!plan.temporal) {
    WgslLetWriter w;
    w.track_faults = true;
    w.error_accessor = "var_err[{}u]";
    auto root = formula_to_wgsl(w, body, variables, wgsl_accessor("state[{}u]"));
    if (!root) return fail(root.error());
    std::string fn = evaluate_formula_function(w, *root, V);
    const std::string precision = precision_declarations(V);
    if (auto ok = validator.check(std::string(kFaultDeclaration) + precision + fn); !ok) return fail(ok.error());
    plan.shader = std::string(kCountHeader) + precision + std::string(kGeneratorPrelude) + "\n" + fn +
                  std::string(kResidualBlock) + atemporal_simulation_kernel(V) + std::string(kReduceCountKernel);
    if (auto ok = validator.check(plan.shader); !ok) return fail(ok.error());
    for (std::size_t s = 0; s < V; ++s) {
      const auto& name = variables[s];
      const auto* values = trace.signal(name);
      if (!values) return fail(bare("the trace has no signal `" + name + "`"));
      if (values->empty()) return fail(bare("signal `" + name + "` has no values"));
      plan.base_state.push_back(static_cast<float>((*values)[0]));
      set_error_entries(s, std::span<const double>(values->data(), 1));
    }
    plan.device = validator.take_device();
    return plan;
  }

  const std::size_t T = trace.len();
  if (T == 1) return fail(CoreError::gpu_transpile("a temporal window needs at least two samples, got 1"));
  if (T > kGpuMaxTimePoints)
    return fail(CoreError::gpu_transpile(gfmt(
        "trace length {} exceeds the GPU temporal limit of {}; this runs on the CPU", T, kGpuMaxTimePoints)));
  if (V * T > kGpuMaxCells)
    return fail(CoreError::gpu_transpile(gfmt(
        "a {}-variable formula over {} samples exceeds the GPU temporal cell limit; this runs on the CPU", V, T)));
  TemporalWgslState state;
  state.variables = variables;
  state.time_points = T;
  state.variable_count = V;
  state.track_faults = true;
  state.error_accessor = "var_err[{}u]";
  for (double t : trace.times()) state.times.push_back(static_cast<float>(t));
  auto root = temporal_formula_to_wgsl(state, body);
  if (!root) return fail(root.error());
  const std::size_t N = state.next_node;
  if (N > kGpuMaxCells / T)
    return fail(CoreError::gpu_transpile(
        gfmt("the formula lowers to {} temporal nodes over {} samples, past the GPU private-memory budget; "
                    "this runs on the CPU",
                    N, T)));
  std::string generated = evaluate_temporal_function(state, *root);
  const std::string precision = precision_declarations(V);
  if (auto ok = validator.check(std::string(kFaultDeclaration) + precision + generated); !ok)
    return fail(ok.error());
  plan.shader = std::string(kCountHeader) + precision + std::string(kGeneratorPrelude) + std::string(kTimesBinding) +
                generated + std::string(kResidualBlock) + temporal_simulation_kernel(T, V) +
                std::string(kReduceCountKernel);
  if (auto ok = validator.check(plan.shader); !ok) return fail(ok.error());
  for (std::size_t s = 0; s < V; ++s) {
    const auto& name = variables[s];
    const auto* values = trace.signal(name);
    if (!values) return fail(bare("the trace has no signal `" + name + "`"));
    if (values->size() != T) return fail(bare("signal `" + name + "` has another length than the trace"));
    for (double v : *values) plan.base_state.push_back(static_cast<float>(v));
    set_error_entries(s, *values);
  }
  for (double t : trace.times()) {
    const float f = static_cast<float>(t);
    if (static_cast<double>(f) != t) return fail(bare("a time stamp has no exact single-precision form"));
    plan.times.push_back(f);
  }
  if (!windows_survive_f32(body, trace.times()))
    return fail(bare("a window end falls elsewhere among the time stamps in single precision"));
  plan.device = validator.take_device();
  return plan;
}

GpuResult<GpuCountContext> build_count_pipelines(const std::string& shader, bool temporal, GpuDevice device) {
  GpuProgramSpec spec;
  spec.shader = shader;
  spec.module_label = "kavrel count shader";
  spec.layout_label = "kavrel count layout";
  spec.pipeline_layout_label = "kavrel count pipeline layout";
  spec.bindings = {{0, GpuBinding::Uniform},         {1, GpuBinding::Storage},         {2, GpuBinding::Storage},
                   {3, GpuBinding::ReadOnlyStorage}, {4, GpuBinding::ReadOnlyStorage}};
  if (temporal) spec.bindings.push_back({5, GpuBinding::ReadOnlyStorage});
  spec.bindings.push_back({6, GpuBinding::Storage});
  spec.pipelines = {{"kavrel simulation", "simulation_kernel"}, {"kavrel reduce count", "reduce_count_kernel"}};
  auto program = device.build_program(spec);
  if (!program) return std::unexpected(GpuError::shader_compile(program.error()));
  return GpuCountContext{std::move(device), std::move(*program), temporal};
}

GpuResult<std::uint64_t> run_count_kernels(GpuCountContext& ctx, std::span<const float> base_state,
                                           std::span<const float> noise_table, std::span<const float> times,
                                           std::uint64_t n, std::uint32_t seed, const GpuPacing& pacing) {
  if (n > kGpuSampleLimit) return std::unexpected(GpuError::too_many_samples(n, kGpuSampleLimit));
  // Checked before anything is created: every buffer within one binding.
  const std::uint64_t tile_bytes = 4 * std::min(n, kGpuTileDraws);
  if (tile_bytes > kGpuMaxStorageBindingSize || 4 * base_state.size() > kGpuMaxStorageBindingSize ||
      4 * noise_table.size() > kGpuMaxStorageBindingSize || 4 * times.size() > kGpuMaxStorageBindingSize)
    return std::unexpected(GpuError::readback("a buffer would exceed the device's binding limit"));
  GpuDevice& dev = ctx.device;
  GpuPacer pacer(pacing);
  std::uint64_t done = 0, total = 0, total_undecided = 0;
  std::uint32_t tile = 0;
  while (done < n) {
    // The caller sees the interruption itself (util/interrupt) and does not
    // take this error for a failed device.
    if (interrupted()) return std::unexpected(GpuError::readback("interrupted"));
    const std::uint64_t m = std::min(n - done, kGpuTileDraws);
    const std::uint64_t w = (m + 255) / 256;
    struct {
      std::uint32_t n_samples, seed;
      float threshold;
      std::uint32_t tile_index, first_group, pad[3];
    } params{static_cast<std::uint32_t>(m), seed, 0.0f, tile, 0, {0, 0, 0}};
    const std::uint32_t zero[2] = {0, 0};
    GpuBuffer pbuf = dev.create_buffer("params", sizeof params, gpu_usage::Uniform | gpu_usage::CopyDst,
                                       std::as_bytes(std::span(&params, 1)));
    GpuBuffer base = dev.create_buffer("base state", 4 * base_state.size(), gpu_usage::Storage, bytes_of(base_state));
    GpuBuffer noise =
        dev.create_buffer("noise params", 4 * noise_table.size(), gpu_usage::Storage, bytes_of(noise_table));
    std::optional<GpuBuffer> tbuf;
    if (ctx.temporal) tbuf.emplace(dev.create_buffer("times", 4 * times.size(), gpu_usage::Storage, bytes_of(times)));
    GpuBuffer results = dev.create_buffer("results", 4 * m, gpu_usage::Storage);
    GpuBuffer reduction = dev.create_buffer("reduction", 4 * w, gpu_usage::Storage | gpu_usage::CopySrc);
    GpuBuffer fault = dev.create_buffer("fault flag", 8, gpu_usage::Storage | gpu_usage::CopySrc,
                                        std::as_bytes(std::span(zero)));
    GpuBuffer readback = dev.create_buffer("readback", 4 * w + 8, gpu_usage::MapRead | gpu_usage::CopyDst);
    std::vector<std::pair<std::uint32_t, GpuBuffer*>> entries = {
        {0, &pbuf}, {1, &results}, {2, &reduction}, {3, &base}, {4, &noise}};
    if (tbuf) entries.push_back({5, &*tbuf});
    entries.push_back({6, &fault});
    GpuBindGroup group = dev.bind("count bind group", ctx.program, entries);
    // The tile's workgroups go out in pieces, each submitted and read back
    // before the next; the fault words only ever grow within a tile, so the
    // last piece's copy holds the tile's.
    std::uint64_t count = 0;
    std::uint32_t undecided = 0;
    for (std::uint64_t first = 0; first < w;) {
      if (interrupted()) return std::unexpected(GpuError::readback("interrupted"));
      const std::uint32_t k = pacer.next(w - first);
      if (first != 0) {
        params.first_group = static_cast<std::uint32_t>(first);
        dev.write_buffer(pbuf, 0, std::as_bytes(std::span(&params, 1)));
      }
      const GpuDispatch passes[] = {{"simulation", 0, k}, {"reduce count", 1, k}};
      const GpuCopy copies[] = {{&reduction, 4 * first, &readback, 0, 4 * std::uint64_t{k}},
                                {&fault, 0, &readback, 4 * std::uint64_t{k}, 8}};
      const auto start = std::chrono::steady_clock::now();
      auto bytes = dev.run_and_read("count encoder", ctx.program, group, passes, copies, readback, 4 * k + 8);
      if (!bytes) return std::unexpected(GpuError::readback(bytes.error().message));
      pacer.record(k, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      std::uint32_t fault_word;
      std::memcpy(&fault_word, bytes->data() + 4 * k, 4);
      std::memcpy(&undecided, bytes->data() + 4 * k + 4, 4);
      if (fault_word != 0)
        return std::unexpected(GpuError::readback("a draw met a value the CPU evaluates differently"));
      for (std::uint64_t j = 0; j < k; ++j) {
        float f;
        std::memcpy(&f, bytes->data() + 4 * j, 4);
        if (!(f > 0.0f)) continue;
        if (f >= 18446744073709551616.0f) count += std::numeric_limits<std::uint64_t>::max();
        else count += static_cast<std::uint64_t>(f);
      }
      first += k;
      // Undecided draws only add up, so once they pass the limit for every
      // count the remaining draws could still make, the run goes to the CPU
      // whatever they hold: the rest of the device's work would be thrown away.
      const std::uint64_t drawn = done + 256 * first;
      if (f32_count_undecidable(total + count, n - std::min(n, drawn), total_undecided + undecided, n))
        return std::unexpected(undecided_error(n));
    }
    total_undecided += undecided;
    total += count;
    done += m;
    ++tile;
  }
  if (!f32_count_decided(total, total_undecided, n)) return std::unexpected(undecided_error(n));
  return total;
}

// The rule that keeps a count on the GPU. Every draw is computed in f32; next
// to each value the shader carries a bound on how far f32 rounding, underflow
// and the device's functions may have moved it from the same computation in
// exact arithmetic, starting from the exact rounding error of the trace's
// values and of the literals and from the residual's own error. A draw whose
// robustness lies within its (nonzero) bound of 0, or whose bound is lost, is
// undecided: exact arithmetic might count it otherwise. So the count differs
// from an exact evaluation of the same draws by at most the number u of
// undecided draws, and the count stands when u is at most 1, or one binomial
// standard error of the count, sqrt(k (n - k) / n), or n / 2^20 (a millionth
// of the probability); otherwise the run goes to the CPU. With values far
// above the noise scale nearly every draw is undecided (1e8 plus N(0, 1): f32
// steps of 8), and so is every draw whose robustness underflows to 0; values
// up to about 1e4 with noise of scale 1 stay under the limit (about 80 of
// 1e5 draws undecided against a standard error of about 146). Checked
// before any device: noise parameters that f32 holds only as a subnormal, a
// zero or an infinity (a standard deviation of 1e-50), and window ends that
// fall elsewhere among the time stamps when summed in f32 (2^24 + 3), send
// the run to the CPU; exp(A) with A above 87, which the shader clamps, is a
// fault like the other guards, and a fault sends the run to the CPU.
bool f32_count_decided(std::uint64_t k, std::uint64_t undecided, std::uint64_t n) {
  if (undecided <= 1) return true;
  const double kk = static_cast<double>(k), nn = static_cast<double>(n), u = static_cast<double>(undecided);
  return u <= std::sqrt(kk * (nn - kk) / nn) || u <= nn * 0x1p-20;
}

// The binomial term sqrt(k (n - k) / n) is largest at k = n / 2 and falls
// away from it on either side, so over the counts from `k` to `k + remaining`
// it is largest at the one nearest n / 2. Below 2^53 draws every count is
// exact in double precision, and the margin of 2^-40 covers the rounding of
// that term, which f32_count_decided computes at whole counts only: a run
// given up here can never have stood. Larger runs wait for their last draw.
bool f32_count_undecidable(std::uint64_t k, std::uint64_t remaining, std::uint64_t undecided, std::uint64_t n) {
  if (undecided <= 1 || n > (1ull << 53)) return false;
  const double nn = static_cast<double>(n), u = static_cast<double>(undecided);
  if (u <= nn * 0x1p-20) return false;
  const double lo = static_cast<double>(k), hi = lo + static_cast<double>(remaining);
  const double kk = std::clamp(nn / 2, lo, hi);
  const double spread = std::sqrt(kk * (nn - kk) / nn);
  return !(u <= spread * (1 + 0x1p-40));
}

void drop_gpu_context(GpuCountContext context) { (void)context; }

Result<std::uint64_t> gpu_count_satisfying(const Formula& body, const Trace& trace, const LiftingRegistry& registry,
                                           std::uint64_t n, std::uint64_t seed, const GpuPacing& pacing) {
  auto plan = plan_gpu_count(body, trace, registry);
  if (!plan) return fail(plan.error());
  if (!plan->device) return fail(plan->device.error().to_core());
  auto ctx = build_count_pipelines(plan->shader, plan->temporal, std::move(*plan->device));
  if (!ctx) return fail(ctx.error().to_core());
  auto count = run_count_kernels(*ctx, plan->base_state, plan->noise_table, plan->times, n,
                                 static_cast<std::uint32_t>(seed), pacing);
  drop_gpu_context(std::move(*ctx));
  if (!count) return fail(count.error().to_core());
  return *count;
}

}  // namespace kv
