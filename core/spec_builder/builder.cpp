/*
 * Turns a specification template into monitoring inputs. A SpecBuilder gathers variant choices and
 * parameter overrides; each addition is checked by resolving a copy, so a builder held by a caller
 * has always resolved once. ResolvedSpec merges parameter values as template defaults, then the
 * selected variant's defaults, then user values, and substitutes them into formula text as {name}
 * holes. It also builds a lifting registry from template and variant noise entries and a monitor
 * configuration; into_monitor chains resolution, the deterministic formula and parsing.
 */
#include "spec_builder/builder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "formula/parser.hpp"
#include "spec_builder/paths.hpp"
#include "spec_builder/registry.hpp"
#include "util/display.hpp"

namespace kv {

namespace {

// Every refusal in this file is an invalid-config error tagged "specification".
std::unexpected<CoreError> refuse(std::string message) {
  return fail(CoreError::invalid_config(std::move(message), "specification"));
}

template <class Map>
std::string sorted_keys(const Map& map) {
  // Used for "available: [...]" lists; keys sort byte-wise, and an empty map gives an empty
  // string.
  std::vector<std::string_view> keys;
  keys.reserve(map.size());
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += keys[i];
  }
  return out;
}

}  // namespace

// ---- Loading a file ----------------------------------------------------------

Result<SpecBuilder> SpecBuilder::from_file(std::string_view path) {
  auto text = read_spec_file(path);
  if (!text)
    return refuse("failed to read specification file '" + std::string(path) + "': " + text.error());
  // A path with no extension passes an empty view to parse_template.
  const std::string_view ext = spec_path::extension(path).value_or(std::string_view());
  auto tmpl = parse_template(*text, ext, path);
  if (!tmpl) return fail(std::move(tmpl.error()));
  return SpecBuilder(std::move(*tmpl));
}

// ---- Resolution --------------------------------------------------------------

Result<ResolvedSpec> SpecBuilder::resolve() const {
  // Starts from a copy of the template with no variant and no user values.
  ResolvedSpec out{tmpl, std::nullopt, {}};
  const std::string& spec_name = tmpl.metadata.name;
  // Variants are checked in the order added; each valid one overwrites variant_name, so the last
  // wins.
  for (const std::string& v : variants) {
    if (!tmpl.variants) return refuse("'" + spec_name + "' defines no variants");
    if (!tmpl.variants->contains(v))
      return refuse("variant '" + v + "' not found in '" + spec_name + "'; available: [" +
                    sorted_keys(*tmpl.variants) + "]");
    out.variant_name = v;
  }
  for (const auto& [name, value] : params) {
    // Checked first because a NaN would fail both range comparisons and slip through.
    if (!std::isfinite(value)) return refuse("parameter '" + name + "' must be finite, got " + fmt_float(value));
    auto it = tmpl.parameters.find(name);
    if (it == tmpl.parameters.end())
      return refuse("parameter '" + name + "' is not defined in '" + spec_name + "'; available: [" +
                    sorted_keys(tmpl.parameters) + "]");
    // The range is inclusive at both ends.
    if (const auto& range = it->second.range; range && (value < range->first || value > range->second))
      return refuse("parameter '" + name + "' value " + fmt_float(value) + " is outside the allowed range [" +
                    fmt_float(range->first) + ", " + fmt_float(range->second) + "]");
    // A later entry for the same name overrides an earlier one.
    out.user_values.insert_or_assign(name, value);
  }
  return out;
}

Result<SpecBuilder> SpecBuilder::with_variant(std::string variant) const {
  // The addition is made on a copy and the whole list is resolved again; on failure `this` is
  // unchanged.
  SpecBuilder copy(*this);
  copy.variants.push_back(std::move(variant));
  if (auto r = copy.resolve(); !r) return fail(std::move(r.error()));
  return copy;
}

Result<SpecBuilder> SpecBuilder::with_param(std::string name, double value) const {
  SpecBuilder copy(*this);
  copy.params.emplace_back(std::move(name), value);
  if (auto r = copy.resolve(); !r) return fail(std::move(r.error()));
  return copy;
}

// Null when no variant was chosen or the template has none.
const VariantDef* ResolvedSpec::selected_variant() const {
  if (!variant_name || !tmpl.variants) return nullptr;
  auto it = tmpl.variants->find(*variant_name);
  return it == tmpl.variants->end() ? nullptr : &it->second;
}

// Later layers win: template a = 1, variant a = 2, user a = 3 give 3.
std::map<std::string, double> ResolvedSpec::effective_params() const {
  std::map<std::string, double> out;
  for (const auto& [name, def] : tmpl.parameters) out[name] = def.default_value;
  if (const VariantDef* v = selected_variant(); v && v->parameters)
    for (const auto& [name, o] : *v->parameters) out[name] = o.default_value;
  for (const auto& [name, value] : user_values) out[name] = value;
  return out;
}

std::vector<std::string> ResolvedSpec::variant_names() const {
  std::vector<std::string> out;
  if (tmpl.variants)
    for (const auto& [name, v] : *tmpl.variants) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Formula text ------------------------------------------------------------

std::string formula_value_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  // Integral values print with one decimal: 3 becomes "3.0", -2 becomes "-2.0".
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
  }
  // Correctly rounded from the exact binary value, whatever the locale.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 10);
  std::string s(buf, r.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // Keeps a digit after the point: 1e20 prints as "100000000000000000000.0", and 0.25 as "0.25".
  if (!s.empty() && s.back() == '.') s += '0';
  return s;
}

Result<std::string> substitute_params(std::string_view text, const std::map<std::string, double>& values,
                                      const SpecTemplate& tmpl) {
  std::string cur(text);
  // Names apply in map order; the scan walks `cur` while writing `next`, so inserted digits are
  // never searched for holes.
  for (const auto& [name, value] : values) {
    const std::string hole = "{" + name + "}";
    if (cur.find(hole) == std::string::npos) continue;
    const std::string repl = formula_value_text(value);
    std::string next;
    next.reserve(cur.size());
    std::size_t from = 0;
    for (std::size_t at; (at = cur.find(hole, from)) != std::string::npos; from = at + hole.size()) {
      next.append(cur, from, at - from);
      next += repl;
    }
    next.append(cur, from);
    cur = std::move(next);
  }
  // Only the first '{' is checked, and only when a '}' follows it; example: "x > {lim}" with lim =
  // 2 gives "x > 2.0", while a misspelled hole is refused.
  const std::size_t open = cur.find('{');
  if (open != std::string::npos) {
    const std::size_t close = cur.find('}', open + 1);
    if (close != std::string::npos)
      return refuse("unresolved parameter '{" + cur.substr(open + 1, close - open - 1) + "}' in the formula for '" +
                    tmpl.metadata.name + "'; it appears in the formula but is not defined in [parameters]");
  }
  return cur;
}

Result<std::string> ResolvedSpec::formula_text(SpecFormula kind) const {
  const VariantDef* v = selected_variant();
  const VariantFormulas* vf = v && v->formulas ? &*v->formulas : nullptr;
  const std::string* text = nullptr;
  // The deterministic formula always exists in the template; a variant text replaces it.
  if (kind == SpecFormula::Deterministic) {
    text = vf && vf->deterministic ? &*vf->deterministic : &tmpl.formulas.deterministic;
  } else if (vf && vf->probabilistic) {
    text = &*vf->probabilistic;
  } else if (tmpl.formulas.probabilistic) {
    text = &*tmpl.formulas.probabilistic;
  } else {
    return refuse("'" + tmpl.metadata.name + "' does not define a probabilistic formula");
  }
  return substitute_params(*text, effective_params(), tmpl);
}

// ---- Noise -------------------------------------------------------------------

Result<double> noise_numeric_param(const NoiseDef& entry, std::string_view key, std::string_view label) {
  // Only when the key is absent are the other given keys listed in the error.
  if (auto v = entry.optional_param(key)) return *v;
  // `other_keys` is ordered by key bytes already.
  std::string given;
  for (const auto& [k, value] : entry.other_keys) {
    if (!given.empty()) given += ", ";
    given += k;
  }
  return refuse("noise model '" + std::string(label) + "' needs a numeric parameter '" + std::string(key) +
                "'; given [" + given + "]");
}

namespace {

// Full Unicode lower-casing, independent of the process locale.
std::string lower(std::string_view s) {
  bool ascii = true;
  // Pure ASCII is lowered byte by byte without ICU.
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  // Root-locale rules, so the result does not depend on the process locale.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

Result<NoiseModel> noise_model(const NoiseDef& entry, const std::string& model) {
  auto need = [&](std::string_view key, std::string_view label) { return noise_numeric_param(entry, key, label); };
  auto opt = [&](std::string_view key, double fallback) { return entry.optional_param(key).value_or(fallback); };
// Declares var##_r, returns its error if the key is missing, else binds const double var; required
// keys are checked in the order written, so the first missing one is reported.
#define KV_NEED(var, key, label)            \
  auto var##_r = need(key, label);          \
  if (!var##_r) return fail(std::move(var##_r.error())); \
  const double var = *var##_r
  // The caller lowers `model`, so only lowercase spellings and their aliases are compared.
  if (model == "dirac") {
    KV_NEED(value, "value", "Dirac");
    return NoiseModel::dirac(value);
  }
  if (model == "gaussian" || model == "normal") {
    const double mean = opt("mean", 0.0);
    KV_NEED(sd, "std_dev", "Gaussian");
    return NoiseModel::gaussian(mean, sd);
  }
  if (model == "uniform") {
    KV_NEED(low, "low", "Uniform");
    KV_NEED(high, "high", "Uniform");
    return NoiseModel::uniform(low, high);
  }
  if (model == "lognormal" || model == "log_normal") {
    KV_NEED(mu, "mu", "LogNormal");
    KV_NEED(sigma, "sigma", "LogNormal");
    return NoiseModel::log_normal(mu, sigma);
  }
  if (model == "exponential") {
    KV_NEED(lambda, "lambda", "Exponential");
    return NoiseModel::exponential(lambda);
  }
  if (model == "gamma") {
    KV_NEED(shape, "shape", "Gamma");
    KV_NEED(scale, "scale", "Gamma");
    return NoiseModel::gamma(shape, scale);
  }
  if (model == "beta") {
    KV_NEED(alpha, "alpha", "Beta");
    KV_NEED(beta, "beta", "Beta");
    return NoiseModel::beta(alpha, beta);
  }
  if (model == "weibull") {
    KV_NEED(shape, "shape", "Weibull");
    KV_NEED(scale, "scale", "Weibull");
    return NoiseModel::weibull(shape, scale);
  }
  if (model == "rayleigh") {
    KV_NEED(scale, "scale", "Rayleigh");
    return NoiseModel::rayleigh(scale);
  }
  if (model == "gumbel") {
    KV_NEED(location, "location", "Gumbel");
    KV_NEED(scale, "scale", "Gumbel");
    return NoiseModel::gumbel(location, scale);
  }
  if (model == "cauchy") {
    KV_NEED(location, "location", "Cauchy");
    KV_NEED(scale, "scale", "Cauchy");
    return NoiseModel::cauchy(location, scale);
  }
  if (model == "studentt" || model == "student_t") {
    KV_NEED(df, "df", "StudentT");
    return NoiseModel::student_t(df, opt("location", 0.0), opt("scale", 1.0));
  }
  if (model == "truncatednormal" || model == "truncated_normal") {
    const double mean = opt("mean", 0.0);
    KV_NEED(sd, "std_dev", "TruncatedNormal");
    KV_NEED(lo, "lower", "TruncatedNormal");
    KV_NEED(hi, "upper", "TruncatedNormal");
    return NoiseModel::truncated_normal(mean, sd, lo, hi);
  }
  if (model == "poisson") {
    KV_NEED(lambda, "lambda", "Poisson");
    return NoiseModel::poisson(lambda);
  }
  if (model == "binomial") {
    KV_NEED(n, "n", "Binomial");
    // 2^64 is the first value that no u64 holds.
    if (!(n >= 0.0) || n >= 18446744073709551616.0 || n != std::floor(n))
      return refuse("binomial 'n' must be a non-negative integer that fits a u64, got " + fmt_float(n));
    const auto trials = static_cast<std::uint64_t>(n);
    KV_NEED(p, "p", "Binomial");
    return NoiseModel::binomial(trials, p);
  }
#undef KV_NEED
  return refuse("unknown noise model '" + model +
                "'; supported: dirac, gaussian, uniform, lognormal, exponential, gamma, beta, weibull, rayleigh, "
                "gumbel, cauchy, studentt, truncatednormal, poisson, binomial. For bootstrap or mixture models, "
                "register them on a lifting registry directly");
}

}  // namespace

Result<LiftingRegistry> ResolvedSpec::lifting_registry() const {
  LiftingRegistry reg;
  // A template with no noise table gives an empty registry, whatever the variant holds.
  if (!tmpl.noise) return reg;
  // Ordered by signal name, so that with several bad entries the same one is
  // reported every time.
  std::map<std::string_view, const NoiseDef*> entries;
  // Keys view the template's and variant's signal names, which outlive this function; a variant
  // entry replaces the template's for the same signal.
  for (const auto& [signal, def] : *tmpl.noise) entries[signal] = &def;
  if (const VariantDef* v = selected_variant(); v && v->noise)
    for (const auto& [signal, def] : *v->noise) entries[signal] = &def;
  for (const auto& [signal, def] : entries) {
    // Stops at the first bad entry in signal order, leaving no partial registry.
    auto model = noise_model(*def, lower(def->model));
    if (!model) return fail(std::move(model.error()));
    const std::string interaction = lower(def->interaction);
    NoiseInteraction how;
    if (interaction == "additive") how = NoiseInteraction::Additive;
    else if (interaction == "multiplicative") how = NoiseInteraction::Multiplicative;
    else return refuse("unknown noise interaction '" + interaction + "'; use 'additive' or 'multiplicative'");
    reg.insert(signal, std::move(*model), how);
  }
  return reg;
}

// ---- Monitor -----------------------------------------------------------------

MonitorConfig ResolvedSpec::monitor_config() const {
  // Only sample budget, confidence and particle count come from the template; the settings below
  // are fixed whatever it says.
  MonitorConfig c;  // the plain defaults, which also fill what the template leaves out
  if (tmpl.verification) {
    if (const auto& smc = tmpl.verification->smc) {
      c.smc.samples = smc->sample_budget;
      c.smc.confidence = smc->confidence;
    }
    if (const auto& ams = tmpl.verification->ams) c.rare.particles = ams->num_particles;
  }
  c.smc.seed = 42;
  c.smc.method = IntervalMethod::Wilson;
  c.rare.margin = 0.0;
  c.rare.seed = 42;
  c.time = TimeMode::Discrete;
  return c;
}

Result<SpecMonitor> SpecBuilder::into_monitor() const {
  // Resolves again on each call, so the parameter values used are those held now.
  auto r = resolve();
  if (!r) return fail(std::move(r.error()));
  auto text = r->formula_text(SpecFormula::Deterministic);
  if (!text) return fail(std::move(text.error()));
  auto f = parse_formula(*text);
  if (!f) return fail(std::move(f.error()));
  return SpecMonitor{std::move(*f), r->monitor_config()};
}

}  // namespace kv
