#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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
  const std::uint64_t available = kv::available_memory_bytes();
  const bool fits_half = kv::fits_in_memory(kGiB / 2, 1);
  const bool fits_two = kv::fits_in_memory(2 * kGiB, 1);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_TRUE(headroom.has_value());
  EXPECT_LE(*headroom, kGiB);
  EXPECT_GT(*headroom, kGiB * 3 / 4);
  EXPECT_LE(available, *headroom);
  EXPECT_TRUE(fits_half);
  EXPECT_FALSE(fits_two);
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
