/*
 * Parses TOML text into a tree of Node values and formats parse errors as a source excerpt with
 * carets. The Parser moves one byte cursor through the text and dispatches each line to a table
 * header or a key/value pair. Values recurse through arrays and inline tables, and scalar tokens
 * are classified as date-time, integer or float. Each table records how it was made (root,
 * implicit header prefix, header, dotted key or inline), and that origin decides whether later
 * headers or dotted keys may extend it.
 */
#include "template/toml.hpp"

#include <charconv>
#include <cmath>

#include "util/display.hpp"
#include "util/utf8.hpp"

namespace kv::toml {
namespace {

// Caps both the number of parts in a dotted key and the nesting depth passed to value, so deeply
// nested arrays or inline tables fail with an error instead of recursing without limit.
constexpr int kMaxDepth = 128;

using U128 = unsigned __int128;

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of a dotted key with its byte span, used to point error messages at the offending part.
struct KeyPart {
  std::string name;
  std::uint32_t begin, end;
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // current starts as the root and is switched by each header, so key/value lines land in the
  // table named by the last header. Blank lines and comment-only lines go straight to line_end.
  std::expected<Node, Error> document() {
    Node root;
    root.type = Node::Type::Table;
    root.origin = Node::Origin::Root;
    Node* current = &root;
    current_path_ = "";
    for (;;) {
      skip_ws();
      if (at_end()) break;
      char c = s_[i_];
      if (c == '#' || c == '\n' || c == '\r') {
        if (auto st = line_end(); !st) return std::unexpected(st.error());
        continue;
      }
      if (c == '[') {
        auto t = header(root);
        if (!t) return std::unexpected(t.error());
        current = *t;
      } else {
        if (auto st = key_value(*current, 0); !st) return std::unexpected(st.error());
      }
      // Every header or pair must be followed by a line end, so a = 1 b = 2 on one line fails with
      // expected newline.
      if (auto st = line_end(); !st) return std::unexpected(st.error());
    }
    return root;
  }

 private:
  using Status = std::expected<void, Error>;

  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  Error err(std::string m, std::size_t b, std::size_t e) const {
    return Error{std::move(m), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)};
  }
  Error here(std::string m) const { return err(std::move(m), i_, i_ + 1); }
  std::unexpected<Error> fail_here(std::string m) const { return std::unexpected(here(std::move(m))); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // A comment runs to the end of the line; control characters other than tab
  // are not allowed in it.
  Status comment() {
    // Skips the `#`. The loop stops before an LF or a CRLF pair and leaves it for newline; a lone
    // CR is a control character and fails.
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '\r' && peek(1) == '\n') break;
      if ((c < 0x20 && c != '\t') || c == 0x7F) return fail_here("invalid comment character");
      // Multibyte characters are checked and skipped whole by their UTF-8 length; a length of 0
      // marks a malformed sequence.
      if (c >= 0x80) {
        std::size_t n = utf8_length(s_, i_);
        if (n == 0) return fail_here("invalid UTF-8");
        i_ += n;
        continue;
      }
      ++i_;
    }
    return {};
  }

  // Accepts LF or CRLF only; a CR not followed by LF is an error.
  Status newline() {
    if (peek() == '\n') {
      ++i_;
      return {};
    }
    if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
      return {};
    }
    return fail_here("expected newline");
  }

  // After a key/value pair or a header: white space, an optional comment,
  // then a line break or the end of the text.
  Status line_end() {
    skip_ws();
    if (at_end()) return {};
    if (peek() == '#') {
      if (auto st = comment(); !st) return st;
      if (at_end()) return {};
    }
    if (peek() == '\n' || peek() == '\r') return newline();
    return fail_here("expected newline, `#`");
  }

  // White space, comments and line breaks inside arrays and inline tables.
  Status skip_ws_comments_newlines() {
    // Loops until none of the three applies, so any mix of blank lines and comments between array
    // elements or inline table entries is skipped.
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        if (auto st = comment(); !st) return st;
        continue;
      }
      if (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
        if (auto st = newline(); !st) return st;
        continue;
      }
      return {};
    }
  }

  // Quoted keys go through the same string readers as values, so escapes work in double-quoted
  // keys; a triple quote is refused before any reading.
  std::expected<KeyPart, Error> simple_key() {
    KeyPart k{{}, static_cast<std::uint32_t>(i_), 0};
    char c = peek();
    if (c == '"') {
      if (peek(1) == '"' && peek(2) == '"') return fail_here("multiline strings are not allowed for key");
      auto s = basic_string();
      if (!s) return std::unexpected(s.error());
      k.name = std::move(*s);
    } else if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') return fail_here("multiline strings are not allowed for key");
      auto s = literal_string();
      if (!s) return std::unexpected(s.error());
      k.name = std::move(*s);
    } else if (is_bare(c)) {
      std::size_t b = i_;
      while (i_ < s_.size() && is_bare(s_[i_])) ++i_;
      k.name.assign(s_.substr(b, i_ - b));
    } else {
      return fail_here("invalid key");
    }
    k.end = static_cast<std::uint32_t>(i_);
    return k;
  }

  std::expected<std::vector<KeyPart>, Error> dotted_key() {
    std::vector<KeyPart> parts;
    for (;;) {
      skip_ws();
      auto k = simple_key();
      if (!k) return std::unexpected(k.error());
      parts.push_back(std::move(*k));
      // Checked after each push, so a key of 129 parts fails and points at its last part.
      if (parts.size() > kMaxDepth) return std::unexpected(err("recursion limit exceeded", parts.back().begin, parts.back().end));
      skip_ws();
      if (peek() != '.') return parts;
      ++i_;
    }
  }

  static std::string join(const std::vector<KeyPart>& parts, std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) {
      if (k) s += '.';
      s += parts[k].name;
    }
    return s;
  }

  static Node new_table(Node::Origin origin, std::uint32_t b, std::uint32_t e) {
    Node t;
    t.type = Node::Type::Table;
    t.origin = origin;
    t.begin = b;
    t.end = e;
    return t;
  }

  // Handles [a.b] and [[a.b]]. Missing prefix parts are created as Implicit tables; an existing
  // prefix must be a non-inline table or an array of tables.
  std::expected<Node*, Error> header(Node& root) {
    const std::size_t start = i_;
    bool aot = peek(1) == '[';
    i_ += aot ? 2 : 1;
    auto key = dotted_key();
    if (!key) return std::unexpected(key.error());
    skip_ws();
    if (peek() != ']') return fail_here("invalid table header");
    ++i_;
    if (aot) {
      if (peek() != ']') return fail_here("invalid table header");
      ++i_;
    }
    const auto hb = static_cast<std::uint32_t>(start), he = static_cast<std::uint32_t>(i_);
    auto& parts = *key;
    Node* t = &root;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      auto it = t->table.find(parts[k].name);
      if (it == t->table.end()) {
        it = t->table.emplace(parts[k].name, new_table(Node::Origin::Implicit, parts[k].begin, parts[k].end)).first;
      }
      Node* n = &it->second;
      // Passing through an array of tables enters its latest element: after [[fruit]] twice,
      // [fruit.info] adds info to the second fruit.
      if (n->type == Node::Type::Array && n->array_of_tables) {
        n = &n->items.back();
      } else if (n->type != Node::Type::Table || n->origin == Node::Origin::Inline) {
        return std::unexpected(err("invalid table header\nduplicate key `" + parts[k].name + "` in " + where(parts, k),
                                   hb, he));
      }
      t = n;
    }
    const KeyPart& last = parts.back();
    auto it = t->table.find(last.name);
    // Each [[x]] appends a fresh Header table, creating the array on first use; a key already
    // bound to anything else, including a table, is a duplicate.
    if (aot) {
      if (it == t->table.end()) {
        Node arr;
        arr.type = Node::Type::Array;
        arr.array_of_tables = true;
        arr.begin = hb;
        arr.end = he;
        it = t->table.emplace(last.name, std::move(arr)).first;
      } else if (it->second.type != Node::Type::Array || !it->second.array_of_tables) {
        return std::unexpected(err("invalid table header\nduplicate key `" + last.name + "` in " +
                                       where(parts, parts.size() - 1),
                                   hb, he));
      }
      it->second.items.push_back(new_table(Node::Origin::Header, hb, he));
      return &it->second.items.back();
    }
    // A plain header may define a new table, or promote an Implicit one exactly once: [a.b] then
    // [a] is allowed, but a second [a] fails because a is now a Header table.
    if (it == t->table.end()) {
      it = t->table.emplace(last.name, new_table(Node::Origin::Header, hb, he)).first;
      return &it->second;
    }
    Node& n = it->second;
    if (n.type == Node::Type::Table && n.origin == Node::Origin::Implicit) {
      n.origin = Node::Origin::Header;
      n.begin = hb;
      n.end = he;
      return &n;
    }
    return std::unexpected(
        err("invalid table header\nduplicate key `" + last.name + "` in " + where(parts, parts.size() - 1), hb, he));
  }

  static std::string where(const std::vector<KeyPart>& parts, std::size_t n) {
    if (n == 0) return "document root";
    return "table `" + join(parts, n) + "`";
  }

  // key = value into table `t`; `depth` is the nesting of inline tables.
  Status key_value(Node& t, int depth) {
    // Prefix parts may only create or reuse Dotted tables. After a.b = 1, a.c = 2 extends a, but
    // a.b.c = 1 fails because a.b is an integer; t = {x = 1} followed by t.y = 2 is also a
    // duplicate.
    auto key = dotted_key();
    if (!key) return std::unexpected(key.error());
    skip_ws();
    if (peek() != '=') return fail_here("expected `.`, `=`");
    ++i_;
    skip_ws();
    auto& parts = *key;
    Node* target = &t;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      auto it = target->table.find(parts[k].name);
      if (it == target->table.end()) {
        it = target->table.emplace(parts[k].name, new_table(Node::Origin::Dotted, parts[k].begin, parts[k].end)).first;
      } else if (it->second.type != Node::Type::Table || it->second.origin != Node::Origin::Dotted) {
        return std::unexpected(err("duplicate key `" + parts[k].name + "`", parts[k].begin, parts[k].end));
      }
      target = &it->second;
    }
    const KeyPart& last = parts.back();
    // The final part must be new in its table, so assigning the same key twice fails, as does
    // assigning a key that a dotted key already made a table.
    if (target->table.count(last.name))
      return std::unexpected(err("duplicate key `" + last.name + "`", last.begin, last.end));
    // Depth grows by the number of key parts, so dotted keys count toward the same limit as nested
    // arrays and inline tables.
    auto v = value(depth + static_cast<int>(parts.size()));
    if (!v) return std::unexpected(v.error());
    target->table.emplace(last.name, std::move(*v));
    return {};
  }

  std::expected<Node, Error> value(int depth) {
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    const std::size_t b = i_;
    Node n;
    char c = peek();
    if (c == '"' || c == '\'') {
      std::expected<std::string, Error> s;
      // Three equal quotes start a multi-line string. An empty "" followed by anything other than
      // a third quote stays a basic string.
      const bool multi = peek(1) == c && peek(2) == c;
      if (multi) s = ml_string(c);
      else s = c == '"' ? basic_string() : literal_string();
      if (!s) return std::unexpected(s.error());
      n.type = Node::Type::String;
      n.text = std::move(*s);
    } else if (c == '[') {
      if (auto st = array(n, depth); !st) return std::unexpected(st.error());
    } else if (c == '{') {
      if (auto st = inline_table(n, depth); !st) return std::unexpected(st.error());
    } else if (c == 't' || c == 'f') {
      std::string_view word = c == 't' ? "true" : "false";
      // The word must match exactly and must not run on into bare-key characters, so trueish
      // fails. A t or f that matches neither word gets the same message as an unquoted string.
      if (s_.substr(i_, word.size()) != word || (i_ + word.size() < s_.size() && is_bare(s_[i_ + word.size()])))
        return fail_here("invalid string\nexpected `\"`, `'`");
      i_ += word.size();
      n.type = Node::Type::Bool;
      n.boolean = c == 't';
    } else if (c == '+' || c == '-' || is_digit(c) || c == 'i' || c == 'n') {
      if (auto st = scalar(n); !st) return std::unexpected(st.error());
    } else if (at_end() || c == '\n' || c == '\r' || c == '#') {
      return fail_here("invalid string\nexpected `\"`, `'`");
    } else {
      return fail_here("invalid string\nexpected `\"`, `'`");
    }
    n.begin = static_cast<std::uint32_t>(b);
    n.end = static_cast<std::uint32_t>(i_);
    return n;
  }

  // After a comma the loop checks for ] first, so a trailing comma is accepted. Line breaks and
  // comments may appear between elements.
  Status array(Node& n, int depth) {
    n.type = Node::Type::Array;
    ++i_;
    for (;;) {
      if (auto st = skip_ws_comments_newlines(); !st) return st;
      if (peek() == ']') {
        ++i_;
        return {};
      }
      if (at_end()) return fail_here("invalid array\nexpected `]`");
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      n.items.push_back(std::move(*v));
      if (auto st = skip_ws_comments_newlines(); !st) return st;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return {};
      }
      return fail_here("invalid array\nexpected `]`");
    }
  }

  // Entries go through key_value with this node as the table, so dotted keys and duplicate checks
  // work as they do at top level; line breaks and a trailing comma are also accepted here.
  Status inline_table(Node& n, int depth) {
    n.type = Node::Type::Table;
    n.origin = Node::Origin::Inline;
    ++i_;
    for (;;) {
      if (auto st = skip_ws_comments_newlines(); !st) return st;
      if (peek() == '}') {
        ++i_;
        break;
      }
      if (at_end()) return fail_here("invalid inline table\nexpected `}`");
      if (auto st = key_value(n, depth + 1); !st) return st;
      if (auto st = skip_ws_comments_newlines(); !st) return st;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        break;
      }
      return fail_here("invalid inline table\nexpected `}`");
    }
    // This runs only after all entries are read, because key_value needs the Dotted origin to
    // extend a prefix shared by two entries, as in {a.b = 1, a.c = 2}.
    freeze(n);
    return {};
  }

  // Tables made by dotted keys inside an inline table are as closed as it is.
  static void freeze(Node& n) {
    for (auto& [k, v] : n.table)
      if (v.type == Node::Type::Table && v.origin == Node::Origin::Dotted) {
        v.origin = Node::Origin::Inline;
        freeze(v);
      }
  }

  std::expected<std::uint32_t, Error> hex_escape(int digits) {
    std::uint32_t v = 0;
    const std::size_t b = i_;
    for (int k = 0; k < digits; ++k) {
      int d = hex_digit(peek());
      if (d < 0) return std::unexpected(err("invalid unicode " + std::to_string(digits) + "-digit hex code", b, i_ + 1));
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
      return std::unexpected(err("invalid unicode " + std::to_string(digits) + "-digit hex code\nvalue is out of range", b, i_));
    return v;
  }

  Status escape(std::string& out) {
    ++i_;  // backslash
    char c = peek();
    ++i_;
    switch (c) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case 'e': out += '\x1B'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'x': case 'u': case 'U': {
        auto v = hex_escape(c == 'x' ? 2 : c == 'u' ? 4 : 8);
        if (!v) return std::unexpected(v.error());
        put_utf8(out, *v);
        return {};
      }
      default:
        return std::unexpected(err("invalid escape sequence\nexpected `b`, `f`, `n`, `r`, `t`, `e`, `u`, `U`, `x`, `\\`, `\"`",
                                   i_ - 1, i_));
    }
  }

  // One character of string content: valid UTF-8, no control characters but tab.
  Status content_char(std::string& out) {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail_here("invalid basic string");
    if (c >= 0x80) {
      std::size_t n = utf8_length(s_, i_);
      if (n == 0) return fail_here("invalid UTF-8");
      out.append(s_.data() + i_, n);
      i_ += n;
      return {};
    }
    out += static_cast<char>(c);
    ++i_;
    return {};
  }

  // A line break or the end of the text before the closing quote fails, with a span from the
  // opening quote to the cursor.
  std::expected<std::string, Error> basic_string() {
    const std::size_t b = i_;
    ++i_;
    std::string out;
    for (;;) {
      if (at_end() || peek() == '\n' || peek() == '\r')
        return std::unexpected(err("invalid basic string", b, i_));
      char c = peek();
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        if (auto st = escape(out); !st) return std::unexpected(st.error());
        continue;
      }
      if (auto st = content_char(out); !st) return std::unexpected(st.error());
    }
  }

  // Unlike basic_string there are no escapes: a backslash is kept as written, so a single quote
  // can never appear inside.
  std::expected<std::string, Error> literal_string() {
    const std::size_t b = i_;
    ++i_;
    std::string out;
    for (;;) {
      if (at_end() || peek() == '\n' || peek() == '\r')
        return std::unexpected(err("invalid literal string", b, i_));
      if (peek() == '\'') {
        ++i_;
        return out;
      }
      if (auto st = content_char(out); !st) return std::unexpected(st.error());
    }
  }

  // Multi-line strings, between three `quote`s: a line break right after the
  // opening delimiter is dropped; up to two quotes may stand right before the
  // closing delimiter. Only the basic ones (""") take escapes.
  std::expected<std::string, Error> ml_string(char quote) {
    const bool basic = quote == '"';
    const std::size_t b = i_;
    i_ += 3;
    std::string out;
    if (peek() == '\n') ++i_;
    else if (peek() == '\r' && peek(1) == '\n') i_ += 2;
    for (;;) {
      if (at_end())
        return std::unexpected(err(basic ? "invalid multiline basic string" : "invalid multiline literal string", b, i_));
      char c = peek();
      // On three quotes the string ends, and up to two more quotes are taken as content: """a""""
      // yields a".
      if (c == quote && peek(1) == quote && peek(2) == quote) {
        i_ += 3;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) {
          out += quote;
          ++i_;
        }
        return out;
      }
      if (basic && c == '\\') {
        // A backslash at the end of a line joins it with the next non-blank text.
        std::size_t j = i_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j < s_.size() && (s_[j] == '\n' || (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n'))) {
          i_ = j;
          while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' ||
                                    (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n')))
            ++i_;
          continue;
        }
        if (auto st = escape(out); !st) return std::unexpected(st.error());
        continue;
      }
      if (c == '\n') {
        out += '\n';
        ++i_;
        continue;
      }
      // A CR is accepted only as part of CRLF; a bare CR falls through to content_char and fails.
      if (c == '\r' && peek(1) == '\n') {
        out += "\r\n";
        i_ += 2;
        continue;
      }
      if (auto st = content_char(out); !st) return std::unexpected(st.error());
    }
  }

  // Numbers, booleans' neighbours and date-times: the token runs over the
  // characters that can belong to any of them, then is classified.
  Status scalar(Node& n) {
    const std::size_t b = i_;
    auto token_char = [](char c) {
      return is_bare(c) || c == '+' || c == '.' || c == ':';
    };
    while (i_ < s_.size() && token_char(s_[i_])) ++i_;
    // A date followed by a space and a time is one date-time.
    if (i_ - b == 10 && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':' && s_[b + 4] == '-') {
      ++i_;
      while (i_ < s_.size() && token_char(s_[i_])) ++i_;
    }
    std::string_view tok = s_.substr(b, i_ - b);
    if (looks_like_datetime(tok)) {
      if (!valid_datetime(tok)) return std::unexpected(err("invalid date-time", b, i_));
      n.type = Node::Type::Datetime;
      n.text.assign(tok);
      return {};
    }
    return number(n, tok, b);
  }

  // Only the start is checked here: four digits then a dash, or two digits then a colon.
  // valid_datetime does the full check.
  static bool looks_like_datetime(std::string_view t) {
    if (t.size() >= 5 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) && t[4] == '-') return true;
    return t.size() >= 3 && is_digit(t[0]) && is_digit(t[1]) && t[2] == ':';
  }

  static bool digits(std::string_view t, std::size_t at, std::size_t count, int& v) {
    if (at + count > t.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (!is_digit(t[at + k])) return false;
      v = v * 10 + (t[at + k] - '0');
    }
    return true;
  }

  // Times: HH:MM with optional :SS and fraction (seconds may be left out).
  static bool valid_time(std::string_view t, std::size_t& at) {
    // Advances `at` past the time and leaves what follows to the caller. Seconds up to 60 are
    // accepted, and a dot needs at least one digit after it, so 07:32:00. fails.
    int h, m, sec;
    if (!digits(t, at, 2, h) || at + 2 >= t.size() || t[at + 2] != ':' || !digits(t, at + 3, 2, m)) return false;
    if (h > 23 || m > 59) return false;
    at += 5;
    if (at < t.size() && t[at] == ':') {
      if (!digits(t, at + 1, 2, sec) || sec > 60) return false;
      at += 3;
      if (at < t.size() && t[at] == '.') {
        std::size_t k = at + 1;
        while (k < t.size() && is_digit(t[k])) ++k;
        if (k == at + 1) return false;
        at = k;
      }
    }
    return true;
  }

  // Accepts a local time, a local date, or a date with a time and an optional Z or ±HH:MM offset,
  // where the separator is T, t or space; the whole token must be consumed.
  static bool valid_datetime(std::string_view t) {
    std::size_t at = 0;
    if (t.size() >= 3 && t[2] == ':') return valid_time(t, at) && at == t.size();
    int y, mo, d;
    if (!digits(t, 0, 4, y) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' || !digits(t, 8, 2, d))
      return false;
    // February allows 29 here, and the next line removes it for non-leap years: 2024-02-29 and
    // 2000-02-29 pass, while 2023-02-29 and 1900-02-29 fail.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1]) return false;
    if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
    at = 10;
    if (at == t.size()) return true;
    if (t[at] != 'T' && t[at] != 't' && t[at] != ' ') return false;
    ++at;
    if (!valid_time(t, at)) return false;
    if (at == t.size()) return true;
    if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
    if (t[at] != '+' && t[at] != '-') return false;
    int oh, om;
    if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om)) return false;
    return oh <= 23 && om <= 59 && at + 6 == t.size();
  }

  // Digits with single underscores between them; copies the digits to `out`.
  static bool underscored(std::string_view t, bool (*ok)(char), std::string& out) {
    // The ends must be digits and each underscore must be followed by a digit, so 1_000 gives 1000
    // while _1, 1_ and 1__0 fail. Since the last character is never an underscore, t[k + 1] stays
    // in range.
    if (t.empty() || !ok(t.front()) || !ok(t.back())) return false;
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k] == '_') {
        if (!ok(t[k + 1])) return false;
        continue;
      }
      if (!ok(t[k])) return false;
      out += t[k];
    }
    return true;
  }

  // Sorts the token into inf/nan, a prefixed integer, a decimal integer or a float, by its prefix
  // and by whether a dot or an exponent letter appears. Every error spans the whole token.
  Status number(Node& n, std::string_view tok, std::size_t b) {
    auto bad = [&](std::string m) { return std::unexpected(err(std::move(m), b, b + tok.size())); };
    std::string_view body = tok;
    bool neg = false;
    bool signed_ = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      signed_ = true;
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      n.type = Node::Type::Float;
      n.number = body == "inf" ? HUGE_VAL : std::nan("");
      if (neg) n.number = -n.number;
      return {};
    }
    // Prefixed integers take no sign.
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_) return bad("invalid integer");
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      // All three bases take the digit value from hex_digit, which is also correct for octal and
      // binary digits once ok has filtered them.
      bool (*ok)(char) = base == 16 ? +[](char c) { return hex_digit(c) >= 0; }
                         : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                     : +[](char c) { return c == '0' || c == '1'; };
      std::string d;
      if (!underscored(body.substr(2), ok, d)) return bad("invalid integer");
      U128 v = 0;
      for (char c : d) {
        U128 next = v * static_cast<unsigned>(base) + static_cast<unsigned>(hex_digit(c));
        // Undoing the step recovers v only if the 128-bit multiply-add did not wrap, so a value
        // needing more than 128 bits fails.
        if ((next - static_cast<unsigned>(hex_digit(c))) / static_cast<unsigned>(base) != v) return bad("integer number overflowed");
        v = next;
      }
      n.type = Node::Type::Integer;
      n.magnitude = v;
      return {};
    }
    const auto dot = body.find('.');
    const auto exp = body.find_first_of("eE");
    if (dot == std::string_view::npos && exp == std::string_view::npos) {
      std::string d;
      if (!underscored(body, [](char c) { return is_digit(c); }, d)) return bad("invalid integer");
      // A lone 0 is fine but 007 fails; underscores were already removed, so 0_7 fails the same
      // way.
      if (d.size() > 1 && d[0] == '0') return bad("invalid integer\nleading zeros are not allowed");
      U128 v = 0;
      const U128 max = ~U128{0};
      for (char c : d) {
        unsigned dv = static_cast<unsigned>(c - '0');
        if (v > (max - dv) / 10) return bad("integer number overflowed");
        v = v * 10 + dv;
      }
      // Negative values may reach 2^127 in magnitude, while positive ones may use the full 128
      // bits. -0 is stored as a non-negative zero.
      if (neg && v > (U128{1} << 127)) return bad("integer number overflowed");
      n.type = Node::Type::Integer;
      n.negative = neg && v != 0;
      n.magnitude = v;
      return {};
    }
    // A float: integer part, then a fraction and/or an exponent.
    std::string clean;
    // The float is rebuilt without underscores or a leading plus, which std::from_chars does not
    // accept: +1_000.5e+3 becomes 1000.5e+3.
    if (neg) clean += '-';
    // The integer part ends at the first dot or exponent letter and cannot be empty, so .5 fails.
    std::string_view ip = body.substr(0, std::min(dot, exp));
    std::string d;
    if (!underscored(ip, [](char c) { return is_digit(c); }, d)) return bad("invalid float");
    if (d.size() > 1 && d[0] == '0') return bad("invalid float\nleading zeros are not allowed");
    clean += d;
    std::size_t at = ip.size();
    // A fraction is read only when the dot directly follows the integer part, and it must hold
    // digits, so 1. and 1.e5 fail.
    if (dot != std::string_view::npos && dot == at) {
      std::size_t fend = exp == std::string_view::npos ? body.size() : exp;
      if (fend < dot) return bad("invalid float");
      std::string f;
      if (!underscored(body.substr(dot + 1, fend - dot - 1), [](char c) { return is_digit(c); }, f))
        return bad("invalid float");
      clean += '.';
      clean += f;
      at = fend;
    }
    if (at < body.size()) {
      // Whatever is left must be an exponent, so in 1e5.0 the dot makes the exponent digits fail.
      if (body[at] != 'e' && body[at] != 'E') return bad("invalid float");
      clean += 'e';
      std::string_view e = body.substr(at + 1);
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        clean += e[0];
        e.remove_prefix(1);
      }
      std::string ed;
      if (!underscored(e, [](char c) { return is_digit(c); }, ed)) return bad("invalid float");
      clean += ed;
    }
    double v = 0.0;
    auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    // from_chars reports out of range for both overflow and underflow, so the size is estimated
    // from the integer digits and the exponent. For 1e400, 1 - 1 + 400 > 0 fails; for 1e-400 the
    // sum is -400 and the value becomes a signed zero.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small a value becomes zero; too large is an error.
      std::size_t k = 0;
      while (k < d.size() && d[k] == '0') ++k;
      auto e = clean.find('e');
      long long ex = 0;
      if (e != std::string::npos) {
        std::string_view es(clean.data() + e + 1, clean.size() - e - 1);
        bool en = !es.empty() && es[0] == '-';
        if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
        for (char c : es) ex = std::min<long long>(ex * 10 + (c - '0'), 100000000);
        if (en) ex = -ex;
      }
      if (k < d.size() && static_cast<long long>(d.size() - k) - 1 + ex > 0) return bad("floating-point number overflowed");
      // When the integer part is all zeros, as in 0.0001e999, a positive exponent counts as
      // overflow and any other exponent gives zero.
      if (k == d.size() && ex > 0) return bad("floating-point number overflowed");
      v = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
      return bad("invalid float");
    }
    if (!std::isfinite(v)) return bad("floating-point number overflowed");
    n.type = Node::Type::Float;
    n.number = v;
    return {};
  }

  // s_ is the whole text and i_ the byte cursor that every reader advances; the positions in nodes
  // and errors are offsets into s_.
  std::string_view s_;
  std::size_t i_ = 0;
  std::string current_path_;
};

}  // namespace

std::expected<Node, Error> parse(std::string_view text) {
  // Counted positions are 32-bit; larger documents are refused up front.
  if (text.size() > 0x7FFFFFFF) return std::unexpected(Error{"document too large", 0, 0, false});
  Parser p(text);
  return p.document();
}

std::string render(std::string_view text, const Error& e) {
  // Errors without a position, such as the oversized-document error from parse, print only their
  // message.
  if (!e.positioned) return e.message;
  std::size_t at = std::min<std::size_t>(e.begin, text.size());
  std::size_t line_start = 0;
  std::uint64_t line = 0;
  for (std::size_t k = 0; k < at; ++k)
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view content = text.substr(line_start, line_end - line_start);
  // The CR of a CRLF line is dropped so that it is not printed.
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  // Counts UTF-8 characters by skipping continuation bytes, so columns and caret widths are in
  // characters, not bytes.
  auto chars = [](std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
  };
  const std::size_t column = chars(text.substr(line_start, at - line_start));
  const std::size_t line_chars = chars(content);
  // An empty span still gets one caret. Spans are clipped at the end of the line, so an error
  // running past a line break underlines only the rest of its first line.
  std::size_t span = e.end > e.begin ? chars(text.substr(at, std::min<std::size_t>(e.end, text.size()) - at)) : 0;
  span = std::min(span, line_chars > column ? line_chars - column : 0);
  const std::string line_no = fmt_uint(line + 1);
  // The gutter is one wider than the line number, so its bar lines up with the bar after the
  // number.
  const std::string gutter(line_no.size() + 1, ' ');
  std::string out = "TOML parse error at line " + line_no + ", column " + fmt_uint(column + 1) + "\n";
  out += gutter + "|\n";
  out += line_no + " | ";
  out += content;
  out += "\n" + gutter + "|";
  out.append(column + 1, ' ');
  out += '^';
  if (span > 1) out.append(span - 1, '^');
  out += '\n';
  out += e.message;
  return out;
}

}  // namespace kv::toml
