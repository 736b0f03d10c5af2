#include "gpu/shader.hpp"

#include "gpu/text.hpp"
#include <type_traits>

#include "gpu/runtime.hpp"
#include "gpu/wgsl.hpp"

namespace kv {

const std::string_view kCountHeader = R"(struct Params {
    n_samples: u32,
    seed: u32,
    threshold: f32,
    tile_index: u32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> results: array<f32>;
@group(0) @binding(2) var<storage, read_write> reduction_buffer: array<f32>;
@group(0) @binding(3) var<storage, read> base_state: array<f32>;
@group(0) @binding(4) var<storage, read> noise_params: array<f32>;
@group(0) @binding(6) var<storage, read_write> fault_flag: array<atomic<u32>>;

var<private> draw_fault: bool;

fn is_finite_f32(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7f800000u) != 0x7f800000u;
}

)";

const std::string_view kTimesBinding = "@group(0) @binding(5) var<storage, read> times_buf: array<f32>;\n\n";

const std::string_view kFaultDeclaration = "var<private> draw_fault: bool;\n\n";

const std::string_view kGeneratorPrelude = R"(fn mul_hi(a: u32, b: u32) -> u32 {
    let a_lo = a & 0xFFFFu;
    let a_hi = a >> 16u;
    let b_lo = b & 0xFFFFu;
    let b_hi = b >> 16u;
    let cross = ((a_lo * b_lo) >> 16u) + ((a_hi * b_lo) & 0xFFFFu) + a_lo * b_hi;
    return a_hi * b_hi + ((a_hi * b_lo) >> 16u) + (cross >> 16u);
}

fn philox2x32_round(ctr: vec2<u32>, key: u32) -> vec2<u32> {
    let hi = mul_hi(ctr.x, 0xD256D193u);
    let lo = ctr.x * 0xD256D193u;
    return vec2<u32>(hi ^ key ^ ctr.y, lo);
}

fn philox2x32(ctr: vec2<u32>, key: u32) -> vec2<u32> {
    var c = ctr;
    for (var r = 0u; r < 10u; r = r + 1u) {
        c = philox2x32_round(c, key + r * 0x9E3779B9u);
    }
    return c;
}

fn rng_from_counter(ctr: vec2<u32>, seed: u32) -> u32 {
    let r = philox2x32(ctr, seed ^ 0xDEADBEEFu);
    var s = r.x ^ r.y;
    if (s == 0u) {
        s = 1u;
    }
    return s;
}

fn init_rng(global_id: u32, seed: u32) -> u32 {
    return rng_from_counter(vec2<u32>(global_id, seed), seed);
}

fn init_rng_tiled(index: u32, tile: u32, seed: u32) -> u32 {
    return rng_from_counter(vec2<u32>(index, tile ^ seed), seed);
}

fn xorshift32(state: ptr<function, u32>) -> u32 {
    var x = *state;
    x = x ^ (x << 13u);
    x = x ^ (x >> 17u);
    x = x ^ (x << 5u);
    *state = x;
    return x;
}

fn rand_f32(state: ptr<function, u32>) -> f32 {
    return f32(xorshift32(state)) * (1.0 / 4294967296.0);
}

fn rand_normal(state: ptr<function, u32>) -> f32 {
    let u1 = max(rand_f32(state), 1e-10);
    let u2 = rand_f32(state);
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

fn sample_gamma(shape: f32, scale: f32, rng: ptr<function, u32>) -> f32 {
    var s = shape;
    var boost = 1.0;
    if (s < 1.0) {
        boost = pow(max(rand_f32(rng), 1e-38), 1.0 / shape);
        s = s + 1.0;
    }
    let d = s - 1.0 / 3.0;
    let c = 1.0 / sqrt(9.0 * d);
    for (var k = 0u; k < 256u; k = k + 1u) {
        let z = rand_normal(rng);
        let b = 1.0 + c * z;
        let v = b * b * b;
        if (v <= 0.0) {
            continue;
        }
        let u = rand_f32(rng);
        let z2 = z * z;
        if (u < 1.0 - 0.0331 * z2 * z2) {
            return d * v * scale * boost;
        }
        if (log(max(u, 1e-38)) < 0.5 * z2 + d * (1.0 - v + log(v))) {
            return d * v * scale * boost;
        }
    }
    return s * scale * boost;
}
)";

const std::string_view kResidualBlock = R"(
fn draw_residual(slot: u32, rng: ptr<function, u32>) -> f32 {
    let b = 8u * slot;
    let code = noise_params[b];
    let p0 = noise_params[b + 2u];
    let p1 = noise_params[b + 3u];
    if (code < 1.5) {
        return p0 + p1 * rand_normal(rng);
    }
    if (code < 2.5) {
        return exp(p0 + p1 * rand_normal(rng));
    }
    if (code < 3.5) {
        return -log(max(1.0 - rand_f32(rng), 1e-38)) / p0;
    }
    if (code < 4.5) {
        return p0 + (p1 - p0) * rand_f32(rng);
    }
    if (code < 5.5) {
        return p0;
    }
    if (code < 6.5) {
        return p1 * pow(-log(max(1.0 - rand_f32(rng), 1e-38)), 1.0 / p0);
    }
    if (code < 7.5) {
        return p0 * sqrt(-2.0 * log(max(1.0 - rand_f32(rng), 1e-38)));
    }
    if (code < 8.5) {
        // -ln(u) is 0 at u = 1; its floor keeps the outer logarithm finite.
        return p0 - p1 * log(max(-log(max(rand_f32(rng), 1e-38)), 1e-38));
    }
    if (code < 9.5) {
        return p0 + p1 * tan(3.141592653589793 * (rand_f32(rng) - 0.5));
    }
    if (code < 10.5) {
        let lo = noise_params[b + 4u];
        let hi = noise_params[b + 5u];
        var res = clamp(p0, lo, hi);
        for (var k = 0u; k < 256u; k = k + 1u) {
            let x = p0 + p1 * rand_normal(rng);
            if (x >= lo && x <= hi) {
                res = x;
                break;
            }
        }
        return res;
    }
    if (code < 11.5) {
        return sample_gamma(p0, p1, rng);
    }
    if (code < 12.5) {
        let gx = sample_gamma(p0, 1.0, rng);
        let gy = sample_gamma(p1, 1.0, rng);
        if (gx + gy > 0.0) {
            return gx / (gx + gy);
        }
        return 0.5;
    }
    if (code < 13.5) {
        let z = rand_normal(rng);
        let chi2 = sample_gamma(p0 * 0.5, 2.0, rng);
        return p1 + noise_params[b + 4u] * z / max(sqrt(chi2 / p0), 1e-38);
    }
    if (code < 14.5) {
        if (p0 < 30.0) {
            let threshold = exp(-p0);
            var k = 0u;
            var product = 1.0;
            for (var it = 0u; it < 1024u; it = it + 1u) {
                k = k + 1u;
                product = product * rand_f32(rng);
                if (product <= threshold) {
                    break;
                }
            }
            return f32(k - 1u);
        }
        return max(round(p0 + sqrt(p0) * rand_normal(rng)), 0.0);
    }
    let trials = u32(p0);
    var count = 0u;
    for (var k = 0u; k < trials; k = k + 1u) {
        if (rand_f32(rng) < p1) {
            count = count + 1u;
        }
    }
    return f32(count);
}
)";

namespace {

// One variable's value in a draw: nominal, or lifted by one residual.
constexpr std::string_view kLiftValue = R"(        var value = base;
        if (noise_params[8u * s] >= 0.5) {
            let r = draw_residual(s, &rng);
            if (noise_params[8u * s + 1u] < 0.5) {
                value = base + r;
            } else {
                value = base * r;
            }
        }
        if (!is_finite_f32(value)) {
            draw_fault = true;
        }
)";

}  // namespace

std::string atemporal_simulation_kernel(std::size_t V) {
  std::string out = R"(
@compute @workgroup_size(256)
fn simulation_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= params.n_samples) {
        return;
    }
    var rng = init_rng_tiled(i, params.tile_index, params.seed);
    draw_fault = false;
)";
  out += gfmt("    var state: array<f32, {}>;\n", V);
  out += gfmt("    for (var s = 0u; s < {}u; s = s + 1u) {{\n", V);
  out += "        let base = base_state[s];\n";
  out += kLiftValue;
  out += "        state[s] = value;\n    }\n";
  out += R"(    results[i] = evaluate_formula(state);
    if (draw_fault) {
        atomicOr(&fault_flag[0], 1u);
    }
}
)";
  return out;
}

std::string temporal_simulation_kernel(std::size_t T, std::size_t V) {
  std::string out = R"(
@compute @workgroup_size(256)
fn simulation_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let t = gid.x;
    if (t >= params.n_samples) {
        return;
    }
    var rng = init_rng_tiled(t, params.tile_index, params.seed);
    draw_fault = false;
)";
  out += gfmt("    var trace: array<array<f32, {}>, {}>;\n", T, V);
  out += gfmt("    var times: array<f32, {}>;\n", T);
  out += gfmt("    for (var i = 0u; i < {}u; i = i + 1u) {{\n", T);
  out += "        times[i] = times_buf[i];\n";
  out += gfmt("        for (var s = 0u; s < {}u; s = s + 1u) {{\n", V);
  out += gfmt("        let base = base_state[s * {}u + i];\n", T);
  out += kLiftValue;
  out += "        trace[s][i] = value;\n        }\n    }\n";
  out += R"(    results[t] = evaluate_temporal(&trace, &times);
    if (draw_fault) {
        atomicOr(&fault_flag[0], 1u);
    }
}
)";
  return out;
}

const std::string_view kReduceCountKernel = R"(
var<workgroup> shared_count: array<u32, 256>;

@compute @workgroup_size(256)
fn reduce_count_kernel(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
    let tid = lid.x;
    var local_count = 0u;
    if (gid.x < params.n_samples) {
        if (results[gid.x] >= params.threshold) {
            local_count = 1u;
        }
    }
    shared_count[tid] = local_count;
    workgroupBarrier();
    for (var s = 128u; s > 0u; s = s >> 1u) {
        if (tid < s) {
            shared_count[tid] = shared_count[tid] + shared_count[tid + s];
        }
        workgroupBarrier();
    }
    if (tid == 0u) {
        reduction_buffer[wid.x] = f32(shared_count[0]);
    }
}
)";

GpuResult<GpuNoise> gpu_family(const NoiseModel& model) {
  using namespace noise;
  GpuNoise g;
  auto set = [&](std::uint32_t code, double a, double b = 0.0, double c = 0.0, double d = 0.0) {
    g.family = code;
    g.params = {a, b, c, d};
  };
  std::optional<GpuError> refused;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Gaussian>) set(1, k.mean, k.std_dev);
        else if constexpr (std::is_same_v<K, LogNormal>) set(2, k.mu, k.sigma);
        else if constexpr (std::is_same_v<K, Exponential>) set(3, k.lambda);
        else if constexpr (std::is_same_v<K, Uniform>) set(4, k.low, k.high);
        else if constexpr (std::is_same_v<K, Dirac>) set(5, k.value);
        else if constexpr (std::is_same_v<K, Weibull>) set(6, k.shape, k.scale);
        else if constexpr (std::is_same_v<K, Rayleigh>) set(7, k.scale);
        else if constexpr (std::is_same_v<K, Gumbel>) set(8, k.location, k.scale);
        else if constexpr (std::is_same_v<K, Cauchy>) set(9, k.location, k.scale);
        else if constexpr (std::is_same_v<K, TruncatedNormal>) set(10, k.mean, k.std_dev, k.lower, k.upper);
        else if constexpr (std::is_same_v<K, Gamma>) set(11, k.shape, k.scale);
        else if constexpr (std::is_same_v<K, Beta>) set(12, k.alpha, k.beta);
        else if constexpr (std::is_same_v<K, StudentT>) set(13, k.df, k.location, k.scale);
        else if constexpr (std::is_same_v<K, Poisson>) set(14, k.lambda);
        else if constexpr (std::is_same_v<K, Binomial>) {
          // The shader draws one uniform per trial; a large count would loop
          // for as long as it is large.
          if (k.n > kGpuBinomialTrialLimit) refused = GpuError::unsupported_noise("binomial");
          else set(15, static_cast<double>(k.n), k.p);
        } else if constexpr (std::is_same_v<K, Bootstrap>) refused = GpuError::unsupported_noise("bootstrap");
        else refused = GpuError::unsupported_noise("mixture");
      },
      static_cast<const KindVariant&>(model.kind));
  if (refused) return std::unexpected(*refused);
  return g;
}

struct WgslValidator::Device {
  GpuDevice device;
};

WgslValidator::WgslValidator() = default;
WgslValidator::~WgslValidator() = default;

Status WgslValidator::check(std::string_view text) {
  if (!opened_) {
    opened_ = true;
    if (auto adapter = request_gpu_adapter()) {
      if (auto device = request_gpu_device(std::move(*adapter), "kavrel wgsl check"))
        device_ = std::make_unique<Device>(Device{std::move(*device)});
    }
  }
  if (!device_) return {};
  auto error = device_->device.check_shader(text, "kavrel wgsl check");
  if (!error) return {};
  // The library wraps the compiler's report in a call trace; keep the report,
  // which begins at the shader's label.
  std::string report = *error;
  if (auto at = report.find("Shader 'kavrel wgsl check' "); at != std::string::npos)
    report = report.substr(at + std::string_view("Shader 'kavrel wgsl check' ").size());
  while (!report.empty() && (report.back() == '\n' || report.back() == ' ')) report.pop_back();
  // Parse failures and validation failures come in one text; its wording
  // tells them apart.
  if (report.starts_with("parsing error"))
    return fail(CoreError::gpu_transpile("generated shader did not parse: " + report));
  return fail(CoreError::gpu_transpile("generated shader did not validate: " + report));
}

Status validate_wgsl(std::string_view text) {
  WgslValidator validator;
  return validator.check(text);
}

namespace {

constexpr std::string_view kSplittingHeader = R"(struct Params {
    n_particles: u32,
    window_len: u32,
    seed: u32,
    level_round: u32,
    level: f32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> trajectory: array<f32>;
@group(0) @binding(2) var<storage, read_write> z_buf: array<f32>;
@group(0) @binding(3) var<storage, read> noise_params: array<f32>;
@group(0) @binding(4) var<storage, read> assignment: array<u32>;

)";

// The device's max() may pass over a NaN score, so the kernels keep a flag
// beside the running score and hand the host a NaN when any step scored one.
// The test reads the bits, which no float optimisation can fold away.
//
// A software device also caps the loop passes of one invocation and ends every
// loop after the cap without a word, which would leave a long window's later
// steps unsimulated. A loop that stopped while its condition still held hands
// the host a NaN with its own payload (kCutShortScoreBits), which the host
// reports instead of a level.
constexpr std::string_view kNanTest = R"(
fn is_nan_f32(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

fn final_score(z: f32, scored_nan: bool, cut_short: bool) -> f32 {
    if (cut_short) {
        return bitcast<f32>(0x7fc0c0ffu);
    }
    return select(z, bitcast<f32>(0x7fc00000u), scored_nan);
}
)";

std::string roll_kernel(std::size_t D, const std::string& dt) {
  return gfmt(R"(
@compute @workgroup_size(256)
fn roll_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {{
    let p = gid.x;
    if (p >= params.n_particles) {{
        return;
    }}
    let wl = params.window_len;
    var rng = init_rng(p + params.level_round * params.n_particles, params.seed);
    var state = init_state(&rng);
    var z = bitcast<f32>(0xff800000u);
    var scored_nan = false;
    let base = p * wl * {0}u;
    var k = 0u;
    for (; k < wl; k = k + 1u) {{
        for (var d = 0u; d < {0}u; d = d + 1u) {{
            trajectory[base + k * {0}u + d] = state[d];
        }}
        let score = -psi_margin(&state);
        scored_nan = scored_nan || is_nan_f32(score);
        z = max(z, score);
        if (k + 1u < wl) {{
            let t = f32(k) * f32({1});
            state = advance(&state, t, &rng);
        }}
    }}
    z_buf[p] = final_score(z, scored_nan, k < wl);
}}
)",
                     D, dt);
}

std::string resample_kernel(std::size_t D, const std::string& dt) {
  return gfmt(R"(
@compute @workgroup_size(256)
fn resample_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {{
    let p = gid.x;
    if (p >= params.n_particles) {{
        return;
    }}
    let s = assignment[p];
    if (s == p) {{
        return;
    }}
    let wl = params.window_len;
    let s_base = s * wl * {0}u;
    let p_base = p * wl * {0}u;
    var running = bitcast<f32>(0xff800000u);
    var crossing = wl - 1u;
    var probe: array<f32, {0}>;
    var k = 0u;
    for (; k < wl; k = k + 1u) {{
        for (var d = 0u; d < {0}u; d = d + 1u) {{
            probe[d] = trajectory[s_base + k * {0}u + d];
        }}
        running = max(running, -psi_margin(&probe));
        if (running >= params.level) {{
            crossing = k;
            break;
        }}
    }}
    var cut_short = k < wl && running < params.level;
    var c = 0u;
    for (; c <= crossing; c = c + 1u) {{
        for (var d = 0u; d < {0}u; d = d + 1u) {{
            trajectory[p_base + c * {0}u + d] = trajectory[s_base + c * {0}u + d];
        }}
    }}
    cut_short = cut_short || c <= crossing;
    var state: array<f32, {0}>;
    for (var d = 0u; d < {0}u; d = d + 1u) {{
        state[d] = trajectory[s_base + crossing * {0}u + d];
    }}
    var rng = init_rng(p + params.level_round * params.n_particles, params.seed);
    var z = running;
    var scored_nan = false;
    var m = crossing + 1u;
    for (; m < wl; m = m + 1u) {{
        let t = f32(m - 1u) * f32({1});
        state = advance(&state, t, &rng);
        for (var d = 0u; d < {0}u; d = d + 1u) {{
            trajectory[p_base + m * {0}u + d] = state[d];
        }}
        let score = -psi_margin(&state);
        scored_nan = scored_nan || is_nan_f32(score);
        z = max(z, score);
    }}
    z_buf[p] = final_score(z, scored_nan, cut_short || m < wl);
}}
)",
                     D, dt);
}

}  // namespace

Result<std::pair<std::string, std::size_t>> splitting_shader_source(const SimModel& model, const Formula& predicate,
                                                                    std::span<const std::string> variables) {
  const std::size_t D = variables.empty() ? 1 : variables.size();
  auto code = splitting_model_wgsl(model, predicate, variables);
  if (!code) return fail(code.error());
  std::string dt = wgsl_number(model.dt);
  std::string text(kSplittingHeader);
  text += *code;
  text += kNanTest;
  text += roll_kernel(D, dt);
  text += resample_kernel(D, dt);
  if (auto ok = validate_wgsl(text); !ok) return fail(ok.error());
  return std::pair<std::string, std::size_t>(std::move(text), D);
}

}  // namespace kv
