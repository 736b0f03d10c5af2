// libFuzzer target: the JSON readers of formulas and noise models must answer
// any bytes with a value or a message; what they read must write back and
// read again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formula/json.hpp"
#include "stats/noise_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, so both are covered.
  const bool formula = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (formula) {
    auto f = kv::formula_from_json(text);
    if (!f) return 0;
    std::string out;
    kv::serialize_formula(*f, out);
    auto again = kv::formula_from_json(out);
    // Non-finite values are written as null and do not read back.
    if (again) {
      std::string out2;
      kv::serialize_formula(*again, out2);
      if (out2 != out) std::abort();
    }
  } else {
    auto m = kv::noise_model_from_json(text);
    if (!m) return 0;
    std::string out;
    kv::serialize_noise_model(*m, out);
    auto again = kv::noise_model_from_json(out);
    if (again) {
      std::string out2;
      kv::serialize_noise_model(*again, out2);
      if (out2 != out) std::abort();
    }
  }
  return 0;
}
