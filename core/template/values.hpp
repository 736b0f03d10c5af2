#pragma once
// Reading a whole JSON value into a TemplateValue (the extra keys of a noise
// entry). Nesting takes levels from the reader's budget.
#include "template/records.hpp"
#include "util/json.hpp"

namespace kv::tmpl {

json::JStatus read_json_value(json::JsonReader& r, TemplateValue& out);

}  // namespace kv::tmpl
