#include "signal/sqlite_reader.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/display.hpp"

namespace kv {

namespace {

// Tables SQLite keeps for itself (sqlite_sequence for AUTOINCREMENT keys,
// sqlite_stat1 after ANALYZE) hold no trace; their prefix is reserved in any
// letter case, which LIKE matches.
constexpr const char* kFirstTableQuery =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
    "ORDER BY name LIMIT 1";
constexpr int kBusyTimeoutMs = 5000;
constexpr int kReadOnlyExtendedCodesSince = 3037000;

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db) sqlite3_close(db);
  }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

// A database in WAL mode whose -wal file is gone was closed by its last
// writer with everything checkpointed into the main file. A plain read-only
// connection would still create the -wal and -shm files beside it (and fail
// where the directory is not writable); opened as immutable it reads the main
// file alone, creating nothing and taking no lock. Any other database is
// opened read-only in the ordinary way, which creates nothing, waits for
// writers through the busy timeout, and sees a live writer's committed pages.
bool wal_database_at_rest(std::string_view path) {
  auto head = read_file_prefix(path, 100);
  if (!head || head->size() < 20 || !head->starts_with(std::string_view("SQLite format 3\0", 16))) return false;
  constexpr char kWal = 2;  // file format write and read versions of WAL mode
  if ((*head)[18] != kWal || (*head)[19] != kWal) return false;
  struct stat st {};
  return ::lstat((std::string(path) + "-wal").c_str(), &st) != 0 && errno == ENOENT;
}

// The path as an SQLite URI naming the same file with the immutable flag.
std::string immutable_uri(std::string_view path) {
  // An absolute path gets an empty authority; a relative one none at all.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    switch (c) {
      case '%': uri += "%25"; break;
      case '?': uri += "%3f"; break;
      case '#': uri += "%23"; break;
      default: uri += c;
    }
  }
  uri += "?immutable=1";
  return uri;
}

std::string errmsg(sqlite3* db) {
  const char* m = sqlite3_errmsg(db);
  return utf8_lossy(m ? m : "");
}

// What the rows left behind, per result column.
struct TableScan {
  std::vector<std::string> names;
  std::vector<std::vector<double>> values;
  std::vector<bool> numeric;
  std::vector<std::uint64_t> nulls;
};

Result<TableScan> scan_first_table(std::string_view path) {
  auto failure = [&](std::string message) { return fail(ingest_failure(std::move(message), std::nullopt, std::string(path))); };
  if (path.find('\0') != std::string_view::npos) return failure("could not open the database: " + std::string(kNulInPath));

  if (auto why = not_a_regular_file(path)) return fail(open_file_failure(*why, path));

  int flags = SQLITE_OPEN_READONLY;
  std::string filename(path);
  if (wal_database_at_rest(path)) {
    filename = immutable_uri(path);
    flags |= SQLITE_OPEN_URI;
  } else if (filename.starts_with("file:")) {
    // Taken as a URI where URI names are on by default; "./" keeps it a
    // plain relative file name.
    filename.insert(0, "./");
  }

  Connection conn;
  const bool exrescode = sqlite3_libversion_number() >= kReadOnlyExtendedCodesSince;
#ifdef SQLITE_OPEN_EXRESCODE
  if (exrescode) flags |= SQLITE_OPEN_EXRESCODE;
#endif
  int rc = sqlite3_open_v2(filename.c_str(), &conn.db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = conn.db ? errmsg(conn.db) : std::string(sqlite3_errstr(rc));
    if ((rc & 0xFF) == SQLITE_CANTOPEN) {
      text += ": ";
      text += path;
    }
    return failure("could not open the database: " + text);
  }
#ifdef SQLITE_OPEN_EXRESCODE
  if (!exrescode) sqlite3_extended_result_codes(conn.db, 1);
#else
  sqlite3_extended_result_codes(conn.db, 1);
#endif
  if (sqlite3_busy_timeout(conn.db, kBusyTimeoutMs) != SQLITE_OK)
    return failure("could not open the database: " + errmsg(conn.db));

  std::string table;
  {
    Statement q;
    if (sqlite3_prepare_v2(conn.db, kFirstTableQuery, -1, &q.stmt, nullptr) != SQLITE_OK)
      return failure("no table to read: " + errmsg(conn.db));
    rc = sqlite3_step(q.stmt);
    if (rc == SQLITE_DONE) return failure("no table to read: Query returned no rows");
    if (rc != SQLITE_ROW) return failure("no table to read: " + errmsg(conn.db));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 0));
    table.assign(text ? text : "", text ? static_cast<std::size_t>(sqlite3_column_bytes(q.stmt, 0)) : 0);
  }

  std::string sql = "SELECT * FROM \"";
  for (char c : table) {
    if (c == '"') sql += '"';
    sql += c;
  }
  sql += '"';
  Statement read;
  if (sqlite3_prepare_v2(conn.db, sql.c_str(), static_cast<int>(sql.size()), &read.stmt, nullptr) != SQLITE_OK)
    return failure("could not read table '" + utf8_lossy(table) + "': " + errmsg(conn.db));

  TableScan scan;
  const int n = sqlite3_column_count(read.stmt);
  const auto width = static_cast<std::size_t>(n);
  scan.names.reserve(width);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(read.stmt, i);
    scan.names.push_back(utf8_lossy(name ? name : ""));
  }
  scan.values.resize(width);
  scan.numeric.assign(width, true);
  scan.nulls.assign(width, 0);

  while ((rc = sqlite3_step(read.stmt)) == SQLITE_ROW) {
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(read.stmt, i)) {
        case SQLITE_INTEGER:
          scan.values[i].push_back(static_cast<double>(sqlite3_column_int64(read.stmt, i)));
          break;
        case SQLITE_FLOAT: scan.values[i].push_back(sqlite3_column_double(read.stmt, i)); break;
        case SQLITE_NULL: ++scan.nulls[i]; break;
        default: scan.numeric[i] = false; break;
      }
    }
  }
  if (rc != SQLITE_DONE) return failure(errmsg(conn.db));
  return scan;
}

}  // namespace

Status check_sql_columns(std::span<const std::string> names, const std::vector<bool>& numeric,
                         std::span<const std::uint64_t> null_counts, std::string_view path) {
  auto failure = [&](std::string message) { return fail(ingest_failure(std::move(message), std::nullopt, std::string(path))); };
  for (std::size_t i = 0; i < names.size(); ++i)
    if (numeric[i] && null_counts[i] != 0)
      return failure("column '" + names[i] + "' has " + fmt_uint(null_counts[i]) +
                     " null cell(s); a trace cannot carry a missing value");
  if (names.empty()) return {};
  std::vector<std::string_view> views(names.begin(), names.end());
  std::size_t ti = find_time_column(views).value_or(0);
  if (!numeric[ti]) return failure("the time column '" + names[ti] + "' is not numeric");
  return {};
}

Columns keep_numeric_columns(std::span<const std::string> names, std::vector<std::vector<double>>& values,
                             const std::vector<bool>& numeric) {
  Columns kept;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (numeric[i]) kept.push_back({names[i], std::move(values[i])});
  return kept;
}

Result<Trace> read_sqlite_file(std::string_view path) {
  auto scan = scan_first_table(path);  // the database is closed when this returns
  if (!scan) return fail(std::move(scan.error()));
  if (auto st = check_sql_columns(scan->names, scan->numeric, scan->nulls, path); !st) return fail(std::move(st.error()));
  Columns kept = keep_numeric_columns(scan->names, scan->values, scan->numeric);
  return columns_to_trace(std::move(kept), path);
}

}  // namespace kv
