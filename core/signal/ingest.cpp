/*
 * Picks a trace reader from the extension of a path's last component. file_extension first strips
 * trailing slashes and "/." components, then takes the text after the name's final dot.
 * read_trace_file folds that extension's ASCII letters to lower case and passes the path to the
 * matching reader. Known but unsupported formats and unknown extensions become an ingest failure
 * that carries the path.
 */
#include "signal/ingest.hpp"

#include <string>

#include "signal/csv.hpp"
#include "signal/matfile.hpp"
#include "signal/sqlite_reader.hpp"

namespace kv {

std::optional<std::string_view> file_extension(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // For example, "data/x.csv/./" loses "/" and then "/.", and the loop repeats until it reaches
    // "data/x.csv".
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot alone, as in ".profile", marks a hidden name rather than an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

Result<Trace> read_trace_file(std::string_view path) {
  auto ext = file_extension(path);
  // An absent extension becomes empty text, so it reaches the final refusal and reads as ''.
  std::string lower(ext.value_or(std::string_view{}));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto refuse = [&](std::string message) { return fail(ingest_failure(std::move(message), std::nullopt, std::string(path))); };
  if (lower == "csv" || lower == "txt") return read_delimited_file(path, ',');
  if (lower == "tsv") return read_delimited_file(path, '\t');
  if (lower == "mat") return read_mat_file(path);
  if (lower == "db" || lower == "sqlite" || lower == "sqlite3") return read_sqlite_file(path);
  if (lower == "parquet" || lower == "pq") return refuse("Parquet files need the `parquet` feature enabled");
  if (lower == "arrow" || lower == "ipc" || lower == "feather") return refuse("Arrow IPC files need the `arrow` feature enabled");
  if (lower == "hdf5" || lower == "h5") return refuse(std::string(kHdf5Unsupported));
  if (lower == "mcap") return refuse("MCAP files need the `mcap` feature enabled");
  return refuse("unrecognized file extension '" + lower + "'");
}

}  // namespace kv
