#pragma once
// The dispatch of a path to the reader its extension names.
#include <optional>
#include <string_view>

#include "error.hpp"
#include "signal/columns.hpp"
#include "signal/trace.hpp"

namespace kv {

// Reads the file with the reader its extension names (case-insensitively):
// csv/txt, tsv, mat, db/sqlite/sqlite3. Known but unsupported formats and
// unknown extensions fail without the file being opened.
Result<Trace> read_trace_file(std::string_view path);

// The extension of the path's last component: absent when the name has no dot
// or only a leading one, empty when the name ends with a dot.
std::optional<std::string_view> file_extension(std::string_view path);

}  // namespace kv
