#pragma once
// Path text rules of specification names: the last component, its extension,
// the tail after the last dot, and joining under a directory. "/" is the only
// separator on this platform.
#include <optional>
#include <string>
#include <string_view>

namespace kv::spec_path {

// The text after the last separator, trailing separators ignored.
std::string_view last_component(std::string_view path);

// The text after the last "." of the last component, unless that "." is the
// component's first character; "." and ".." have none. "x." gives "".
std::optional<std::string_view> extension(std::string_view path);

// The text after the last "." anywhere; the whole text when there is none.
std::string_view tail_after_last_dot(std::string_view text);

// `dir` joined with `rest`: a separator between them unless `dir` is empty or
// already ends with one; an absolute `rest` replaces `dir`.
std::string join(std::string_view dir, std::string_view rest);

// True when `path` is absolute or has a ".." component: such a name would
// reach outside the directory it is looked up in.
bool escapes_directory(std::string_view path);

}  // namespace kv::spec_path
