#pragma once
// A TOML 1.1.0 document reader. Tables are kept sorted by key (byte order),
// every value remembers its byte span for messages, and integers keep their
// full 128-bit classification (the records take values up to 2^64 - 1 and
// tell signed and unsigned 128-bit literals apart).
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::toml {

struct Node {
  enum class Type : std::uint8_t { String, Integer, Float, Bool, Datetime, Array, Table };
  // How a table came to be; decides which later definitions are allowed.
  enum class Origin : std::uint8_t { Root, Header, Implicit, Dotted, Inline };

  Type type = Type::Table;
  Origin origin = Origin::Root;
  bool array_of_tables = false;
  bool boolean = false;
  bool negative = false;          // Integer: sign
  unsigned __int128 magnitude = 0;  // Integer: absolute value
  double number = 0.0;            // Float
  std::string text;               // String; Datetime as written
  std::vector<Node> items;        // Array
  std::map<std::string, Node> table;  // Table, sorted by key bytes
  std::uint32_t begin = 0, end = 0;   // byte span in the text; Root has none
};

struct Error {
  std::string message;
  std::uint32_t begin = 0, end = 0;
  bool positioned = true;
};

// Parses a document into its root table.
std::expected<Node, Error> parse(std::string_view text);

// The message as shown to users: "TOML parse error at line {}, column {}", the
// source line with the span marked, then the message; only the message when
// the error has no position.
std::string render(std::string_view text, const Error& e);

}  // namespace kv::toml
