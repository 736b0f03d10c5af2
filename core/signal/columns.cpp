/*
 * Gathers the file and text plumbing the trace readers share. Files are opened read-only without
 * blocking, checked with fstat to be regular, and read whole or with one read into a std::string;
 * the read functions hold the descriptor in Fd so it is closed on every return. A hand-written
 * UTF-8 step function backs both validation and lossy repair, while trimming and lower-casing of
 * column names go through ICU. Column names are matched against a preference-ordered list of
 * time-column names. The chosen column becomes the time axis of a Trace built from the rest, with
 * assembly errors rewrapped as ingest CoreErrors.
 */
#include "signal/columns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kv {

namespace {

// Candidate names of the time column, in order of preference. They carry no
// unit: times are taken exactly as stored.
constexpr std::array<std::string_view, 10> kTimeColumnNames = {
    "time", "timestamp", "t", "time_s", "time_sec", "time_ms", "time_ns", "elapsed", "elapsed_time", "epoch",
};

// Open descriptors die with the object, so no return path leaks one.
class Fd {
 public:
  // Takes ownership of fd; a negative value is held but never closed. Copying is deleted, so only
  // one object can close a given descriptor.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int e) { return std::generic_category().message(e); }

// Directories get the system's text for EISDIR, and every other non-regular kind gets
// kNotRegularFile.
std::optional<std::string> non_regular_description(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return errno_text(EISDIR);
  return std::string(kNotRegularFile);
}

// Opening without blocking: a named pipe with no writer would otherwise hold
// the caller forever; it is then refused, as is any other file that is not a
// regular one (a device such as a zero device never ends).
std::expected<int, FileFailure> open_read_only(std::string_view path) {
  // Never open the shorter name that a NUL would leave.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(FileFailure{FileFailure::Stage::Open, std::string(kNulInPath)});
  std::string p(path);
  int fd;
  do {
    // Retried only when a signal interrupts the call. O_CLOEXEC keeps the descriptor out of
    // executed child programs, and O_NOCTTY stops a terminal from becoming the controlling
    // terminal.
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FileFailure{FileFailure::Stage::Open, errno_text(errno)});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return std::unexpected(FileFailure{FileFailure::Stage::Open, errno_text(e)});
  }
  if (auto why = non_regular_description(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileFailure{FileFailure::Stage::Open, std::move(*why)});
  }
  // The caller takes ownership of the returned descriptor.
  return fd;
}

// Space plus tab, LF, VT, FF and CR.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the valid UTF-8 sequence at p, or minus the length of the maximal
// ill-formed subpart there (at least 1).
int utf8_step(const unsigned char* p, std::size_t n) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  int need;
  // lo and hi bound only the second byte. The lead bytes E0, ED, F0 and F4 narrow that range to
  // rule out overlong forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes cannot start a sequence.
    return -1;
  }
  if (n < 2 || p[1] < lo || p[1] > hi) return -1;
  // A byte failing at index i ends the ill-formed subpart after i bytes. Example: E2 82 41 fails
  // at index 2 and gives -2, so the 41 is looked at afresh; a sequence cut short by the end of the
  // text fails the same way.
  for (int i = 2; i <= need; ++i)
    if (static_cast<std::size_t>(i) >= n || (p[i] & 0xC0) != 0x80) return -i;
  return need + 1;
}

// A trimmed name longer than this cannot lower-case to a candidate: no code
// point takes more than four bytes.
constexpr std::size_t kLongestCandidateBytes =
    4 * std::ranges::max(kTimeColumnNames, {}, &std::string_view::size).size();

std::string normalise_name(std::string_view name) {
  std::string_view t = trim_unicode_space(name);
  // An empty result matches nothing, since no candidate is empty.
  if (t.size() > kLongestCandidateBytes) return {};  // matches no candidate
  // ASCII names skip ICU, and only A to Z change.
  if (std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(t);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Other names get full Unicode lower-casing under the root locale, so the result does not depend
  // on the process locale.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Keeps only the display text of the original error. Row and path are dropped; attach_path may set
// the path later.
CoreError as_ingest(const CoreError& e) { return ingest_failure(e.display()); }

}  // namespace

CoreError ingest_failure(std::string message, std::optional<std::uint64_t> row, std::optional<std::string> path) {
  return CoreError::ingest(IngestError{std::move(message), row, std::move(path)});
}

CoreError attach_path(CoreError error, std::string_view path) {
  // Non-ingest errors come back unchanged, and an existing path is overwritten.
  if (error.kind() != CoreError::Kind::Ingest) return error;
  IngestError ie = error.ingest_error();
  ie.path = std::string(path);
  return CoreError::ingest(std::move(ie));
}

CoreError open_file_failure(std::string_view description, std::string_view path) {
  std::string msg = "could not open the file: ";
  msg += description;
  return ingest_failure(std::move(msg), std::nullopt, std::string(path));
}

std::optional<std::string> not_a_regular_file(std::string_view path) {
  // A NUL or a failed stat gives nothing. stat follows symbolic links, so a link to a regular file
  // counts as regular.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return non_regular_description(st.st_mode);
}

std::expected<std::string, FileFailure> read_file_bytes(std::string_view path) {
  auto opened = open_read_only(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(*opened);
  std::string data;
  struct stat st {};
  // One byte beyond the stated size lets the first short read show the end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // Growth doubles the buffer, by at least 64 KiB, so a file whose stated size is 0 or too small
    // still reads whole. Example: a 100-byte file gets 101 bytes; the first read returns 100, the
    // second returns 0 into the spare byte, and the loop ends with no resize.
    if (data.size() == used) data.resize(std::max<std::size_t>(data.size() * 2, used + 65536));
    ssize_t got = ::read(fd.get(), data.data() + used, data.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFailure{FileFailure::Stage::Read, errno_text(errno)});
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  // Drops the unused tail.
  data.resize(used);
  return data;
}

std::expected<std::string, FileFailure> read_file_prefix(std::string_view path, std::size_t limit) {
  auto opened = open_read_only(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(*opened);
  // A single read may return fewer than limit bytes; the string is cut to what arrived, and limit
  // 0 gives an empty string.
  std::string data(limit, '\0');
  ssize_t got;
  do {
    got = ::read(fd.get(), data.data(), limit);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(FileFailure{FileFailure::Stage::Read, errno_text(errno)});
  data.resize(static_cast<std::size_t>(got));
  return data;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    // Runs of ASCII are the common case; take them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy avoids an unaligned load; the mask tests the top bit of each of the eight bytes.
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // A non-ASCII byte is checked with utf8_step, and any ill-formed sequence makes the whole text
    // invalid.
    int step = utf8_step(p + i, n - i);
    if (step < 0) return false;
    i += static_cast<std::size_t>(step);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  std::string out;
  out.reserve(n);
  while (i < n) {
    // Valid sequences are copied byte for byte. Each maximal ill-formed subpart becomes one
    // U+FFFD, three bytes in UTF-8, and scanning resumes right after that subpart.
    int step = utf8_step(p + i, n - i);
    if (step > 0) {
      out.append(bytes.data() + i, static_cast<std::size_t>(step));
      i += static_cast<std::size_t>(step);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t b = 0, e = text.size();
  while (b < e) {
    if (p[b] < 0x80) {
      if (!is_ascii_space(p[b])) break;
      ++b;
      continue;
    }
    // U8_NEXT is bounded to four bytes or the rest of the text. A negative c marks an ill-formed
    // sequence, which stops the trimming there.
    int32_t i = 0, len = static_cast<int32_t>(std::min<std::size_t>(e - b, 4));
    UChar32 c;
    U8_NEXT(p + b, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    b += static_cast<std::size_t>(i);
  }
  while (e > b) {
    if (p[e - 1] < 0x80) {
      if (!is_ascii_space(p[e - 1])) break;
      --e;
      continue;
    }
    // A character spans at most four bytes, so a window of four holds it whole.
    std::size_t w = std::min<std::size_t>(e - b, 4);
    const unsigned char* base = p + e - w;
    int32_t i = static_cast<int32_t>(w);
    UChar32 c;
    // U8_PREV moves i back from the window end to the start of the last character, so w - i is
    // that character's length. Example: a trailing U+3000 (three bytes) in a four-byte window
    // leaves i at 1, and e drops by 3.
    U8_PREV(base, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    e -= w - static_cast<std::size_t>(i);
  }
  return text.substr(b, e - b);
}

// The outer loop runs over candidates in preference order, so a later "time" column beats an
// earlier "timestamp"; among equal names the first column wins. Example: "Timestamp" and " TIME "
// give 1.
std::optional<std::size_t> find_time_column(std::span<const std::string_view> names) {
  std::vector<std::string> normalised;
  normalised.reserve(names.size());
  for (std::string_view n : names) normalised.push_back(normalise_name(n));
  for (std::string_view candidate : kTimeColumnNames)
    for (std::size_t i = 0; i < normalised.size(); ++i)
      if (normalised[i] == candidate) return i;
  return std::nullopt;
}

Result<Trace> assemble_trace(std::vector<double> times, Columns columns) {
  // Trace::make validates the times. Its errors and those of insert_signal become ingest errors
  // carrying only their display text.
  auto made = Trace::make(std::move(times));
  if (!made) return fail(as_ingest(made.error()));
  Trace trace = std::move(*made);
  for (NamedColumn& c : columns)
    if (auto st = trace.insert_signal(c.name, std::move(c.values)); !st) return fail(as_ingest(st.error()));
  return trace;
}

Result<Trace> columns_to_trace(Columns columns, std::string_view path) {
  if (columns.empty()) return fail(ingest_failure("the file has no numeric columns", std::nullopt, std::string(path)));
  std::vector<std::string_view> names;
  names.reserve(columns.size());
  for (const NamedColumn& c : columns) names.push_back(c.name);
  // Falls back to column 0 when no name matches. The time column is moved out and erased so the
  // others keep their order.
  std::size_t ti = find_time_column(names).value_or(0);
  std::vector<double> times = std::move(columns[ti].values);
  columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(ti));
  return attach_path(assemble_trace(std::move(times), std::move(columns)), path);
}

}  // namespace kv
