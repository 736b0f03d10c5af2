#pragma once
// Finding a template by name: the process-wide cache, a file path, the
// directory named by KAVREL_SPECS_DIR, then the built-in library. Every
// template loaded by name is cached for the life of the process under the
// name exactly as given.
#include <expected>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "error.hpp"
#include "spec_builder/builder.hpp"
#include "spec_builder/library.hpp"

namespace kv {

class SpecRegistry {
 public:
  explicit SpecRegistry(const SpecLibrary& library) : library_(&library) {}
  SpecRegistry(const SpecRegistry&) = delete;
  SpecRegistry& operator=(const SpecRegistry&) = delete;

  // The registry of the process over the built-in library; made on first use.
  static SpecRegistry& global();

  // Resolves, loads and caches `name`; a new builder with its own copy.
  // Safe for any number of threads: lookups share the lock, inserts hold it
  // alone, and files, the environment and parsing are read without it.
  Result<SpecBuilder> builder(std::string_view name);

  // Number of cached names (for tests).
  std::size_t size();

 private:
  const SpecLibrary* library_;
  std::shared_mutex lock_;
  bool poisoned_ = false;  // set when an insert ends by an exception; guarded by lock_
  std::map<std::string, SpecTemplate, std::less<>> templates_;
};

// A whole regular file read as UTF-8; the error is the system's description.
// Named pipes, devices and directories are refused without blocking, and so
// is a file above kMaxSpecFileBytes.
std::expected<std::string, std::string> read_spec_file(std::string_view path);
inline constexpr std::uint64_t kMaxSpecFileBytes = 64ull << 20;

// Empty when `bytes` is valid UTF-8, else "invalid utf-8 sequence of {} bytes
// from index {}" or "incomplete utf-8 byte sequence from index {}".
std::string utf8_error(std::string_view bytes);

}  // namespace kv
