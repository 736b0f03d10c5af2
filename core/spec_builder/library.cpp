/*
 * Serves the compiled-in file table, which is held only as a span and never copied: get finds one
 * path by binary search, paths lists the views in table order, and keys strips template
 * extensions.
 */
#include "spec_builder/library.hpp"

#include <algorithm>

#include "spec_builder/paths.hpp"

namespace kv {

const SpecLibrary& SpecLibrary::builtin() {
  static const SpecLibrary library(spec_data::builtin_files());
  return library;
}

std::optional<std::string_view> SpecLibrary::get(std::string_view path) const {
  // An empty table must return here, because the search below reads files_[base] with base 0.
  if (files_.empty()) return std::nullopt;
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  // std::string_view compares as unsigned bytes, shorter prefix first.
  std::size_t base = 0, size = files_.size();
  // Halving keeps base at the last entry whose path is <= key; with paths a, b, c and key b it
  // ends at base 1.
  while (size > 1) {
    const std::size_t half = size / 2;
    if (files_[base + half].path <= key) base += half;
    size -= half;
  }
  if (files_[base].path == key) return files_[base].contents;
  return std::nullopt;
}

std::vector<std::string_view> SpecLibrary::paths() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

std::vector<std::string> SpecLibrary::keys() const {
  std::vector<std::string> out;
  for (const auto& f : files_) {
    const std::optional<std::string_view> ext = spec_path::extension(f.path);
    if (ext && (*ext == "toml" || *ext == "yaml" || *ext == "json"))
      out.emplace_back(f.path.substr(0, f.path.size() - ext->size() - 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kv
