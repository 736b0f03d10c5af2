#pragma once
// SQLite 3 databases: one table, one column per numeric table column.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "signal/columns.hpp"
#include "signal/trace.hpp"

namespace kv {

// Reads the first user table by name (SQLite's own sqlite_* tables never
// count), read-only. A column is numeric when none of its cells is text or a
// blob. Errors carry `path`; the database is closed on every path.
Result<Trace> read_sqlite_file(std::string_view path);

// After the last row: a numeric column may hold no NULL, and the time column
// must be numeric.
Status check_sql_columns(std::span<const std::string> names, const std::vector<bool>& numeric,
                         std::span<const std::uint64_t> null_counts, std::string_view path);

// The numeric columns, in column order; takes the value vectors over.
Columns keep_numeric_columns(std::span<const std::string> names, std::vector<std::vector<double>>& values,
                             const std::vector<bool>& numeric);

}  // namespace kv
