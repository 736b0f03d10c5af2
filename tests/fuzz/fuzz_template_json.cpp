// libFuzzer target: the JSON template reader must answer any bytes with a
// template or a message, within its nesting and expansion limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "template/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kv::SpecTemplate::visit_json(text);
  if (r) (void)r->metadata.name.size();
  return 0;
}
