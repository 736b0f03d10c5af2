#include "spec_builder/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "spec_builder/paths.hpp"
#include "util/display.hpp"

namespace kv {

namespace {

std::unexpected<CoreError> refuse(std::string message) {
  return fail(CoreError::invalid_config(std::move(message), "specification"));
}

std::string os_error(int e) { return std::generic_category().message(e) + " (os error " + fmt_int(e) + ")"; }

constexpr std::string_view kNulInName = "file name contained an unexpected NUL byte";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of
// the invalid part (0 when the text ends inside the sequence).
std::size_t utf8_step(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
  else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) need = 2;
  else if (b0 == 0xED) { need = 2; hi = 0x9F; }
  else if (b0 == 0xF0) { need = 3; lo = 0x90; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
  else { bad = 1; return 0; }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) { bad = 0; return 0; }
    const unsigned char b = at(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) { bad = k; return 0; }
  }
  return need + 1;
}

// Whether `path` names a regular file, links followed; anything that cannot
// be examined counts as absent.
bool is_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t step = utf8_step(bytes, i, bad);
    if (step) {
      i += step;
      continue;
    }
    if (bad == 0) return "incomplete utf-8 byte sequence from index " + fmt_uint(i);
    return "invalid utf-8 sequence of " + fmt_uint(bad) + " bytes from index " + fmt_uint(i);
  }
  return {};
}

std::expected<std::string, std::string> read_spec_file(std::string_view path) {
  // Never open the shorter name that a NUL would leave.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(kNulInName));
  const std::string p(path);
  int raw;
  // Without blocking, so that a named pipe with no writer cannot hold the caller.
  do raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  // A device or a pipe may never end; only regular files are templates.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSpecFileBytes)
    return std::unexpected("file is larger than " + fmt_uint(kMaxSpecFileBytes) + " bytes");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // The file may have grown since it was examined; read on up to the cap.
      if (text.size() >= kMaxSpecFileBytes + 1) break;
      text.resize(std::min<std::size_t>(text.size() + 4096, kMaxSpecFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxSpecFileBytes)
    return std::unexpected("file is larger than " + fmt_uint(kMaxSpecFileBytes) + " bytes");
  text.resize(got);
  if (!utf8_error(text).empty()) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

SpecRegistry& SpecRegistry::global() {
  // Never destroyed: it lives until the process ends.
  static SpecRegistry* registry = new SpecRegistry(SpecLibrary::builtin());
  return *registry;
}

std::size_t SpecRegistry::size() {
  std::shared_lock guard(lock_);
  return templates_.size();
}

Result<SpecBuilder> SpecRegistry::builder(std::string_view name) {
  if (name.empty())
    return refuse(
        "specification name cannot be empty; use a library key like 'controls/overshoot' or a path like "
        "'./my_spec.toml'");
  {
    std::shared_lock guard(lock_);
    if (poisoned_) return refuse("the specification registry lock is poisoned");
    if (auto it = templates_.find(name); it != templates_.end()) return SpecBuilder(it->second);
  }

  Result<SpecTemplate> loaded = [&]() -> Result<SpecTemplate> {
    const std::optional<std::string_view> ext = spec_path::extension(name);
    const bool path_like = (name.size() >= 2 && name.starts_with("./")) || name.starts_with("/") ||
                           (ext && (*ext == "yml" || *ext == "toml" || *ext == "yaml" || *ext == "json"));
    if (path_like) {
      auto text = read_spec_file(name);
      if (!text)
        return refuse("failed to read specification file '" + std::string(name) + "': " + text.error());
      return parse_template(*text, spec_path::tail_after_last_dot(name), name);
    }

    // A name that is absolute or climbs with ".." is never looked up in the
    // directory: it could reach any file on the system.
    const char* dir = std::getenv("KAVREL_SPECS_DIR");
    if (dir && utf8_error(dir).empty() && !spec_path::escapes_directory(name)) {
      for (std::string_view suffix : {".toml", ".yaml", ".json", ""}) {
        std::string candidate = spec_path::join(dir, std::string(name) + std::string(suffix));
        if (!is_regular_file(candidate)) continue;
        auto text = read_spec_file(candidate);
        if (!text)
          return refuse("found '" + candidate + "' via KAVREL_SPECS_DIR but could not read it: " + text.error());
        const std::string_view cext = spec_path::extension(candidate).value_or(std::string_view());
        return parse_template(*text, cext, candidate);
      }
    }

    for (std::string_view suffix : {"", ".toml", ".yaml", ".json"}) {
      std::string candidate = std::string(name) + std::string(suffix);
      const std::optional<std::string_view> contents = library_->get(candidate);
      if (!contents) continue;
      if (std::string why = utf8_error(*contents); !why.empty())
        return refuse("embedded specification '" + candidate + "' is not valid UTF-8: " + why);
      return parse_template(*contents, spec_path::tail_after_last_dot(candidate), candidate);
    }
    return refuse("specification '" + std::string(name) + "' not found in the embedded library or KAVREL_SPECS_DIR");
  }();
  if (!loaded) return fail(std::move(loaded.error()));

  // The registry's copy and its key are made before the lock is taken, so
  // the exclusive section only links a node.
  std::map<std::string, SpecTemplate, std::less<>> node_holder;
  node_holder.emplace(std::string(name), *loaded);
  auto node = node_holder.extract(node_holder.begin());
  {
    std::unique_lock guard(lock_);
    if (poisoned_) return refuse("the specification registry lock is poisoned");
    try {
      templates_.erase(node.key());
      templates_.insert(std::move(node));
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  return SpecBuilder(std::move(*loaded));
}

}  // namespace kv
