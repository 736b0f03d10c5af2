// libFuzzer target: the MAT v5 element walker must answer any bytes with
// arrays or an error, never a crash or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signal/matfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = kv::decode_mat_v5(bytes);
  if (!r) (void)kv::describe(r.error());
  return 0;
}
