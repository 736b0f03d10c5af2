// Template records from YAML: libyaml delivers the events, which are built
// into a node arena (aliases kept as references to their anchored node, not
// copies); the engine reads the records from it with the scalar, null and tag
// rules of the templates. Nesting is limited to 128 levels and following
// aliases draws on a budget proportional to the document, so neither deep
// nesting nor alias bombs can exhaust the stack or the memory.
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "template/engine.hpp"
#include "util/display.hpp"
#include "util/json.hpp"

namespace kv {
namespace tmpl {
namespace {

// Reads template records from YAML in two passes. load turns the libyaml event stream of the first
// document into a flat vector of YNode entries linked by index. YamlFormat then serves that arena
// to the template engine as cursor values carrying the node index, source mark, key path and
// depth. Scalars stay untyped when loaded: untyped applies the null, bool, int, float and text
// rules on demand, and the typed readers apply their own narrower rules. Alias expansion is
// charged against a budget fixed when the format is built, and nesting is checked both while
// loading and while reading.
constexpr std::size_t kMaxDepth = 128;
constexpr std::string_view kCore = "tag:yaml.org,2002:";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

// The quoting style decides whether plain-scalar rules apply: untyped, shape, null_for_optional
// and the number readers all treat non-plain scalars differently.
enum class Style : std::uint8_t { Plain, Single, Double, Literal, Folded };

// A container is pushed before its children, so its children always sit at higher indices. An
// alias target is always an already completed node.
struct YNode {
  enum class Kind : std::uint8_t { Scalar, Seq, Map, Alias };
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  std::uint32_t line = 0, column = 0;  // 0-based
  std::uint32_t target = 0;            // Alias: the anchored node
  std::uint64_t size = 1;              // nodes in the subtree, an alias counting as one
  std::string tag;                     // resolved; empty when none was written
  std::string text;                    // Scalar
  std::vector<std::uint32_t> children;  // Seq items; Map keys and values alternating
};

struct Mark {
  std::uint32_t line = 0, column = 0;
};

std::string mark_text(std::uint64_t line, std::uint64_t column) {
  return "line " + fmt_uint(line + 1) + " column " + fmt_uint(column + 1);
}

// A libyaml parser, released on every path.
struct Parser {
  yaml_parser_t p;
  bool ok;
  // If initialisation fails, ok stays false and the destructor skips the delete, so callers must
  // check ok before parsing.
  explicit Parser(std::string_view text) {
    ok = yaml_parser_initialize(&p) != 0;
    if (ok)
      yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (ok) yaml_parser_delete(&p);
  }
  std::string error() const {
    // Reports libyaml's problem at its mark, plus the enclosing context and its mark when libyaml
    // gives one.
    std::string m = p.problem ? p.problem : "unknown YAML error";
    m += " at " + mark_text(p.problem_mark.line, p.problem_mark.column);
    if (p.context) m += ", " + std::string(p.context) + " at " + mark_text(p.context_mark.line, p.context_mark.column);
    return m;
  }
};

struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
  // The previous event is freed before the struct is reused. On a parse failure live is false, so
  // nothing is freed twice.
  bool next(Parser& p) {
    if (live) yaml_event_delete(&e);
    live = yaml_parser_parse(&p.p, &e) != 0;
    return live;
  }
};

// root is meaningful only when empty is false.
struct Document {
  std::vector<YNode> nodes;
  std::uint32_t root = 0;
  bool empty = true;  // no document, or a document without a root node
};

// Builds the first document's nodes. Afterwards `more` tells whether another
// document follows; `trailing_error` holds a syntax error met after the first.
struct Loaded {
  Document doc;
  bool more = false;
  std::string trailing_error;
};

std::expected<Loaded, std::string> load(std::string_view text) {
  Parser parser(text);
  if (!parser.ok) return std::unexpected(std::string("could not initialise the YAML parser"));
  Loaded out;
  Event ev;
  auto next = [&]() -> std::expected<void, std::string> {
    if (!ev.next(parser)) return std::unexpected(parser.error());
    return {};
  };
  if (auto st = next(); !st) return std::unexpected(st.error());  // stream start
  if (auto st = next(); !st) return std::unexpected(st.error());
  // Input with no document at all returns here, with doc.empty still true.
  if (ev.e.type == YAML_STREAM_END_EVENT) return out;
  // ev is the first document's start.
  std::vector<std::uint32_t> open;
  std::unordered_map<std::string, std::uint32_t> anchors;
  auto& nodes = out.doc.nodes;
  // The first node seen with no container open becomes the root. Every later node is appended to
  // the innermost open container, so a map's children alternate key, value in event order.
  auto attach = [&](std::uint32_t idx) {
    if (open.empty()) {
      out.doc.root = idx;
      out.doc.empty = false;
      return;
    }
    nodes[open.back()].children.push_back(idx);
  };
  auto tag_of = [](yaml_char_t* t) { return t ? std::string(reinterpret_cast<const char*>(t)) : std::string(); };
  for (;;) {
    if (auto st = next(); !st) return std::unexpected(st.error());
    const auto& e = ev.e;
    if (e.type == YAML_DOCUMENT_END_EVENT) break;
    YNode n;
    n.line = static_cast<std::uint32_t>(e.start_mark.line);
    n.column = static_cast<std::uint32_t>(e.start_mark.column);
    const char* anchor = nullptr;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        n.kind = YNode::Kind::Scalar;
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n.tag = tag_of(e.data.scalar.tag);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style = Style::Single; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style = Style::Double; break;
          case YAML_LITERAL_SCALAR_STYLE: n.style = Style::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: n.style = Style::Folded; break;
          default: n.style = Style::Plain;
        }
        anchor = reinterpret_cast<const char*>(e.data.scalar.anchor);
        nodes.push_back(std::move(n));
        const auto idx = static_cast<std::uint32_t>(nodes.size() - 1);
        attach(idx);
        // Scalar anchors are registered at once. A repeated anchor name replaces the earlier
        // entry, so later aliases refer to the newest node.
        if (anchor) anchors[anchor] = idx;
        break;
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (it == anchors.end())
          return std::unexpected("unknown anchor at " + mark_text(e.start_mark.line, e.start_mark.column));
        n.kind = YNode::Kind::Alias;
        // The alias keeps only the target index, but its own line and column are still recorded so
        // errors can point at the alias.
        n.target = it->second;
        nodes.push_back(std::move(n));
        attach(static_cast<std::uint32_t>(nodes.size() - 1));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // open.size() counts the enclosing containers, so the 129th nested collection start fails.
        if (open.size() >= kMaxDepth)
          return std::unexpected("recursion limit exceeded at " + mark_text(e.start_mark.line, e.start_mark.column));
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        n.kind = seq ? YNode::Kind::Seq : YNode::Kind::Map;
        n.tag = tag_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        // The anchor is registered when the node is complete, so an alias
        // can never refer to a node that contains it.
        n.text = tag_of(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        nodes.push_back(std::move(n));
        const auto idx = static_cast<std::uint32_t>(nodes.size() - 1);
        attach(idx);
        open.push_back(idx);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        const auto idx = open.back();
        open.pop_back();
        YNode& c = nodes[idx];
        // Each child closed earlier, so its size is final. Example: a map holding one key and a
        // sequence of two scalars gives the sequence 3 and the map 1+1+3=5.
        for (auto ch : c.children) c.size += nodes[ch].size;
        if (!c.text.empty()) {
          // The anchor is registered only now that the size is known; text is then cleared because
          // containers carry none.
          anchors[c.text] = idx;
          c.text.clear();
        }
        break;
      }
      default: break;
    }
  }
  // What follows the first document.
  if (!ev.next(parser)) {
    out.trailing_error = parser.error();
  } else if (ev.e.type == YAML_DOCUMENT_START_EVENT) {
    out.more = true;
  }
  return out;
}

// ---- Scalar rules. ----

bool is_null_word(std::string_view t) { return t == "~" || t == "null" || t == "Null" || t == "NULL"; }
// Only the listed case forms match; "tRUE" or "yes" stay text.
std::optional<bool> bool_word(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}
// An empty string fails, so a base prefix with no digits after it is not a number.
bool all_of(std::string_view t, bool (*ok)(char)) {
  if (t.empty()) return false;
  for (char c : t)
    if (!ok(c)) return false;
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool bin(char c) { return c == '0' || c == '1'; }

// Digits after an optional base prefix, no sign, no leading zero in decimal.
std::optional<std::uint64_t> unsigned_digits(std::string_view t) {
  int base = 10;
  bool (*ok)(char) = dec;
  // Lowercase prefixes only: "0x1F" reads 31, "0o17" reads 15 and "0b101" reads 5. "012" is
  // rejected for its leading zero, while "0" alone passes.
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    ok = base == 16 ? hex : base == 8 ? oct : bin;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    return std::nullopt;
  }
  if (!all_of(t, ok)) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
  // Values above UINT64_MAX make from_chars report out of range, which gives nullopt.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Unsigned integer text: one leading '+' dropped.
std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  // Only one '+' is dropped, so "++1" fails at the digit check.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  return unsigned_digits(t);
}

// A negative integer: '-' then digits as above. Magnitudes beyond the signed
// range are not integers here.
std::optional<std::int64_t> parse_negative(std::string_view t) {
  if (t.size() < 2 || t[0] != '-') return std::nullopt;
  auto m = unsigned_digits(t.substr(1));
  // Magnitudes up to 2^63 are allowed: "-9223372036854775808" gives INT64_MIN through unsigned
  // negation, and "-0" gives 0.
  if (!m || *m > (std::uint64_t{1} << 63)) return std::nullopt;
  return static_cast<std::int64_t>(0 - *m);
}

std::optional<double> parse_float(std::string_view t) {
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    // A sign after the dropped '+' is rejected, e.g. "+-1".
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
  }
  // Only the listed case forms are accepted, optionally after '+'. "-.nan" fails later because it
  // has no digits.
  if (t == ".inf" || t == ".Inf" || t == ".INF") return HUGE_VAL;
  if (t == "-.inf" || t == "-.Inf" || t == "-.INF") return -HUGE_VAL;
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::nan("");
  std::string_view b = t;
  if (!b.empty() && b[0] == '-') b.remove_prefix(1);
  // Checks the text against this grammar: digits, an optional point and fraction, an optional
  // signed exponent, with at least one digit around the point. "1.", ".5" and "2e-3" pass; "." and
  // "1e" fail.
  std::size_t k = 0, int_digits = 0, frac_digits = 0;
  while (k < b.size() && dec(b[k])) ++k, ++int_digits;
  if (k < b.size() && b[k] == '.') {
    ++k;
    while (k < b.size() && dec(b[k])) ++k, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (k < b.size() && (b[k] == 'e' || b[k] == 'E')) {
    ++k;
    if (k < b.size() && (b[k] == '+' || b[k] == '-')) ++k;
    std::size_t e = 0;
    while (k < b.size() && dec(b[k])) ++k, ++e;
    if (e == 0) return std::nullopt;
  }
  if (k != b.size()) return std::nullopt;
  // from_chars wants digits before the point and takes no '+'.
  std::string s(t);
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is no number.
    double probe = std::strtod(s.c_str(), nullptr);
    if (std::isinf(probe)) return std::nullopt;
    return (t[0] == '-') ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// True for decimal runs with a leading zero, signed or not, such as "007" or "-01"; plain reading
// then keeps them as text rather than floats. "0.5" is unaffected because the point is not a
// digit.
bool leading_zero_digits(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  return t.size() > 1 && t[0] == '0' && all_of(t, dec);
}

// The untyped reading of a scalar. Errors are the tag faults.
struct Untyped {
  // Only the member matching kind is meaningful.
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, Text } kind = Kind::Text;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

bool is_local(const std::string& tag) { return !tag.empty() && tag[0] == '!'; }

std::expected<Untyped, std::string> untyped(const YNode& n) {
  Untyped u;
  const std::string& t = n.text;
  // A local ('!') tag is an error for every scalar, whatever its text.
  if (is_local(n.tag)) return std::unexpected(std::string("untagged and internally tagged enums do not support enum input"));
  // Order matters: null words, booleans, unsigned, negative, float, then text. E.g. "" is null,
  // "true" bool, "+7" UInt 7, "-3" Int, "1e3" Float and "0123" text.
  auto plain_reading = [&](bool allow_text) -> bool {
    if (t.empty() || is_null_word(t)) {
      u.kind = Untyped::Kind::Null;
      return true;
    }
    if (auto b = bool_word(t)) {
      u.kind = Untyped::Kind::Bool;
      u.b = *b;
      return true;
    }
    if (auto v = parse_unsigned(t)) {
      u.kind = Untyped::Kind::UInt;
      u.u = *v;
      return true;
    }
    if (auto v = parse_negative(t)) {
      u.kind = Untyped::Kind::Int;
      u.i = *v;
      return true;
    }
    if (!leading_zero_digits(t)) {
      if (auto v = parse_float(t)) {
        u.kind = Untyped::Kind::Float;
        u.f = *v;
        return true;
      }
    }
    u.kind = Untyped::Kind::Text;
    return allow_text;
  };
  // A scalar with one of these four core tags must match that type whatever its quoting; a
  // bool-tagged "maybe" fails with "expected a boolean".
  if (n.tag == kNullTag || n.tag == kBoolTag || n.tag == kIntTag || n.tag == kFloatTag) {
    std::string expected;
    bool ok = false;
    if (n.tag == kNullTag) {
      ok = t.empty() || is_null_word(t);
      u.kind = Untyped::Kind::Null;
      expected = "null";
    } else if (n.tag == kBoolTag) {
      auto b = bool_word(t);
      ok = b.has_value();
      u.kind = Untyped::Kind::Bool;
      u.b = b.value_or(false);
      expected = "a boolean";
    } else if (n.tag == kIntTag) {
      if (auto v = parse_unsigned(t)) {
        ok = true;
        u.kind = Untyped::Kind::UInt;
        u.u = *v;
      } else if (auto w = parse_negative(t)) {
        ok = true;
        u.kind = Untyped::Kind::Int;
        u.i = *w;
      }
      expected = "an integer";
    } else {
      if (auto v = parse_float(t)) {
        ok = true;
        u.kind = Untyped::Kind::Float;
        u.f = *v;
      }
      expected = "a float";
    }
    if (!ok) return std::unexpected("invalid value: string \"" + t + "\", expected " + expected);
    return u;
  }
  // Any other tag, or any quoted or block style, keeps the scalar as text, so a quoted "12" stays
  // a string.
  if (!n.tag.empty() || n.style != Style::Plain) return u;  // text
  plain_reading(true);
  return u;
}

std::string describe_untyped(const Untyped& u, const std::string& text) {
  switch (u.kind) {
    case Untyped::Kind::Null: return "unit value";
    case Untyped::Kind::Bool: return u.b ? "boolean `true`" : "boolean `false`";
    case Untyped::Kind::UInt: return "integer `" + fmt_uint(u.u) + "`";
    case Untyped::Kind::Int: return "integer `" + fmt_int(u.i) + "`";
    case Untyped::Kind::Float: return "floating point `" + json::describe_float(u.f) + "`";
    case Untyped::Kind::Text: return "string \"" + text + "\"";
  }
  return {};
}

// ---- The cursor. ----

struct PathSeg {
  // Each segment lives on the stack of the frame that built it, so a path pointer stays valid only
  // while that frame's callback or recursion runs.
  const PathSeg* parent;
  std::string_view key;
  std::size_t index;
  bool is_index;
};

// Collects the segments from innermost to root, then emits them outermost first: keys joined by
// '.', indexes in brackets. The chain a, [2], b gives "a[2].b".
std::string path_text(const PathSeg* p) {
  if (!p) return {};
  std::vector<const PathSeg*> chain;
  for (; p; p = p->parent) chain.push_back(p);
  std::string s;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->is_index) {
      s += '[';
      s += fmt_uint((*it)->index);
      s += ']';
    } else {
      if (!s.empty()) s += '.';
      s += (*it)->key;
    }
  }
  return s;
}

class YamlFormat {
 public:
  static constexpr bool kArrayForm = false;
  // node is the resolved target, while mark is where the reference was met, so errors at an alias
  // point at the alias rather than at its anchor.
  struct V {
    std::uint32_t node;  // alias already followed
    Mark mark;           // where the value was reached
    const PathSeg* path;
    std::size_t depth;
  };
  struct Other {
    TemplateValue value;
    std::string deferred;  // a key fault found while converting, reported after the checks
  };

  explicit YamlFormat(const Document& d) : d_(d) {
    // The budget grows with the document: 50 nodes allow 15000 node visits through aliases over
    // the whole read.
    budget_ = 100 * static_cast<std::uint64_t>(d.nodes.size()) + 10000;
  }

  const YNode& node(V v) const { return d_.nodes[v.node]; }

  // Follows an alias, paying for the expansion.
  std::expected<std::uint32_t, std::string> resolve(std::uint32_t idx, Mark m, const PathSeg* path) {
    // A non-alias node costs nothing. Each alias followed costs its target's whole subtree size,
    // so an alias to a 5-node map adds 5 each time, and nested aliases are charged again on every
    // expansion.
    if (d_.nodes[idx].kind != YNode::Kind::Alias) return idx;
    idx = d_.nodes[idx].target;
    spent_ += d_.nodes[idx].size;
    if (spent_ > budget_) return std::unexpected(located(path, m, "repetition limit exceeded"));
    return idx;
  }

  // Produces "path: message at line L column C", with the path prefix left out at the root.
  std::string located(const PathSeg* path, Mark m, std::string message) const {
    std::string s = path_text(path);
    if (!s.empty()) s += ": ";
    s += message;
    s += " at " + mark_text(m.line, m.column);
    return s;
  }

  std::expected<V, std::string> child(std::uint32_t idx, const PathSeg* path, std::size_t depth) {
    Mark m{d_.nodes[idx].line, d_.nodes[idx].column};
    auto r = resolve(idx, m, path);
    if (!r) return std::unexpected(r.error());
    // The root is read at depth 1 and each level adds one, so depth 129 fails. The check runs
    // after the alias is charged.
    if (depth > kMaxDepth) return std::unexpected(located(path, m, "recursion limit exceeded"));
    return V{*r, m, path, depth};
  }

  std::string error_at(V v, std::string message) { return located(v.path, v.mark, std::move(message)); }

  std::string describe(V v) const {
    const YNode& n = node(v);
    if (n.kind == YNode::Kind::Seq) return "sequence";
    if (n.kind == YNode::Kind::Map) return "map";
    auto u = untyped(n);
    // A scalar with a tag fault is described by its raw text.
    if (!u) return "string \"" + n.text + "\"";
    return describe_untyped(*u, n.text);
  }

  // The record's path, the repeated key's position.
  std::string duplicate_at(V record, V value, std::string message) {
    return located(record.path, value.mark, std::move(message));
  }

  Shape shape(V v) {
    const YNode& n = node(v);
    if (n.kind == YNode::Kind::Map) return Shape::Map;
    if (n.kind == YNode::Kind::Seq) return Shape::Seq;
    // Only an untagged plain scalar with no text is Empty, e.g. a key with nothing after its
    // colon; a quoted "" is Other.
    if (n.style == Style::Plain && n.text.empty() && n.tag.empty()) return Shape::Empty;
    return Shape::Other;
  }

  // An untagged plain "", "~" or null word means absent. A null-tagged plain scalar must hold a
  // null word or the read fails. Quoted scalars, containers and other tags are never null.
  std::expected<bool, std::string> null_for_optional(V v) {
    const YNode& n = node(v);
    if (n.kind != YNode::Kind::Scalar || n.style != Style::Plain) return false;
    if (n.tag.empty()) return n.text.empty() || is_null_word(n.text);
    if (n.tag == kNullTag) {
      if (is_null_word(n.text)) return true;
      return std::unexpected(error_at(v, "invalid value: string \"" + n.text + "\", expected null"));
    }
    return false;
  }

  std::string type_error(V v, std::string_view expected) {
    return error_at(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
  }

  template <class Cb>
  Status entries(V v, KeyRole role, Cb&& cb) {
    const YNode& n = node(v);
    // Children alternate key and value, so k steps by two.
    for (std::size_t k = 0; k + 1 < n.children.size(); k += 2) {
      auto key = child(n.children[k], v.path, v.depth + 1);
      if (!key) return bad(key.error());
      const YNode& kn = node(*key);
      if (kn.kind != YNode::Kind::Scalar)
        return bad(type_error(*key, role == KeyRole::Field ? "field identifier" : "a string"));
      // The key is reported at the map's own path; only the value gets the key appended to its
      // path.
      PathSeg seg{v.path, kn.text, 0, false};
      auto val = child(n.children[k + 1], &seg, v.depth + 1);
      if (!val) return bad(val.error());
      if (auto st = cb(std::string_view(kn.text), *val); !st) return st;
    }
    return {};
  }
  Status end_map(V) { return {}; }

  template <class Cb, class Short>
  Status elements(V v, std::size_t, Cb&&, Short&&) {
    // This format has no array form, so any request to read elements fails.
    return bad(error_at(v, "invalid type: sequence"));
  }

  Status skip(V) { return {}; }

  Status read_text(V v, std::string& out) {
    const YNode& n = node(v);
    // Any scalar is taken as text whatever its style or tag, so a plain 12 reads as "12".
    if (n.kind != YNode::Kind::Scalar) return bad(type_error(v, "a string"));
    out = n.text;
    return {};
  }

  Status read_float(V v, double& out) {
    const YNode& n = node(v);
    // Only plain scalars, or literal block scalars tagged as float, are parsed; a quoted "1.5" is
    // a type error.
    const bool accepted = n.kind == YNode::Kind::Scalar &&
                          (n.style == Style::Plain || (n.style == Style::Literal && n.tag == kFloatTag));
    if (!accepted) return bad(type_error(v, "f64"));
    auto f = parse_float(n.text);
    if (!f) return bad(type_error(v, "f64"));
    out = *f;
    return {};
  }

  Status read_uint(V v, std::string_view word, std::uint64_t max, std::uint64_t& out) {
    const YNode& n = node(v);
    const bool accepted = n.kind == YNode::Kind::Scalar &&
                          (n.style == Style::Plain || (n.style == Style::Literal && n.tag == kIntTag));
    if (!accepted) return bad(type_error(v, word));
    auto u = parse_unsigned(n.text);
    // Text that does not parse, including "-1", is a type error; a parsed value over max is a
    // value error, e.g. "300" with max 255.
    if (!u) return bad(type_error(v, word));
    if (*u > max) return bad(error_at(v, "invalid value: integer `" + fmt_uint(*u) + "`, expected " + std::string(word)));
    out = *u;
    return {};
  }

  Status read_text_list(V v, std::vector<std::string>& out) {
    const YNode& n = node(v);
    if (n.kind != YNode::Kind::Seq) return bad(type_error(v, "a sequence"));
    for (std::size_t k = 0; k < n.children.size(); ++k) {
      PathSeg seg{v.path, {}, k, true};
      auto item = child(n.children[k], &seg, v.depth + 1);
      if (!item) return bad(item.error());
      if (auto st = read_text(*item, out.emplace_back()); !st) return st;
    }
    return {};
  }

  Status read_pair(V v, std::pair<double, double>& out) {
    const YNode& n = node(v);
    if (n.kind != YNode::Kind::Seq) return bad(type_error(v, "an array of length 2"));
    const std::size_t count = n.children.size();
    if (count < 2)
      return bad(error_at(v, "invalid length " + std::to_string(count) + ", expected an array of length 2"));
    double* slots[2] = {&out.first, &out.second};
    for (std::size_t k = 0; k < 2; ++k) {
      PathSeg seg{v.path, {}, k, true};
      auto item = child(n.children[k], &seg, v.depth + 1);
      if (!item) return bad(item.error());
      if (auto st = read_float(*item, *slots[k]); !st) return st;
    }
    // Both elements are read first, so a bad element is reported ahead of an excess length.
    if (count > 2) return bad(error_at(v, "invalid length " + std::to_string(count) + ", expected sequence of 2 elements"));
    return {};
  }

  Status read_other(V v, Other& out) { return convert(v, out.value, out.deferred); }

  Status finish_others(V, std::vector<std::pair<std::string, Other>>& pending,
                       std::map<std::string, TemplateValue>& into) {
    for (auto& [k, o] : pending) {
      // The first deferred fault stops the merge; entries before it are already moved into `into`.
      if (!o.deferred.empty()) return bad(std::move(o.deferred));
      into[std::move(k)] = std::move(o.value);
    }
    return {};
  }

 private:
  // The untyped reading of a node into a value. Tag faults end the read at
  // once; a key that is not text is kept in `deferred`.
  Status convert(V v, TemplateValue& out, std::string& deferred) {
    const YNode& n = node(v);
    // Local tags are rejected on collections as well as scalars.
    if (is_local(n.tag)) return bad(error_at(v, "untagged and internally tagged enums do not support enum input"));
    switch (n.kind) {
      case YNode::Kind::Scalar: {
        auto u = untyped(n);
        if (!u) return bad(error_at(v, u.error()));
        switch (u->kind) {
          case Untyped::Kind::Null: out.v = std::monostate{}; break;
          case Untyped::Kind::Bool: out.v = u->b; break;
          case Untyped::Kind::UInt: out.v = u->u; break;
          case Untyped::Kind::Int:
            // Only a zero magnitude such as "-0" reaches this branch; it is stored as unsigned 0,
            // as a UInt would be.
            if (u->i >= 0) out.v = static_cast<std::uint64_t>(u->i);
            else out.v = u->i;
            break;
          case Untyped::Kind::Float:
            // Infinities and NaN become the empty monostate value.
            if (std::isfinite(u->f)) out.v = u->f;
            else out.v = std::monostate{};
            break;
          case Untyped::Kind::Text: out.v = n.text; break;
        }
        return {};
      }
      case YNode::Kind::Seq: {
        TemplateValue::List list;
        list.reserve(n.children.size());
        for (std::size_t k = 0; k < n.children.size(); ++k) {
          PathSeg seg{v.path, {}, k, true};
          auto item = child(n.children[k], &seg, v.depth + 1);
          if (!item) return bad(item.error());
          if (auto st = convert(*item, list.emplace_back(), deferred); !st) return st;
        }
        out.v = std::move(list);
        return {};
      }
      case YNode::Kind::Map: {
        TemplateValue::Table table;
        for (std::size_t k = 0; k + 1 < n.children.size(); k += 2) {
          auto key = child(n.children[k], v.path, v.depth + 1);
          if (!key) return bad(key.error());
          const YNode& kn = node(*key);
          std::string name;
          bool text_key = false;
          if (kn.kind == YNode::Kind::Scalar) {
            auto u = untyped(kn);
            if (!u) return bad(error_at(*key, u.error()));
            text_key = u->kind == Untyped::Kind::Text;
          }
          // Only the first non-text key is recorded: "a string key" for the first pair, "a string"
          // after. Conversion continues, so a later tag fault still ends the read first.
          // Collection keys count as non-text and take their empty text as the name.
          if (!text_key && deferred.empty())
            deferred = type_error(*key, k == 0 ? "a string key" : "a string");
          name = kn.text;
          PathSeg seg{v.path, kn.text, 0, false};
          auto val = child(n.children[k + 1], &seg, v.depth + 1);
          if (!val) return bad(val.error());
          TemplateValue value;
          if (auto st = convert(*val, value, deferred); !st) return st;
          // A repeated key overwrites the earlier value.
          table[std::move(name)] = std::move(value);
        }
        out.v = std::move(table);
        return {};
      }
      // child has already resolved every alias, and anchors are only registered on scalars and
      // collections, so no cursor reaches here holding an Alias.
      case YNode::Kind::Alias: break;
    }
    return {};
  }

  const Document& d_;
  std::uint64_t budget_;
  std::uint64_t spent_ = 0;
};

}  // namespace
}  // namespace tmpl

std::expected<SpecTemplate, std::string> SpecTemplate::visit_yaml(std::string_view text) {
  auto loaded = tmpl::load(text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  SpecTemplate t;
  if (loaded->doc.empty) {
    // No document, or one without content: a mapping with no keys.
    return std::unexpected(tmpl::missing_field("metadata"));
  }
  tmpl::YamlFormat f(loaded->doc);
  // The root starts with an empty path at depth 1.
  auto root = f.child(loaded->doc.root, nullptr, 1);
  if (!root) return std::unexpected(std::move(root.error()));
  tmpl::Engine<tmpl::YamlFormat> engine(f);
  if (auto st = engine.record(*root, tmpl::kSpecTemplate, &t); !st) return std::unexpected(std::move(st.error()));
  // These checks run only after the first document has been read, so its errors come before the
  // multi-document and trailing-syntax reports.
  if (loaded->more)
    return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
  if (!loaded->trailing_error.empty()) return std::unexpected(std::move(loaded->trailing_error));
  return t;
}

}  // namespace kv
