#include "util/memory.hpp"

#include <cstdint>
#include <sys/mman.h>

namespace kv {

void reserve_values(std::vector<double>& out, std::size_t n) {
  out.reserve(n);
#ifdef MADV_HUGEPAGE
  const std::size_t bytes = n * sizeof(double);
  if (bytes >= (std::size_t{1} << 22) && out.empty()) {
    constexpr std::uintptr_t page = 4096;
    const auto p = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t start = (p + page - 1) & ~(page - 1);
    const std::uintptr_t end = (p + bytes) & ~(page - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#endif
}

std::vector<double> filled_values(std::size_t n, double fill) {
  std::vector<double> out;
  reserve_values(out, n);
  out.resize(n, fill);
  return out;
}

}  // namespace kv
