#pragma once
// The template library compiled into the module: a constant table of files
// (templates, their README and bibliography) sorted by path, read without a
// lock by any number of threads.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct SpecLibraryFile {
  std::string_view path;      // relative to the library root, "/" as separator
  std::string_view contents;  // a view into the module's read-only data
  std::string_view sha256;    // hex digest of `contents`; kept with the data, read by nothing
};

namespace spec_data {
// The table written by the build (scripts/embed_specs.py), sorted by path bytes.
std::span<const SpecLibraryFile> builtin_files();
}  // namespace spec_data

class SpecLibrary {
 public:
  // `files` must be sorted by the bytes of their paths, without duplicates,
  // and must outlive the library.
  explicit SpecLibrary(std::span<const SpecLibraryFile> files) : files_(files) {}

  // The library compiled into the module.
  static const SpecLibrary& builtin();

  // The contents of the file at `path` ("\" read as "/"; nothing else is
  // normalised), or nothing.
  std::optional<std::string_view> get(std::string_view path) const;

  // Every path in byte order.
  std::vector<std::string_view> paths() const;

  // The keys of the templates: each path whose extension is "toml", "yaml" or
  // "json", without the extension, in byte order, repeats kept.
  std::vector<std::string> keys() const;

 private:
  std::span<const SpecLibraryFile> files_;
};

}  // namespace kv
