// Template records from TOML: the engine over the parsed document, whose
// tables hand their keys over in ascending byte order. Errors point at the
// innermost value being read (a record's own table for a missing field).
#include "template/engine.hpp"
#include <cmath>

#include "template/toml.hpp"
#include "util/display.hpp"
#include "util/json.hpp"

namespace kv {
namespace tmpl {
namespace {

using toml::Node;
using U128 = unsigned __int128;

// Adapts the parsed TOML tree to the template engine. TomlFormat is the engine's format parameter:
// it hands the engine node pointers and answers its calls for shape, table and array iteration and
// scalar reads. visit_toml parses the text and runs the engine over the root table to fill a
// SpecTemplate. Integers arrive as a sign plus a 128-bit magnitude, so the helpers here render,
// describe and range-check them before any narrowing. Errors are rendered from a node's byte span
// against the source text the format keeps.
std::string u128_text(U128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(s.rbegin(), s.rend());
}

// Joins the sign to the decimal magnitude. u128_text collects the digits least-significant first
// and then reverses them, so 120 is built as "021" and returned as "120".
std::string integer_text(const Node& n) { return (n.negative ? "-" : "") + u128_text(n.magnitude); }

bool fits_u64(const Node& n) { return !n.negative && n.magnitude <= UINT64_MAX; }
// The negative range reaches one further than the positive one: magnitude 2^63 fits as
// -9223372036854775808, while +2^63 fits only in u64.
bool fits_i64(const Node& n) { return n.negative && n.magnitude <= (U128{1} << 63); }

// Values outside both 64-bit ranges get a width suffix. Any negative value, or a positive one up
// to 2^127-1, is labelled i128, and larger positives u128; e.g. 2^64 reads "integer
// `18446744073709551616` as i128".
std::string integer_description(const Node& n) {
  if (fits_u64(n) || fits_i64(n)) return "integer `" + integer_text(n) + "`";
  if (n.negative || n.magnitude <= (~U128{0} >> 1)) return "integer `" + integer_text(n) + "` as i128";
  return "integer `" + integer_text(n) + "` as u128";
}

// The magnitude is converted to double before the sign is applied, so magnitudes above 2^53 are
// rounded.
double integer_value(const Node& n) {
  double d = static_cast<double>(n.magnitude);
  return n.negative ? -d : d;
}

std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Type::String: return "string \"" + n.text + "\"";
    case Node::Type::Integer: return integer_description(n);
    case Node::Type::Float: return "floating point `" + json::describe_float(n.number) + "`";
    case Node::Type::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Type::Datetime: return "datetime `" + n.text + "`";
    case Node::Type::Array: return "sequence";
    case Node::Type::Table: return "map";
  }
  return {};
}

// Values are pointers into the parsed tree, which must outlive the format; the format keeps only a
// view of the source text, which must also stay alive for error rendering.
class TomlFormat {
 public:
  static constexpr bool kArrayForm = true;
  using V = const Node*;
  using Other = TemplateValue;

  explicit TomlFormat(std::string_view text) : text_(text) {}

  std::string error_at(V v, std::string message) {
    // The last Error field is false only for the root table and true for every other node.
    toml::Error e{std::move(message), v->begin, v->end, v->origin != Node::Origin::Root || v->type != Node::Type::Table};
    return toml::render(text_, e);
  }

  // The repeated entry is reported at the value's own span; the record argument is ignored.
  std::string duplicate_at(V, V value, std::string message) { return error_at(value, std::move(message)); }

  Shape shape(V v) {
    if (v->type == Node::Type::Table) return Shape::Map;
    if (v->type == Node::Type::Array) return Shape::Seq;
    return Shape::Other;
  }
  // TOML has no null, so an optional field is never treated as absent through a null value.
  std::expected<bool, std::string> null_for_optional(V) { return false; }
  std::string type_error(V v, std::string_view expected) {
    return error_at(v, "invalid type: " + describe(*v) + ", expected " + std::string(expected));
  }

  template <class Cb>
  Status entries(V v, KeyRole, Cb&& cb) {
    // Keys come in the table's own iteration order, and the first failing callback status is
    // returned at once.
    for (const auto& [k, child] : v->table)
      if (auto st = cb(k, &child); !st) return st;
    return {};
  }
  Status end_map(V) { return {}; }

  template <class Cb, class Short>
  Status elements(V v, std::size_t n, Cb&& cb, Short&& on_short) {
    // At most n items are read. If fewer are present, on_short receives the count read: n=3 with
    // two items runs both callbacks, then on_short(2).
    const std::size_t have = std::min(n, v->items.size());
    for (std::size_t i = 0; i < have; ++i)
      if (auto st = cb(i, &v->items[i]); !st) return st;
    if (have < n) return on_short(have);
    return {};  // further elements are dropped
  }

  Status skip(V) { return {}; }

  Status read_text(V v, std::string& out) {
    if (v->type != Node::Type::String) return bad(type_error(v, "a string"));
    out = v->text;
    return {};
  }

  Status read_float(V v, double& out) {
    if (v->type == Node::Type::Float) {
      out = v->number;
      return {};
    }
    if (v->type == Node::Type::Integer) {
      // Integers are accepted where a float is expected, e.g. 3 becomes 3.0.
      out = integer_value(*v);
      return {};
    }
    return bad(type_error(v, "f64"));
  }

  Status read_uint(V v, std::string_view word, std::uint64_t max, std::uint64_t& out) {
    if (v->type != Node::Type::Integer) return bad(type_error(v, word));
    // A negative value or a magnitude over max is a value error, not a type error; e.g. 300 with
    // max 255 gives "invalid value: integer `300`, expected " followed by word.
    if (v->negative || v->magnitude > max)
      return bad(error_at(v, "invalid value: " + integer_description(*v) + ", expected " + std::string(word)));
    out = static_cast<std::uint64_t>(v->magnitude);
    return {};
  }

  Status read_text_list(V v, std::vector<std::string>& out) {
    if (v->type != Node::Type::Array) return bad(type_error(v, "a sequence"));
    for (const auto& item : v->items)
      if (auto st = read_text(&item, out.emplace_back()); !st) return st;
    return {};
  }

  Status read_pair(V v, std::pair<double, double>& out) {
    if (v->type != Node::Type::Array) return bad(type_error(v, "an array of length 2"));
    // Only the first two items are read, so longer arrays pass without complaint.
    if (v->items.size() < 2)
      return bad(error_at(v, "invalid length " + std::to_string(v->items.size()) + ", expected an array of length 2"));
    if (auto st = read_float(&v->items[0], out.first); !st) return st;
    return read_float(&v->items[1], out.second);
  }

  Status read_other(V v, TemplateValue& out) {
    switch (v->type) {
      case Node::Type::String: out.v = v->text; return {};
      case Node::Type::Bool: out.v = v->boolean; return {};
      case Node::Type::Datetime: out.v = v->text; return {};
      case Node::Type::Float:
        // Infinities and NaN become the empty monostate value.
        if (std::isfinite(v->number)) out.v = v->number;
        else out.v = std::monostate{};
        return {};
      case Node::Type::Integer:
        if (fits_u64(*v)) out.v = static_cast<std::uint64_t>(v->magnitude);
        else if (fits_i64(*v)) out.v = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v->magnitude));
        else return bad(error_at(v, "invalid type: " + integer_description(*v) + ", expected any value"));
        return {};
      case Node::Type::Array: {
        TemplateValue::List list;
        list.reserve(v->items.size());
        for (const auto& item : v->items)
          if (auto st = read_other(&item, list.emplace_back()); !st) return st;
        out.v = std::move(list);
        return {};
      }
      case Node::Type::Table: {
        TemplateValue::Table table;
        for (const auto& [k, child] : v->table)
          if (auto st = read_other(&child, table[k]); !st) return st;
        out.v = std::move(table);
        return {};
      }
    }
    return {};
  }

  Status finish_others(V, std::vector<std::pair<std::string, Other>>& pending,
                       std::map<std::string, TemplateValue>& into) {
    // A later pending entry with the same key overwrites an earlier one.
    for (auto& [k, v] : pending) into[std::move(k)] = std::move(v);
    return {};
  }

 private:
  std::string_view text_;
};

}  // namespace
}  // namespace tmpl

std::expected<SpecTemplate, std::string> SpecTemplate::visit_toml(std::string_view text) {
  auto doc = toml::parse(text);
  // Syntax errors are rendered against the same text before any template reading starts.
  if (!doc) return std::unexpected(toml::render(text, doc.error()));
  tmpl::TomlFormat f(text);
  SpecTemplate t;
  tmpl::Engine<tmpl::TomlFormat> engine(f);
  // Reads the root table as a kSpecTemplate record into t; the engine's first error is returned
  // unchanged.
  if (auto st = engine.record(&*doc, tmpl::kSpecTemplate, &t); !st) return std::unexpected(std::move(st.error()));
  return t;
}

}  // namespace kv
