// Reads a template from standard input with the extension given as the first
// argument and prints the records as JSON (absent fields left out, maps with
// sorted keys), or "error: " and the message. Used by the Python tests to
// compare our readers with Python's own TOML, JSON and YAML readers.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "template/records.hpp"
#include "util/json.hpp"

namespace {

using kv::json::write_number;
using kv::json::write_string;

// Writes one JSON object into `out` by scope: the constructor appends '{' and the destructor '}',
// so a nested Obj must go out of scope before its parent writes its next key, which is why `dump`
// wraps some blocks in braces.
struct Obj {
  std::string& out;
  bool first = true;
  explicit Obj(std::string& o) : out(o) { out += '{'; }
  ~Obj() { out += '}'; }
  // Puts a comma before every key but the first, so the caller writes each value right after its
  // key.
  void key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    write_string(out, k);
    out += ':';
  }
};

void text(std::string& out, const std::string& s) { write_string(out, s); }
void num(std::string& out, double v) { write_number(out, v); }
void uns(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// Writes any template value as JSON, recursing through lists and tables; table keys come out in
// the table's own iteration order, unlike `map`, which sorts.
void value(std::string& out, const kv::TemplateValue& v) {
  struct Visit {
    std::string& out;
    void operator()(std::monostate) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    // Unsigned and signed integers are printed exactly with `to_string` rather than going through
    // `write_number`.
    void operator()(std::uint64_t u) { out += std::to_string(u); }
    void operator()(std::int64_t i) { out += std::to_string(i); }
    void operator()(double d) { write_number(out, d); }
    void operator()(const std::string& s) { write_string(out, s); }
    void operator()(const kv::TemplateValue::List& l) {
      out += '[';
      for (std::size_t k = 0; k < l.size(); ++k) {
        if (k) out += ',';
        value(out, l[k]);
      }
      out += ']';
    }
    void operator()(const kv::TemplateValue::Table& t) {
      Obj o(out);
      for (auto& [k, x] : t) {
        o.key(k);
        value(out, x);
      }
    }
  };
  std::visit(Visit{out}, v.v);
}

// Writes a name map as an object with keys in sorted order, whatever order the map iterates in;
// `f` writes each value.
template <class T, class F>
void map(std::string& out, const kv::NameMap<T>& m, F f) {
  // Sorts pointers to the map's own keys rather than copies; they stay valid because `m` is not
  // changed while they are used.
  std::vector<const std::string*> keys;
  for (auto& [k, _] : m) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return *a < *b; });
  Obj o(out);
  for (auto* k : keys) {
    o.key(*k);
    f(m.at(*k));
  }
}

// An absent optional writes neither key nor value, so the field is simply left out of the object.
void opt_text(Obj& o, std::string_view k, const std::optional<std::string>& v) {
  if (!v) return;
  o.key(k);
  text(o.out, *v);
}

// Writes `model` and `interaction` first, then any extra keys in the order `other_keys` holds
// them.
void noise(std::string& out, const kv::NoiseDef& n) {
  Obj o(out);
  o.key("model");
  text(out, n.model);
  o.key("interaction");
  text(out, n.interaction);
  for (auto& [k, v] : n.other_keys) {
    o.key(k);
    value(out, v);
  }
}

// Builds the full JSON for a template: the required parts (metadata, parameters, formulas) are
// always written, and each optional section only when present.
std::string dump(const kv::SpecTemplate& t) {
  std::string out;
  Obj o(out);
  {
    o.key("metadata");
    Obj m(out);
    m.key("name");
    text(out, t.metadata.name);
    m.key("domain");
    text(out, t.metadata.domain);
    opt_text(m, "description", t.metadata.description);
    if (t.metadata.references) {
      m.key("references");
      out += '[';
      for (std::size_t k = 0; k < t.metadata.references->size(); ++k) {
        if (k) out += ',';
        text(out, (*t.metadata.references)[k]);
      }
      out += ']';
    }
  }
  if (t.variables) {
    o.key("variables");
    map(out, *t.variables, [&](const kv::VariableDef& v) {
      Obj x(out);
      opt_text(x, "unit", v.unit);
      opt_text(x, "description", v.description);
    });
  }
  o.key("parameters");
  map(out, t.parameters, [&](const kv::ParameterDef& p) {
    Obj x(out);
    x.key("type");
    text(out, p.type);
    x.key("default");
    num(out, p.default_value);
    opt_text(x, "unit", p.unit);
    // A range is written as a two-number array, lower bound first.
    if (p.range) {
      x.key("range");
      out += '[';
      num(out, p.range->first);
      out += ',';
      num(out, p.range->second);
      out += ']';
    }
    opt_text(x, "description", p.description);
  });
  {
    o.key("formulas");
    Obj f(out);
    f.key("deterministic");
    text(out, t.formulas.deterministic);
    opt_text(f, "probabilistic", t.formulas.probabilistic);
  }
  if (t.noise) {
    o.key("noise");
    map(out, *t.noise, [&](const kv::NoiseDef& n) { noise(out, n); });
  }
  if (t.noise_fit) {
    o.key("noise_fit");
    map(out, *t.noise_fit, [&](const kv::NoiseFitDef& n) {
      Obj x(out);
      x.key("algorithm");
      text(out, n.algorithm);
      // `k` and `max_iters` are optional counts; each is written only when set.
      if (n.k) {
        x.key("k");
        uns(out, *n.k);
      }
      if (n.max_iters) {
        x.key("max_iters");
        uns(out, *n.max_iters);
      }
      x.key("interaction");
      text(out, n.interaction);
    });
  }
  if (t.verification) {
    o.key("verification");
    Obj v(out);
    // Each of the three verification methods is an optional sub-object; with none set,
    // `verification` is written as an empty object.
    if (t.verification->smc) {
      v.key("smc");
      Obj s(out);
      s.key("confidence");
      num(out, t.verification->smc->confidence);
      s.key("sample_budget");
      uns(out, t.verification->smc->sample_budget);
    }
    if (t.verification->sprt) {
      v.key("sprt");
      Obj s(out);
      const auto& p = *t.verification->sprt;
      s.key("p0");
      num(out, p.p0);
      s.key("p1");
      num(out, p.p1);
      s.key("alpha");
      num(out, p.alpha);
      s.key("beta");
      num(out, p.beta);
      s.key("max_samples");
      uns(out, p.max_samples);
    }
    if (t.verification->ams) {
      v.key("ams");
      Obj s(out);
      s.key("num_particles");
      uns(out, t.verification->ams->num_particles);
      s.key("max_steps");
      uns(out, t.verification->ams->max_steps);
    }
  }
  if (t.variants) {
    o.key("variants");
    map(out, *t.variants, [&](const kv::VariantDef& d) {
      Obj x(out);
      opt_text(x, "description", d.description);
      if (d.formulas) {
        x.key("formulas");
        Obj f(out);
        opt_text(f, "deterministic", d.formulas->deterministic);
        opt_text(f, "probabilistic", d.formulas->probabilistic);
      }
      if (d.parameters) {
        x.key("parameters");
        // A parameter override carries only a default, so each one is written as an object with a
        // single `default` key.
        map(out, *d.parameters, [&](const kv::VariantParamOverride& p) {
          Obj y(out);
          y.key("default");
          num(out, p.default_value);
        });
      }
      if (d.noise) {
        x.key("noise");
        map(out, *d.noise, [&](const kv::NoiseDef& n) { noise(out, n); });
      }
    });
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Reads all of standard input, so a template is processed only after the stream ends.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // The first argument is the extension that picks the reader; the second is the name passed to
  // `parse_template`, "template" when omitted.
  auto t = kv::parse_template(text, argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "template");
  if (!t) {
    // Exits with 0 even when parsing fails, so callers must check for the "error: " prefix instead
    // of the exit status.
    std::cout << "error: " << t.error().display();
    return 0;
  }
  std::cout << dump(*t);
  return 0;
}
