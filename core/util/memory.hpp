#pragma once
// Large value vectors. Fresh multi-megabyte blocks fault once per 4 KiB page on
// first touch; marking them for transparent huge pages before that touch cuts
// the faults by a factor of 512, which dominates whole-trace passes.
#include <cstddef>
#include <vector>

namespace kv {

// Room for `n` values, advised for huge pages when large. Size stays as it was.
void reserve_values(std::vector<double>& out, std::size_t n);

// `n` copies of `fill`, built the same way.
std::vector<double> filled_values(std::size_t n, double fill = 0.0);

}  // namespace kv
