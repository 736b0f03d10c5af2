#pragma once
// What every trace reader shares: the choice of the time column, the assembly
// of named columns into a valid Trace, raw file access, UTF-8 helpers and the
// construction of errors. Every reader failure is a CoreError::Ingest. The
// readers sit on top of this file; the dispatch by extension on top of them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "signal/trace.hpp"

namespace kv {

// One column as a source presents it; the order of a column list is the
// source's own order.
struct NamedColumn {
  std::string name;
  std::vector<double> values;
};
using Columns = std::vector<NamedColumn>;

// Answer to HDF5 files, named by extension or found to be MATLAB 7.3 files.
inline constexpr std::string_view kHdf5Unsupported = "HDF5 files need the `hdf5` feature enabled";

// Index of the time column among `names` (compared after Unicode trimming and
// full lower-casing), or nothing. Callers take column 0 when nothing matches.
std::optional<std::size_t> find_time_column(std::span<const std::string_view> names);

// Checks the times, then inserts the columns in order. Errors carry neither row
// nor path.
Result<Trace> assemble_trace(std::vector<double> times, Columns columns);

// Picks and removes the time column, assembles the rest; errors carry `path`.
Result<Trace> columns_to_trace(Columns columns, std::string_view path);

// Error construction shared by the readers.
CoreError ingest_failure(std::string message, std::optional<std::uint64_t> row = std::nullopt,
                         std::optional<std::string> path = std::nullopt);
// Sets the path of an ingest error (replacing any); other errors pass unchanged.
CoreError attach_path(CoreError error, std::string_view path);
template <class T>
Result<T> attach_path(Result<T> r, std::string_view path) {
  if (!r) return fail(attach_path(std::move(r.error()), path));
  return r;
}

// "could not open the file: {}" for `path`.
CoreError open_file_failure(std::string_view description, std::string_view path);

// The failure text for a path that names something other than a regular file
// or a directory.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// For a path that exists but is no regular file, the description of its
// refusal; nothing for a regular file or a path that cannot be examined.
std::optional<std::string> not_a_regular_file(std::string_view path);

// The failure text for a path holding a NUL character, which no file name can.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// Raw file access for the readers. The file is closed before these return.
struct FileFailure {
  enum class Stage : std::uint8_t { Open, Read };
  Stage stage;
  std::string description;  // the system's description of the failure
};
// Only regular files are read; anything else (a directory, a named pipe, a
// device) fails at the Open stage with its description, "Is a directory" or
// kNotRegularFile.
std::expected<std::string, FileFailure> read_file_bytes(std::string_view path);
// At most `limit` bytes, taken with a single read.
std::expected<std::string, FileFailure> read_file_prefix(std::string_view path, std::size_t limit);

// UTF-8 helpers.
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, so names handed onwards are always text.
std::string utf8_lossy(std::string_view bytes);
// Strips leading and trailing characters with the White_Space property.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kv
