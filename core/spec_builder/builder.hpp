#pragma once
// A premade specification and the choices made on it (selected variants and
// parameter values, each in call order), the checked form of those choices,
// and the products computed from it: formula texts with their parameter holes
// filled, the noise registry and the monitor settings. A builder never
// changes; every product starts from a fresh resolution.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "monitor/config.hpp"
#include "stats/lifting.hpp"
#include "template/records.hpp"

namespace kv {

enum class SpecFormula : std::uint8_t { Deterministic, Probabilistic };

// The choices of a builder checked against its template. Maps are ordered by
// name so that every product is the same from run to run.
struct ResolvedSpec {
  SpecTemplate tmpl;
  std::optional<std::string> variant_name;
  std::map<std::string, double> user_values;

  // The selected variant's record, if one is selected and present.
  const VariantDef* selected_variant() const;
  // Template defaults, overridden by the selected variant's defaults, then by
  // the user's values.
  std::map<std::string, double> effective_params() const;
  // The formula text in force for `kind`, with every effective value written
  // into its holes.
  Result<std::string> formula_text(SpecFormula kind) const;
  // The template's variant names in byte order.
  std::vector<std::string> variant_names() const;
  // The noise entries in force, as models and interactions per signal.
  Result<LiftingRegistry> lifting_registry() const;
  // Monitor settings carrying the template's recommended sample budget,
  // confidence and particle count.
  MonitorConfig monitor_config() const;
};

// A monitor's formula and settings, built from the deterministic text.
struct SpecMonitor {
  Formula formula;
  MonitorConfig config;
};

struct SpecBuilder {
  SpecTemplate tmpl;
  std::vector<std::string> variants;
  std::vector<std::pair<std::string, double>> params;

  explicit SpecBuilder(SpecTemplate t) : tmpl(std::move(t)) {}

  // Reads one template file, without the registry.
  static Result<SpecBuilder> from_file(std::string_view path);

  Result<ResolvedSpec> resolve() const;
  // A copy with the choice appended, resolved at once so that a bad choice
  // fails here.
  Result<SpecBuilder> with_variant(std::string variant) const;
  Result<SpecBuilder> with_param(std::string name, double value) const;

  Result<SpecMonitor> into_monitor() const;
};

// Writes each value into the holes "{name}" of `text`, names in byte order,
// then refuses a text that still holds a brace pair. `tmpl` names the template
// in messages.
Result<std::string> substitute_params(std::string_view text, const std::map<std::string, double>& values,
                                      const SpecTemplate& tmpl);

// A value as formula text: "30.0" for whole numbers below 1e15, otherwise ten
// fraction digits with trailing zeros removed ("0.3333333333", "0.5").
std::string formula_value_text(double v);

// The required numeric key of a noise entry, or the "needs a numeric
// parameter" failure listing the keys given.
Result<double> noise_numeric_param(const NoiseDef& entry, std::string_view key, std::string_view label);

}  // namespace kv
