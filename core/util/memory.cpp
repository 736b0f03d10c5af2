#include "util/memory.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// A block this small fails at once if it fails at all: only larger ones are
// worth reading the files that tell the process's limits.
constexpr std::uint64_t kSmallBlock = std::uint64_t{1} << 24;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  text = trimmed(text);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The whole of a small file; none when it cannot be read (missing, a
// folder, unreadable or past the cap). Plain system calls, which report a
// failed read as a value rather than as an exception.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap = std::size_t{1} << 20) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > cap) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return b > kUnknown - a ? kUnknown : a + b; }

void take_least(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> v) {
  if (v && (!least || *v < *least)) least = v;
}

struct CgroupFiles {
  const char* limit;
  const char* usage;
  CgroupVersion version;
};
constexpr CgroupFiles kUnified{"memory.max", "memory.current", CgroupVersion::V2};
constexpr CgroupFiles kPerController{"memory.limit_in_bytes", "memory.usage_in_bytes", CgroupVersion::V1};

// The least headroom of the group at `group` (its path inside the hierarchy
// mounted at `root`) and of every group above it.
std::optional<std::uint64_t> headroom_up_from(const std::filesystem::path& root, std::string_view group,
                                              const CgroupFiles& files) {
  std::optional<std::uint64_t> least;
  std::filesystem::path rel = std::filesystem::path(std::string(group)).relative_path().lexically_normal();
  if (rel == ".") rel.clear();
  for (;;) {
    const std::filesystem::path dir = rel.empty() ? root : root / rel;
    if (auto limit = read_small_file(dir / files.limit))
      if (auto usage = read_small_file(dir / files.usage)) {
        // Only a group that sets a limit is worth reading its statistics for.
        if (parse_bytes(*limit)) {
          const auto stat = read_small_file(dir / "memory.stat");
          take_least(least, cgroup_headroom(*limit, *usage, stat ? std::string_view(*stat) : std::string_view{},
                                            files.version));
        }
      }
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return least;
}

}  // namespace

std::uint64_t cgroup_reclaimable_cache(std::string_view stat, CgroupVersion version) {
  const std::string_view active = version == CgroupVersion::V1 ? "total_active_file" : "active_file";
  const std::string_view inactive = version == CgroupVersion::V1 ? "total_inactive_file" : "inactive_file";
  std::uint64_t cache = 0;
  while (!stat.empty()) {
    const std::size_t eol = stat.find('\n');
    const std::string_view line = stat.substr(0, eol);
    stat = eol == std::string_view::npos ? std::string_view{} : stat.substr(eol + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    if (key != active && key != inactive) continue;
    if (const auto v = parse_bytes(line.substr(space + 1))) cache = saturating_sum(cache, *v);
  }
  return cache;
}

std::optional<std::uint64_t> cgroup_headroom(std::string_view limit, std::string_view usage, std::string_view stat,
                                             CgroupVersion version) {
  const auto l = parse_bytes(limit);
  const auto u = parse_bytes(usage);
  if (!l || !u) return std::nullopt;
  const std::uint64_t held = *u - std::min(*u, cgroup_reclaimable_cache(stat, version));
  return held >= *l ? 0 : *l - held;
}

std::optional<std::uint64_t> cgroup_memory_headroom(std::string_view proc_cgroup, const std::filesystem::path& root) {
  std::optional<std::uint64_t> least;
  while (!proc_cgroup.empty()) {
    const std::size_t eol = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, eol);
    proc_cgroup = eol == std::string_view::npos ? std::string_view{} : proc_cgroup.substr(eol + 1);
    // hierarchy-id:controllers:path; the path may itself hold colons.
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view group = line.substr(c2 + 1);
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      // The unified hierarchy: mounted at the root, or beside the
      // per-controller ones in a hybrid layout.
      take_least(least, headroom_up_from(root, group, kUnified));
      take_least(least, headroom_up_from(root / "unified", group, kUnified));
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        take_least(least, headroom_up_from(root / "memory", group, kPerController));
        // Mounted under its joint name when it shares a hierarchy.
        if (controllers != "memory")
          take_least(least, headroom_up_from(root / std::string(controllers), group, kPerController));
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return least;
}

std::uint64_t allocator_free_bytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // Free chunks and the unused top of every arena: address space the process
  // already has, which blocks reuse before any more is mapped.
  return static_cast<std::uint64_t>(::mallinfo2().fordblks);
#else
  return 0;
#endif
}

std::uint64_t allocator_reserve_bytes(std::string_view maps) {
  // A thread's heap is one aligned mapping of kThreadHeap bytes: the part in
  // use readable and writable, the rest reserved without access until the
  // heap grows into it. Two such lines in a row, both anonymous, with the
  // heap's bounds on the alignment, are one heap; nothing else is counted.
  constexpr std::uint64_t kThreadHeap = std::uint64_t{64} << 20;
  struct Region {
    std::uint64_t start, end;
    bool usable, reserved;
  };
  auto parse = [](std::string_view line) -> std::optional<Region> {
    // start-end perms offset dev inode [path]
    const std::size_t dash = line.find('-');
    const std::size_t sp = line.find(' ');
    if (dash == std::string_view::npos || sp == std::string_view::npos || dash > sp) return std::nullopt;
    Region r{};
    if (std::from_chars(line.data(), line.data() + dash, r.start, 16).ptr != line.data() + dash) return std::nullopt;
    if (std::from_chars(line.data() + dash + 1, line.data() + sp, r.end, 16).ptr != line.data() + sp)
      return std::nullopt;
    std::string_view rest = line.substr(sp + 1);
    const std::string_view perms = rest.substr(0, rest.find(' '));
    // Anonymous: inode 0 and no path after it.
    std::size_t fields = 0, at = 0;
    std::string_view inode;
    while (at < rest.size() && fields < 5) {
      while (at < rest.size() && rest[at] == ' ') ++at;
      const std::size_t from = at;
      while (at < rest.size() && rest[at] != ' ') ++at;
      if (at > from) {
        ++fields;
        if (fields == 4) inode = rest.substr(from, at - from);
        if (fields == 5) return std::nullopt;
      }
    }
    if (fields != 4 || inode != "0" || r.end <= r.start) return std::nullopt;
    r.usable = perms == "rw-p";
    r.reserved = perms == "---p";
    return r;
  };
  std::uint64_t total = 0;
  std::optional<Region> prev;
  while (!maps.empty()) {
    const std::size_t eol = maps.find('\n');
    const std::string_view line = maps.substr(0, eol);
    maps = eol == std::string_view::npos ? std::string_view{} : maps.substr(eol + 1);
    const std::optional<Region> r = parse(line);
    if (r && prev && r->reserved && prev->usable && prev->end == r->start && prev->start % kThreadHeap == 0 &&
        r->end - prev->start == kThreadHeap)
      total += r->end - r->start;
    prev = r;
  }
  return total;
}

namespace {

// The address-space headroom without the heaps' reserved room, which takes
// reading the whole map of the process: only a shortfall asks for that.
std::optional<std::uint64_t> address_space_room_in_use() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(lim.rlim_cur);
  // The first field of statm is the address-space size in pages.
  const auto statm = read_small_file("/proc/self/statm");
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t pages = 0;
  if (statm && page > 0) {
    const std::string_view text(*statm);
    std::from_chars(text.data(), text.data() + text.size(), pages);
  }
  const std::uint64_t size = pages > kUnknown / static_cast<std::uint64_t>(page > 0 ? page : 1)
                                 ? kUnknown
                                 : pages * static_cast<std::uint64_t>(page > 0 ? page : 1);
  // Besides the room above the current size, the allocator hands out what it
  // holds free, already counted in that size.
  return saturating_sum(size >= limit ? 0 : limit - size, allocator_free_bytes());
}

std::uint64_t heaps_reserve_bytes() {
  const auto maps = read_small_file("/proc/self/maps", std::size_t{1} << 24);
  return maps ? allocator_reserve_bytes(*maps) : 0;
}

std::optional<std::uint64_t> own_cgroup_headroom() {
  const auto text = read_small_file("/proc/self/cgroup");
  return text ? cgroup_memory_headroom(*text, "/sys/fs/cgroup") : std::nullopt;
}

// The least of the machine and the two limits; the machine on a tie.
MemoryRoom least_room(std::optional<std::uint64_t> address_space, std::optional<std::uint64_t> cgroup) {
  MemoryRoom room{physical_memory_bytes(), MemoryBound::Machine};
  if (address_space && *address_space < room.bytes) room = {*address_space, MemoryBound::AddressSpace};
  if (cgroup && *cgroup < room.bytes) room = {*cgroup, MemoryBound::Cgroup};
  return room;
}

}  // namespace

std::optional<std::uint64_t> address_space_headroom() {
  auto room = address_space_room_in_use();
  if (room) *room = saturating_sum(*room, heaps_reserve_bytes());
  return room;
}

std::string_view memory_bound_name(MemoryBound bound) {
  switch (bound) {
    case MemoryBound::AddressSpace: return "this process's address-space limit";
    case MemoryBound::Cgroup: return "this process's memory cgroup limit";
    case MemoryBound::Machine: break;
  }
  return "this machine's memory";
}

MemoryRoom available_memory() { return least_room(address_space_headroom(), own_cgroup_headroom()); }

std::uint64_t available_memory_bytes() { return available_memory().bytes; }

std::optional<MemoryBound> memory_shortfall(std::uint64_t count, std::uint64_t item_bytes) {
  if (item_bytes != 0 && count > kUnknown / item_bytes) return MemoryBound::Machine;
  const std::uint64_t bytes = count * item_bytes;
  if (bytes <= kSmallBlock) return bytes <= physical_memory_bytes() ? std::nullopt : std::optional(MemoryBound::Machine);
  const std::optional<std::uint64_t> in_use = address_space_room_in_use();
  const std::optional<std::uint64_t> cgroup = own_cgroup_headroom();
  MemoryRoom room = least_room(in_use, cgroup);
  if (bytes <= room.bytes) return std::nullopt;
  // Short of address space: the heaps' reserved room may still hold it.
  if (room.bound == MemoryBound::AddressSpace)
    room = least_room(saturating_sum(*in_use, heaps_reserve_bytes()), cgroup);
  if (bytes <= room.bytes) return std::nullopt;
  return room.bound;
}

bool fits_in_memory(std::uint64_t count, std::uint64_t item_bytes) { return !memory_shortfall(count, item_bytes); }

std::string too_large_text(std::string_view what, MemoryBound bound, std::string_view kept) {
  return std::string(what) + " is too large for " + std::string(memory_bound_name(bound)) + ": " + std::string(kept);
}

std::string out_of_memory_text(std::string_view what) {
  return "out of memory while allocating " + std::string(what);
}

}  // namespace kv
