#pragma once
// Large value vectors. Fresh multi-megabyte blocks fault once per 4 KiB page on
// first touch; marking them for transparent huge pages before that touch cuts
// the faults by a factor of 512, which dominates whole-trace passes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// Room for `n` values, advised for huge pages when large. Size stays as it was.
void reserve_values(std::vector<double>& out, std::size_t n);

// `n` copies of `fill`, built the same way.
std::vector<double> filled_values(std::size_t n, double fill = 0.0);

// What one heap block of `bytes` takes from the allocator: a header word and
// rounding to 16 bytes, 32 bytes at least. Per-item counts of many small
// blocks use it, where the overhead is a large share of the whole.
constexpr std::size_t heap_block_bytes(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// The machine's physical memory in bytes; the largest value when unknown.
std::uint64_t physical_memory_bytes();

// Whether `count` items of `item_bytes` bytes each fit in physical memory (not
// when the product overflows). Sizes taken from the user are checked with it
// before anything is reserved, so that an absurd one is refused with a message
// rather than by the allocator.
bool fits_in_memory(std::uint64_t count, std::uint64_t item_bytes);

}  // namespace kv
