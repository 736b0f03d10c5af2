/*
 * Converts noise models to and from JSON and reads JSON text from files. A model is written as
 * {"kind":{"Name":{fields}}}, with the fields in each kind's declaration order. The reader also
 * accepts [tag] for the model and a positional array for a kind's fields, and it skips unknown
 * keys. Reading goes from read_model to read_kind to read_field, one call per field, and collects
 * raw values that build hands to the validating NoiseModel constructors, so a parsed model meets
 * the same invariants as one built in code. Writing walks nested mixtures with an explicit stack
 * of mixtures that are still open.
 */
#include "stats/noise_json.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signal/columns.hpp"
#include "util/display.hpp"
#include "util/utf8.hpp"

namespace kv {

using json::JResult;
using json::JsonError;
using json::JsonReader;
using json::JStatus;
using json::jfail;

namespace {

// Ordered like the kind variant: read_tag returns the position of the matched name, and fields_of
// and build use that position as the variant index.
constexpr std::array<std::string_view, 17> kKindNames = {
    "Dirac",   "Gaussian", "Uniform", "LogNormal", "Exponential",     "Gamma",   "Beta",     "Weibull",  "Rayleigh",
    "Gumbel",  "Cauchy",   "StudentT", "TruncatedNormal", "Poisson", "Binomial", "Bootstrap", "Mixture"};

// Writes the numbers comma-separated inside brackets with no spaces; an empty vector gives "[]".
void write_floats(std::string& out, const std::vector<double>& v) {
  out += '[';
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) out += ',';
    json::write_number(out, v[k]);
  }
  out += ']';
}

// Field kinds of the JSON schema: every field is a float but these.
enum class FieldType : std::uint8_t { F64, U64, F64List, Models };

// Holds at most four fields, which is TruncatedNormal's count; only the first `count` entries of
// names and types are ever read.
struct KindFields {
  std::array<std::string_view, 4> names;
  std::array<FieldType, 4> types;
  std::size_t count;
};

// The fields of every kind, in declaration order (the writer walks the same
// order through `each_field`).
constexpr KindFields fields_of(std::size_t kind) {
  using F = FieldType;
  // Indices follow kKindNames, and every index past 15, not just 16, gets the Mixture fields.
  switch (kind) {
    case 0: return {{"value"}, {F::F64}, 1};
    case 1: return {{"mean", "std_dev"}, {F::F64, F::F64}, 2};
    case 2: return {{"low", "high"}, {F::F64, F::F64}, 2};
    case 3: return {{"mu", "sigma"}, {F::F64, F::F64}, 2};
    case 4: return {{"lambda"}, {F::F64}, 1};
    case 5: return {{"shape", "scale"}, {F::F64, F::F64}, 2};
    case 6: return {{"alpha", "beta"}, {F::F64, F::F64}, 2};
    case 7: return {{"shape", "scale"}, {F::F64, F::F64}, 2};
    case 8: return {{"scale"}, {F::F64}, 1};
    case 9: return {{"location", "scale"}, {F::F64, F::F64}, 2};
    case 10: return {{"location", "scale"}, {F::F64, F::F64}, 2};
    case 11: return {{"df", "location", "scale"}, {F::F64, F::F64, F::F64}, 3};
    case 12: return {{"mean", "std_dev", "lower", "upper"}, {F::F64, F::F64, F::F64, F::F64}, 4};
    case 13: return {{"lambda"}, {F::F64}, 1};
    case 14: return {{"n", "p"}, {F::U64, F::F64}, 2};
    case 15: return {{"residuals"}, {F::F64List}, 1};
    default: return {{"weights", "total", "components"}, {F::F64List, F::F64, F::Models}, 3};
  }
}

// The values read for one kind, before validation.
struct RawFields {
  // Zero-initialised, so a slot past a kind's field count holds 0.0; build never passes such a
  // slot to a constructor.
  std::array<double, 4> f{};
  std::uint64_t n = 0;
  std::vector<double> list;
  std::vector<NoiseModel> models;
};

JResult<NoiseModel> read_model(JsonReader& r);

// Reads one field value into raw at `slot`. The list cases clear their vector before filling it.
JStatus read_field(JsonReader& r, FieldType type, std::size_t slot, RawFields& raw) {
  switch (type) {
    case FieldType::F64: {
      auto v = json::read_f64(r);
      if (!v) return jfail(v.error());
      raw.f[slot] = *v;
      return {};
    }
    case FieldType::U64: {
      int c = r.skip_ws();
      // Non-numbers are refused by type before any reading, so a string reports "invalid type ...
      // expected u64". A negative integer reads as Int and gives "invalid value", and a fractional
      // number gives "invalid type".
      if (c != '-' && !(c >= '0' && c <= '9')) return jfail(r.invalid_type("u64"));
      auto n = r.read_number();
      if (!n) return jfail(n.error());
      if (n->kind == json::Number::Kind::UInt) {
        raw.n = n->u;
        return {};
      }
      if (n->kind == json::Number::Kind::Int)
        return jfail(r.error("invalid value: " + r.describe(*n) + ", expected u64"));
      return jfail(r.error("invalid type: " + r.describe(*n) + ", expected u64"));
    }
    case FieldType::F64List: {
      if (auto st = json::open_array(r, "a sequence"); !st) return st;
      raw.list.clear();
      for (bool first = true;; first = false) {
        auto more = r.array_has_next(first);
        if (!more) return jfail(more.error());
        if (!*more) break;
        auto v = json::read_f64(r);
        if (!v) return jfail(v.error());
        raw.list.push_back(*v);
      }
      // bump steps over the ']' that array_has_next stopped at, and leave pairs with the
      // open_array above.
      r.bump();
      r.leave();
      return {};
    }
    case FieldType::Models: {
      if (auto st = json::open_array(r, "a sequence"); !st) return st;
      raw.models.clear();
      for (bool first = true;; first = false) {
        auto more = r.array_has_next(first);
        if (!more) return jfail(more.error());
        if (!*more) break;
        auto m = read_model(r);
        // A component's validation failure surfaces here, at the list's position.
        if (!m) return jfail(r.fix(m.error()));
        raw.models.push_back(std::move(*m));
      }
      r.bump();
      r.leave();
      return {};
    }
  }
  return {};
}

// Hands the raw values to the matching validating constructor, so a value that parses but is
// refused by the constructor fails here. Lists are moved out of raw.
Result<NoiseModel> build(std::size_t kind, RawFields& raw) {
  const auto& f = raw.f;
  switch (kind) {
    case 0: return NoiseModel::dirac(f[0]);
    case 1: return NoiseModel::gaussian(f[0], f[1]);
    case 2: return NoiseModel::uniform(f[0], f[1]);
    case 3: return NoiseModel::log_normal(f[0], f[1]);
    case 4: return NoiseModel::exponential(f[0]);
    case 5: return NoiseModel::gamma(f[0], f[1]);
    case 6: return NoiseModel::beta(f[0], f[1]);
    case 7: return NoiseModel::weibull(f[0], f[1]);
    case 8: return NoiseModel::rayleigh(f[0]);
    case 9: return NoiseModel::gumbel(f[0], f[1]);
    case 10: return NoiseModel::cauchy(f[0], f[1]);
    case 11: return NoiseModel::student_t(f[0], f[1], f[2]);
    case 12: return NoiseModel::truncated_normal(f[0], f[1], f[2], f[3]);
    case 13: return NoiseModel::poisson(f[0]);
    // Binomial's slot 0 is the u64 n, which goes to raw.n; p is field 1 and so sits in f[1].
    case 14: return NoiseModel::binomial(raw.n, f[1]);
    case 15: return NoiseModel::bootstrap(std::move(raw.list));
    default: return NoiseModel::mixture(std::move(raw.list), std::move(raw.models));  // `total` recomputed
  }
}

// The tag object and the fields of its kind, then validation.
JResult<NoiseModel> read_kind(JsonReader& r) {
  // A bare tag carries no fields, and every kind is a struct variant, so a bare tag is refused.
  auto tag = json::read_tag(r, kKindNames);
  if (!tag) return jfail(tag.error());
  if (tag->bare) return jfail(r.fix(json::bare_variant("struct variant")));
  const std::size_t kind = tag->index;
  const KindFields kf = fields_of(kind);
  const std::string variant = "struct variant Kind::" + std::string(kKindNames[kind]);
  RawFields raw;
  int c = r.skip_ws();
  // Positional form: exactly kf.count values in declaration order. For example, Binomial as [10,
  // 0.5] sets raw.n to 10 and f[1] to 0.5, and an array that is too short fails with the count
  // that was reached.
  if (c == '[') {
    if (auto st = json::open_array(r, variant); !st) return jfail(st.error());
    for (std::size_t i = 0; i < kf.count; ++i) {
      auto more = r.array_has_next(i == 0);
      if (!more) return jfail(more.error());
      if (!*more)
        return jfail(r.peek_error("invalid length " + std::to_string(i) + ", expected " + variant + " with " +
                             std::to_string(kf.count) + (kf.count == 1 ? " element" : " elements")));
      if (auto st = read_field(r, kf.types[i], i, raw); !st) return jfail(st.error());
    }
    if (auto st = r.array_end(); !st) return jfail(st.error());
    r.leave();
  } else if (c == '{') {
    if (auto st = json::open_object(r, variant); !st) return jfail(st.error());
    // Bit i marks field i as seen, and four fields fit easily in an unsigned. Unknown keys are
    // skipped, so {"p":0.5,"n":10,"note":1} leaves given at 0b11 in any key order.
    unsigned given = 0;
    for (bool first = true;; first = false) {
      std::string_view key;
      auto more = r.object_next_key(first, key);
      if (!more) return jfail(more.error());
      if (!*more) break;
      std::size_t i = 0;
      while (i < kf.count && kf.names[i] != key) ++i;
      if (i == kf.count) {
        if (auto st = r.skip_value(); !st) return jfail(st.error());
        continue;
      }
      if (given & (1u << i)) return jfail(r.key_error("duplicate field `" + std::string(kf.names[i]) + "`"));
      given |= 1u << i;
      if (auto st = read_field(r, kf.types[i], i, raw); !st) return jfail(st.error());
    }
    // Missing fields are reported in declaration order, so when several are absent the error names
    // the first one.
    for (std::size_t i = 0; i < kf.count; ++i)
      if (!(given & (1u << i))) return jfail(r.peek_error("missing field `" + std::string(kf.names[i]) + "`"));
    r.bump();
    r.leave();
  } else {
    return jfail(r.invalid_type(variant));
  }
  // Validation runs only after the whole tag has been consumed, so a syntax error inside the tag
  // is reported before any constructor error.
  if (auto st = json::close_tag(r); !st) return jfail(st.error());
  auto model = build(kind, raw);
  if (!model) return jfail(JsonReader::bare(model.error().display()));
  return std::move(*model);
}

// A noise-model value: {"kind": tag} (other keys skipped) or [tag].
JResult<NoiseModel> read_model(JsonReader& r) {
  int c = r.skip_ws();
  if (c == '[') {
    if (auto st = json::open_array(r, "struct RawNoiseModel"); !st) return jfail(st.error());
    auto more = r.array_has_next(true);
    if (!more) return jfail(more.error());
    if (!*more) return jfail(r.peek_error("invalid length 0, expected struct RawNoiseModel with 1 element"));
    // A validation failure of this model itself stays without a position.
    auto m = read_kind(r);
    if (!m) return m;
    if (auto st = r.array_end(); !st) return jfail(st.error());
    r.leave();
    return m;
  }
  if (c != '{') return jfail(r.invalid_type("struct RawNoiseModel"));
  if (auto st = json::open_object(r, "struct RawNoiseModel"); !st) return jfail(st.error());
  std::optional<NoiseModel> model;
  for (bool first = true;; first = false) {
    std::string_view key;
    auto more = r.object_next_key(first, key);
    if (!more) return jfail(more.error());
    if (!*more) break;
    // A second `kind` key is refused before its value is read; by then the first model has already
    // been built and validated.
    if (key == "kind") {
      if (model) return jfail(r.key_error("duplicate field `kind`"));
      auto m = read_kind(r);
      if (!m) return m;
      model = std::move(*m);
    } else if (auto st = r.skip_value(); !st) {
      return jfail(st.error());
    }
  }
  if (!model) return jfail(r.peek_error("missing field `kind`"));
  r.bump();
  r.leave();
  return std::move(*model);
}

}  // namespace

namespace {

// Writes a model up to its end, or, for a mixture, up to the opening bracket of
// its component list (then returns the mixture, whose caller writes the
// components and closes with "]}}}").
const noise::Mixture* open_model(std::string& out, const NoiseModel& model) {
  // The three braces opened here are closed by "}}}" below, or, for a mixture, by the caller's
  // "]}}}" after its component list.
  out += "{\"kind\":{\"";
  out += model.kind.name();
  out += "\":{";
  const noise::Mixture* open = nullptr;
  std::visit(
      [&](const auto& k) {
        bool first = true;
        k.each_field([&](std::string_view field, const auto& value) {
          using V = std::decay_t<decltype(value)>;
          if (!first) out += ',';
          first = false;
          out += '"';
          out += field;
          out += "\":";
          // Doubles go through write_number, Binomial's u64 n is written in decimal, and float
          // lists become arrays. The only remaining type is Mixture's component list, which is
          // left open here.
          if constexpr (std::is_same_v<V, double>) {
            json::write_number(out, value);
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            out += fmt_uint(value);
          } else if constexpr (std::is_same_v<V, std::vector<double>>) {
            write_floats(out, value);
          } else {
            out += '[';
            // components is Mixture's last field, so this '[' is the last thing written and the
            // caller can go straight on with the components.
            open = &k;
          }
        });
      },
      static_cast<const noise::KindVariant&>(model.kind));
  if (!open) out += "}}}";
  return open;
}

}  // namespace

// Nested mixtures are written from a work list rather than the call stack, so
// that the deepest mixture the constructor accepts is written on a small
// thread stack too.
void serialize_noise_model(const NoiseModel& model, std::string& out) {
  // A mixture whose component list is still open, together with the index of the next component to
  // write.
  struct Frame {
    const noise::Mixture* mix;
    std::size_t next;
  };
  const noise::Mixture* root = open_model(out, model);
  if (!root) return;
  std::vector<Frame> open{{root, 0}};
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.next == f.mix->components.size()) {
      out += "]}}}";
      open.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    // next is advanced before push_back, because push_back can reallocate `open` and leave f
    // dangling; f is not touched after that.
    const NoiseModel& c = f.mix->components[f.next++];
    // For a mixture of [Gaussian, Mixture[Dirac]]: the Gaussian is written whole, then the inner
    // mixture is pushed and its Dirac written. The inner mixture closes with "]}}}", and the outer
    // one then closes the same way.
    if (const noise::Mixture* m = open_model(out, c)) open.push_back({m, 0});
  }
}

// Reads one model at the reader's current position and leaves whatever follows it to the caller.
JResult<NoiseModel> deserialize_noise_model(JsonReader& r) { return read_model(r); }

JResult<NoiseModel> noise_model_from_json(std::string_view text) {
  JsonReader r(text, 128, json::FloatWords::Written);
  auto m = read_model(r);
  if (!m) return m;
  // Only whitespace may follow the model; a non-negative skip_ws result means another character
  // remains.
  if (r.skip_ws() >= 0) return jfail(r.peek_error("trailing characters"));
  return m;
}

namespace {

// A byte below 0x80 is one character. For other bytes, utf8_length gives the length of the
// sequence starting at i, or 0, which fails the whole string.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Reads a whole regular file of at most max_bytes and requires it to be UTF-8. Every failure
// message begins with "could not read <path>: ".
std::expected<std::string, std::string> read_json_file(const std::string& path, std::uint64_t max_bytes) {
  auto failure = [&](std::string why) { return std::unexpected("could not read " + path + ": " + why); };
  // Never open the shorter name that a NUL would leave.
  if (path.find('\0') != std::string::npos) return failure(std::string(kNulInPath));
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, and O_CLOEXEC keeps the
  // descriptor out of child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(std::strerror(errno));
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(std::strerror(errno));
  // A FIFO, device or directory could block or never end: only regular files.
  if (!S_ISREG(st.st_mode)) return failure(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
  // Checked before allocating, so the buffer never grows past max_bytes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return failure("file larger than " + fmt_uint(max_bytes) + " bytes");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked, so it loops, and EINTR retries. A 0 before the buffer
  // is full means the file shrank after fstat, and the text is cut to what was read. Bytes added
  // after fstat are not read.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!valid_utf8(text)) return failure("stream did not contain valid UTF-8");
  return text;
}

}  // namespace kv
