/*
 * Chooses a template reader from the file extension and turns reader failures into InvalidConfig
 * errors for the specification. With no recognized extension it tries each syntax in turn.
 */
#include "template/records.hpp"

namespace kv {

Result<SpecTemplate> parse_template(std::string_view text, std::string_view extension, std::string_view name) {
  auto wrap = [&](std::string_view syntax, std::string message) {
    return fail(CoreError::invalid_config(
        "failed to parse " + std::string(syntax) + " from '" + std::string(name) + "': " + message, "specification"));
  };
  // The error names both the syntax and the file, e.g. failed to parse TOML from 'a.toml':
  // followed by the reader's message.
  auto pick = [&](std::expected<SpecTemplate, std::string> r, std::string_view syntax) -> Result<SpecTemplate> {
    if (r) return std::move(*r);
    return wrap(syntax, std::move(r.error()));
  };
  if (extension == "toml") return pick(SpecTemplate::visit_toml(text), "TOML");
  if (extension == "json") return pick(SpecTemplate::visit_json(text), "JSON");
  if (extension == "yaml" || extension == "yml") return pick(SpecTemplate::visit_yaml(text), "YAML");
  // The first reader to succeed wins. The individual messages are discarded, so only the generic
  // error below reaches the caller, and a file of valid JSON that happens to be valid TOML is read
  // as TOML.
  if (auto t = SpecTemplate::visit_toml(text)) return std::move(*t);
  if (auto j = SpecTemplate::visit_json(text)) return std::move(*j);
  if (auto y = SpecTemplate::visit_yaml(text)) return std::move(*y);
  return fail(CoreError::invalid_config("could not parse '" + std::string(name) +
                                            "' as TOML, JSON, or YAML; use a recognized file extension (.toml, .yaml, "
                                            ".json) for a clearer error",
                                        "specification"));
}

}  // namespace kv
