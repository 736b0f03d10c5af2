// Template records read from TOML, JSON and YAML: the worked example in all
// three syntaxes, the record rules with their exact messages, the loader's
// choice of syntax, and the limits on nesting and alias expansion.
#include <gtest/gtest.h>

#include <string>

#include "template/records.hpp"
#include "test_util.hpp"

namespace {

using kv::SpecTemplate;

// Dispatches on the exact format word, so anything other than "toml" or "json" goes to the YAML
// reader, including a misspelled or empty word.
std::expected<SpecTemplate, std::string> read(std::string_view fmt, std::string_view text) {
  if (fmt == "toml") return SpecTemplate::visit_toml(text);
  if (fmt == "json") return SpecTemplate::visit_json(text);
  return SpecTemplate::visit_yaml(text);
}

// The fault itself: the last line of a TOML message, the JSON message
// without its position, the YAML message with its path but without position.
std::string fault(std::string_view fmt, std::string_view text) {
  // Success collapses to the marker "OK", which is what the Case table and the limit checks expect
  // for inputs that must read.
  auto r = read(fmt, text);
  if (r) return "OK";
  std::string m = r.error();
  if (fmt == "toml") {
    // The TOML reader's message ends with the record fault after an excerpt and caret, as
    // MessagesCarryPositions shows; taking the text after the last newline turns that five-line
    // message into "invalid type: integer `5`, expected a string".
    auto nl = m.rfind('\n');
    // Syntax messages may span two lines; record messages are one.
    return nl == std::string::npos ? m : m.substr(nl + 1);
  }
  auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

// The worked example in TOML. It must describe the same record as kJsonExample and kYamlExample,
// since the first test compares the three readings with ==. std_dev is not a named noise field, so
// it lands among the noise record's other keys.
const char* kTomlExample = R"T(
[metadata]
name = "Pressure ceiling"
domain = "industrial"

[variables]
pressure = { unit = "bar" }

[parameters]
limit = { type = "float", default = 8.5 }
p = { type = "float", default = 0.99, range = [0.9, 1.0] }

[formulas]
deterministic = "always[0, 60](pressure <= {limit})"

[noise]
pressure = { model = "gaussian", interaction = "additive", std_dev = 0.05 }

[verification.smc]
confidence = 0.95
sample_budget = 2000
)T";

// The worked example in JSON, with the same keys and values as kTomlExample; the SMC settings sit
// in a nested object where TOML uses the dotted table [verification.smc].
const char* kJsonExample = R"T({
  "metadata": {"name": "Pressure ceiling", "domain": "industrial"},
  "variables": {"pressure": {"unit": "bar"}},
  "parameters": {
    "limit": {"type": "float", "default": 8.5},
    "p": {"type": "float", "default": 0.99, "range": [0.9, 1.0]}
  },
  "formulas": {"deterministic": "always[0, 60](pressure <= {limit})"},
  "noise": {"pressure": {"model": "gaussian", "interaction": "additive", "std_dev": 0.05}},
  "verification": {"smc": {"confidence": 0.95, "sample_budget": 2000}}
})T";

// The worked example in YAML, mixing block and flow style. Plain scalars such as bar and gaussian
// read as strings, and 2000 reads as an unsigned integer for sample_budget.
const char* kYamlExample = R"T(
metadata:
  name: Pressure ceiling
  domain: industrial
variables:
  pressure:
    unit: bar
parameters:
  limit: {type: float, default: 8.5}
  p:
    type: float
    default: 0.99
    range: [0.9, 1.0]
formulas:
  deterministic: always[0, 60](pressure <= {limit})
noise:
  pressure: {model: gaussian, interaction: additive, std_dev: 0.05}
verification:
  smc:
    confidence: 0.95
    sample_budget: 2000
)T";

// Checks every field of the TOML reading, absent optionals included, then requires the JSON and
// YAML readings to equal it. Editing one example therefore means editing all three.
TEST(Template, WorkedExampleIsTheSameInEverySyntax) {
  auto t = SpecTemplate::visit_toml(kTomlExample);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->metadata.name, "Pressure ceiling");
  EXPECT_EQ(t->metadata.domain, "industrial");
  // A key left out of the text leaves its optional field empty rather than holding an empty
  // string.
  EXPECT_FALSE(t->metadata.description);
  ASSERT_TRUE(t->variables);
  EXPECT_EQ(t->variables->at("pressure").unit, "bar");
  EXPECT_FALSE(t->variables->at("pressure").description);
  const auto& limit = t->parameters.at("limit");
  EXPECT_EQ(limit.type, "float");
  EXPECT_EQ(limit.default_value, 8.5);
  // limit gives only type and default, so unit, range and description are all absent.
  EXPECT_FALSE(limit.unit || limit.range || limit.description);
  ASSERT_TRUE(t->parameters.at("p").range);
  // A two-element range array is held as a pair, low first.
  EXPECT_EQ(*t->parameters.at("p").range, std::make_pair(0.9, 1.0));
  EXPECT_EQ(t->formulas.deterministic, "always[0, 60](pressure <= {limit})");
  EXPECT_FALSE(t->formulas.probabilistic);
  // noise is optional, so this line relies on the example supplying it. model and interaction have
  // their own fields, while any other key is kept as a loose value.
  const auto& n = t->noise->at("pressure");
  EXPECT_EQ(n.model, "gaussian");
  EXPECT_EQ(n.interaction, "additive");
  // Exactly one extra key: std_dev, held as a TemplateValue with the double 0.05.
  ASSERT_EQ(n.other_keys.size(), 1u);
  EXPECT_EQ(n.other_keys.at("std_dev"), kv::TemplateValue{0.05});
  // The example has no noise_fit or variants tables, so both stay absent.
  EXPECT_FALSE(t->noise_fit || t->variants);
  ASSERT_TRUE(t->verification && t->verification->smc);
  EXPECT_EQ(t->verification->smc->confidence, 0.95);
  // sample_budget is unsigned, so the integer 2000 is compared as 2000u.
  EXPECT_EQ(t->verification->smc->sample_budget, 2000u);
  EXPECT_FALSE(t->verification->sprt || t->verification->ams);

  auto j = SpecTemplate::visit_json(kJsonExample);
  ASSERT_TRUE(j) << j.error();
  // The whole record must match, loose noise values included, so the three syntaxes cannot differ
  // in how they type 0.05 or 2000.
  EXPECT_EQ(*j, *t);
  auto y = SpecTemplate::visit_yaml(kYamlExample);
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(*y, *t);
}

// One row of the message table. fmt picks the reader through read, text is the whole input, and
// fault is the expected result of fault(): either "OK" or the trimmed message.
struct Case {
  const char* fmt;
  const char* text;
  const char* fault;
};

// Minimal valid prefixes, so each case varies one thing.
#define TOML_HEAD "[metadata]\nname = \"n\"\ndomain = \"d\"\n[parameters]\n[formulas]\ndeterministic = \"f\"\n"
// Puts [parameters] last, so a line a case appends defines a parameter. TOML_HEAD keeps [formulas]
// last instead, and its cases append new table headers.
#define TOML_PARAMS "[metadata]\nname = \"n\"\ndomain = \"d\"\n[formulas]\ndeterministic = \"f\"\n[parameters]\n"
// Has no braces, so a case wraps it as "{" JSON_HEAD "}" or appends more members after a comma.
#define JSON_HEAD "\"metadata\":{\"name\":\"n\",\"domain\":\"d\"},\"parameters\":{},\"formulas\":{\"deterministic\":\"f\"}"
// parameters is left without a value. The YAML reader accepts that, as the "OK" cases built on
// this head show, and later keys are appended as further top-level lines.
#define YAML_HEAD "metadata: {name: n, domain: d}\nparameters:\nformulas: {deterministic: f}\n"

// Value-parameterised fixture: each Case becomes one instance of the Fault test.
class Messages : public ::testing::TestWithParam<Case> {};

// The failure output names the format and prints the raw text, since the case list gives no other
// label.
TEST_P(Messages, Fault) {
  const Case& c = GetParam();
  EXPECT_EQ(fault(c.fmt, c.text), c.fault) << c.fmt << ": " << c.text;
}

// Beyond plain rule breaks, the table pins several reader behaviours. JSON also reads a record
// from an array in field order: four elements pass and later fields default, too few gives
// "invalid length", and too many gives "trailing characters". YAML refuses sequences for records.
// Field names match case-sensitively. Repeated record fields fail in JSON and YAML. YAML messages
// carry a dotted path. A merge key `<<` does not supply fields.
INSTANTIATE_TEST_SUITE_P(
    Template, Messages,
    ::testing::Values(
        // Top level and the loader's readers.
        Case{"toml", "", "missing field `metadata`"},
        Case{"json", "", "EOF while parsing a value"},
        Case{"json", "  \n ", "EOF while parsing a value"},
        Case{"yaml", "", "missing field `metadata`"},
        Case{"yaml", "# only a comment\n", "missing field `metadata`"},
        Case{"toml", "[parameters]\n[formulas]\ndeterministic = \"f\"\n", "missing field `metadata`"},
        Case{"json", "{\"parameters\":{}}", "missing field `metadata`"},
        Case{"toml", "[metadata]\nname = \"n\"\ndomain = \"d\"\n[formulas]\ndeterministic = \"f\"\n",
             "missing field `parameters`"},
        Case{"toml", "Metadata = 1\n", "missing field `metadata`"},
        Case{"json", "{" JSON_HEAD "} {}", "trailing characters"},
        Case{"json", "{" JSON_HEAD "}  \n\t", "OK"},
        Case{"json", "[{\"name\":\"n\",\"domain\":\"d\"}]", "invalid length 2, expected struct SpecTemplate with 8 elements"},
        Case{"json", "[{\"name\":\"n\",\"domain\":\"d\"},null,{},[\"f\"]]", "OK"},
        Case{"json", "[{\"name\":\"n\",\"domain\":\"d\"},null,{},[\"f\"],null,null,null,null,null]", "trailing characters"},
        Case{"json", "[{\"name\":\"n\",\"domain\":\"d\"},null,{},[\"f\"],]", "trailing comma"},
        Case{"json", "\"x\"", "invalid type: string \"x\", expected struct SpecTemplate"},
        Case{"json", "null", "invalid type: null, expected struct SpecTemplate"},
        Case{"yaml", "- a\n", "invalid type: sequence, expected struct SpecTemplate"},
        Case{"yaml", "metadata:\n", "metadata: missing field `name`"},
        Case{"yaml", YAML_HEAD "---\n", "deserializing from YAML containing more than one document is not supported"},
        Case{"yaml", "metadata: {name: n, domain: d}\nparameters: []\nformulas: {deterministic: f}\n",
             "parameters: invalid type: sequence, expected a map"},
        Case{"yaml", YAML_HEAD "? [a]\n: 1\n", "invalid type: sequence, expected field identifier"},
        // Metadata.
        Case{"toml", "[metadata]\n[parameters]\n[formulas]\ndeterministic = \"f\"\n", "missing field `name`"},
        Case{"toml", "[metadata]\nName = \"n\"\nDomain = \"d\"\n", "missing field `name`"},
        Case{"toml", "metadata = [\"n\"]\n", "invalid length 1, expected struct Metadata with 4 elements"},
        Case{"toml", "metadata = []\n", "invalid length 0, expected struct Metadata with 4 elements"},
        Case{"json", "{\"metadata\":[\"n\",\"d\",null,null,5]}", "trailing characters"},
        Case{"json", "{\"metadata\":null}", "invalid type: null, expected struct Metadata"},
        Case{"json", "{\"metadata\":{\"name\":null}}", "invalid type: null, expected a string"},
        Case{"json", "{\"metadata\":{\"name\":\"a\",\"name\":\"b\"}}", "duplicate field `name`"},
        Case{"json", "{\"metadata\":{\"name\":\"a\",\"description\":null,\"description\":\"b\"}}",
             "duplicate field `description`"},
        Case{"toml", "[metadata]\nname = \"n\"\ndomain = \"d\"\nreferences = \"r\"\n",
             "invalid type: string \"r\", expected a sequence"},
        Case{"toml", "[metadata]\nname = \"n\"\ndomain = \"d\"\nreferences = [1]\n",
             "invalid type: integer `1`, expected a string"},
        Case{"yaml", "metadata:\n  name: n\n  domain: d\n  references: r\n",
             "metadata.references: invalid type: string \"r\", expected a sequence"},
        Case{"yaml", "metadata: [n, d]\n", "metadata: invalid type: sequence, expected struct Metadata"},
        Case{"yaml", "metadata: ~\n", "metadata: invalid type: unit value, expected struct Metadata"},
        Case{"toml", TOML_HEAD "[variables]\ns = { unit = 5 }\n", "invalid type: integer `5`, expected a string"},
        Case{"yaml", YAML_HEAD "variables:\n  s: {unit: 5}\n", "OK"},
        Case{"yaml", YAML_HEAD "variables: [a]\n", "variables: invalid type: sequence, expected a map"},
        // Parameters.
        Case{"toml", TOML_PARAMS "T = { default = 1.0 }\n", "missing field `type`"},
        Case{"toml", TOML_PARAMS "T = { type = \"float\" }\n", "missing field `default`"},
        Case{"toml", TOML_PARAMS "T = { Type = \"float\", default = 1 }\n", "missing field `type`"},
        Case{"toml", TOML_PARAMS "T = { type = \"float\", default = 1, range = [0.0] }\n",
             "invalid length 1, expected an array of length 2"},
        Case{"toml", TOML_PARAMS "T = { type = \"float\", default = 1, range = [] }\n",
             "invalid length 0, expected an array of length 2"},
        Case{"toml", TOML_PARAMS "T = { type = \"float\", default = 1, range = [0.0, 1.0, 2.0] }\n", "OK"},
        Case{"toml", TOML_PARAMS "T = { type = \"float\", default = \"x\", range = \"y\" }\n",
             "invalid type: string \"x\", expected f64"},
        Case{"toml", TOML_PARAMS "T = [\"float\"]\n", "invalid length 1, expected struct ParameterDef with 5 elements"},
        Case{"toml", TOML_PARAMS "T = 5\n", "invalid type: integer `5`, expected struct ParameterDef"},
        Case{"toml", TOML_PARAMS "T = { type = \"float\", default = nan }\n", "OK"},
        Case{"json",
             "{\"metadata\":{\"name\":\"n\",\"domain\":\"d\"},\"parameters\":{\"T\":{\"range\":\"y\",\"default\":\"x\"}}}",
             "invalid type: string \"y\", expected an array of length 2"},
        Case{"json", "{\"parameters\":{\"T\":{\"type\":\"f\",\"default\":1,\"range\":[0,1,2]}}}", "trailing characters"},
        Case{"json", "{\"parameters\":{\"T\":{\"type\":1.5}}}", "invalid type: floating point `1.5`, expected a string"},
        Case{"json", "{\"parameters\":{\"T\":[\"float\"]}}", "invalid length 1, expected struct ParameterDef with 5 elements"},
        Case{"json", "{\"parameters\":{\"T\":[\"float\",2.5,null,[0,5],\"d\"]}}", "missing field `metadata`"},
        Case{"yaml", YAML_HEAD "parameters:\n  T:\n", "duplicate field `parameters`"},
        Case{"yaml", "metadata: {name: n, domain: d}\nformulas: {deterministic: f}\nparameters:\n  T:\n",
             "parameters.T: missing field `type`"},
        Case{"yaml", "metadata: {name: n, domain: d}\nformulas: {deterministic: f}\nparameters:\n  T: {type: 1.5, default: 1}\n",
             "OK"},
        Case{"yaml",
             "metadata: {name: n, domain: d}\nformulas: {deterministic: f}\nparameters:\n  T: {type: f, default: 1, range: "
             "[0, 1, 2]}\n",
             "parameters.T.range: invalid length 3, expected sequence of 2 elements"},
        Case{"yaml",
             "metadata: {name: n, domain: d}\nformulas: {deterministic: f}\nparameters:\n  T: {type: f, default: 1, range: "
             "\"\"}\n",
             "parameters.T.range: invalid type: string \"\", expected an array of length 2"},
        Case{"yaml", "metadata: {name: n, domain: d}\nformulas: {deterministic: f}\nparameters:\n  T: {type: f, default: 1, range: ~}\n",
             "OK"},
        Case{"yaml", "metadata: {name: n, domain: d}\nformulas: {deterministic: f}\nparameters:\n  T: [f, 1]\n",
             "parameters.T: invalid type: sequence, expected struct ParameterDef"},
        Case{"yaml", "metadata: {name: n, domain: d}\nformulas: {deterministic: f}\nparameters:\n  T: {type: f, default: \"1\"}\n",
             "parameters.T.default: invalid type: string \"1\", expected f64"},
        // Formulas.
        Case{"toml", "[formulas]\nprobabilistic = \"p\"\n", "missing field `deterministic`"},
        Case{"json", "{\"formulas\":[]}", "invalid length 0, expected struct Formulas with 2 elements"},
        Case{"json", "{\"formulas\":[\"a\",\"b\",\"c\"]}", "trailing characters"},
        Case{"json", "{\"formulas\":{\"probabilistic\":null,\"probabilistic\":\"p\"}}", "duplicate field `probabilistic`"},
        Case{"yaml", "metadata: {name: n, domain: d}\nparameters:\nformulas: [a]\n",
             "formulas: invalid type: sequence, expected struct Formulas"},
        Case{"yaml", "metadata: {name: n, domain: d}\nparameters:\nformulas:\n", "formulas: missing field `deterministic`"},
        Case{"yaml", "metadata: {name: n, domain: d}\nparameters:\nformulas: ~\n",
             "formulas: invalid type: unit value, expected struct Formulas"},
        // Noise and noise fits.
        Case{"toml", TOML_HEAD "[noise]\ns = { model = \"g\" }\n", "missing field `interaction`"},
        Case{"toml", TOML_HEAD "[noise]\ns = { interaction = \"a\" }\n", "missing field `model`"},
        Case{"toml", TOML_HEAD "[noise]\ns = { Model = \"g\", interaction = \"a\" }\n", "missing field `model`"},
        Case{"toml", TOML_HEAD "[noise]\ns = [\"g\", \"a\"]\n", "invalid type: sequence, expected struct NoiseDef"},
        Case{"toml", TOML_HEAD "[noise]\ns = { model = \"g\", interaction = \"a\", v = 18446744073709551616 }\n",
             "invalid type: integer `18446744073709551616` as i128, expected any value"},
        Case{"toml",
             TOML_HEAD "[noise]\ns = { model = \"g\", interaction = \"a\", v = 200000000000000000000000000000000000000 }\n",
             "invalid type: integer `200000000000000000000000000000000000000` as u128, expected any value"},
        Case{"toml", TOML_HEAD "[noise]\ns = { model = \"g\", interaction = \"a\", v = 1e400 }\n",
             "floating-point number overflowed"},
        Case{"toml",
             TOML_HEAD "[noise]\ns = { model = \"g\", interaction = \"a\", v = 999999999999999999999999999999999999999999 }\n",
             "integer number overflowed"},
        Case{"json", "{\"noise\":{\"s\":{\"model\":\"g\",\"model\":\"h\"}}}", "duplicate field `model`"},
        Case{"json", "{\"noise\":{\"s\":null}}", "invalid type: null, expected struct NoiseDef"},
        Case{"json", "{\"noise\":{\"s\":[\"g\",\"a\"]}}", "invalid type: sequence, expected struct NoiseDef"},
        Case{"yaml", YAML_HEAD "noise:\n  s:\n", "noise.s: missing field `model`"},
        Case{"yaml", YAML_HEAD "noise:\n  s: [g, a]\n", "noise.s: invalid type: sequence, expected struct NoiseDef"},
        Case{"yaml", YAML_HEAD "noise:\n  s: {model: g, interaction: a, m: {1: x}}\n",
             "noise.s.m: invalid type: integer `1`, expected a string key"},
        Case{"yaml", YAML_HEAD "noise:\n  s: {model: g, m: {1: x}}\n", "noise.s: missing field `interaction`"},
        Case{"yaml", YAML_HEAD "noise:\n  s: {model: g, interaction: a, m: !local 1}\n",
             "noise.s.m: untagged and internally tagged enums do not support enum input"},
        Case{"yaml", YAML_HEAD "noise:\n  s: {model: g, interaction: a, m: !!int x}\n",
             "noise.s.m: invalid value: string \"x\", expected an integer"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = { algorithm = \"fit_gmm\", k = 4294967296, interaction = \"a\" }\n",
             "invalid value: integer `4294967296`, expected u32"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = { algorithm = \"fit_gmm\", k = -1, interaction = \"a\" }\n",
             "invalid value: integer `-1`, expected u32"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = { algorithm = \"fit_gmm\", k = 2.0, interaction = \"a\" }\n",
             "invalid type: floating point `2.0`, expected u32"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = { algorithm = \"fit_gmm\", k = 4294967295, interaction = \"a\" }\n", "OK"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = [\"fit_gaussian\"]\n", "invalid length 3, expected struct NoiseFitDef with 4 elements"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = [\"fit_gaussian\", 2, 100]\n",
             "invalid length 3, expected struct NoiseFitDef with 4 elements"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = []\n", "invalid length 0, expected struct NoiseFitDef with 4 elements"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = [\"fit_gaussian\", \"additive\"]\n",
             "invalid type: string \"additive\", expected u32"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = [\"fit_gmm\", 2, 100, \"additive\", 5]\n", "OK"},
        Case{"toml", TOML_HEAD "[noise_fit]\ns = { k = 1 }\n", "missing field `algorithm`"},
        Case{"json", "{\"noise_fit\":{\"s\":{\"k\":null,\"k\":2}}}", "duplicate field `k`"},
        Case{"json", "{\"noise_fit\":{\"s\":[\"fit_gaussian\",null,null,\"additive\",5]}}", "trailing characters"},
        Case{"yaml", YAML_HEAD "noise_fit:\n  s: {algorithm: a, interaction: b, k: -1}\n",
             "noise_fit.s.k: invalid type: integer `-1`, expected u32"},
        Case{"yaml", YAML_HEAD "noise_fit:\n  s: {algorithm: a, interaction: b, k: 4294967296}\n",
             "noise_fit.s.k: invalid value: integer `4294967296`, expected u32"},
        // Verification.
        Case{"toml", TOML_HEAD "[verification.smc]\nconfidence = 0.9\n", "missing field `sample_budget`"},
        Case{"toml", TOML_HEAD "[verification.smc]\nconfidence = 0.9\nsample_budget = 1000.0\n",
             "invalid type: floating point `1000.0`, expected u64"},
        Case{"toml", TOML_HEAD "[verification.smc]\nconfidence = 0.9\nsample_budget = -1\n",
             "invalid value: integer `-1`, expected u64"},
        Case{"toml", TOML_HEAD "[verification.smc]\nconfidence = 0.9\nsample_budget = 18446744073709551615\n", "OK"},
        Case{"toml", TOML_HEAD "[verification.smc]\nconfidence = 0.9\nsample_budget = 18446744073709551616\n",
             "invalid value: integer `18446744073709551616` as i128, expected u64"},
        Case{"toml", TOML_HEAD "[verification.sprt]\np0 = true\np1 = 0.5\nalpha = 0.1\nbeta = false\nmax_samples = 5\n",
             "invalid type: boolean `false`, expected f64"},
        Case{"toml", TOML_HEAD "[verification]\nsprt = [0.05]\n", "invalid length 1, expected struct SprtSettings with 5 elements"},
        Case{"toml", TOML_HEAD "[verification]\nsprt = [0.05, 0.2, 0.01, 0.01, 5000]\n", "OK"},
        Case{"toml", TOML_HEAD "[verification.ams]\nnum_particles = -3\nmax_steps = 1\n",
             "invalid value: integer `-3`, expected usize"},
        Case{"toml", TOML_HEAD "[verification]\nsmc = 1\n", "invalid type: integer `1`, expected struct SmcSettings"},
        Case{"json", "{\"verification\":{\"sprt\":{\"p0\":true,\"p1\":0.5,\"alpha\":0.1,\"beta\":false,\"max_samples\":5}}}",
             "invalid type: boolean `true`, expected f64"},
        Case{"json", "{\"verification\":{\"smc\":[0.9]}}", "invalid length 1, expected struct SmcSettings with 2 elements"},
        Case{"json", "{\"verification\":{\"smc\":[0.9,5,7]}}", "trailing characters"},
        Case{"json", "{\"verification\":{\"smc\":null,\"smc\":null}}", "duplicate field `smc`"},
        Case{"json", "{\"verification\":{\"smc\":{\"confidence\":1,\"sample_budget\":18446744073709551616}}}",
             "invalid type: floating point `18446744073709552000.0`, expected u64"},
        Case{"json", "{\"verification\":[null,null,{\"num_particles\":1,\"max_steps\":2},null]}", "trailing characters"},
        Case{"yaml", YAML_HEAD "verification:\n  smc: [0.9, 5]\n",
             "verification.smc: invalid type: sequence, expected struct SmcSettings"},
        Case{"yaml", YAML_HEAD "verification:\n  ams:\n    num_particles: 512\n",
             "verification.ams: missing field `max_steps`"},
        Case{"yaml", YAML_HEAD "verification:\n  smc: {confidence: 1e4, sample_budget: 1e4}\n",
             "verification.smc.sample_budget: invalid type: floating point `10000.0`, expected u64"},
        Case{"yaml", YAML_HEAD "verification:\n  smc: {confidence: 0.9, sample_budget: 010}\n",
             "verification.smc.sample_budget: invalid type: string \"010\", expected u64"},
        Case{"yaml", YAML_HEAD "verification:\n  smc: {confidence: 0.9, sample_budget: 2.5}\n",
             "verification.smc.sample_budget: invalid type: floating point `2.5`, expected u64"},
        Case{"yaml", YAML_HEAD "verification:\n  sprt: {p0: 1, p0: 2}\n", "verification.sprt: duplicate field `p0`"},
        Case{"yaml", YAML_HEAD "verification:\n  sprt: {p0: 1, p1: 1, alpha: 1, beta: 1, max_samples: -1}\n",
             "verification.sprt.max_samples: invalid type: integer `-1`, expected usize"},
        Case{"yaml", YAML_HEAD "verification:\n  sprt: !!null x\n", "verification.sprt: invalid value: string \"x\", expected null"},
        Case{"yaml", YAML_HEAD "x: &s {p0: 1}\nverification:\n  sprt:\n    <<: *s\n", "verification.sprt: missing field `p0`"},
        // Variants.
        Case{"toml", TOML_HEAD "[variants.v]\nparameters.T = 0.5\n",
             "invalid type: floating point `0.5`, expected struct VariantParamOverride"},
        Case{"toml", TOML_HEAD "[variants.v]\nparameters.T = []\n",
             "invalid length 0, expected struct VariantParamOverride with 1 element"},
        Case{"toml", TOML_HEAD "[variants.v]\nparameters.T = { unit = \"s\" }\n", "missing field `default`"},
        Case{"toml", "variants = [1]\n" TOML_HEAD, "invalid type: sequence, expected a map"},
        Case{"json", "{\"variants\":{\"v\":null}}", "invalid type: null, expected struct VariantDef"},
        Case{"json", "{\"variants\":{\"v\":[\"d\",null,{},{},5]}}", "trailing characters"},
        Case{"json", "{\"variants\":{\"v\":{\"description\":null,\"description\":\"x\"}}}", "duplicate field `description`"},
        Case{"json", "{\"variants\":{\"v\":{\"parameters\":{\"T\":{\"default\":1,\"default\":2}}}}}",
             "duplicate field `default`"},
        Case{"json", "{\"variants\":{\"v\":{\"parameters\":{\"T\":[0.5,0.7]}}}}", "trailing characters"},
        Case{"yaml", YAML_HEAD "variants:\n  v: ~\n", "variants.v: invalid type: unit value, expected struct VariantDef"},
        Case{"yaml", YAML_HEAD "variants:\n  v: [a]\n", "variants.v: invalid type: sequence, expected struct VariantDef"},
        Case{"yaml", YAML_HEAD "variants:\n  v:\n    parameters:\n      T:\n",
             "variants.v.parameters.T: missing field `default`"},
        Case{"yaml", YAML_HEAD "variants:\n  v:\n    parameters:\n      gain: 2.5\n",
             "variants.v.parameters.gain: invalid type: floating point `2.5`, expected struct VariantParamOverride"},
        Case{"yaml", YAML_HEAD "variants:\n  v:\n    description: ~\n    description: x\n",
             "variants.v: duplicate field `description`"},
        Case{"yaml", YAML_HEAD "variants:\n  v:\n    noise:\n      s: {interaction: a}\n",
             "variants.v.noise.s: missing field `model`"},
        // TOML syntax belongs to the TOML reader.
        Case{"toml", "a = 1\na = 2\n", "duplicate key `a`"},
        Case{"toml", "[a]\n[a]\n", "duplicate key `a` in document root"}));

// Unlike the Case table, this compares whole messages, so positions and the TOML excerpt are
// checked exactly.
TEST(Template, MessagesCarryPositions) {
  auto j = SpecTemplate::visit_json("{\n  \"metadata\": 5}");
  ASSERT_FALSE(j);
  // Column 15 is the `5` itself: two spaces, the ten characters of the quoted key, then the colon
  // and a space.
  EXPECT_EQ(j.error(), "invalid type: integer `5`, expected struct Metadata at line 2 column 15");
  // A missing field or element is found at the closing bracket, which the
  // position counts.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "missing field `metadata` at line 1 column 2"},
           {"{\"metadata\":{\"name\":\"n\"\n}}", "missing field `domain` at line 2 column 1"},
           {"{\"metadata\":[\"n\"]}", "invalid length 1, expected struct Metadata with 4 elements at line 1 column 17"},
           {"{\"parameters\":{\"T\":{\"type\":\"f\",\"default\":1,\"range\":[1 ]}}}",
            "invalid length 1, expected an array of length 2 at line 1 column 55"}}) {
    // In "{\"metadata\":[\"n\"]}", column 17 is the `]` that closes the one-element array: the
    // brace, the ten-character quoted key, the colon, `[` and the three-character "n" fill columns
    // 1 to 16.
    auto r = SpecTemplate::visit_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
  auto y = SpecTemplate::visit_yaml("metadata:\n  name: n\n");
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error(), "metadata: missing field `domain` at line 2 column 3");
  // Column 8 is the value 5 in "name = 5". The message holds a header, an excerpt with a caret
  // under that column, and the fault on its last line.
  auto t = SpecTemplate::visit_toml("[metadata]\nname = 5\n");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | name = 5\n"
            "  |        ^\n"
            "invalid type: integer `5`, expected a string");
}

// Fixes how untyped YAML scalars are typed inside noise extras, and how the same spellings read
// into typed verification fields.
TEST(Template, ValueReadings) {
  auto y = SpecTemplate::visit_yaml(YAML_HEAD
                                    "noise:\n  s: {model: null, interaction: a, std_dev: 0.5, mean: 0, note: fine, "
                                    "nan: .nan, under: 1_000, neg: -3, b: True, q: '5', z: 007}\n"
                                    "verification:\n  smc: {confidence: 1, sample_budget: 0x400}\n"
                                    "  sprt: {p0: +1, p1: .5, alpha: 5., beta: 007, max_samples: +10}\n"
                                    "  ams: ~\n");
  ASSERT_TRUE(y) << y.error();
  const auto& n = y->noise->at("s");
  // model is a string field, so the plain scalar null becomes the text "null". By contrast, ams: ~
  // below leaves an optional record absent.
  EXPECT_EQ(n.model, "null");
  using TV = kv::TemplateValue;
  EXPECT_EQ(n.other_keys.at("std_dev"), TV{0.5});
  // A non-negative integer is held as std::uint64_t. A negative one, like neg below, is held as
  // std::int64_t.
  EXPECT_EQ(n.other_keys.at("mean"), TV{std::uint64_t{0}});
  EXPECT_EQ(n.other_keys.at("note"), TV{std::string("fine")});
  // .nan does not survive as a double: the loose value reads as null.
  EXPECT_TRUE(n.other_keys.at("nan").is_null());
  // Underscore digit grouping is not taken as a number here, so 1_000 stays the string "1_000".
  EXPECT_EQ(n.other_keys.at("under"), TV{std::string("1_000")});
  EXPECT_EQ(n.other_keys.at("neg"), TV{std::int64_t{-3}});
  EXPECT_EQ(n.other_keys.at("b"), TV{true});
  // Quoting keeps '5' a string even though it looks numeric.
  EXPECT_EQ(n.other_keys.at("q"), TV{std::string("5")});
  // 007 stays a string among the loose values, yet beta: 007 below reads as 7.0 in a typed f64
  // field. Compare the Case table, where sample_budget: 010 is refused as a string for u64.
  EXPECT_EQ(n.other_keys.at("z"), TV{std::string("007")});
  // The hexadecimal 0x400 reads as 4 × 256 = 1024.
  EXPECT_EQ(y->verification->smc->sample_budget, 1024u);
  EXPECT_EQ(y->verification->smc->confidence, 1.0);
  EXPECT_EQ(y->verification->sprt->p0, 1.0);
  EXPECT_EQ(y->verification->sprt->p1, 0.5);
  // The spellings "+1", ".5", "5." and "+10" are all accepted as numbers by the typed fields.
  EXPECT_EQ(y->verification->sprt->alpha, 5.0);
  EXPECT_EQ(y->verification->sprt->beta, 7.0);
  EXPECT_EQ(y->verification->sprt->max_samples, 10u);
  EXPECT_FALSE(y->verification->ams);

  // The TOML counterpart: integers by sign, the largest u64, infinity, a date-time, and an array
  // holding an inline table.
  auto t = SpecTemplate::visit_toml(TOML_HEAD
                                    "[noise]\ns = { model = \"g\", interaction = \"a\", v = 3, m = -1, big = "
                                    "18446744073709551615, f = inf, d = 1979-05-27T07:32:00Z, l = [1.5, {a = 1}] }\n");
  ASSERT_TRUE(t) << t.error();
  const auto& o = t->noise->at("s").other_keys;
  EXPECT_EQ(o.at("v"), TV{std::uint64_t{3}});
  EXPECT_EQ(o.at("m"), TV{std::int64_t{-1}});
  // 18446744073709551615 fits in std::uint64_t exactly. The Case table shows that one more is
  // refused as i128.
  EXPECT_EQ(o.at("big"), TV{UINT64_MAX});
  // inf, like YAML's .nan, becomes a null loose value rather than a double.
  EXPECT_TRUE(o.at("f").is_null());
  // Only "not a number" is asserted for the date-time, not the form it is kept in.
  EXPECT_FALSE(o.at("d").number());
  // Nesting is kept: a TV::List holding the double 1.5 and a TV::Table whose integer 1 is
  // std::uint64_t.
  EXPECT_EQ(o.at("l"), (TV{TV::List{TV{1.5}, TV{TV::Table{{"a", TV{std::uint64_t{1}}}}}}}));

  // Repeats "x" inside the loose keys, writes -0, sets variants to null, and gives noise_fit as an
  // empty object.
  auto j = SpecTemplate::visit_json("{" JSON_HEAD ",\"noise\":{\"s\":{\"model\":\"g\",\"interaction\":\"a\",\"x\":1,"
                                    "\"x\":2,\"z\":-0,\"i\":-5}},\"variants\":null,\"noise_fit\":{}}");
  ASSERT_TRUE(j) << j.error();
  // Among loose keys a repeated JSON key is accepted and the last value, 2, wins. A repeated
  // record field such as `model` is refused instead.
  EXPECT_EQ(j->noise->at("s").other_keys.at("x"), TV{std::uint64_t{2}});
  // same_bits tells -0.0 from 0.0, which EXPECT_EQ on doubles cannot. std::get<double> also
  // requires -0 to be held as a double, not an integer.
  EXPECT_TRUE(kvtest::same_bits(std::get<double>(j->noise->at("s").other_keys.at("z").v), -0.0));
  EXPECT_EQ(j->noise->at("s").other_keys.at("i"), TV{std::int64_t{-5}});
  // A JSON null for an optional map leaves it absent.
  EXPECT_FALSE(j->variants);
  ASSERT_TRUE(j->noise_fit);
  // An empty object gives a present but empty map, distinct from absent.
  EXPECT_TRUE(j->noise_fit->empty());
}

TEST(Template, Toml11) {
  // Inline tables over several lines with a trailing comma, \e and \x escapes,
  // times without seconds.
  auto t = SpecTemplate::visit_toml("metadata = {\n  name = \"a\\x41\\e\", # note\n  domain = \"d\",\n}\n"
                                    "parameters = {}\nformulas = { deterministic = \"f\" }\n"
                                    "[noise.s]\nmodel = \"g\"\ninteraction = \"a\"\nat = 07:32\n");
  ASSERT_TRUE(t) << t.error();
  // \x41 is 'A' and \e is the escape character 0x1b, so the name reads as three characters.
  EXPECT_EQ(t->metadata.name, "aA\x1b");
  // A time of day without seconds is accepted and kept as its text, "07:32".
  EXPECT_EQ(t->noise->at("s").other_keys.at("at"), kv::TemplateValue{std::string("07:32")});
}

// Separates absent, empty and repeated maps: in YAML and TOML, and for required versus optional
// records.
TEST(Template, MapsAbsentEmptyAndRepeated) {
  auto y = SpecTemplate::visit_yaml(YAML_HEAD
                                    "variables: ~\nnoise: {}\nvariants:\n  a:\n  a:\n    description: second\n"
                                    "verification:\n");
  ASSERT_TRUE(y) << y.error();
  // variables: ~ leaves the map absent, while noise: {} just below gives a present empty map.
  EXPECT_FALSE(y->variables);
  ASSERT_TRUE(y->noise);
  EXPECT_TRUE(y->noise->empty());
  // A repeated key within a map is accepted with the later entry winning. By contrast, a repeated
  // record field such as `description` is refused, per the Case table.
  EXPECT_EQ(y->variants->at("a").description, "second");
  // verification: with no value leaves the whole record absent.
  EXPECT_FALSE(y->verification);

  auto t = SpecTemplate::visit_toml(TOML_HEAD "[verification]\n[variants.step_up]\ndescription = \"d\"\n"
                                    "[variants.nominal]\nparameters.bank_max.default = 33\n");
  ASSERT_TRUE(t) << t.error();
  // In TOML, a bare [verification] header gives a present record whose three settings are all
  // absent.
  ASSERT_TRUE(t->verification);
  EXPECT_FALSE(t->verification->smc || t->verification->sprt || t->verification->ams);
  // Dotted keys build the nested override, and the integer 33 is read into the double default as
  // 33.0.
  EXPECT_EQ(t->variants->at("nominal").parameters->at("bank_max").default_value, 33.0);
  // A variant with no parameters key leaves its parameters map absent.
  EXPECT_FALSE(t->variants->at("step_up").parameters);
}

// Unknown top-level keys such as base and settings are accepted, so they can carry anchors that
// the real fields then reference.
TEST(Template, AliasesAreFollowed) {
  auto y = SpecTemplate::visit_yaml("base: &m {name: n, domain: d}\nsettings: &s {confidence: 0.9, sample_budget: 5}\n"
                                    "metadata: *m\nparameters:\nformulas: {deterministic: f}\n"
                                    "verification: {smc: *s}\n");
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(y->metadata.name, "n");
  // The aliased settings are read as if written inline, giving sample_budget 5.
  EXPECT_EQ(y->verification->smc->sample_budget, 5u);
}

// parse_template takes the text, an extension word and a name used only in messages.
TEST(Template, LoaderChoosesTheSyntax) {
  const std::string toml = kTomlExample;
  const std::string json = kJsonExample;
  const std::string yaml = kYamlExample;
  EXPECT_TRUE(kv::parse_template(toml, "TOML", "x"));
  // Neither "txt" nor "" names a syntax, yet both readings succeed, so an unnamed syntax falls
  // back to trying the readers.
  EXPECT_TRUE(kv::parse_template(json, "txt", "x"));
  EXPECT_TRUE(kv::parse_template(yaml, "", "x"));
  // A recognised extension commits to its reader: JSON text under "toml" fails with the TOML
  // reader's message rather than falling back.
  auto e = kv::parse_template(json, "toml", "a.toml");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), kv::CoreError::Kind::InvalidConfig);
  // rfind with position 0 is a starts-with check. The TOML details after the prefix vary, so only
  // the prefix is fixed.
  EXPECT_EQ(e.error().display().rfind("invalid specification configuration: failed to parse TOML from 'a.toml': ", 0), 0u);
  // With "Yaml", empty text gives the combined could-not-parse message rather than the YAML
  // reader's own, unlike "yml" below.
  auto all = kv::parse_template("", "Yaml", "p");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(),
            "invalid specification configuration: could not parse 'p' as TOML, JSON, or YAML; use a recognized file "
            "extension (.toml, .yaml, .json) for a clearer error");
  EXPECT_EQ(kv::parse_template("", "json", "p").error().display(),
            "invalid specification configuration: failed to parse JSON from 'p': EOF while parsing a value at line 1 "
            "column 0");
  // "yml" selects YAML, and empty YAML text reads as a document without metadata rather than as a
  // syntax error.
  EXPECT_EQ(kv::parse_template("", "yml", "p").error().display(),
            "invalid specification configuration: failed to parse YAML from 'p': missing field `metadata`");
}

// The readers recurse once per nesting level up to their limit of 128 levels,
// with frames under 1 KiB each: the deepest input here takes about 100 KiB,
// so 256 KiB leaves room to spare. AddressSanitizer gives every local of a
// frame its own red zones, which makes the same recursion take about eight
// times as much stack; the sanitized build grows the stack by twice that, so
// it still checks that the recursion stops at the limit.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kReaderStack = 16 * 256 * 1024;
#else
// 256 × 1024 is 262,144 bytes. The sanitized value is sixteen times that, 4 MiB.
constexpr std::size_t kReaderStack = 256 * 1024;
#endif

// Nesting far beyond the limit, and alias bombs: each gives the reader's
// message on a small stack, never a crash or an unbounded allocation.
TEST(Template, LimitsOnNestingAndAliases) {
  // The checks run inside the lambda handed to on_small_stack with kReaderStack.
  kvtest::on_small_stack(kReaderStack, [] {
    // A million unclosed brackets: expecting "recursion limit exceeded" rather than an
    // end-of-input message shows the reader stops at the depth limit long before it reaches the
    // end.
    const std::string deep(1000000, '[');
    EXPECT_EQ(fault("json", "{\"x\":" + deep), "recursion limit exceeded");
    // The same depth inside a loose noise value, which accepts any shape of value.
    EXPECT_EQ(fault("json", "{" JSON_HEAD ",\"noise\":{\"s\":{\"model\":\"g\",\"interaction\":\"a\",\"v\":" + deep),
              "recursion limit exceeded");
    EXPECT_EQ(fault("yaml", "x: " + deep), "recursion limit exceeded");
    // TOML arrays are limited like JSON and YAML sequences.
    EXPECT_EQ(fault("toml", "x = " + deep), "recursion limit exceeded");
    std::string dotted = "x";
    // A key with 100,001 dotted segments nests tables, and that depth counts against the limit
    // too.
    for (int k = 0; k < 100000; ++k) dotted += ".x";
    EXPECT_EQ(fault("toml", dotted + " = 1\n"), "recursion limit exceeded");
    // 127 levels are read, 128 are not.
    std::string ok = std::string(126, '[') + std::string(126, ']');
    // The outer object is one level, so 1 + 126 brackets make 127 levels, which read. The 127
    // brackets below make 128, which fail.
    EXPECT_EQ(fault("json", "{" JSON_HEAD ",\"x\":" + ok + "}"), "OK");
    std::string over = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(fault("json", "{" JSON_HEAD ",\"x\":" + over + "}"), "recursion limit exceeded");
    // Each alias level multiplies by nine. a holds 9 scalars, b holds 9 × 9 = 81, and j, the tenth
    // level, would expand to 9^10 = 3,486,784,401 scalars.
    std::string bomb = YAML_HEAD "a: &a [x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    // prev trails c by one letter, so each new anchor lists nine aliases of the one before, for
    // example b: &b [*a, *a, ...].
    for (char c = 'b'; c <= 'j'; ++c, ++prev) {
      bomb += std::string(1, c) + ": &" + c + " [";
      // Only the first element lacks the ", " separator.
      for (int k = 0; k < 9; ++k) bomb += std::string(k ? ", *" : "*") + prev;
      bomb += "]\n";
    }
    // v is a loose value that would keep the whole expansion, so only the repetition limit stops
    // it.
    bomb += "noise:\n  s: {model: g, interaction: a, v: *j}\n";
    const std::string f = fault("yaml", bomb);
    // The path survives fault's trimming, so the message must start with noise.s.v, and the limit
    // text is checked separately because other text may come before it.
    EXPECT_EQ(f.rfind("noise.s.v", 0), 0u) << f;
    EXPECT_NE(f.find(": repetition limit exceeded"), std::string::npos) << f;
  });
}

}  // namespace
