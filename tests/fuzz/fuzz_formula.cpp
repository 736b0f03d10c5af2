// libFuzzer target: any text parses to a tree or a parse error. A parsed tree
// must print to text that parses back to an equal tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formula/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kv::parse_formula(text);
  if (!r) {
    (void)r.error().display();
    return 0;
  }
  std::string printed = r->display();
  auto again = kv::parse_formula(printed);
  if (!again || !(*again == *r)) std::abort();
  return 0;
}
