/*
 * Tests the trace ingest layer: choosing a reader by file extension through read_trace_file, the
 * shared steps that pick a time column and assemble a trace, the delimited-text parser and its
 * number grammar, the MAT v5 decoder, and the SQLite reader. Text and database fixtures are
 * written into a fresh TempDir per test. MAT files are built byte by byte with MatWriter, in
 * either byte order and optionally zlib-compressed. Failures are compared by their full displayed
 * text (kPrefix plus the case message) and by the path and row carried in the ingest error. The
 * MAT truncation and corruption sweeps call decode_mat_v5 on in-memory bytes rather than on files.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "signal/csv.hpp"
#include "signal/ingest.hpp"
#include "signal/matfile.hpp"
#include "signal/sqlite_reader.hpp"

namespace fs = std::filesystem;
using kv::CoreError;
using kv::Result;
using kv::Trace;

namespace {

// Used both as an expected parse result and as a non-finite trace time; the grammar test compares
// it bit for bit, so its sign matters.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Each displayed ingest error in these tests begins with this text, so cases list only the part
// after it.
const std::string kPrefix = "could not read trace: ";

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp rewrites the XXXXXX suffix in place, so it needs the writable buffer of a non-const
  // string; a failure throws so no test runs without its own directory.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv_ingest_XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Only builds a path inside the directory; the file need not exist, which the missing-file cases
  // rely on.
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode writes bytes such as CR, NUL and invalid UTF-8 exactly as given, which the CSV and
// MAT fixtures depend on.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Used to compare a database file's bytes before and after reading it, to show that reading
// changes nothing.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The message as Python shows it, or "" on success.
std::string shown(const Result<Trace>& r) { return r ? std::string() : r.error().display(); }

// An absent signal yields an empty vector, so it compares equal to an empty signal; tests that
// care also check signals().size().
std::vector<double> values(const Trace& t, std::string_view name) {
  const auto* v = t.signal(name);
  return v ? *v : std::vector<double>{};
}

// ---------------------------------------------------------------- dispatch

TEST(IngestDispatch, ExtensionOfLastComponent) {
  // nullopt means no extension, while "" means a name ending in a dot. Trailing "/" and "/." are
  // looked through ("a/x.mat/" gives "mat"), a leading dot starts a hidden name rather than an
  // extension (".csv"), and the case of the extension is kept ("CSV").
  struct Case {
    const char* path;
    std::optional<std::string_view> ext;
  };
  const Case cases[] = {
      {"trace", std::nullopt}, {".csv", std::nullopt},     {"dir.d/file", std::nullopt},
      {"name.", ""},           {"run.csv.gz", "gz"},       {"a/b/DATA.CSV", "CSV"},
      {"a/..csv", "csv"},      {"a/x.mat/", "mat"},        {"..", std::nullopt},
      {"/", std::nullopt},     {"a/x.tsv/.", "tsv"},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::file_extension(c.path), c.ext) << c.path;
}

TEST(IngestDispatch, RefusedWithoutOpening) {
  struct Case {
    const char* path;
    const char* message;
  };
  // None of these paths exist, so each message must come from the extension alone, before any
  // open. The extension is lower-cased in the message ("RUN.XLSX" reports 'xlsx'), and only the
  // last one counts, so "run.csv.gz" is refused as 'gz'.
  const Case cases[] = {
      {"trace", "unrecognized file extension ''"},
      {".csv", "unrecognized file extension ''"},
      {"name.", "unrecognized file extension ''"},
      {"run.csv.gz", "unrecognized file extension 'gz'"},
      {"RUN.XLSX", "unrecognized file extension 'xlsx'"},
      {"run.dat", "unrecognized file extension 'dat'"},
      {"x.Feather", "Arrow IPC files need the `arrow` feature enabled"},
      {"x.arrow", "Arrow IPC files need the `arrow` feature enabled"},
      {"x.ipc", "Arrow IPC files need the `arrow` feature enabled"},
      {"x.parquet", "Parquet files need the `parquet` feature enabled"},
      {"x.PQ", "Parquet files need the `parquet` feature enabled"},
      {"x.h5", "HDF5 files need the `hdf5` feature enabled"},
      {"x.hdf5", "HDF5 files need the `hdf5` feature enabled"},
      {"x.mcap", "MCAP files need the `mcap` feature enabled"},
  };
  for (const Case& c : cases) {
    auto r = kv::read_trace_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Ingest);
    EXPECT_EQ(r.error().display(), kPrefix + c.message) << c.path;
    // The error keeps the path exactly as passed and no row, since nothing was read.
    EXPECT_EQ(r.error().ingest_error().path, std::optional<std::string>(c.path));
    EXPECT_FALSE(r.error().ingest_error().row);
  }
}

// Upper, lower and mixed case all reach the comma reader; a .TXT file is also expected to read as
// comma-separated text.
TEST(IngestDispatch, ExtensionCaseIgnored) {
  TempDir dir;
  for (const char* name : {"DATA.CSV", "data.Csv", "data.csv", "notes.TXT"}) {
    write_file(dir.file(name), "t,x\n0,1\n1,2\n");
    auto r = kv::read_trace_file(dir.file(name));
    ASSERT_TRUE(r) << name << ": " << shown(r);
    EXPECT_EQ(values(*r, "x"), (std::vector<double>{1, 2}));
  }
  write_file(dir.file("data.TSV"), "t\tx\n0\t1\n");
  auto r = kv::read_trace_file(dir.file("data.TSV"));
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(values(*r, "x"), (std::vector<double>{1}));
  // The extension alone decides: comma-separated text in a .tsv is one column.
  write_file(dir.file("comma.tsv"), "t,x\n0,1\n");
  // With a tab delimiter the header "t,x" is a single column; no name looks like time, so that
  // column becomes time and row 2's whole text "0,1" fails to parse.
  EXPECT_EQ(shown(kv::read_trace_file(dir.file("comma.tsv"))), kPrefix + "row 2: could not parse time value '0,1'");
}

// ---------------------------------------------------------------- shared steps

TEST(IngestShared, FindTimeColumn) {
  // The expected index is the column the reader takes as time, or nullopt when no name qualifies.
  struct Case {
    std::vector<std::string_view> names;
    std::optional<std::size_t> index;
  };
  // Names are compared after trimming and ASCII-only lower-casing, and the ranking of candidates
  // decides ties. For example, {"t","x","time"} picks index 2 because "time" outranks "t", and
  // {"time_ms","t"} picks 1 because "t" outranks "time_ms".
  const Case cases[] = {
      {{" Time "}, 0},
      {{"x", "TIME"}, 1},
      {{"t", "x", "time"}, 2},          // an earlier candidate wins over an earlier column
      {{"x", "y"}, std::nullopt},
      {{"EPOCH", "Elapsed_Time"}, 1},
      {{"time_ms", "t"}, 1},
      {{"\u00A0time\u3000", "t"}, 0},   // Unicode white space is trimmed
      {{"TİME"}, std::nullopt},         // the dotted capital I lower-cases to two code points
      {{"Ｔ"}, std::nullopt},           // full-width letters are not ASCII
      {{"t x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::find_time_column(c.names), c.index);
  // 300 characters of padding on each side show that trimming has no length limit; the
  // 300-character name before it simply matches nothing.
  const std::string padded = std::string(300, ' ') + "Epoch" + std::string(300, '\t');
  const std::string long_name(300, 'x');
  EXPECT_EQ(kv::find_time_column(std::vector<std::string_view>{long_name, padded}), 1u);
}

// Times are checked before columns: first that times are finite and increasing, then that each
// value is finite, then that lengths match. For {0, NaN, -5} the finiteness message is expected,
// not the ordering one.
TEST(IngestShared, AssembleChecksTimesThenColumns) {
  struct Case {
    std::vector<double> times;
    kv::Columns columns;
    const char* message;
  };
  const Case cases[] = {
      {{0, 1, 1}, {}, "trace times must strictly increase, but time 1 does not follow 1"},
      {{2, 1}, {}, "trace times must strictly increase, but time 1 does not follow 2"},
      {{0, kInf}, {}, "a trace time was not finite: inf"},
      {{0, NAN, -5}, {}, "a trace time was not finite: NaN"},
      {{0, 1}, {{"x", {1, NAN}}}, "a trace value was not finite: NaN"},
      {{0, 1}, {{"x", {1}}}, "signal `x` has 1 samples but the trace has 2 time points"},
      {{}, {{"x", {1}}}, "signal `x` has 1 samples but the trace has 0 time points"},
  };
  for (const Case& c : cases) {
    auto r = kv::assemble_trace(c.times, c.columns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Ingest);
    EXPECT_EQ(r.error().display(), kPrefix + c.message);
    // assemble_trace knows no file, so its errors carry no path; file readers add one.
    EXPECT_FALSE(r.error().ingest_error().path);
  }
  // A repeated signal name keeps a single variable holding the later column's values.
  auto dup = kv::assemble_trace({0, 1}, {{"x", {1, 2}}, {"x", {3, 4}}});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->variables(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(values(*dup, "x"), (std::vector<double>{3, 4}));
}

// columns_to_trace attaches the given path both to its own error for an empty column list and to
// errors passed up from assembly.
TEST(IngestShared, ColumnsToTrace) {
  auto none = kv::columns_to_trace({}, "f.mat");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), kPrefix + "the file has no numeric columns");
  EXPECT_EQ(none.error().ingest_error().path, std::optional<std::string>("f.mat"));

  // The time column is chosen by name ("time_ms" at index 1), removed from the variables, and the
  // other columns keep their order.
  auto r = kv::columns_to_trace({{"x", {5, 6}}, {"time_ms", {0, 10}}, {"y", {7, 8}}}, "f.mat");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->times(), (std::vector<double>{0, 10}));
  EXPECT_EQ(r->variables(), (std::vector<std::string>{"x", "y"}));

  auto bad = kv::columns_to_trace({{"t", {1, 0}}}, "g.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().ingest_error().path, std::optional<std::string>("g.db"));
}

// ---------------------------------------------------------------- delimited text

TEST(DelimitedText, Errors) {
  // row is the file row reported in the error, counting the header as row 1. It is nullopt for
  // errors found after parsing, during assembly.
  struct Case {
    std::string text;
    char delim;
    const char* message;
    std::optional<std::uint64_t> row;
  };
  // For ragged records the reported row is the CSV record index plus one, with the header as
  // record 0. The byte offset points at the record's start, for example 8 for "t,x\n0,1\n", and it
  // counts the three BOM bytes (7 = 3 + 4). Values are reported after quote handling ("a""b"
  // becomes a"b) and after trimming, so "   " shows as ''. An inner space ("1 000") still fails.
  // With no time-like name ("x,y"), x is the time column, and 1e400 overflows to inf.
  const Case cases[] = {
      {"", ',', "the input has no columns", std::nullopt},
      {"\n\r\n\n", ',', "the input has no columns", std::nullopt},
      {"\xEF\xBB\xBF", ',', "the input has no columns", std::nullopt},
      {"t,x\n0,1\n1\n", ',',
       "row 3: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields",
       3},
      {"t,x\n0,1\n1,2,3\n", ',',
       "row 3: CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the previous record has 2 fields",
       3},
      // Position of the record start: blank lines before it are read as part of it.
      {"t,x\n0,1\n\n\n1\n", ',',
       "row 3: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields",
       3},
      // After CR LF the LF is consumed with the next record.
      {"t,x\r\n0,1\r\n1\r\n", ',',
       "row 3: CSV error: record 2 (line: 2, byte: 9): found record with 1 fields, but the previous record has 2 fields",
       3},
      // A quoted line break stays inside one record but counts as a line.
      {"t,x\n0,\"1\n\"\n1\n", ',',
       "row 3: CSV error: record 2 (line: 4, byte: 11): found record with 1 fields, but the previous record has 2 fields",
       3},
      {"\xEF\xBB\xBFt,x\n1\n", ',',
       "row 2: CSV error: record 1 (line: 2, byte: 7): found record with 1 fields, but the previous record has 2 fields",
       2},
      {"t,x\n0,abc\n", ',', "row 2: could not parse x value 'abc'", 2},
      {"t,x\nzero,1\n", ',', "row 2: could not parse time value 'zero'", 2},
      {"t,x\n0,\n", ',', "row 2: could not parse x value ''", 2},
      {"t,x\n0,", ',', "row 2: could not parse x value ''", 2},
      {"t,x\n0,   \n", ',', "row 2: could not parse x value ''", 2},
      {"t,x\n0,\"1,5\"\n", ',', "row 2: could not parse x value '1,5'", 2},
      {"t,x\n0,\"a\"\"b\"\n", ',', "row 2: could not parse x value 'a\"b'", 2},
      {"t,x\n0,1\"\n", ',', "row 2: could not parse x value '1\"'", 2},
      {"t,x\n0,\"a\nb\"\n", ',', "row 2: could not parse x value 'a\nb'", 2},
      {"t,x\n0,1\n1,1 000\n", ',', "row 3: could not parse x value '1 000'", 3},
      {"t\tx\n0,1\t2\n", '\t', "row 2: could not parse time value '0,1'", 2},
      {"t,x\n0,nan\n", ',', "a trace value was not finite: NaN", std::nullopt},
      {"t,x\ninf,1\n", ',', "a trace time was not finite: inf", std::nullopt},
      {"t,x\n-Infinity,1\n", ',', "a trace time was not finite: -inf", std::nullopt},
      {"t,x\n0,1\n1,2\n1,3\n", ',', "trace times must strictly increase, but time 1 does not follow 1", std::nullopt},
      {"x,y\n1e400,1\n", ',', "a trace time was not finite: inf", std::nullopt},
  };
  // Each parse error must carry the Ingest kind and no path, because only text was given.
  for (const Case& c : cases) {
    auto r = kv::parse_delimited_text(c.text, c.delim);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Ingest);
    EXPECT_EQ(r.error().display(), kPrefix + c.message) << c.text;
    EXPECT_EQ(r.error().ingest_error().row, c.row) << c.text;
    EXPECT_FALSE(r.error().ingest_error().path);
  }
}

// Each case lists the expected times and every signal, and the loop also checks that no extra
// signals appear.
TEST(DelimitedText, Reads) {
  struct Case {
    std::string text;
    char delim;
    std::vector<double> times;
    std::vector<std::pair<std::string, std::vector<double>>> signals;
  };
  // Worth noting: header names are not trimmed (" speed" keeps its space) while values are.
  // Leading blank lines and bare CR line ends are accepted. Text after a closing quote is appended
  // ("1"2 gives 12). A header-only file gives empty times and an empty x. A repeated name keeps
  // the last column. time_ms values are kept unscaled.
  const Case cases[] = {
      {"t,x\n0,1\n1,2\n", ',', {0, 1}, {{"x", {1, 2}}}},
      {"t,x\n0,1\n1,2", ',', {0, 1}, {{"x", {1, 2}}}},
      {"time\n0\n1\n", ',', {0, 1}, {}},
      {"x,time\n5,0\n6,1\n", ',', {0, 1}, {{"x", {5, 6}}}},
      {"x,y\n1,5\n2,6\n", ',', {1, 2}, {{"y", {5, 6}}}},
      {"t, speed\n0, 3 \n", ',', {0}, {{" speed", {3}}}},
      {"t,x\n0,1\n\n1,2\n", ',', {0, 1}, {{"x", {1, 2}}}},
      {"\n\nt,x\r\n0,1\r1,2\r\n", ',', {0, 1}, {{"x", {1, 2}}}},
      {"\xEF\xBB\xBFtime,x\n0,1\n", ',', {0}, {{"x", {1}}}},
      {"\"t\",\"x\"\n\"0\",\"1\"\n", ',', {0}, {{"x", {1}}}},
      {"t,x\n0,\"1\"2\n", ',', {0}, {{"x", {12}}}},
      {"t,x\n0,\"1\n", ',', {0}, {{"x", {1}}}},  // an open quote runs to the end
      {"t\tx\ty\n0\t1\t2\n", '\t', {0}, {{"x", {1}}, {"y", {2}}}},
      {"t,x\n", ',', {}, {{"x", {}}}},
      {"t,x,x\n0,1,2\n", ',', {0}, {{"x", {2}}}},
      {"t,\"a,b\"\n0,1\n", ',', {0}, {{"a,b", {1}}}},
      {"T,x\n\u00A0+1.5e1\u2003,-.5\n", ',', {15}, {{"x", {-0.5}}}},
      {"time_ms,x\n0,1\n10,2\n20,3\n", ',', {0, 10, 20}, {{"x", {1, 2, 3}}}},
  };
  for (const Case& c : cases) {
    auto r = kv::parse_delimited_text(c.text, c.delim);
    ASSERT_TRUE(r) << c.text << ": " << shown(r);
    EXPECT_EQ(r->times(), c.times) << c.text;
    ASSERT_EQ(r->signals().size(), c.signals.size()) << c.text;
    for (const auto& [name, vals] : c.signals) EXPECT_EQ(values(*r, name), vals) << c.text << " / " << name;
  }
}

// nullopt marks text that parse_decimal must reject. The rest must give exactly the listed double.
TEST(DelimitedText, NumberGrammar) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Worked rounding cases: 9007199254740993 is 2^53+1 and rounds to even, 2^53. Huge or tiny
  // exponents saturate to ±inf or ±0 instead of failing, and digits and exponent combine before
  // overflow is decided ("0.00001e309" is 1e304). parse_decimal itself does not trim (" 1" fails),
  // and it rejects hex, underscores, non-ASCII digits and "nan(1)".
  const Case cases[] = {
      {"1", 1.0},         {"-2.5", -2.5},     {".5", 0.5},        {"5.", 5.0},          {"1e-3", 1e-3},
      {"2E+6", 2e6},      {"+7", 7.0},        {"0.1", 0.1},       {"inf", kInf},        {"-INF", -kInf},
      {"Infinity", kInf}, {"1e400", kInf},    {"-1e400", -kInf},  {"1e-400", 0.0},      {"4.9e-324", 4.9e-324},
      {"9007199254740993", 9007199254740992.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000001", 0.0},
      {"0.001e-322", 0.0},          {"1000e306", kInf},   {"0.00001e309", 1e304},
      {"1e99999999999999999999999", kInf}, {"1e-99999999999999999999999", 0.0}, {"-0.1e-999", -0.0},
      {"", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"1_0", std::nullopt}, {"0x10", std::nullopt}, {"1 0", std::nullopt},
      {"1,5", std::nullopt}, {"nan(1)", std::nullopt}, {"infinit", std::nullopt}, {"+-1", std::nullopt},
      {"--1", std::nullopt}, {"1.2.3", std::nullopt}, {" 1", std::nullopt}, {"١", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = kv::parse_decimal(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      // Comparing bits tells -0.0 from 0.0 and catches any off-by-one-ulp rounding; NaN, which
      // never equals itself, is checked separately below.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(*c.value)) << c.text;
    }
  }
  auto nan = kv::parse_decimal("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // The sign of a negative zero must survive parsing.
  EXPECT_TRUE(std::signbit(*kv::parse_decimal("-0")));
}

// Read failures from real files keep the exact path string, including one with an embedded NUL.
// Only the ragged-record failure has a row, because the others happen before any record is parsed.
TEST(DelimitedText, Files) {
  TempDir dir;
  write_file(dir.file("bad.csv"), "t,x\n0,\xFF\n");
  write_file(dir.file("ragged.csv"), "t,x\n0\n");
  struct Case {
    std::string path;
    std::string message;
    std::optional<std::uint64_t> row;
  };
  // "sub.csv/.." fails because sub.csv does not exist, showing the path is not shortened lexically
  // before it is opened; the NUL case uses the length-taking string constructor so the NUL stays
  // in the path.
  const Case cases[] = {
      {dir.file("bad.csv"), "could not open the file: stream did not contain valid UTF-8", std::nullopt},
      {dir.file("missing.csv"), "could not open the file: No such file or directory", std::nullopt},
      {dir.path().string() + "/sub.csv/..", "could not open the file: No such file or directory", std::nullopt},
      {dir.path().string(), "could not open the file: Is a directory", std::nullopt},
      {dir.file("ragged.csv"),
       "row 2: CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has 2 fields",
       2},
      {std::string("a\0b.csv", 7), "could not open the file: file name contained an unexpected NUL byte",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = kv::read_delimited_file(c.path, ',');
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), kPrefix + c.message) << c.path;
    EXPECT_EQ(r.error().ingest_error().path, std::optional<std::string>(c.path));
    EXPECT_EQ(r.error().ingest_error().row, c.row);
  }
}

// ---------------------------------------------------------------- MAT v5 fixtures

constexpr std::uint32_t miINT8 = 1, miUINT8 = 2, miINT16 = 3, miINT32 = 5, miUINT32 = 6, miSINGLE = 7,
                        miDOUBLE = 9, miINT64 = 12, miMATRIX = 14, miCOMPRESSED = 15, miUTF8 = 16;
// MAT array class codes, written into each matrix's flags element; the mi codes above are the
// per-element data types.
constexpr std::uint32_t mxCELL = 1, mxCHAR = 4, mxDOUBLE = 6, mxSINGLE = 7, mxINT8 = 8, mxINT64 = 14;

// Writes MAT v5 bytes by hand, in either byte order.
struct MatWriter {
  // put copies a value in host byte order and reverses it when big is set, so the two settings
  // give opposite byte orders and the header's order mark is written the same way.
  bool big = false;

  template <class T>
  void put(std::string& s, T v) const {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big) std::reverse(b, b + sizeof(T));
    s.append(b, sizeof(T));
  }
  template <class T>
  std::string raw(const std::vector<T>& v) const {
    std::string s;
    for (T x : v) put(s, x);
    return s;
  }
  // Header layout: 116 bytes of text padded with spaces, 8 zero bytes, a 2-byte version and a
  // 2-byte order mark, 128 bytes in all. EveryTruncation uses that 128 as the first valid cut
  // point.
  std::string header(std::string_view text = "MATLAB 5.0 MAT-file, written by a unit test") const {
    std::string h(text);
    h.resize(116, ' ');
    h.append(8, '\0');
    put<std::uint16_t>(h, 0x0100);
    h += big ? "MI" : "IM";
    return h;
  }
  // A full element is an 8-byte tag (type, then data byte count) followed by the data, zero-padded
  // to a multiple of 8. For example, a 9-byte name makes 8 + 9 = 17 bytes, padded to 24.
  std::string element(std::uint32_t type, std::string_view data) const {
    std::string s;
    put(s, type);
    put(s, static_cast<std::uint32_t>(data.size()));
    s += data;
    s.resize((s.size() + 7) / 8 * 8, '\0');
    return s;
  }
  // The small form packs the byte count into the upper 16 bits and the type into the lower 16 bits
  // of one 4-byte word, with data in the next 4 bytes; a name "t" gives (1 << 16) | miINT8. It
  // only fits data of up to 4 bytes.
  std::string small_element(std::uint32_t type, std::string_view data) const {
    std::string s;
    put(s, static_cast<std::uint32_t>(data.size() << 16 | type));
    s += data;
    s.resize(8, '\0');
    return s;
  }
  // Builds a miMATRIX element whose body is, in order: flags (class, plus the 0x0800 flag only
  // when an imaginary part is given), dimensions, name, real part and an optional imaginary part.
  std::string matrix(std::string_view name, std::uint32_t cls, std::vector<std::int32_t> dims, std::uint32_t type,
                     std::string_view real, std::optional<std::string_view> imag = std::nullopt) const {
    std::string body;
    body += element(miUINT32, raw<std::uint32_t>({cls | (imag ? 0x0800u : 0u), 0}));
    body += element(miINT32, raw(dims));
    // Names of up to 4 bytes take the small form, so cases such as "timestamp" and "pressure"
    // exercise the long form.
    body += name.size() <= 4 ? small_element(miINT8, name) : element(miINT8, name);
    body += element(type, real);
    if (imag) body += element(type, *imag);
    return element(miMATRIX, body);
  }
  // Compresses a whole element at zlib level 6 and wraps it in a miCOMPRESSED tag holding the
  // compressed size. No padding is added after the stream.
  std::string compressed(std::string_view el) const {
    uLongf len = compressBound(el.size());
    std::string out(len, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(el.data()), el.size(), 6);
    out.resize(len);
    std::string s;
    put(s, miCOMPRESSED);
    put(s, static_cast<std::uint32_t>(out.size()));
    return s + out;
  }
};

// Returns 0, step, 2*step, and so on, for n values.
std::vector<double> ramp(std::size_t n, double step = 1.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * step;
  return v;
}

// The t (1 by 100, double) and x (100 by 1, single) file.
std::string t_and_x(const MatWriter& w, bool compress) {
  std::vector<float> x(100);
  for (std::size_t i = 0; i < 100; ++i) x[i] = static_cast<float>(i) * 0.5f;
  std::string a = w.matrix("t", mxDOUBLE, {1, 100}, miDOUBLE, w.raw(ramp(100)));
  std::string b = w.matrix("x", mxSINGLE, {100, 1}, miSINGLE, w.raw(x));
  return w.header() + (compress ? w.compressed(a) + w.compressed(b) : a + b);
}

// Each call overwrites the same f.mat, so cases in a loop never see earlier bytes.
Result<Trace> read_mat_bytes(const TempDir& dir, std::string_view bytes) {
  write_file(dir.file("f.mat"), bytes);
  return kv::read_mat_file(dir.file("f.mat"));
}

// The decoder's generic parse failure text, shared by the truncation and malformed-size cases.
const std::string kParseFailure = "not a readable MATLAB v5 .mat file: An error occurred while parsing the file";

// ---------------------------------------------------------------- MAT v5

TEST(MatFile, ReadsPlainCompressedAndBigEndian) {
  TempDir dir;
  for (bool big : {false, true})
    for (bool compress : {false, true}) {
      MatWriter w{big};
      auto r = read_mat_bytes(dir, t_and_x(w, compress));
      ASSERT_TRUE(r) << big << compress << ": " << shown(r);
      EXPECT_EQ(r->times(), ramp(100));
      EXPECT_EQ(r->variables(), (std::vector<std::string>{"x"}));
      EXPECT_EQ(values(*r, "x"), ramp(100, 0.5));
    }
  // Through the dispatch, with an upper-case extension.
  write_file(dir.file("RUN.MAT"), t_and_x(MatWriter{}, true));
  EXPECT_TRUE(kv::read_trace_file(dir.file("RUN.MAT")));
}

// Fixtures shared by the cases below: plain vectors, a 2 by 50 matrix, an int64 of 2^53+1, a cell
// and a char array.
TEST(MatFile, Contents) {
  TempDir dir;
  MatWriter w;
  const std::string x3 = w.matrix("x", mxDOUBLE, {1, 3}, miDOUBLE, w.raw<double>({1, 2, 3}));
  const std::string y3 = w.matrix("y", mxDOUBLE, {1, 3}, miDOUBLE, w.raw<double>({4, 5, 6}));
  std::vector<double> m(100);
  for (std::size_t i = 0; i < 100; ++i) m[i] = static_cast<double>(i) + 1000;
  const std::string m2x50 = w.matrix("m", mxDOUBLE, {2, 50}, miDOUBLE, w.raw(m));
  const std::string two53p1 = w.matrix("big", mxINT64, {1, 1}, miINT64, w.raw<std::int64_t>({(1LL << 53) + 1}));
  // The cell holds only its flags followed by "junk", so it must be skipped by class without its
  // contents being parsed.
  const std::string cell = w.element(miMATRIX, w.element(miUINT32, w.raw<std::uint32_t>({mxCELL, 0})) + "junk");
  const std::string chars = w.matrix("label", mxCHAR, {1, 2}, miUTF8, "ab");

  struct Case {
    const char* what;
    std::string body;
    std::vector<double> times;
    std::vector<std::pair<std::string, std::vector<double>>> signals;
  };
  // What the cases establish: with no time-like name the first numeric array is time. A 2 by 50
  // matrix is taken as its 100 stored values in column order. Only the real part of a complex
  // array is kept. The class, not the storage type, decides the result (doubles stored as uint8).
  // Char arrays, cells, stray top-level elements and empty matrices are skipped.
  const Case cases[] = {
      {"no time-like name", x3 + y3, {1, 2, 3}, {{"y", {4, 5, 6}}}},
      {"matrix in column order", w.matrix("time", mxDOUBLE, {1, 100}, miDOUBLE, w.raw(ramp(100))) + m2x50,
       ramp(100), {{"m", m}}},
      {"complex real part", x3 + w.matrix("z", mxDOUBLE, {1, 3}, miDOUBLE, w.raw<double>({7, 8, 9}),
                                          w.raw<double>({-1, -2, -3})),
       {1, 2, 3}, {{"z", {7, 8, 9}}}},
      {"int64 rounds to nearest", w.matrix("t", mxDOUBLE, {1, 1}, miDOUBLE, w.raw<double>({0})) + two53p1,
       {0}, {{"big", {9007199254740992.0}}}},
      {"doubles stored as bytes", w.matrix("t", mxDOUBLE, {1, 3}, miUINT8, w.raw<std::uint8_t>({0, 1, 255})),
       {0, 1, 255}, {}},
      {"int8 class stored as int16", w.matrix("t", mxINT8, {1, 2}, miINT16, w.raw<std::int16_t>({-128, 127})),
       {-128, 127}, {}},
      {"other kinds skipped", cell + chars + x3 + w.element(miUTF8, "stray") + w.element(miMATRIX, ""),
       {1, 2, 3}, {}},
      {"long names", w.matrix("timestamp", mxDOUBLE, {1, 2}, miDOUBLE, w.raw<double>({0, 1})) +
                         w.matrix("pressure", mxDOUBLE, {1, 2}, miDOUBLE, w.raw<double>({3, 4})),
       {0, 1}, {{"pressure", {3, 4}}}},
  };
  for (const Case& c : cases) {
    auto r = read_mat_bytes(dir, w.header() + c.body);
    ASSERT_TRUE(r) << c.what << ": " << shown(r);
    EXPECT_EQ(r->times(), c.times) << c.what;
    ASSERT_EQ(r->signals().size(), c.signals.size()) << c.what;
    for (const auto& [name, vals] : c.signals) EXPECT_EQ(values(*r, name), vals) << c.what;
  }
}

TEST(MatFile, Errors) {
  TempDir dir;
  MatWriter w;
  const std::string t50 = w.matrix("t", mxDOUBLE, {1, 50}, miDOUBLE, w.raw(ramp(50)));
  const std::string m100 = w.matrix("m", mxDOUBLE, {2, 50}, miDOUBLE, w.raw(ramp(100)));
  // A miMATRIX tag declaring 0xFFFFFFF0 bytes, followed by only 64 bytes.
  std::string huge_tag = w.header();
  w.put<std::uint32_t>(huge_tag, miMATRIX);
  w.put<std::uint32_t>(huge_tag, 0xFFFFFFF0u);
  huge_tag += std::string(64, '\0');
  // A matrix whose dimensions element declares 0x7FFFFFF8 bytes while its enclosing body holds
  // only 16 more.
  std::string huge_dims = w.header();
  {
    std::string body = w.element(miUINT32, w.raw<std::uint32_t>({mxDOUBLE, 0}));
    w.put<std::uint32_t>(body, miINT32);
    w.put<std::uint32_t>(body, 0x7FFFFFF8u);
    body += std::string(16, '\0');
    huge_dims += w.element(miMATRIX, body);
  }
  // A compressed element whose inner tag declares 8 bytes but whose stream goes on.
  std::string bomb_inner = w.element(miMATRIX, std::string(8, '\0'));
  bomb_inner += std::string(1 << 20, '\0');
  // A compressed element whose inner tag declares far more than its stream could hold.
  std::string liar_inner;
  w.put<std::uint32_t>(liar_inner, miMATRIX);
  w.put<std::uint32_t>(liar_inner, 0xFFFFFFF0u);
  std::string corrupt = w.compressed(t50);
  // Offset 20 lies past the 8-byte tag and the 2-byte zlib header, so the flipped bytes land
  // inside the deflate data.
  corrupt[20] ^= 0x55;
  corrupt[21] ^= 0x55;
  std::string cut_stream = w.compressed(t50);
  {
    // Shorten the stream and fix its declared size.
    cut_stream.resize(cut_stream.size() - 10);
    std::string fixed;
    w.put<std::uint32_t>(fixed, miCOMPRESSED);
    // The size excludes the 8-byte tag, so the outer element is self-consistent and only the
    // stream inside it ends early.
    w.put<std::uint32_t>(fixed, static_cast<std::uint32_t>(cut_stream.size() - 8));
    cut_stream = fixed + cut_stream.substr(8);
  }
  // A header whose text names version 7.3, padded to 512 bytes; it is expected to be refused with
  // the HDF5 message rather than parsed as v5.
  std::string v73 = "MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Mon Jan  1 00:00:00 2024 HDF5 schema 1.00 .";
  v73.resize(512, '\0');

  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Value checks give the conversion message: 300 does not fit int8 class, 1.5 is not a whole
  // number, and text is not numeric. Size checks give the parse failure, as with "12345", whose 5
  // bytes are not a multiple of 8.
  const Case cases[] = {
      {"empty file", "", kParseFailure},
      {"short header", w.header().substr(0, 100), kParseFailure},
      {"bad byte order mark", w.header().substr(0, 126) + "XX", kParseFailure},
      {"MATLAB 7.3", v73, "HDF5 files need the `hdf5` feature enabled"},
      {"no variables", w.header(), "the file has no numeric columns"},
      {"only text", w.header() + w.matrix("s", mxCHAR, {1, 2}, miUTF8, "ab"), "the file has no numeric columns"},
      {"length mismatch", w.header() + t50 + m100, "signal `m` has 100 samples but the trace has 50 time points"},
      {"repeated time", w.header() + w.matrix("t", mxDOUBLE, {1, 3}, miDOUBLE, w.raw<double>({0, 1, 1})),
       "trace times must strictly increase, but time 1 does not follow 1"},
      {"non-finite value",
       w.header() + w.matrix("t", mxDOUBLE, {1, 2}, miDOUBLE, w.raw<double>({0, 1})) +
           w.matrix("v", mxDOUBLE, {1, 2}, miDOUBLE, w.raw<double>({0, NAN})),
       "a trace value was not finite: NaN"},
      {"truncated tag", w.header() + t50.substr(0, 5), kParseFailure},
      {"truncated data", w.header() + t50.substr(0, t50.size() - 24), kParseFailure},
      {"declared size beyond the file", huge_tag, kParseFailure},
      {"dimensions beyond the element", huge_dims, kParseFailure},
      {"stream inflating past its element", w.header() + w.compressed(bomb_inner), kParseFailure},
      {"inner size beyond any stream", w.header() + w.compressed(liar_inner + std::string(64, '\0')), kParseFailure},
      {"corrupt stream", w.header() + corrupt, kParseFailure},
      {"stream cut short", w.header() + cut_stream, kParseFailure},
      {"value outside its class",
       w.header() + w.matrix("t", mxINT8, {1, 1}, miINT16, w.raw<std::int16_t>({300})),
       "not a readable MATLAB v5 .mat file: An error occurred while converting number formats"},
      {"fraction into integer class",
       w.header() + w.matrix("t", mxINT8, {1, 1}, miDOUBLE, w.raw<double>({1.5})),
       "not a readable MATLAB v5 .mat file: An error occurred while converting number formats"},
      {"text as numeric part", w.header() + w.matrix("t", mxDOUBLE, {1, 1}, miUTF8, "ab"),
       "not a readable MATLAB v5 .mat file: An error occurred while converting number formats"},
      {"ragged numeric part", w.header() + w.matrix("t", mxDOUBLE, {1, 1}, miDOUBLE, "12345"), kParseFailure},
      {"complex without imaginary part",
       w.header() + [&] {
         // The complex flag is set, but only a real part follows, so the decoder must not read
         // past the body looking for an imaginary part.
         std::string body = w.element(miUINT32, w.raw<std::uint32_t>({mxDOUBLE | 0x0800u, 0}));
         body += w.element(miINT32, w.raw<std::int32_t>({1, 1}));
         body += w.small_element(miINT8, "t");
         body += w.element(miDOUBLE, w.raw<double>({1}));
         return w.element(miMATRIX, body);
       }(),
       kParseFailure},
  };
  for (const Case& c : cases) {
    auto r = read_mat_bytes(dir, c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Ingest);
    EXPECT_EQ(r.error().display(), kPrefix + c.message) << c.what;
    EXPECT_EQ(r.error().ingest_error().path, std::optional<std::string>(dir.file("f.mat")));
    EXPECT_FALSE(r.error().ingest_error().row);
  }

  // A missing file and a directory both fail at open; the operating system's wording after the
  // prefix is not compared.
  for (const std::string& path : {dir.file("missing.mat"), dir.path().string()}) {
    auto r = kv::read_mat_file(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(kPrefix + "could not open the file: ")) << r.error().display();
  }
}

// Every prefix of a valid file is read without a crash; a cut inside an
// element's data is a parse failure.
TEST(MatFile, EveryTruncation) {
  // Cuts are made at every length from 0 to one byte short of the full file; only the cut after
  // the header (128) and the cut after the first element succeed, the first of them with zero
  // arrays.
  TempDir dir;
  for (bool compress : {false, true}) {
    MatWriter w;
    const std::string full = t_and_x(w, compress);
    const std::string first = w.matrix("t", mxDOUBLE, {1, 100}, miDOUBLE, w.raw(ramp(100)));
    // The second valid cut is the header plus the first element as stored, so compressed runs use
    // the compressed size of t.
    const std::size_t second = 128 + (compress ? w.compressed(first) : first).size();
    for (std::size_t n = 0; n < full.size(); ++n) {
      auto r = kv::decode_mat_v5(std::string_view(full).substr(0, n));
      // Every other cut, including those inside the 128-byte header, must fail with
      // MatFailure::Parse and nothing else.
      const bool boundary = n == 128 || n == second;
      if (boundary) {
        EXPECT_TRUE(r) << compress << " at " << n;
      } else {
        ASSERT_FALSE(r) << compress << " at " << n;
        EXPECT_EQ(r.error(), kv::MatFailure::Parse) << compress << " at " << n;
      }
    }
  }
}

// Any single corrupted byte still ends in a result or a described failure,
// never a crash or a runaway allocation (run under the sanitizers to see).
TEST(MatFile, EveryCorruptedByte) {
  // Starting at 116 leaves the descriptive text alone but includes the header's trailing fields
  // and every tag, size and data byte; each position is tried with four byte values.
  MatWriter w;
  std::vector<std::int32_t> dims = {1, 4};
  const std::string a = w.matrix("t", mxDOUBLE, dims, miDOUBLE, w.raw<double>({0, 1, 2, 3}));
  // The int8 array carries an all-zero imaginary part, so corruption of the complex flag and of
  // both parts is reached.
  const std::string b = w.matrix("value", mxINT8, dims, miINT8, w.raw<std::int8_t>({1, 2, 3, 4}), w.raw<std::int8_t>({0, 0, 0, 0}));
  for (const std::string& full : {w.header() + a + b, w.header() + w.compressed(a) + w.compressed(b)})
    for (std::size_t i = 116; i < full.size(); ++i)
      for (unsigned char v : {0x00, 0x7F, 0x80, 0xFF}) {
        std::string bad = full;
        bad[i] = static_cast<char>(v);
        auto r = kv::decode_mat_v5(bad);
        if (r) {
          // A decoded array may hold no more samples than the file has bytes, which bounds what a
          // corrupted size field can make the decoder allocate.
          for (const auto& arr : *r) EXPECT_LE(arr.real.size(), full.size());
        }
      }
}

// ---------------------------------------------------------------- SQLite

// Runs SQL against a new database file through the SQLite API.
void make_db(const std::string& path, const std::string& sql) {
  // writer_only is registered as an identity function on this writing connection only, so a
  // generated column can refer to it while a reading connection lacks it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto identity = [](sqlite3_context* ctx, int, sqlite3_value** argv) { sqlite3_result_value(ctx, argv[0]); };
  sqlite3_create_function(db, "writer_only", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, identity, nullptr,
                          nullptr);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it; a failing ASSERT here ends only
  // make_db, not the calling test.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

TEST(SqliteFile, Reads) {
  struct Case {
    const char* what;
    std::string sql;
    std::vector<double> times;
    std::vector<std::pair<std::string, std::vector<double>>> signals;
  };
  // Column kind follows the stored values. Columns with text are left out, even numeric-looking
  // text or text mixed with NULL. With no rows, y TEXT is still kept as an empty signal. The first
  // table is chosen by byte order of names ("Zeta" sorts before "alpha"). Views and SQLite's own
  // bookkeeping tables (sqlite_sequence, sqlite_stat1) are ignored. An INTEGER of 2^53+1 rounds to
  // 2^53.
  const Case cases[] = {
      {"text column left out",
       "CREATE TABLE samples (t INTEGER, speed REAL, label TEXT);"
       "INSERT INTO samples VALUES (0, 1.5, 'a'), (1, 2.5, 'b');",
       {0, 1}, {{"speed", {1.5, 2.5}}}},
      {"numbers stored as text are text",
       "CREATE TABLE s (t REAL, v TEXT); INSERT INTO s VALUES (0, '1.5'), (1, '2');", {0, 1}, {}},
      {"NULL in a text column",
       "CREATE TABLE s (t REAL, note TEXT); INSERT INTO s VALUES (0, NULL), (1, 'x');", {0, 1}, {}},
      {"first table by name", "CREATE TABLE b_data (t REAL, x REAL); CREATE TABLE a_meta (t REAL, y REAL);"
                              "INSERT INTO b_data VALUES (0, 1); INSERT INTO a_meta VALUES (5, 6);",
       {5}, {{"y", {6}}}},
      {"byte order of names", "CREATE TABLE alpha (t REAL); CREATE TABLE Zeta (t REAL, z REAL);"
                              "INSERT INTO Zeta VALUES (1, 2);",
       {1}, {{"z", {2}}}},
      {"views do not count", "CREATE TABLE b (t REAL, x REAL); CREATE VIEW a AS SELECT 1 AS q;"
                             "INSERT INTO b VALUES (0, 3);",
       {0}, {{"x", {3}}}},
      {"no rows", "CREATE TABLE s (t REAL, x REAL, y TEXT);", {}, {{"x", {}}, {"y", {}}}},
      {"no time-like name", "CREATE TABLE s (id INTEGER, value REAL); INSERT INTO s VALUES (1, 10), (2, 20);",
       {1, 2}, {{"value", {10, 20}}}},
      {"integer rounding", "CREATE TABLE s (t INTEGER, n INTEGER); INSERT INTO s VALUES (0, 9007199254740993);",
       {0}, {{"n", {9007199254740992.0}}}},
      {"quoted table name", "CREATE TABLE \"we\"\"ird\" (time REAL, x REAL); INSERT INTO \"we\"\"ird\" VALUES (0, 1);",
       {0}, {{"x", {1}}}},
      {"AUTOINCREMENT bookkeeping is not a trace",
       "CREATE TABLE trace (id INTEGER PRIMARY KEY AUTOINCREMENT, time REAL, x REAL);"
       "INSERT INTO trace (time, x) VALUES (0, 1), (1, 2);",
       {0, 1}, {{"id", {1, 2}}, {"x", {1, 2}}}},
      {"statistics tables are not traces",
       "CREATE TABLE trace (time REAL, x REAL); CREATE INDEX i ON trace (x);"
       "INSERT INTO trace VALUES (0, 1), (1, 2); ANALYZE;",
       {0, 1}, {{"x", {1, 2}}}},
  };
  TempDir dir;
  int k = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("case" + std::to_string(k++) + ".db");
    make_db(path, c.sql);
    const std::string before = read_all(path);
    auto r = kv::read_sqlite_file(path);
    ASSERT_TRUE(r) << c.what << ": " << shown(r);
    EXPECT_EQ(r->times(), c.times) << c.what;
    ASSERT_EQ(r->signals().size(), c.signals.size()) << c.what;
    for (const auto& [name, vals] : c.signals) EXPECT_EQ(values(*r, name), vals) << c.what;
    // Comparing whole-file bytes shows that reading neither writes nor changes the database.
    EXPECT_EQ(read_all(path), before) << c.what << ": the database must not change";
  }
}

TEST(SqliteFile, Errors) {
  struct Case {
    const char* what;
    std::string sql;
    std::string message;
  };
  // NULLs are counted in columns not dropped as text and are reported before the time column's
  // type, as in "v" with two NULLs ahead of a text time. With no time-like name, the first column
  // (a BLOB) is chosen as time and refused. sqlite_sequence surviving a DROP still leaves no table
  // to read.
  const Case cases[] = {
      {"time column of text", "CREATE TABLE s (time TEXT, x REAL); INSERT INTO s VALUES ('1.5', 1);",
       "the time column 'time' is not numeric"},
      {"NULL in a numeric column",
       "CREATE TABLE s (t REAL, speed REAL); INSERT INTO s VALUES (0, 1), (1, NULL);",
       "column 'speed' has 1 null cell(s); a trace cannot carry a missing value"},
      {"NULLs reported before a text time column",
       "CREATE TABLE s (time TEXT, v REAL); INSERT INTO s VALUES ('a', NULL), ('b', NULL);",
       "column 'v' has 2 null cell(s); a trace cannot carry a missing value"},
      {"blob in the chosen time column", "CREATE TABLE s (a BLOB, b REAL); INSERT INTO s VALUES (x'00', 1);",
       "the time column 'a' is not numeric"},
      {"no tables", "CREATE VIEW v AS SELECT 1;", "no table to read: Query returned no rows"},
      {"only SQLite's own tables", "CREATE TABLE s (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO s DEFAULT VALUES;"
                                   "DROP TABLE s;",
       "no table to read: Query returned no rows"},
      {"rows out of order", "CREATE TABLE s (t REAL, x REAL); INSERT INTO s VALUES (1, 0), (0, 0);",
       "trace times must strictly increase, but time 0 does not follow 1"},
      {"non-finite value", "CREATE TABLE s (t REAL, x REAL); INSERT INTO s VALUES (0, 1e999);",
       "a trace value was not finite: inf"},
      // The writer knows a function that the reader's connection lacks.
      {"unreadable table", "CREATE TABLE s (t REAL, x REAL, g AS (writer_only(x)));",
       "could not read table 's': unknown function: writer_only()"},
  };
  TempDir dir;
  int k = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("err" + std::to_string(k++) + ".sqlite");
    make_db(path, c.sql);
    auto r = kv::read_sqlite_file(path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Ingest);
    EXPECT_EQ(r.error().display(), kPrefix + c.message) << c.what;
    // The error carries the database path and never a row, since SQLite failures are not tied to a
    // line.
    EXPECT_EQ(r.error().ingest_error().path, std::optional<std::string>(path));
    EXPECT_FALSE(r.error().ingest_error().row);
  }
}

TEST(SqliteFile, FilesThatAreNotDatabases) {
  TempDir dir;
  const std::string missing = dir.file("missing.db");
  // 4096 bytes of 'x' open as a database without error; the failure comes at the first query, so
  // the message reads "no table to read".
  write_file(dir.file("text.db"), std::string(4096, 'x'));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "could not open the database: unable to open database file: " + missing},
      {dir.file("text.db"), "no table to read: file is not a database"},
      {std::string("a\0b.db", 6), "could not open the database: file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = kv::read_trace_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), kPrefix + c.message);
    EXPECT_EQ(r.error().ingest_error().path, std::optional<std::string>(c.path));
  }
  // Checks that the missing path was opened without permission to create it.
  EXPECT_FALSE(fs::exists(missing)) << "a missing database must not be created";
}

// A relative name starting with "file:" is a file name, never a URI that could
// switch on writing or name another file.
TEST(SqliteFile, FileColonNamesArePlainFiles) {
  TempDir dir;
  make_db(dir.file("file:run.db"), "CREATE TABLE s (t REAL, x REAL); INSERT INTO s VALUES (0, 1);");
  make_db(dir.file("other.db"), "CREATE TABLE s (t REAL, x REAL); INSERT INTO s VALUES (0, 1);");
  // Relative names must resolve inside the temporary directory, so the working directory is
  // switched for the reads and restored before any ASSERT can return early.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto ok = kv::read_trace_file("file:run.db");
  // If this name were taken as a URI, mode=rwc would create created.db; as a plain file name it
  // names a file that does not exist.
  auto uri = kv::read_sqlite_file("file:created.db?mode=rwc");
  auto aliased = kv::read_sqlite_file("file:other.db?x=1");
  // Both spellings are checked, so a file created under either reading of the name is caught.
  const bool created = fs::exists("created.db") || fs::exists("file:created.db?mode=rwc");
  fs::current_path(cwd);

  ASSERT_TRUE(ok) << shown(ok);
  EXPECT_EQ(values(*ok, "x"), (std::vector<double>{1}));
  ASSERT_FALSE(uri);
  EXPECT_EQ(uri.error().display(),
            kPrefix + "could not open the database: unable to open database file: file:created.db?mode=rwc");
  EXPECT_FALSE(created);
  // other.db exists, but the literal name "file:other.db?x=1" does not, so this read must fail
  // rather than open other.db.
  EXPECT_FALSE(aliased);
}

}  // namespace
