#pragma once
// The records of a specification template, as read from TOML, JSON or YAML
// text. They hold exactly what the text says: no defaults filled in, no
// checks between sections. Absent and empty maps are different values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace kv {

// A value kept as the template wrote it: the value type of a noise entry's
// extra keys. A non-finite float is held as null.
struct TemplateValue {
  using List = std::vector<TemplateValue>;
  using Table = std::map<std::string, TemplateValue>;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, List, Table> v;

  bool is_null() const { return v.index() == 0; }
  // The value as a double when it is a number of any form.
  std::optional<double> number() const;
  bool operator==(const TemplateValue&) const = default;
};

template <class T>
using NameMap = std::unordered_map<std::string, T>;

struct Metadata {
  std::string name;
  std::string domain;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> references;
  bool operator==(const Metadata&) const = default;
};

struct VariableDef {
  std::optional<std::string> unit;
  std::optional<std::string> description;
  bool operator==(const VariableDef&) const = default;
};

struct ParameterDef {
  std::string type;
  double default_value = 0.0;  // the key `default`
  std::optional<std::string> unit;
  std::optional<std::pair<double, double>> range;
  std::optional<std::string> description;
  bool operator==(const ParameterDef&) const = default;
};

struct Formulas {
  std::string deterministic;
  std::optional<std::string> probabilistic;
  bool operator==(const Formulas&) const = default;
};

struct NoiseDef {
  std::string model;
  std::string interaction;
  std::map<std::string, TemplateValue> other_keys;

  // The extra key's value as a number (integer or float), if it is one.
  std::optional<double> optional_param(std::string_view key) const;
  bool operator==(const NoiseDef&) const = default;
};

struct NoiseFitDef {
  std::string algorithm;
  std::optional<std::uint32_t> k;
  std::optional<std::uint32_t> max_iters;
  std::string interaction;
  bool operator==(const NoiseFitDef&) const = default;
};

struct SmcSettings {
  double confidence = 0.0;
  std::uint64_t sample_budget = 0;
  bool operator==(const SmcSettings&) const = default;
};

struct SprtSettings {
  double p0 = 0.0, p1 = 0.0, alpha = 0.0, beta = 0.0;
  std::uint64_t max_samples = 0;
  bool operator==(const SprtSettings&) const = default;
};

struct AmsSettings {
  std::uint64_t num_particles = 0;
  std::uint64_t max_steps = 0;
  bool operator==(const AmsSettings&) const = default;
};

struct VerificationConfig {
  std::optional<SmcSettings> smc;
  std::optional<SprtSettings> sprt;
  std::optional<AmsSettings> ams;
  bool operator==(const VerificationConfig&) const = default;
};

struct VariantFormulas {
  std::optional<std::string> deterministic;
  std::optional<std::string> probabilistic;
  bool operator==(const VariantFormulas&) const = default;
};

struct VariantParamOverride {
  double default_value = 0.0;  // the key `default`
  bool operator==(const VariantParamOverride&) const = default;
};

struct VariantDef {
  std::optional<std::string> description;
  std::optional<VariantFormulas> formulas;
  std::optional<NameMap<VariantParamOverride>> parameters;
  std::optional<NameMap<NoiseDef>> noise;
  bool operator==(const VariantDef&) const = default;
};

struct SpecTemplate {
  Metadata metadata;
  std::optional<NameMap<VariableDef>> variables;
  NameMap<ParameterDef> parameters;
  Formulas formulas;
  std::optional<NameMap<NoiseDef>> noise;
  std::optional<NameMap<NoiseFitDef>> noise_fit;
  std::optional<VerificationConfig> verification;
  std::optional<NameMap<VariantDef>> variants;
  bool operator==(const SpecTemplate&) const = default;

  // One syntax each; the error text is the reader's message with its position.
  static std::expected<SpecTemplate, std::string> visit_toml(std::string_view text);
  static std::expected<SpecTemplate, std::string> visit_json(std::string_view text);
  static std::expected<SpecTemplate, std::string> visit_yaml(std::string_view text);
};

// Reads a whole template; the syntax is chosen by `extension` ("toml", "json",
// "yaml", "yml", byte for byte; anything else tries all three in that order).
// `name` is only shown in messages. Failures are InvalidConfig "specification".
Result<SpecTemplate> parse_template(std::string_view text, std::string_view extension, std::string_view name);

}  // namespace kv
