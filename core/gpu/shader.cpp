/*
 * Builds the WGSL source of the compute shaders as text, and holds the host-side helpers that feed
 * them. The count shaders compute one sample per invocation: each variable gets its nominal value,
 * lifted by a residual drawn with the xorshift generator (seeded through Philox) and the family
 * samplers. Each sample then reports a loop cut short to fault_flag[0] and a result too near its
 * accumulated f32 error bound to fault_flag[1]; the reduction kernel counts results at or above a
 * threshold. The splitting shaders roll particle trajectories and resample them from survivors. On
 * the host, gpu_family turns a noise model into the family code and parameters that draw_residual
 * branches on, and WgslValidator compiles each generated text on a GPU device before it is used.
 */
#include "gpu/shader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "gpu/text.hpp"

#include "gpu/f32_round.hpp"
#include "gpu/runtime.hpp"
#include "gpu/wgsl.hpp"

namespace kv {

// Bindings and Params shared by the count shaders. Binding 5 is left out because only the temporal
// kernel reads it. is_finite_f32 looks only at the exponent bits, so both infinities and every NaN
// count as not finite.
const std::string_view kCountHeader = R"(struct Params {
    n_samples: u32,
    seed: u32,
    threshold: f32,
    tile_index: u32,
    first_group: u32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> results: array<f32>;
@group(0) @binding(2) var<storage, read_write> reduction_buffer: array<f32>;
@group(0) @binding(3) var<storage, read> base_state: array<f32>;
@group(0) @binding(4) var<storage, read> noise_params: array<f32>;
@group(0) @binding(6) var<storage, read_write> fault_flag: array<atomic<u32>>;

fn is_finite_f32(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7f800000u) != 0x7f800000u;
}

)";

// Added only to temporal shaders, whose kernel copies times_buf into its local times array.
const std::string_view kTimesBinding = "@group(0) @binding(5) var<storage, read> times_buf: array<f32>;\n\n";

// For shaders that take no generator prelude. The prelude declares the same private variable, and
// WGSL refuses a second module-scope declaration of one name, so a shader carries at most one of
// the two.
const std::string_view kFaultDeclaration = "var<private> draw_fault: bool;\n\n";

namespace {

// Error bounds of the f32 operations, in the terms of the generated code: a
// and b the operands, v the result, ea and eb the operands' bounds. A bound
// of ERR_BIG or more, or NaN, means "no bound". Add, subtract and multiply
// are correctly rounded; division, exp, log, pow and the trigonometric
// functions get a few units more. Operands or results below 2^-100 may meet
// subnormals that a device flushes to zero, which costs up to ERR_TINY.
constexpr std::string_view kPrecisionFunctions = R"(const ERR_U: f32 = 1.1920929e-7;
const ERR_TINY: f32 = 2.3509887e-38;
const ERR_BIG: f32 = 3.0e38;

var<private> draw_err: f32;

fn is_nan_f32(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

fn note_err(e: f32) {
    if (is_nan_f32(e)) {
        draw_err = ERR_BIG;
    } else {
        draw_err = max(draw_err, min(e, ERR_BIG));
    }
}

fn draw_undecided(r: f32) -> bool {
    return is_nan_f32(r) || draw_err >= ERR_BIG || (draw_err > 0.0 && abs(r) <= draw_err);
}

fn err_grow(x: f32) -> f32 {
    if (x < 0.5) {
        return 1.3 * x;
    }
    return exp(min(x, 80.0)) - 1.0;
}

fn err_tiny(a: f32, b: f32) -> f32 {
    return select(0.0, ERR_TINY, (a != 0.0 && abs(a) < 1e-30) || (b != 0.0 && abs(b) < 1e-30));
}

fn err_add(a: f32, b: f32, v: f32, ea: f32, eb: f32) -> f32 {
    return ea + eb + ERR_U * abs(v) + err_tiny(a, b);
}

fn err_mul(a: f32, b: f32, v: f32, ea: f32, eb: f32) -> f32 {
    return abs(a) * eb + abs(b) * ea + ea * eb + ERR_U * abs(v) + select(0.0, ERR_TINY, abs(v) < ERR_TINY && a != 0.0 && b != 0.0);
}

fn err_div(a: f32, b: f32, v: f32, ea: f32, eb: f32) -> f32 {
    let den = abs(b) - eb;
    if (!(den > 0.0)) {
        return ERR_BIG;
    }
    return (ea + abs(v) * eb) / den + 4.0 * ERR_U * abs(v) + ERR_TINY;
}

fn err_mod(a: f32, b: f32, v: f32, ea: f32, eb: f32) -> f32 {
    let den = abs(b) - eb;
    if (!(den > 0.0)) {
        return ERR_BIG;
    }
    let q = a / b;
    let base = ea + abs(trunc(q)) * eb + 4.0 * ERR_U * (abs(a) + abs(v)) + ERR_TINY;
    let dq = (ea + abs(q) * eb) / den + 4.0 * ERR_U * (abs(q) + 1.0);
    if (abs(q) >= 4194304.0 || abs(q - round(q)) <= dq) {
        return base + abs(b) + eb;
    }
    return base;
}

fn err_pow(a: f32, b: f32, v: f32, ea: f32, eb: f32) -> f32 {
    if (ea == 0.0 && eb == 0.0 && a == 0.0) {
        return ERR_TINY;
    }
    if (!(a - ea > 0.0)) {
        return ERR_BIG;
    }
    let la = abs(log(a));
    let rel = eb * la + abs(b) * ea / (a - ea);
    return abs(v) * (err_grow(rel) + 8.0 * ERR_U * (1.0 + abs(b) * la)) + ERR_TINY;
}

fn err_exp(a: f32, v: f32, ea: f32) -> f32 {
    return v * (err_grow(ea) + 4.0 * ERR_U * (1.0 + abs(a))) + ERR_TINY + select(0.0, 1.7e-38, a < -87.0);
}

fn err_ln(a: f32, v: f32, ea: f32) -> f32 {
    let lo = a - ea;
    if (!(lo > 0.0)) {
        return ERR_BIG;
    }
    return ea / lo + 4.0 * ERR_U * abs(v) + 5e-7;
}

fn err_sqrt(a: f32, v: f32, ea: f32) -> f32 {
    if (ea == 0.0) {
        return 3.0 * ERR_U * v;
    }
    if (a < ea) {
        return ERR_BIG;
    }
    return min(sqrt(ea), ea / sqrt(a)) + 3.0 * ERR_U * v;
}

fn err_trig(a: f32, ea: f32) -> f32 {
    return min(ea, 2.0) + 8.0 * ERR_U * (1.0 + abs(a));
}

fn err_tan(a: f32, v: f32, ea: f32) -> f32 {
    let d = 1.0 + v * v;
    if (!(ea * d < 0.1)) {
        return ERR_BIG;
    }
    return 2.0 * ea * d + 8.0 * ERR_U * (1.0 + abs(a)) * d;
}

fn err_floor(a: f32, ea: f32) -> f32 {
    return floor(a + ea) - floor(a - ea);
}

fn err_ceil(a: f32, ea: f32) -> f32 {
    return ceil(a + ea) - ceil(a - ea);
}

)";

}  // namespace

// Returns the error-bound helpers, plus one private var_err entry per variable, which the lift
// code raises with max per slot. At zero variables the array is left out because a WGSL fixed-size
// array needs at least one element. For example, 3 yields "var<private> var_err: array<f32, 3>;".
std::string precision_declarations(std::size_t variable_count) {
  std::string out(kPrecisionFunctions);
  if (variable_count > 0) out += gfmt("var<private> var_err: array<f32, {}>;\n\n", variable_count);
  return out;
}

bool f32_holds(double value) {
  // Zero converts exactly, and an infinity stays an infinity in f32, so both count as held. NaN
  // never does.
  if (value == 0.0 || std::isinf(value)) return true;
  if (std::isnan(value)) return false;
  const double a = std::fabs(value);
  // Only normal f32 magnitudes pass: 1e-40 lies below 2^-126 and fails, and 1e39 lies above the
  // float maximum and fails.
  return a >= 0x1p-126 && a <= static_cast<double>(std::numeric_limits<float>::max());
}

// Worst absolute error of rounding each value to f32, taken over the finite values only; an empty
// span gives 0. For example, 0.1 rounds to 0.100000001490116…, an error of about 1.49e-9. The
// double result goes through f32_at_least before it is returned.
float f32_rounding_error(std::span<const double> values) {
  double worst = 0.0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;  // an infinite value is refused on the device
    double e = std::fabs(static_cast<double>(static_cast<float>(v)) - v);
    // A nonzero value below the normal range may reach the device as 0 or as any subnormal, so its
    // bound covers the whole gap: |v| + 2^-126, in place of the plain rounding difference.
    if (v != 0.0 && std::fabs(v) < 0x1p-126) e = std::fabs(v) + 0x1p-126;
    worst = std::max(worst, e);
  }
  return f32_at_least(worst);
}

// A software device caps the loop passes of one invocation and, once the cap
// is spent, ends every loop after one pass without a word (a draw of many
// binomial variables loops once per trial). So every loop keeps its counter
// outside and, once it has ended, marks the draw in `draw_fault` if its own
// condition still asked for another pass; a loop that returned or broke out
// by its own test does not reach the mark.
const std::string_view kGeneratorPrelude = R"(var<private> draw_fault: bool;

fn mul_hi(a: u32, b: u32) -> u32 {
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
    var r = 0u;
    for (; r < 10u; r = r + 1u) {
        c = philox2x32_round(c, key + r * 0x9E3779B9u);
    }
    if (r < 10u) {
        draw_fault = true;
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

// A gamma draw of unit scale in two factors: (the boost uniform u, 1.0
// without a boost; the loop's value g), the draw being g u^(1/shape). Kept
// apart so that a draw can also be taken in logarithms.
fn gamma_parts(shape: f32, rng: ptr<function, u32>) -> vec2<f32> {
    var s = shape;
    var u_boost = 1.0;
    if (s < 1.0) {
        u_boost = max(rand_f32(rng), 1e-38);
        s = s + 1.0;
    }
    let d = s - 1.0 / 3.0;
    let c = 1.0 / sqrt(9.0 * d);
    var k = 0u;
    for (; k < 256u; k = k + 1u) {
        let z = rand_normal(rng);
        let b = 1.0 + c * z;
        let v = b * b * b;
        if (v <= 0.0) {
            continue;
        }
        let u = rand_f32(rng);
        let z2 = z * z;
        if (u < 1.0 - 0.0331 * z2 * z2) {
            return vec2<f32>(u_boost, d * v);
        }
        if (log(max(u, 1e-38)) < 0.5 * z2 + d * (1.0 - v + log(v))) {
            return vec2<f32>(u_boost, d * v);
        }
    }
    if (k < 256u) {
        draw_fault = true;
    }
    return vec2<f32>(u_boost, s);
}

// The two factors of sample_gamma(shape, scale): (the boost u^(1/shape), 1.0
// without a boost; the loop's value times the scale). A sampler that needs to
// know whether the boost fell below the normal range takes them apart.
fn gamma_factors(shape: f32, scale: f32, rng: ptr<function, u32>) -> vec2<f32> {
    let g = gamma_parts(shape, rng);
    var boost = 1.0;
    if (shape < 1.0) {
        boost = pow(g.x, 1.0 / shape);
    }
    return vec2<f32>(boost, g.y * scale);
}

fn sample_gamma(shape: f32, scale: f32, rng: ptr<function, u32>) -> f32 {
    let f = gamma_factors(shape, scale, rng);
    return f.y * f.x;
}

// The draws of sample_gamma(shape, 1.0) kept in logarithms: (ln of the boost
// uniform, 0 without a boost; ln of the loop's value).
fn gamma_log_parts(shape: f32, rng: ptr<function, u32>) -> vec2<f32> {
    let g = gamma_parts(shape, rng);
    return vec2<f32>(log(g.x), log(g.y));
}

// Beta as the logistic function of ln gy - ln gx, every logarithm scaled by
// the smaller shape so that ln(u) / shape stays within range.
fn beta_from_logs(alpha: f32, beta: f32, rng: ptr<function, u32>) -> f32 {
    let lx = gamma_log_parts(alpha, rng);
    let ly = gamma_log_parts(beta, rng);
    let m = min(alpha, beta);
    let t = ((ly.x * (m / beta) + m * ly.y) - (lx.x * (m / alpha) + m * lx.y)) / m;
    return 1.0 / (1.0 + exp(t));
}

// ln of the Poisson mass at a whole k >= 0 for a rate mu >= 10, written as a
// difference from the rate (Stirling's series for ln k!) so that no step
// subtracts two numbers of the rate's size.
fn poisson_log_mass(k: f32, mu: f32, log_mu: f32) -> f32 {
    if (k < 10.0) {
        var f = 1.0;
        var i = 2.0;
        for (; i <= k; i = i + 1.0) {
            f = f * i;
        }
        if (i <= k) {
            draw_fault = true;
        }
        return k * log_mu - mu - log(f);
    }
    let d = mu - k;
    let v = d / k;
    var body: f32;
    if (abs(v) <= 0.25) {
        // k ln(1 + v) - d = k v^2 (ln(1 + v) - v) / v^2, the quotient as a series.
        let poly = ((((((0.1250060 * v - 0.1384794) * v + 0.1421878) * v - 0.1661269) * v + 0.2000118) * v
            - 0.2500068) * v + 0.3333333) * v - 0.5;
        body = k * v * v * poly;
    } else {
        body = k * (log_mu - log(k)) - d;
    }
    let r = 1.0 / k;
    let r2 = r * r;
    let correction = r * (0.083333333 - r2 * (0.0027777778 - r2 * 0.00079365079));
    return body - 0.5 * log(6.283185307179586 * k) - correction;
}

// Poisson for rates from 30 on by transformed rejection with squeeze
// (PTRS): two uniforms per try.
fn poisson_ptrs(mu: f32, rng: ptr<function, u32>) -> f32 {
    let smu = sqrt(mu);
    let b = 0.931 + 2.53 * smu;
    let a = -0.059 + 0.02483 * b;
    let log_inv_alpha = log(1.1239 + 1.1328 / (b - 3.4));
    let vr = 0.9277 - 3.6224 / (b - 2.0);
    let log_mu = log(mu);
    var it = 0u;
    for (; it < 256u; it = it + 1u) {
        let u = rand_f32(rng) - 0.5;
        let v = rand_f32(rng);
        let us = 0.5 - abs(u);
        if (us < 0.013 && v > us) {
            continue;
        }
        let k = floor((2.0 * a / us + b) * u + mu + 0.43);
        if (us >= 0.07 && v <= vr) {
            return k;
        }
        if (k < 0.0) {
            continue;
        }
        if (log(v) + log_inv_alpha - log(a / (us * us) + b) <= poisson_log_mass(k, mu, log_mu)) {
            return k;
        }
    }
    if (it < 256u) {
        draw_fault = true;
    }
    return floor(mu);
}

// mean + sd * z, also where sd * z alone overflows but the sum does not
// (a mean and a bound of opposite signs near the f32 limit): the terms scaled
// by 1/8 round exactly as the unscaled ones would.
fn normal_at(mean: f32, sd: f32, z: f32) -> f32 {
    let t = sd * z;
    if ((bitcast<u32>(t) & 0x7f800000u) != 0x7f800000u) {
        return mean + t;
    }
    return 8.0 * (0.125 * mean + (0.125 * sd) * z);
}

// (bound - mean) / sd, also where the difference alone overflows: infinite
// only when the quotient is.
fn standardised(bound: f32, mean: f32, sd: f32) -> f32 {
    let d = bound - mean;
    if ((bitcast<u32>(d) & 0x7f800000u) != 0x7f800000u) {
        return d / sd;
    }
    return (0.125 * bound - 0.125 * mean) / sd * 8.0;
}

// A standard normal truncated to [a, c] where the interval holds little of
// the mass, by rejection: the left tail is mirrored onto the right; an
// interval beyond 0 draws from an exponential shifted to a, or from a uniform
// on [a, c] when the interval is narrower than the exponential's scale; an
// interval around 0 draws from a uniform. Every try accepts with probability
// above 0.2, so 256 tries do not all fail.
fn truncated_normal_tail(mean: f32, sd: f32, lo: f32, hi: f32, rng: ptr<function, u32>) -> f32 {
    var a = standardised(lo, mean, sd);
    var c = standardised(hi, mean, sd);
    var sign = 1.0;
    if (c <= 0.0) {
        let t = a;
        a = -c;
        c = -t;
        sign = -1.0;
    }
    // The nearer bound lies more standard deviations from the mean than f32
    // holds: the whole mass sits at that bound. The draw still takes the
    // uniforms of 256 failed tries, so that the draws of the variables after
    // it stay as they were.
    if ((bitcast<u32>(a) & 0x7f800000u) == 0x7f800000u) {
        var j = 0u;
        for (; j < 256u; j = j + 1u) {
            _ = xorshift32(rng);
            _ = xorshift32(rng);
        }
        if (j < 256u) {
            draw_fault = true;
        }
        return select(hi, lo, sign > 0.0);
    }
    var lambda = 0.0;
    if (a > 0.0) {
        let l = 0.5 * (a + sqrt(a * a + 4.0));
        if ((c - a) * l > 1.0) {
            lambda = l;
        }
    }
    let shift = max(a, 0.0);
    var z = a;
    var found = false;
    var k = 0u;
    for (; k < 256u; k = k + 1u) {
        if (lambda > 0.0) {
            let e = -log(max(rand_f32(rng), 1e-38)) / lambda;
            let u = rand_f32(rng);
            let w = a + e;
            let q = w - lambda;
            if (w <= c && u <= exp(-0.5 * q * q)) {
                z = w;
                found = true;
                break;
            }
        } else {
            let w = a + (c - a) * rand_f32(rng);
            let u = rand_f32(rng);
            if (u <= exp(-0.5 * (w - shift) * (w + shift))) {
                z = w;
                found = true;
                break;
            }
        }
    }
    if (k < 256u && !found) {
        draw_fault = true;
    }
    return clamp(normal_at(mean, sd, sign * z), lo, hi);
}
)";

// draw_residual reads slot s from eight floats at noise_params[8s]. Entry 0 is the family code and
// entry 1 chooses additive or multiplicative use, which the lift code reads. Entries 2 and 3 are
// p0 and p1, entries 4 and 5 hold bounds or a scale, and entries 6 and 7 hold error terms. Codes
// are tested against half-integer cut points, so the float codes match gpu_family's whole numbers.
// Codes above 14.5 and up to 15.5 reach the binomial loop at the end, and codes above 15.5 reach
// the tail sampler. The block uses ERR_TINY and ERR_BIG from the precision functions and the
// prelude's samplers, so it must follow both.
const std::string_view kResidualBlock = R"(
// How far the residuals drawn since the caller last cleared it may lie from
// their exact values because a step of their sampler fell below the normal
// range of f32; 0 when none did. There the device may give 0 or a subnormal
// while the exact value lies anywhere up to about 2^-126, and a factor that
// the sampler applies afterwards carries that gap along.
var<private> residual_reach: f32;

fn note_below_normal(part: f32, factor: f32) {
    if (part < 1.17549435e-38) {
        residual_reach = residual_reach + ERR_TINY * factor;
    }
}

fn draw_residual(slot: u32, rng: ptr<function, u32>) -> f32 {
    let b = 8u * slot;
    let code = noise_params[b];
    let p0 = noise_params[b + 2u];
    let p1 = noise_params[b + 3u];
    if (code < 1.5) {
        return p0 + p1 * rand_normal(rng);
    }
    if (code < 2.5) {
        let x = exp(p0 + p1 * rand_normal(rng));
        note_below_normal(x, 1.0);
        return x;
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
        // Small shapes take the power below the normal range before the scale.
        let w = pow(-log(max(1.0 - rand_f32(rng), 1e-38)), 1.0 / p0);
        let x = p1 * w;
        note_below_normal(w, p1);
        note_below_normal(x, 1.0);
        return x;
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
        var found = false;
        var k = 0u;
        for (; k < 256u; k = k + 1u) {
            let x = normal_at(p0, p1, rand_normal(rng));
            if (x >= lo && x <= hi) {
                res = x;
                found = true;
                break;
            }
        }
        if (k < 256u && !found) {
            draw_fault = true;
        }
        return res;
    }
    if (code < 11.5) {
        // A boost below the normal range is multiplied afterwards by the
        // loop's value and the scale, however large.
        let f = gamma_factors(p0, p1, rng);
        let x = f.y * f.x;
        note_below_normal(f.x, f.y);
        note_below_normal(x, 1.0);
        return x;
    }
    if (code < 12.5) {
        // Small shapes flush a gamma to 0 (or below the normal range), and
        // the quotient then says nothing about the ratio: such a draw is done
        // again from the same generator state in logarithms.
        let start = *rng;
        let gx = sample_gamma(p0, 1.0, rng);
        let gy = sample_gamma(p1, 1.0, rng);
        let sum = gx + gy;
        var x: f32;
        if (gx >= 1.17549435e-38 && gy >= 1.17549435e-38 && (bitcast<u32>(sum) & 0x7f800000u) != 0x7f800000u) {
            x = gx / sum;
        } else {
            *rng = start;
            x = beta_from_logs(p0, p1, rng);
        }
        // The logistic finish also gives 0 once its exp overflows.
        note_below_normal(x, 1.0);
        return x;
    }
    if (code < 13.5) {
        let z = rand_normal(rng);
        let f = gamma_factors(p0 * 0.5, 2.0, rng);
        let chi2 = f.y * f.x;
        // With chi2 below the normal range the quotient says nothing about the
        // draw, whose exact value lies anywhere beyond about |z| scale
        // sqrt(df) 2^63 from the location: it has no bound, and a run with many
        // such draws goes to the CPU. (Redrawing them in logarithms would keep
        // heavy-tailed runs on the device, but its code slows every temporal
        // kernel on a software device by about a sixth.)
        if (f.x < 1.17549435e-38 || chi2 < 1.17549435e-38) {
            residual_reach = ERR_BIG;
        }
        return p1 + noise_params[b + 4u] * z / max(sqrt(chi2 / p0), 1e-38);
    }
    if (code < 14.5) {
        if (p0 < 30.0) {
            let threshold = exp(-p0);
            var k = 0u;
            var product = 1.0;
            var it = 0u;
            for (; it < 1024u; it = it + 1u) {
                k = k + 1u;
                product = product * rand_f32(rng);
                if (product <= threshold) {
                    break;
                }
            }
            if (it < 1024u && !(product <= threshold)) {
                draw_fault = true;
            }
            return f32(k - 1u);
        }
        return poisson_ptrs(p0, rng);
    }
    if (code > 15.5) {
        return truncated_normal_tail(p0, p1, noise_params[b + 4u], noise_params[b + 5u], rng);
    }
    let trials = u32(p0);
    var count = 0u;
    var k = 0u;
    for (; k < trials; k = k + 1u) {
        if (rand_f32(rng) < p1) {
            count = count + 1u;
        }
    }
    if (k < trials) {
        draw_fault = true;
    }
    return f32(count);
}
)";

namespace {

// One variable's value in a draw: nominal, or lifted by one residual.
constexpr std::string_view kLiftValue = R"(        var value = base;
        var r_drawn = 0.0;
        residual_reach = 0.0;
        if (noise_params[8u * s] >= 0.5) {
            let r = draw_residual(s, &rng);
            r_drawn = r;
            if (noise_params[8u * s + 1u] < 0.5) {
                value = base + r;
            } else {
                value = base * r;
            }
        }
        if (!is_finite_f32(value)) {
            draw_fault = true;
        }
        // Entry 6 of the slot: the error of the nominal value's rounding plus
        // the residual's absolute error; entry 7: the residual's relative one.
        let err_a = noise_params[8u * s + 6u];
        var verr = err_a;
        if (noise_params[8u * s] >= 0.5) {
            let err_r = noise_params[8u * s + 7u];
            if (noise_params[8u * s + 1u] < 0.5) {
                verr = err_a + err_r * abs(r_drawn) + ERR_U * abs(value);
            } else {
                verr = (abs(base) + abs(r_drawn)) * err_a + abs(base) * abs(r_drawn) * err_r + ERR_U * abs(value);
            }
            if (residual_reach > 0.0) {
                // A reach of ERR_BIG (no bound) stays one at every nominal value.
                let mult = noise_params[8u * s + 1u] >= 0.5 && residual_reach < ERR_BIG;
                verr = verr + select(residual_reach, residual_reach * abs(base), mult);
            }
        }
        var_err[s] = max(var_err[s], verr);
)";

}  // namespace

// One invocation per sample: the sample index is first_group * 256 plus the global id, so one run
// can be split into dispatches with different group offsets. The generator is seeded from the
// index, the tile and the seed, giving each sample of each tile its own stream. All V variables
// draw from that one stream in slot order, so reordering slots changes every later draw.
// evaluate_formula must be defined elsewhere in the same shader.
std::string atemporal_simulation_kernel(std::size_t V) {
  std::string out = R"(
@compute @workgroup_size(256)
fn simulation_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = params.first_group * 256u + gid.x;
    if (i >= params.n_samples) {
        return;
    }
    draw_fault = false;
    var rng = init_rng_tiled(i, params.tile_index, params.seed);
)";
  // V becomes the literal array length, so the kernel text is specific to one variable count.
  out += gfmt("    var state: array<f32, {}>;\n", V);
  // The counter lives outside the loop so that the check emitted after it can still read it. gfmt
  // turns the doubled brace into a single one.
  out += gfmt("    var s = 0u;\n    for (; s < {}u; s = s + 1u) {{\n", V);
  out += "        let base = base_state[s];\n";
  out += kLiftValue;
  out += "        state[s] = value;\n    }\n";
  // Passes the loop's own condition, so the emitted check can mark draw_fault when a software
  // device's pass cap ended the loop early.
  out += loop_cut_check("    ", gfmt("s < {}u", V));
  // A cut-short draw sets bit 1 of fault_flag[0]. fault_flag[1] counts samples whose result is
  // NaN, has no error bound, or lies within its bound of zero. Both are atomics because every
  // invocation may write them.
  out += R"(    results[i] = evaluate_formula(state);
    if (draw_fault) {
        atomicOr(&fault_flag[0], 1u);
    }
    if (draw_undecided(results[i])) {
        atomicAdd(&fault_flag[1], 1u);
    }
}
)";
  return out;
}

// Like the atemporal kernel, but each sample builds a trace of V variables over T time points. The
// loop over time is the outer one, so draws are taken time point by time point, each covering all
// variables. The whole trace and the times go to evaluate_temporal by pointer.
std::string temporal_simulation_kernel(std::size_t T, std::size_t V) {
  std::string out = R"(
@compute @workgroup_size(256)
fn simulation_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {
    let t = params.first_group * 256u + gid.x;
    if (t >= params.n_samples) {
        return;
    }
    draw_fault = false;
    var rng = init_rng_tiled(t, params.tile_index, params.seed);
)";
  // The outer index is the variable and the inner one the time point, so trace[s] is one
  // variable's row of T values.
  out += gfmt("    var trace: array<array<f32, {}>, {}>;\n", T, V);
  out += gfmt("    var times: array<f32, {}>;\n", T);
  out += gfmt("    var i = 0u;\n    for (; i < {}u; i = i + 1u) {{\n", T);
  out += "        times[i] = times_buf[i];\n";
  out += gfmt("        var s = 0u;\n        for (; s < {}u; s = s + 1u) {{\n", V);
  // base_state is stored variable-major: with T = 4, variable 1 at time 2 reads entry 1 * 4 + 2 =
  // 6.
  out += gfmt("        let base = base_state[s * {}u + i];\n", T);
  out += kLiftValue;
  out += "        trace[s][i] = value;\n        }\n";
  out += loop_cut_check("        ", gfmt("s < {}u", V));
  out += "    }\n";
  // Each nested loop gets its own check, so a cap that stops either the time loop or the variable
  // loop is reported.
  out += loop_cut_check("    ", gfmt("i < {}u", T));
  out += R"(    results[t] = evaluate_temporal(&trace, &times);
    if (draw_fault) {
        atomicOr(&fault_flag[0], 1u);
    }
    if (draw_undecided(results[t])) {
        atomicAdd(&fault_flag[1], 1u);
    }
}
)";
  return out;
}

// Counts, per workgroup, the results at or above the threshold. Lanes past n_samples contribute 0,
// and a NaN result fails the comparison and so is not counted. The tree sum halves its stride from
// 128 down to 1. Each workgroupBarrier sits outside the lane test, so every lane reaches it, and
// each step reads sums the previous step finished writing. Lane 0 stores the group's count at
// reduction_buffer[first_group + wid.x], so each offset dispatch fills its own stretch of entries.
// An f32 holds every count up to 256 exactly.
const std::string_view kReduceCountKernel = R"(
var<workgroup> shared_count: array<u32, 256>;

@compute @workgroup_size(256)
fn reduce_count_kernel(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
    let tid = lid.x;
    let i = params.first_group * 256u + gid.x;
    var local_count = 0u;
    if (i < params.n_samples) {
        if (results[i] >= params.threshold) {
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
        reduction_buffer[params.first_group + wid.x] = f32(shared_count[0]);
    }
}
)";

// Maps each noise kind to the family code that draw_residual branches on, with up to four double
// parameters in the order that function reads them as p0, p1 and slot entries 4 and 5. Kinds the
// shader cannot draw set `refused` and come back as an unexpected GpuError. Gaussian is code 1 and
// Student t is 13, for example.
GpuResult<GpuNoise> gpu_family(const NoiseModel& model) {
  using namespace noise;
  GpuNoise g;
  // Every call rewrites all four parameters, so a family's unused entries are always zero and
  // never left over from an earlier call.
  auto set = [&](std::uint32_t code, double a, double b = 0.0, double c = 0.0, double d = 0.0) {
    g.family = code;
    g.params = {a, b, c, d};
  };
  std::optional<GpuError> refused;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The chain is resolved at compile time per alternative. The final else catches every kind
        // not named before it and refuses it under the name mixture.
        if constexpr (std::is_same_v<K, Gaussian>) set(1, k.mean, k.std_dev);
        else if constexpr (std::is_same_v<K, LogNormal>) set(2, k.mu, k.sigma);
        else if constexpr (std::is_same_v<K, Exponential>) set(3, k.lambda);
        else if constexpr (std::is_same_v<K, Uniform>) set(4, k.low, k.high);
        else if constexpr (std::is_same_v<K, Dirac>) set(5, k.value);
        else if constexpr (std::is_same_v<K, Weibull>) set(6, k.shape, k.scale);
        else if constexpr (std::is_same_v<K, Rayleigh>) set(7, k.scale);
        else if constexpr (std::is_same_v<K, Gumbel>) set(8, k.location, k.scale);
        else if constexpr (std::is_same_v<K, Cauchy>) set(9, k.location, k.scale);
        else if constexpr (std::is_same_v<K, TruncatedNormal>) {
          // Rejection from the untruncated normal is exact while the bounds
          // hold a good share of the mass; with less, its 256 tries can all
          // fail, and the tail sampler takes over.
          const double a = (k.lower - k.mean) / k.std_dev * 0.7071067811865476;
          // Scaling by 1/sqrt(2) turns a standardised bound x into the argument of erf, since the
          // normal CDF is 0.5 (1 + erf(x / sqrt 2)). The mass between the bounds is therefore half
          // the difference of the two erf values.
          const double b = (k.upper - k.mean) / k.std_dev * 0.7071067811865476;
          // For example, mean 0, sd 1 and bounds -1 and 1 give arguments ±0.7071, erf values
          // ±0.6827 and a mass of 0.6827. That mass is compared with kGpuTruncatedRejectionMass to
          // choose plain rejection (10) or the tail sampler (16).
          const double mass = 0.5 * (std::erf(b) - std::erf(a));
          set(mass >= kGpuTruncatedRejectionMass ? 10 : 16, k.mean, k.std_dev, k.lower, k.upper);
        }
        else if constexpr (std::is_same_v<K, Gamma>) set(11, k.shape, k.scale);
        else if constexpr (std::is_same_v<K, Beta>) set(12, k.alpha, k.beta);
        else if constexpr (std::is_same_v<K, StudentT>) set(13, k.df, k.location, k.scale);
        else if constexpr (std::is_same_v<K, Poisson>) set(14, k.lambda);
        else if constexpr (std::is_same_v<K, Binomial>) {
          // The shader draws one uniform per trial; a large count would loop
          // for as long as it is large.
          if (k.n > kGpuBinomialTrialLimit) refused = GpuError::unsupported_noise("binomial");
          else set(kGpuBinomialFamily, static_cast<double>(k.n), k.p);
        } else if constexpr (std::is_same_v<K, Bootstrap>) refused = GpuError::unsupported_noise("bootstrap");
        else refused = GpuError::unsupported_noise("mixture");
      },
      static_cast<const KindVariant&>(model.kind));
  // A refused kind leaves g partly unset, so it is never returned.
  if (refused) return std::unexpected(*refused);
  return g;
}

// Returns the two error factors of a residual family. The first grows with the magnitudes of its
// location-like parameters, and the second is a factor independent of them. fin counts a
// non-finite parameter as 0, so an infinite bound adds nothing. Exponential, Rayleigh, gamma and
// beta fall to the default. For example, Gaussian mean 10 gives {40, 4}, and lognormal mu 1, sigma
// 2 gives {0, 8 + 8 (1 + 14)} = {0, 128}.
GpuResidualError gpu_residual_error(const GpuNoise& g) {
  const auto& p = g.params;
  auto fin = [](double v) { return std::isfinite(v) ? std::fabs(v) : 0.0; };
  switch (g.family) {
    case 1: return {4 * fin(p[0]), 4};                                            // p0 + p1 z
    case 2: return {0, 8 + 8 * (fin(p[0]) + 7 * fin(p[1]))};                      // exp(p0 + p1 z)
    case 4: return {4 * (fin(p[0]) + fin(p[1])), 4};                              // p0 + (p1 - p0) u
    case 5: return {4 * fin(p[0]), 0};                                            // p0
    // The factor grows as the shape falls, since the power 1/p0 grows. Shape 0.5 gives 8 (1 + 2) =
    // 24, and the 1e-30 floor keeps a shape of 0 finite.
    case 6: return {0, 8 * (1 + 1 / std::max(fin(p[0]), 1e-30))};                // p1 (-ln u)^(1/p0)
    case 8: return {4 * fin(p[0]) + 8 * fin(p[1]), 8};                            // p0 - p1 ln(-ln u)
    case 9: return {4 * fin(p[0]) + 8 * fin(p[1]), 8};                            // p0 + p1 tan(...)
    case 10: return {4 * (fin(p[0]) + fin(p[2]) + fin(p[3])), 4};                 // truncated p0 + p1 z
    case 16: return {8 * (fin(p[0]) + fin(p[2]) + fin(p[3])), 8};                 // tail of the same, from log and exp
    case 13: return {4 * fin(p[1]), 8};                                           // p1 + p2 z / ...
    case 14:
    case 15: return {0, 2};                                                       // whole numbers
    default: return {0, 8};                                                       // scale families
  }
}

// A rough spread of one draw of each family, in the units of the draw. Examples: uniform on [0, 8]
// gives 8 / 4 = 2; Poisson with rate 0.25 gives sqrt(0.25) = 0.5; beta with α = β = 1 gives sqrt(1
// / (4 · 3)) ≈ 0.289. Dirac and any unlisted code give 0.
double gpu_noise_scale(const GpuNoise& g) {
  const auto& p = g.params;
  double s = 0.0;
  switch (g.family) {
    case 1: s = p[1]; break;
    case 2: s = std::exp(p[0]) * std::min(p[1], 1.0); break;
    case 3: s = 1 / p[0]; break;
    case 4: s = (p[1] - p[0]) / 4; break;
    case 6: s = p[1] / std::max(p[0], 1.0); break;
    case 7: s = p[0] / 2; break;
    case 8:
    case 9: s = p[1]; break;
    case 10: s = std::min(p[1], (p[3] - p[2]) / 4); break;
    case 16: {
      // Beyond d standard deviations the tail's spread is about 1/d of one.
      const double d = std::max({0.0, p[2] - p[0], p[0] - p[3]}) / p[1];
      s = std::min(p[1] / (1 + d), (p[3] - p[2]) / 4);
      break;
    }
    case 11: s = p[1] * std::min(1.0, std::sqrt(p[0])); break;
    case 12: {
      const double ab = p[0] + p[1];
      s = std::sqrt(p[0] * p[1] / (ab * ab * (ab + 1)));
      break;
    }
    case 13: s = p[2]; break;
    case 14: s = std::min(1.0, std::sqrt(p[0])); break;
    case 15: s = std::min(1.0, std::sqrt(p[0] * p[1] * (1 - p[1]))); break;
    default: break;
  }
  // An infinite, NaN or non-positive spread becomes 0: an exponential with rate 0 gives 1/0 = inf
  // here and yields 0.
  return std::isfinite(s) && s > 0 ? s : 0.0;
}

// Wraps the device so that device_ can be empty, either before the first check opens one or after
// take_device has handed it out.
struct WgslValidator::Device {
  GpuDevice device;
};

// Stores only the label; no device is opened until the first check.
WgslValidator::WgslValidator(std::string_view device_label) : label_(device_label) {}
// Defaulted here, where Device is a complete type, because std::unique_ptr<Device> must see the
// complete type to destroy it.
WgslValidator::~WgslValidator() = default;

// Hands over the device that check opened, moving it out. If none is held, because check never ran
// or the device was already taken, a fresh one is opened under the same label. A failure that
// check recorded is returned again without a retry. After the device is taken, opened_ stays true
// and device_ is empty, so later checks return success without compiling.
GpuResult<GpuDevice> WgslValidator::take_device() {
  if (failure_) return std::unexpected(*failure_);
  if (!device_) return open_gpu_device(label_);
  GpuDevice out(std::move(device_->device));
  device_.reset();
  return out;
}

// Compiles the text on a device opened once, on the first call. If opening fails, the failure is
// kept for take_device, and this call and every later one return success, since there is nothing
// to compile against. A compiler error becomes a gpu_transpile error whose message names parsing
// or validation.
Status WgslValidator::check(std::string_view text) {
  if (!opened_) {
    opened_ = true;
    if (auto device = open_gpu_device(label_))
      device_ = std::make_unique<Device>(Device{std::move(*device)});
    else
      failure_ = device.error();
  }
  if (!device_) return {};
  auto error = device_->device.check_shader(text, "kavrel wgsl check");
  if (!error) return {};
  // The library wraps the compiler's report in a call trace; keep the report,
  // which begins at the shader's label.
  std::string report = *error;
  // The searched text must match the label passed to check_shader just above, or the whole wrapped
  // report is kept.
  if (auto at = report.find("Shader 'kavrel wgsl check' "); at != std::string::npos)
    report = report.substr(at + std::string_view("Shader 'kavrel wgsl check' ").size());
  while (!report.empty() && (report.back() == '\n' || report.back() == ' ')) report.pop_back();
  // Parse failures and validation failures come in one text; its wording
  // tells them apart.
  if (report.starts_with("parsing error"))
    return fail(CoreError::gpu_transpile("generated shader did not parse: " + report));
  return fail(CoreError::gpu_transpile("generated shader did not validate: " + report));
}

// Builds a new validator on every call, so each call opens its own device. Callers that check
// several texts can pass one WgslValidator to reuse it.
Status validate_wgsl(std::string_view text) {
  WgslValidator validator;
  return validator.check(text);
}

namespace {

// Params and bindings of the splitting shaders. trajectory holds window_len rows of D floats per
// particle, z_buf one score per particle, assignment the survivor index each particle copies from,
// and reach_buf each particle's reach after its kernel.
constexpr std::string_view kSplittingHeader = R"(struct Params {
    n_particles: u32,
    window_len: u32,
    seed: u32,
    level_round: u32,
    level: f32,
    first_group: u32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> trajectory: array<f32>;
@group(0) @binding(2) var<storage, read_write> z_buf: array<f32>;
@group(0) @binding(3) var<storage, read> noise_params: array<f32>;
@group(0) @binding(4) var<storage, read> assignment: array<u32>;
@group(0) @binding(5) var<storage, read_write> precision_flag: array<atomic<u32>>;
@group(0) @binding(6) var<storage, read_write> reach_buf: array<f32>;

)";

// The device's max() may pass over a NaN score, so the kernels keep a flag
// beside the running score and hand the host a NaN when any step scored one.
// The test reads the bits, which no float optimisation can fold away.
//
// A software device also caps the loop passes of one invocation and ends every
// loop after the cap without a word, which would leave a long window's later
// steps unsimulated, or the last step's row of the trajectory, which a later
// round continues from, partly unwritten. A loop that stopped while its
// condition still held (the kernels' own, noted in `loop_cut`, or a
// sampler's, which raises `draw_fault`) hands the host a NaN with its own
// payload (kCutShortScoreBits), which the host reports instead of a level.
// (is_nan_f32 comes with the precision declarations that every splitting
// shader carries.)
constexpr std::string_view kNanTest = R"(
var<private> loop_cut: bool;

fn note_loop_cut(still_running: bool) {
    loop_cut = loop_cut || still_running;
}

fn final_score(z: f32, scored_nan: bool, cut_short: bool) -> f32 {
    if (cut_short) {
        return bitcast<f32>(0x7fc0c0ffu);
    }
    return select(z, bitcast<f32>(0x7fc00000u), scored_nan);
}
)";

// One particle per invocation: the state from init_state is written as row k of the particle's
// window, scored as -psi_margin, and folded into a running maximum z. The state advances between
// rows at time k * dt, but not after the last row. Seeding with p + level_round * n_particles
// gives each round a separate range of generator counters. D fills {0} and dt fills {1}.
// init_state, advance, psi_margin, split_reach and split_fault come from the model code placed
// before this kernel.
std::string roll_kernel(std::size_t D, const std::string& dt) {
  return gfmt(R"(
@compute @workgroup_size(256)
fn roll_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {{
    let p = params.first_group * 256u + gid.x;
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
        var d = 0u;
        for (; d < {0}u; d = d + 1u) {{
            trajectory[base + k * {0}u + d] = state[d];
        }}
        note_loop_cut(d < {0}u);
        let score = -psi_margin(&state);
        scored_nan = scored_nan || is_nan_f32(score);
        z = max(z, score);
        if (k + 1u < wl) {{
            let t = f32(k) * f32({1});
            state = advance(&state, t, &rng);
        }}
    }}
    reach_buf[p] = split_reach;
    if (split_fault) {{
        atomicOr(&precision_flag[0], 1u);
    }}
    note_loop_cut(k < wl);
    z_buf[p] = final_score(z, scored_nan, loop_cut || draw_fault);
}}
)",
                     D, dt);
}

// Rebuilds particle p from its assigned survivor s; survivors, with s == p, return at once and
// keep their rows. The survivor's rows are scanned for the first step whose running score reaches
// the level. Rows up to that crossing, or through wl - 1 if the level is never reached, are
// copied. Fresh steps are then simulated after the crossing with p's own generator. For example,
// wl = 5 and crossing 2 copy rows 0 to 2 and then advance at t = 2 dt and 3 dt, matching the times
// roll_kernel used when it advanced from those rows. The score z starts from the running maximum
// at the crossing.
std::string resample_kernel(std::size_t D, const std::string& dt) {
  return gfmt(R"(
@compute @workgroup_size(256)
fn resample_kernel(@builtin(global_invocation_id) gid: vec3<u32>) {{
    let p = params.first_group * 256u + gid.x;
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
        var d = 0u;
        for (; d < {0}u; d = d + 1u) {{
            probe[d] = trajectory[s_base + k * {0}u + d];
        }}
        note_loop_cut(d < {0}u);
        running = max(running, -psi_margin(&probe));
        if (running >= params.level) {{
            crossing = k;
            break;
        }}
    }}
    note_loop_cut(k < wl && running < params.level);
    // The survivor's own kernel checked the margins above with its reach; the
    // continuation goes on from the survivor's state and so carries that reach
    // (the whole window's, a little more than the state at the crossing had).
    // Survivors do not write their entry, so this read races with no write.
    split_reach = reach_buf[s];
    var c = 0u;
    for (; c <= crossing; c = c + 1u) {{
        var d = 0u;
        for (; d < {0}u; d = d + 1u) {{
            trajectory[p_base + c * {0}u + d] = trajectory[s_base + c * {0}u + d];
        }}
        note_loop_cut(d < {0}u);
    }}
    note_loop_cut(c <= crossing);
    var state: array<f32, {0}>;
    var e = 0u;
    for (; e < {0}u; e = e + 1u) {{
        state[e] = trajectory[s_base + crossing * {0}u + e];
    }}
    note_loop_cut(e < {0}u);
    var rng = init_rng(p + params.level_round * params.n_particles, params.seed);
    var z = running;
    var scored_nan = false;
    var m = crossing + 1u;
    for (; m < wl; m = m + 1u) {{
        let t = f32(m - 1u) * f32({1});
        state = advance(&state, t, &rng);
        var d = 0u;
        for (; d < {0}u; d = d + 1u) {{
            trajectory[p_base + m * {0}u + d] = state[d];
        }}
        note_loop_cut(d < {0}u);
        let score = -psi_margin(&state);
        scored_nan = scored_nan || is_nan_f32(score);
        z = max(z, score);
    }}
    reach_buf[p] = split_reach;
    if (split_fault) {{
        atomicOr(&precision_flag[0], 1u);
    }}
    note_loop_cut(m < wl);
    z_buf[p] = final_score(z, scored_nan, loop_cut || draw_fault);
}}
)",
                     D, dt);
}

}  // namespace

// Assembles the splitting shader in a fixed order: header, the model's WGSL, the NaN and loop-cut
// helpers, then both kernels. The model code must come before the kernels that call its functions.
// The text is compiled before it is returned with D. A null validator falls back to validate_wgsl,
// which opens a device for this one check.
Result<std::pair<std::string, std::size_t>> splitting_shader_source(const SimModel& model, const Formula& predicate,
                                                                    std::span<const std::string> variables,
                                                                    WgslValidator* validator) {
  // With no variables, D is still 1, so every array<f32, D> and every stride of D floats stays
  // valid.
  const std::size_t D = variables.empty() ? 1 : variables.size();
  auto code = splitting_model_wgsl(model, predicate, variables);
  if (!code) return fail(code.error());
  // dt is written once as a WGSL literal and substituted into both kernels, so both advance with
  // the same step.
  std::string dt = wgsl_number(model.dt);
  std::string text(kSplittingHeader);
  text += *code;
  text += kNanTest;
  text += roll_kernel(D, dt);
  text += resample_kernel(D, dt);
  if (auto ok = validator ? validator->check(text) : validate_wgsl(text); !ok) return fail(ok.error());
  return std::pair<std::string, std::size_t>(std::move(text), D);
}

}  // namespace kv
