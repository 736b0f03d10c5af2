/*
 * Converts template values to numbers and reads one JSON value of any shape into a TemplateValue.
 * read_json_value picks the kind from the first non-blank character, recursing for array elements
 * and object members, and assigns out.v only once a container has been read in full.
 */
#include "template/records.hpp"

#include "template/values.hpp"

namespace kv {

// Signed and unsigned integers are both widened to double; strings, booleans, lists, tables and
// null give nullopt rather than any conversion.
std::optional<double> TemplateValue::number() const {
  if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// An absent key and a key holding a non-number both give nullopt, so callers cannot tell them
// apart; a key holding the string "0.5" yields nullopt, not 0.5.
std::optional<double> NoiseDef::optional_param(std::string_view key) const {
  auto it = other_keys.find(std::string(key));
  if (it == other_keys.end()) return std::nullopt;
  return it->second.number();
}

namespace tmpl {

json::JStatus read_json_value(json::JsonReader& r, TemplateValue& out) {
  int c = r.skip_ws();
  switch (c) {
    case '"': {
      auto s = r.read_string();
      if (!s) return json::jfail(s.error());
      out.v = std::string(*s);
      return {};
    }
    case 't':
      out.v = true;
      return r.read_ident("true");
    case 'f':
      out.v = false;
      return r.read_ident("false");
    case 'n':
      out.v = std::monostate{};
      return r.read_ident("null");
    case '[': {
      // enter is called while the cursor is still on the bracket, and leave is called only after
      // the closing bracket is consumed, so each nested container sits inside one enter/leave
      // pair.
      if (auto st = r.enter(); !st) return st;
      r.bump();
      TemplateValue::List list;
      for (bool first = true;; first = false) {
        auto more = r.array_has_next(first);
        if (!more) return json::jfail(more.error());
        if (!*more) break;
        // Each element is parsed straight into a newly appended slot; on error the local list is
        // dropped and out keeps its earlier value.
        if (auto st = read_json_value(r, list.emplace_back()); !st) return st;
      }
      r.bump();
      r.leave();
      out.v = std::move(list);
      return {};
    }
    case '{': {
      if (auto st = r.enter(); !st) return st;
      r.bump();
      TemplateValue::Table table;
      for (bool first = true;; first = false) {
        std::string_view key;
        auto more = r.object_next_key(first, key);
        if (!more) return json::jfail(more.error());
        if (!*more) break;
        // A repeated key reuses and resets the same slot, so the last occurrence wins:
        // {"a":1,"a":2} gives a = 2.
        TemplateValue& slot = table[std::string(key)];
        slot = TemplateValue{};
        if (auto st = read_json_value(r, slot); !st) return st;
      }
      r.bump();
      r.leave();
      out.v = std::move(table);
      return {};
    }
    default:
      // Numbers keep the kind the reader reports, so 5 and 5.0 stay different values under
      // operator==.
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = r.read_number();
        if (!n) return json::jfail(n.error());
        switch (n->kind) {
          case json::Number::Kind::UInt: out.v = n->u; break;
          case json::Number::Kind::Int: out.v = n->i; break;
          case json::Number::Kind::Float: out.v = n->f; break;
        }
        return {};
      }
      // A negative character code means the text ended before a value started.
      if (c < 0) return json::jfail(r.peek_error("EOF while parsing a value"));
      return json::jfail(r.peek_error("expected value"));
  }
}

}  // namespace tmpl
}  // namespace kv
