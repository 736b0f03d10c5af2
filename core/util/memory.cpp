#include "util/memory.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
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

// The whole of a small file; none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void take_least(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> v) {
  if (v && (!least || *v < *least)) least = v;
}

// The least headroom of the group at `group` (its path inside the hierarchy
// mounted at `root`) and of every group above it.
std::optional<std::uint64_t> headroom_up_from(const std::filesystem::path& root, std::string_view group,
                                              const char* limit_file, const char* usage_file) {
  std::optional<std::uint64_t> least;
  std::filesystem::path rel = std::filesystem::path(std::string(group)).relative_path().lexically_normal();
  if (rel == ".") rel.clear();
  for (;;) {
    const std::filesystem::path dir = rel.empty() ? root : root / rel;
    if (auto limit = read_small_file(dir / limit_file))
      if (auto usage = read_small_file(dir / usage_file)) take_least(least, cgroup_headroom(*limit, *usage));
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return least;
}

}  // namespace

std::optional<std::uint64_t> cgroup_headroom(std::string_view limit, std::string_view usage) {
  const auto l = parse_bytes(limit);
  const auto u = parse_bytes(usage);
  if (!l || !u) return std::nullopt;
  return *u >= *l ? 0 : *l - *u;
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
      take_least(least, headroom_up_from(root, group, "memory.max", "memory.current"));
      take_least(least, headroom_up_from(root / "unified", group, "memory.max", "memory.current"));
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        take_least(least, headroom_up_from(root / "memory", group, "memory.limit_in_bytes", "memory.usage_in_bytes"));
        // Mounted under its joint name when it shares a hierarchy.
        if (controllers != "memory")
          take_least(least, headroom_up_from(root / std::string(controllers), group, "memory.limit_in_bytes",
                                             "memory.usage_in_bytes"));
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return least;
}

std::optional<std::uint64_t> address_space_headroom() {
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
  return size >= limit ? 0 : limit - size;
}

std::uint64_t available_memory_bytes() {
  std::uint64_t least = physical_memory_bytes();
  if (auto h = address_space_headroom()) least = std::min(least, *h);
  if (auto text = read_small_file("/proc/self/cgroup"))
    if (auto h = cgroup_memory_headroom(*text, "/sys/fs/cgroup")) least = std::min(least, *h);
  return least;
}

bool fits_in_memory(std::uint64_t count, std::uint64_t item_bytes) {
  if (item_bytes != 0 && count > kUnknown / item_bytes) return false;
  const std::uint64_t bytes = count * item_bytes;
  if (bytes <= kSmallBlock) return bytes <= physical_memory_bytes();
  return bytes <= available_memory_bytes();
}

std::string out_of_memory_text(std::string_view what) {
  return "out of memory while allocating " + std::string(what);
}

}  // namespace kv
