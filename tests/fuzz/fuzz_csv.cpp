// libFuzzer target: the delimited-text reader must answer any bytes with a
// trace or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signal/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the delimiter, so both readers are covered.
  char delimiter = (data[0] & 1) ? '\t' : ',';
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = kv::parse_delimited_text(text, delimiter);
  if (!r) (void)r.error().display();
  return 0;
}
