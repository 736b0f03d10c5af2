/*
 * Turns each argument of gfmt into text with piece, then copies the pattern, putting the selected
 * argument's text in place of each placeholder; the result serves for both generated WGSL and
 * error messages.
 */
#pragma once
// A small "{}" formatter for generated shader text and messages (the
// compiler's library has no std::format). "{}" takes the next argument,
// "{0}", "{1}" a given one; "{{" and "}}" stand for braces.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/display.hpp"

namespace kv::gputext {

// Strings pass through as they are and signed integers go through fmt_int; every other type, bool
// included, is cast to std::uint64_t and printed by fmt_uint.
template <class T>
std::string piece(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return fmt_int(static_cast<std::int64_t>(v));
  else return fmt_uint(static_cast<std::uint64_t>(v));
}

inline std::string apply(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      std::size_t close = pattern.find('}', i);
      std::string_view inner = pattern.substr(i + 1, close - i - 1);
      // An explicit index still advances the automatic counter, so "{0} {}" yields arguments 0 and
      // then 1. A missing argument throws std::out_of_range from at(), and a non-numeric index
      // throws from stoul.
      std::size_t index = next++;
      if (!inner.empty()) index = static_cast<std::size_t>(std::stoul(std::string(inner)));
      out += args.at(index);
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kv::gputext

namespace kv {

template <class... A>
std::string gfmt(std::string_view pattern, const A&... args) {
  return gputext::apply(pattern, std::vector<std::string>{gputext::piece(args)...});
}

}  // namespace kv
