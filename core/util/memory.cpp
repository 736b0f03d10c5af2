#include "util/memory.hpp"

#include <cstdint>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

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

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  const auto p = static_cast<std::uint64_t>(pages), s = static_cast<std::uint64_t>(page);
  return p > std::numeric_limits<std::uint64_t>::max() / s ? std::numeric_limits<std::uint64_t>::max() : p * s;
}

bool fits_in_memory(std::uint64_t count, std::uint64_t item_bytes) {
  if (item_bytes != 0 && count > std::numeric_limits<std::uint64_t>::max() / item_bytes) return false;
  return count * item_bytes <= physical_memory_bytes();
}

}  // namespace kv
