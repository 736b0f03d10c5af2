/*
 * Splits and joins "/"-separated specification names as plain text, without touching the file
 * system.
 */
#include "spec_builder/paths.hpp"

namespace kv::spec_path {

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> extension(std::string_view path) {
  const std::string_view last = last_component(path);
  if (last == "." || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  // A dot at index 0 gives no extension, so ".toml" has none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

std::string_view tail_after_last_dot(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

std::string join(std::string_view dir, std::string_view rest) {
  if (!rest.empty() && rest.front() == '/') return std::string(rest);
  std::string out(dir);
  // An empty dir yields rest unchanged, with no leading separator added.
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

bool escapes_directory(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  std::size_t start = 0;
  // Using <= lets the loop visit the empty component after a trailing "/"; "a/../b" stops at its
  // second component.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace kv::spec_path
