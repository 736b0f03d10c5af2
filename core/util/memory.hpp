#pragma once
// Large value vectors. Fresh multi-megabyte blocks fault once per 4 KiB page on
// first touch; marking them for transparent huge pages before that touch cuts
// the faults by a factor of 512, which dominates whole-trace passes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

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

// The file pages a memory cgroup's memory.stat reports on its active and
// inactive lists: page cache the kernel reclaims before it fails an
// allocation. Shared memory and tmpfs pages sit on the anonymous lists and are
// not among them. The per-controller hierarchy's own fields count only the
// group itself, so its hierarchical totals are read there.
enum class CgroupVersion { V1, V2 };
std::uint64_t cgroup_reclaimable_cache(std::string_view stat, CgroupVersion version);

// What a memory cgroup still allows: its limit less its usage, from the texts
// of its files (memory.max and memory.current, or memory.limit_in_bytes and
// memory.usage_in_bytes), the usage less the reclaimable cache that `stat`
// (its memory.stat) shows. None when it sets no limit ("max") or a text is not
// a number; 0 when the usage has reached the limit.
std::optional<std::uint64_t> cgroup_headroom(std::string_view limit, std::string_view usage,
                                             std::string_view stat = {}, CgroupVersion version = CgroupVersion::V2);

// The least headroom of the memory cgroups a process belongs to, from the text
// of its /proc/<pid>/cgroup and the cgroup file system mounted at `root`. A
// limit on any group above the process's own binds it too, so every level up
// to `root` counts; unified and per-controller hierarchies alike. None when no
// group limits memory.
std::optional<std::uint64_t> cgroup_memory_headroom(std::string_view proc_cgroup, const std::filesystem::path& root);

// The bytes the allocator holds free and hands out again without taking more
// address space; 0 where it does not tell.
std::uint64_t allocator_free_bytes();

// The address space that the allocator's thread heaps have reserved but not
// yet made usable, from the text of /proc/<pid>/maps: a thread's heap grows
// into it without mapping more.
std::uint64_t allocator_reserve_bytes(std::string_view maps);

// What the address-space limit (ulimit -v) leaves: the room above the
// process's current size, and what the allocator already holds inside it,
// free or reserved for its heaps; none when unlimited.
std::optional<std::uint64_t> address_space_headroom();

// What bounds the memory a process can still take.
enum class MemoryBound { Machine, AddressSpace, Cgroup };

// How a refusal names the bound: "this machine's memory", "this process's
// address-space limit" or "this process's memory cgroup limit".
std::string_view memory_bound_name(MemoryBound bound);

// The memory this process can still take and what sets it: the least of the
// physical memory, the address-space headroom and the cgroup headroom, the
// machine on a tie. A process under such a limit has far less than the
// machine, and past it the allocator fails (or the kernel ends the process)
// only after a long build.
struct MemoryRoom {
  std::uint64_t bytes;
  MemoryBound bound;
};
MemoryRoom available_memory();
std::uint64_t available_memory_bytes();

// What keeps `count` items of `item_bytes` bytes each from being held (a
// product that overflows is beyond the machine); none when they fit. Sizes
// taken from the user are checked with it before anything is reserved, so
// that an absurd one is refused with a message naming the bound rather than
// by the allocator.
std::optional<MemoryBound> memory_shortfall(std::uint64_t count, std::uint64_t item_bytes);

// Whether `count` items of `item_bytes` bytes each fit.
bool fits_in_memory(std::uint64_t count, std::uint64_t item_bytes);

// The refusal of a size for memory: "<what> is too large for <bound>: <kept>",
// where `kept` says what the size would have to hold.
std::string too_large_text(std::string_view what, MemoryBound bound, std::string_view kept);

// The message of an allocation that failed while making `what`.
std::string out_of_memory_text(std::string_view what);

// Runs `f`; an allocation in it that fails leaves as a MemoryRefusal saying
// that `what` was being made, not as a bare std::bad_alloc with nothing to
// show. A refusal raised inside keeps its own text.
template <class F>
decltype(auto) allocating(std::string_view what, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const MemoryRefusal&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw MemoryRefusal(out_of_memory_text(what));
  }
}

}  // namespace kv
