// Template records from JSON: the engine over the streaming reader. Values
// are built straight from the text in reading order, so the first fault met
// in the text is the one reported.
#include "template/engine.hpp"
#include "template/values.hpp"
#include "util/json.hpp"

namespace kv {
namespace tmpl {
namespace {

using json::JsonReader;

// V is empty because the position lives in the reader `r`; every call reads at the current
// position, so the engine must call in text order.
class JsonFormat {
 public:
  static constexpr bool kArrayForm = true;
  struct V {};
  using Other = TemplateValue;

  // `r` is public because visit_json checks the text before and after the engine runs.
  explicit JsonFormat(std::string_view text) : r(text) {}
  JsonReader r;

  // Both handles are ignored; the position comes from the reader's last key.
  std::string duplicate_at(V, V, std::string message) { return r.key_error(std::move(message)).display(); }

  // Only skips whitespace and peeks. It never returns Empty, so an empty JSON object goes through
  // keyed and fails there on a missing field.
  Shape shape(V) {
    int c = r.skip_ws();
    if (c == '{') return Shape::Map;
    if (c == '[') return Shape::Seq;
    return Shape::Other;
  }

  // Only a leading 'n' is taken as null, and anything else after it is an error; any other
  // character means a value follows.
  std::expected<bool, std::string> null_for_optional(V) {
    if (r.skip_ws() != 'n') return false;
    if (auto st = r.read_ident("null"); !st) return std::unexpected(st.error().display());
    return true;
  }

  std::string type_error(V, std::string_view expected) { return r.invalid_type(expected).display(); }
  // Called for a missing field or element, found at the closing bracket that
  // the reader stands before; the position counts that bracket.
  std::string error_at(V, std::string message) { return r.peek_error(std::move(message)).display(); }

  // The key role is ignored. The loop stops before the closing brace, leaving it to end_map.
  template <class Cb>
  Status entries(V, KeyRole, Cb&& cb) {
    if (auto st = r.enter(); !st) return bad(st.error().display());
    r.bump();
    for (bool first = true;; first = false) {
      std::string_view key;
      auto more = r.object_next_key(first, key);
      if (!more) return bad(more.error().display());
      if (!*more) break;
      if (auto st = cb(key, V{}); !st) return st;
    }
    r.leave();
    return {};
  }

  // Consumes the closing brace that entries left unread.
  Status end_map(V) {
    r.bump();
    return {};
  }

  // Reads at most n elements and leaves any extras to array_end. On a short array, on_short runs
  // before the bracket is consumed, so its error counts that bracket.
  template <class Cb, class Short>
  Status elements(V, std::size_t n, Cb&& cb, Short&& on_short) {
    if (auto st = r.enter(); !st) return bad(st.error().display());
    r.bump();
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.array_has_next(i == 0);
      if (!more) return bad(more.error().display());
      if (!*more) {
        if (auto st = on_short(i); !st) return st;
        r.bump();
        r.leave();
        return {};
      }
      if (auto st = cb(i, V{}); !st) return st;
    }
    if (auto st = r.array_end(); !st) return bad(st.error().display());
    r.leave();
    return {};
  }

  Status skip(V) {
    if (auto st = r.skip_value(true); !st) return bad(st.error().display());
    return {};
  }

  Status read_text(V, std::string& out) {
    if (r.skip_ws() != '"') return bad(r.invalid_type("a string").display());
    auto s = r.read_string();
    if (!s) return bad(s.error().display());
    out.assign(*s);
    return {};
  }

  // Only '-' or a digit starts a number here; other leading characters give a type error naming
  // the expected type.
  bool at_number() {
    int c = r.skip_ws();
    return c == '-' || (c >= '0' && c <= '9');
  }

  Status read_float(V, double& out) {
    if (!at_number()) return bad(r.invalid_type("f64").display());
    auto n = r.read_number();
    if (!n) return bad(n.error().display());
    out = n->as_double();
    return {};
  }

  // A Float is an invalid type; an Int, or a value above `max`, is an invalid value, so 4294967296
  // for a u32 gives "invalid value: ..., expected u32".
  Status read_uint(V, std::string_view word, std::uint64_t max, std::uint64_t& out) {
    if (!at_number()) return bad(r.invalid_type(word).display());
    auto n = r.read_number();
    if (!n) return bad(n.error().display());
    if (n->kind == json::Number::Kind::Float)
      return bad(r.error("invalid type: " + json::describe_number(*n) + ", expected " + std::string(word)).display());
    if (n->kind == json::Number::Kind::Int || n->u > max)
      return bad(r.error("invalid value: " + json::describe_number(*n) + ", expected " + std::string(word)).display());
    out = n->u;
    return {};
  }

  // Appends to `out`, and every element must be a string.
  Status read_text_list(V v, std::vector<std::string>& out) {
    if (r.skip_ws() != '[') return bad(r.invalid_type("a sequence").display());
    if (auto st = r.enter(); !st) return bad(st.error().display());
    r.bump();
    for (bool first = true;; first = false) {
      auto more = r.array_has_next(first);
      if (!more) return bad(more.error().display());
      if (!*more) break;
      if (auto st = read_text(v, out.emplace_back()); !st) return st;
    }
    r.bump();
    r.leave();
    return {};
  }

  // Fewer than two elements fail at the closing bracket; more than two are left to array_end.
  Status read_pair(V v, std::pair<double, double>& out) {
    if (r.skip_ws() != '[') return bad(r.invalid_type("an array of length 2").display());
    if (auto st = r.enter(); !st) return bad(st.error().display());
    r.bump();
    double* slots[2] = {&out.first, &out.second};
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.array_has_next(i == 0);
      if (!more) return bad(more.error().display());
      if (!*more) return bad(r.peek_error("invalid length " + std::to_string(i) + ", expected an array of length 2").display());
      if (auto st = read_float(v, *slots[i]); !st) return st;
    }
    if (auto st = r.array_end(); !st) return bad(st.error().display());
    r.leave();
    return {};
  }

  Status read_other(V, TemplateValue& out) {
    if (auto st = read_json_value(r, out); !st) return bad(st.error().display());
    return {};
  }

  // Assigns through operator[], so a key already in the map is overwritten and a repeated unknown
  // key keeps its last value.
  Status finish_others(V, std::vector<std::pair<std::string, Other>>& pending,
                       std::map<std::string, TemplateValue>& into) {
    for (auto& [k, v] : pending) into[std::move(k)] = std::move(v);
    return {};
  }
};

}  // namespace
}  // namespace tmpl

// skip_ws returns a negative value at end of input, so blank text fails as EOF and any non-space
// text after the record fails as trailing characters.
std::expected<SpecTemplate, std::string> SpecTemplate::visit_json(std::string_view text) {
  tmpl::JsonFormat f(text);
  if (f.r.skip_ws() < 0) return std::unexpected(f.r.peek_error("EOF while parsing a value").display());
  SpecTemplate t;
  tmpl::Engine<tmpl::JsonFormat> engine(f);
  if (auto st = engine.record({}, tmpl::kSpecTemplate, &t); !st) return std::unexpected(std::move(st.error()));
  if (f.r.skip_ws() >= 0) return std::unexpected(f.r.peek_error("trailing characters").display());
  return t;
}

}  // namespace kv
