#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/memory.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(CgroupHeadroom, LimitLessUsage) {
  EXPECT_EQ(kv::cgroup_headroom("1073741824\n", "73741824\n"), std::optional<std::uint64_t>(1000000000));
  EXPECT_EQ(kv::cgroup_headroom("4096", "8192"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(kv::cgroup_headroom("4096\n", "4096\n"), std::optional<std::uint64_t>(0));
  // The unlimited value of the per-controller hierarchy is a number like any other.
  EXPECT_EQ(kv::cgroup_headroom("9223372036854771712\n", "4235792384\n"),
            std::optional<std::uint64_t>(9223372036854771712ULL - 4235792384ULL));
}

// The page cache on the file lists is reclaimed before an allocation fails,
// so it counts as room; shared memory and tmpfs pages (shmem, on the
// anonymous lists) do not. The per-controller hierarchy's totals include the
// groups below, as its usage does.
TEST(CgroupHeadroom, ReclaimableFileCacheCountsAsRoom) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::string limit = std::to_string(2 * kGiB), usage = std::to_string(1900 * kMiB);
  const std::string v2 = "anon 104857600\nfile 1572864000\nshmem 0\nactive_file 524288000\n"
                         "inactive_file 1048576000\nactive_anon 1\n";
  EXPECT_EQ(kv::cgroup_headroom(limit, usage, v2, kv::CgroupVersion::V2),
            std::optional<std::uint64_t>(2 * kGiB - 1900 * kMiB + 1500 * kMiB));
  const std::string v1 = "cache 1572864000\nactive_file 1\ninactive_file 2\ntotal_cache 1572864000\n"
                         "total_shmem 0\ntotal_inactive_file 1048576000\ntotal_active_file 524288000\n";
  EXPECT_EQ(kv::cgroup_headroom(limit, usage, v1, kv::CgroupVersion::V1),
            std::optional<std::uint64_t>(2 * kGiB - 1900 * kMiB + 1500 * kMiB));
  // The other version's names, or the group's own v1 fields, are not read.
  EXPECT_EQ(kv::cgroup_headroom(limit, usage, v1, kv::CgroupVersion::V2), std::optional<std::uint64_t>(3 + 148 * kMiB));
  EXPECT_EQ(kv::cgroup_headroom(limit, usage, v2, kv::CgroupVersion::V1), std::optional<std::uint64_t>(148 * kMiB));
  // Anonymous memory and shared memory stay counted: a group full of them has no room.
  const std::string shmem = "anon 524288000\nfile 1468006400\nshmem 1468006400\nactive_file 0\ninactive_file 0\n";
  EXPECT_EQ(kv::cgroup_headroom(limit, usage, shmem, kv::CgroupVersion::V2), std::optional<std::uint64_t>(148 * kMiB));
  EXPECT_EQ(kv::cgroup_headroom("1000", "1200", "inactive_file 100\n"), std::optional<std::uint64_t>(0));
  // More cache than usage (the counters are read one after another) frees the whole usage, no more.
  EXPECT_EQ(kv::cgroup_headroom("1000", "300", "inactive_file 200\nactive_file 500\n"),
            std::optional<std::uint64_t>(1000));
  // Lines that are not numbers, truncated or of other fields count for nothing.
  EXPECT_EQ(kv::cgroup_reclaimable_cache("inactive_file x\nactive_file\ninactive_files 5\n active_file 7\n",
                                         kv::CgroupVersion::V2),
            0u);
  EXPECT_EQ(kv::cgroup_reclaimable_cache("inactive_file 5", kv::CgroupVersion::V2), 5u);
}

TEST(CgroupHeadroom, NoLimitOrUnreadableText) {
  EXPECT_EQ(kv::cgroup_headroom("max\n", "123\n"), std::nullopt);
  EXPECT_EQ(kv::cgroup_headroom("", "123"), std::nullopt);
  EXPECT_EQ(kv::cgroup_headroom("12x\n", "1"), std::nullopt);
  EXPECT_EQ(kv::cgroup_headroom("100", "-1"), std::nullopt);
  EXPECT_EQ(kv::cgroup_headroom("99999999999999999999999", "1"), std::nullopt);
}

// A cgroup file system laid out in a fresh folder, removed afterwards.
class CgroupTree {
 public:
  CgroupTree() {
    std::string tmpl = (fs::temp_directory_path() / "kv_cgroup_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~CgroupTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Writes the two files of the group at `dir` (relative to the root).
  void group(const std::string& dir, const char* limit_file, std::string_view limit, const char* usage_file,
             std::string_view usage) const {
    const fs::path d = root_ / dir;
    fs::create_directories(d);
    std::ofstream(d / limit_file) << limit;
    std::ofstream(d / usage_file) << usage;
  }
  void v2(const std::string& dir, std::string_view max, std::string_view current) const {
    group(dir, "memory.max", max, "memory.current", current);
  }
  void v1(const std::string& dir, std::string_view limit, std::string_view usage) const {
    group(dir, "memory.limit_in_bytes", limit, "memory.usage_in_bytes", usage);
  }
  void stat(const std::string& dir, std::string_view text) const { std::ofstream(root_ / dir / "memory.stat") << text; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(CgroupMemoryHeadroom, UnifiedHierarchyTakesTheLeastOfEveryLevel) {
  CgroupTree t;
  t.v2("", "max\n", "5000\n");
  t.v2("a", "10000\n", "4000\n");
  t.v2("a/b", "max\n", "1000\n");
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/a/b\n", t.root()), std::optional<std::uint64_t>(6000));
  t.v2("a/b", "7000\n", "3000\n");
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/a/b\n", t.root()), std::optional<std::uint64_t>(4000));
  // A group with no limit anywhere above it leaves the process unbounded.
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/\n", t.root()), std::nullopt);
}

TEST(CgroupMemoryHeadroom, ContainerWhoseGroupPathIsNotMountedBelowTheRoot) {
  // Without a cgroup namespace the path names the host's group, while the
  // container sees its own group at the root.
  CgroupTree t;
  t.v2("", "2147483648\n", "147483648\n");
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/docker/abc\n", t.root()), std::optional<std::uint64_t>(2000000000));
}

TEST(CgroupMemoryHeadroom, PerControllerAndHybridLayouts) {
  CgroupTree t;
  t.v1("memory", "9223372036854771712\n", "4000000\n");
  t.v1("memory/job", "3000000\n", "1000000\n");
  t.v2("unified/job", "5000000\n", "4500000\n");
  const std::string text = "9:name=systemd:/\n8:pids:/\n4:memory:/job\n1:cpu:/\n0::/job\n";
  EXPECT_EQ(kv::cgroup_memory_headroom(text, t.root()), std::optional<std::uint64_t>(500000));
  EXPECT_EQ(kv::cgroup_memory_headroom("4:memory:/job\n", t.root()), std::optional<std::uint64_t>(2000000));
  // A hierarchy shared with other controllers is mounted under its joint name.
  t.v1("cpu,memory/svc", "800\n", "300\n");
  EXPECT_EQ(kv::cgroup_memory_headroom("3:cpu,memory:/svc", t.root()), std::optional<std::uint64_t>(500));
  // Other controllers' lines, malformed lines and missing files count for nothing.
  EXPECT_EQ(kv::cgroup_memory_headroom("8:pids:/job\nnonsense\n2:cpuset\n", t.root()), std::nullopt);
  EXPECT_EQ(kv::cgroup_memory_headroom("", t.root()), std::nullopt);
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/job\n", t.root() / "absent"), std::nullopt);
}

TEST(CgroupMemoryHeadroom, EachLevelCountsItsOwnPageCache) {
  CgroupTree t;
  t.v2("", "max\n", "9000000\n");
  t.v2("job", "10000000\n", "9500000\n");
  t.stat("job", "anon 1500000\nfile 8000000\nactive_file 3000000\ninactive_file 5000000\n");
  t.v2("job/task", "4000000\n", "3900000\n");
  t.stat("job/task", "anon 3800000\nactive_file 50000\ninactive_file 50000\n");
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/job/task\n", t.root()), std::optional<std::uint64_t>(200000));
  t.v2("job/task", "max\n", "3900000\n");
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/job/task\n", t.root()), std::optional<std::uint64_t>(8500000));
  // Without a memory.stat the usage stands as it is.
  fs::remove(t.root() / "job" / "memory.stat");
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/job/task\n", t.root()), std::optional<std::uint64_t>(500000));
  t.v1("memory/job", "10000000\n", "9500000\n");
  t.stat("memory/job", "inactive_file 9000000\ntotal_inactive_file 2000000\ntotal_active_file 1000000\n");
  EXPECT_EQ(kv::cgroup_memory_headroom("4:memory:/job\n", t.root()), std::optional<std::uint64_t>(3500000));
}

// A file that cannot be read (here a folder where a limit or the statistics
// belong) is passed over like a missing one.
TEST(CgroupMemoryHeadroom, UnreadableFilesAreIgnored) {
  CgroupTree t;
  fs::create_directories(t.root() / "job" / "memory.max");
  std::ofstream(t.root() / "job" / "memory.current") << "100\n";
  t.v2("", "5000\n", "1000\n");
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/job\n", t.root()), std::optional<std::uint64_t>(4000));
  fs::create_directories(t.root() / "memory.stat");
  EXPECT_EQ(kv::cgroup_memory_headroom("0::/job\n", t.root()), std::optional<std::uint64_t>(4000));
  fs::create_directories(t.root() / "memory" / "memory.usage_in_bytes");
  std::ofstream(t.root() / "memory" / "memory.limit_in_bytes") << "100\n";
  EXPECT_EQ(kv::cgroup_memory_headroom("4:memory:/job\n", t.root()), std::nullopt);
}

// A thread's heap: an aligned 64 MiB mapping, its used part read-write and the
// rest reserved. Reserved space of anything else is not the allocator's.
TEST(AllocatorReserve, CountsTheUnusedPartOfThreadHeaps) {
  const std::string maps =
      "5581c6a00000-5581c6a21000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f1a1c000000-7f1a1c021000 rw-p 00000000 00:00 0 \n"
      "7f1a1c021000-7f1a20000000 ---p 00000000 00:00 0 \n"
      "7f1a24000000-7f1a26000000 rw-p 00000000 00:00 0 \n"
      "7f1a26000000-7f1a28000000 ---p 00000000 00:00 0 \n"
      // Not aligned, not 64 MiB in all, or a file's: none of them counts.
      "7f1a28001000-7f1a28021000 rw-p 00000000 00:00 0 \n"
      "7f1a28021000-7f1a2c001000 ---p 00000000 00:00 0 \n"
      "7f1a30000000-7f1a30021000 rw-p 00000000 00:00 0 \n"
      "7f1a30021000-7f1a38000000 ---p 00000000 00:00 0 \n"
      "7f1a40000000-7f1a40021000 rw-p 00000000 08:01 1234                       /usr/lib/libfoo.so\n"
      "7f1a40021000-7f1a44000000 ---p 00000000 08:01 1234                       /usr/lib/libfoo.so\n"
      "7f1a48000000-7f1a48021000 r--p 00000000 00:00 0 \n"
      "7f1a48021000-7f1a4c000000 ---p 00000000 00:00 0 \n"
      "garbage\n"
      "7f1a50000000-7f1a50021000 rw-p 00000000 00:00 0\n"
      "7f1a50021000-7f1a54000000 ---p 00000000 00:00 0";
  EXPECT_EQ(kv::allocator_reserve_bytes(maps),
            (0x7f1a20000000ULL - 0x7f1a1c021000ULL) + (std::uint64_t{32} << 20) + (0x7f1a54000000ULL - 0x7f1a50021000ULL));
  EXPECT_EQ(kv::allocator_reserve_bytes(""), 0u);
}

TEST(MemoryBound, NamesWhatBinds) {
  EXPECT_EQ(kv::memory_bound_name(kv::MemoryBound::Machine), "this machine's memory");
  EXPECT_EQ(kv::memory_bound_name(kv::MemoryBound::AddressSpace), "this process's address-space limit");
  EXPECT_EQ(kv::memory_bound_name(kv::MemoryBound::Cgroup), "this process's memory cgroup limit");
  // Past every bound, the product overflowing included, the machine is named.
  EXPECT_EQ(kv::memory_shortfall(UINT64_MAX, 2), std::optional(kv::MemoryBound::Machine));
  EXPECT_EQ(kv::memory_shortfall(1, 16), std::nullopt);
}

#ifndef __SANITIZE_ADDRESS__
// An address-space limit a gigabyte above the current size leaves about that
// gigabyte, and a block beyond it is refused though the machine could hold it.
TEST(AvailableMemory, FollowsTheAddressSpaceLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  if (saved.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "an address-space limit is already set";
  EXPECT_EQ(kv::address_space_headroom(), std::nullopt);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  rlimit lim = saved;
  lim.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + kGiB;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &lim), 0);
  const std::optional<std::uint64_t> headroom = kv::address_space_headroom();
  const kv::MemoryRoom available = kv::available_memory();
  const bool fits_half = kv::fits_in_memory(kGiB / 2, 1);
  const auto short_of_room = kv::memory_shortfall(4 * kGiB, 1);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_TRUE(headroom.has_value());
  // The gigabyte, and what the allocator holds inside the address space already.
  std::ifstream maps_file("/proc/self/maps");
  const std::string maps((std::istreambuf_iterator<char>(maps_file)), std::istreambuf_iterator<char>());
  EXPECT_LE(*headroom, kGiB + kv::allocator_free_bytes() + kv::allocator_reserve_bytes(maps) + (kGiB >> 6));
  EXPECT_GT(*headroom, kGiB * 3 / 4);
  EXPECT_LE(available.bytes, *headroom);
  EXPECT_EQ(available.bound, kv::MemoryBound::AddressSpace);
  EXPECT_TRUE(fits_half);
  EXPECT_EQ(short_of_room, std::optional(kv::MemoryBound::AddressSpace));
}
#endif

TEST(Allocating, NamesWhatFailedToAllocate) {
  EXPECT_EQ(kv::allocating("nothing", [] { return 7; }), 7);
  try {
    kv::allocating("the 9 copies", []() -> int { throw std::bad_alloc(); });
    FAIL() << "no exception";
  } catch (const kv::MemoryRefusal& e) {
    EXPECT_STREQ(e.what(), "out of memory while allocating the 9 copies");
  }
  // A refusal made inside keeps its own text.
  try {
    kv::allocating("outer", []() -> int { throw kv::MemoryRefusal("sample count 9 is too large"); });
    FAIL() << "no exception";
  } catch (const kv::MemoryRefusal& e) {
    EXPECT_STREQ(e.what(), "sample count 9 is too large");
  }
  // Not an allocation failure: passes unchanged.
  EXPECT_THROW(kv::allocating("x", []() -> int { throw std::runtime_error("other"); }), std::runtime_error);
}

}  // namespace
