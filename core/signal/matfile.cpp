#include "signal/matfile.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <optional>

#include "signal/columns.hpp"

namespace kv {

namespace {

// Data element types.
constexpr std::uint32_t miINT8 = 1, miUINT8 = 2, miINT16 = 3, miUINT16 = 4, miINT32 = 5, miUINT32 = 6,
                        miSINGLE = 7, miDOUBLE = 9, miINT64 = 12, miUINT64 = 13, miMATRIX = 14,
                        miCOMPRESSED = 15, miUTF8 = 16;

constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kTagSize = 8;
// DEFLATE cannot expand its input by more than this factor (plus the stream's
// fixed overhead), so a declared size beyond it can never be honoured.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

using Fail = std::unexpected<MatFailure>;

std::size_t padded8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

template <class T>
T load(const char* p, bool swap) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if (swap) {
    if constexpr (sizeof(T) == 2) v = std::bit_cast<T>(std::byteswap(std::bit_cast<std::uint16_t>(v)));
    if constexpr (sizeof(T) == 4) v = std::bit_cast<T>(std::byteswap(std::bit_cast<std::uint32_t>(v)));
    if constexpr (sizeof(T) == 8) v = std::bit_cast<T>(std::byteswap(std::bit_cast<std::uint64_t>(v)));
  }
  return v;
}

struct Element {
  std::uint32_t type;
  std::string_view data;
};

std::optional<MatClass> numeric_class(std::uint32_t code) {
  switch (code) {
    case 6: return MatClass::Double;
    case 7: return MatClass::Single;
    case 8: return MatClass::Int8;
    case 9: return MatClass::UInt8;
    case 10: return MatClass::Int16;
    case 11: return MatClass::UInt16;
    case 12: return MatClass::Int32;
    case 13: return MatClass::UInt32;
    case 14: return MatClass::Int64;
    case 15: return MatClass::UInt64;
    default: return std::nullopt;
  }
}

// The values an integer class can hold.
struct IntBounds {
  std::int64_t min;
  std::uint64_t max;
};
IntBounds int_bounds(MatClass c) {
  switch (c) {
    case MatClass::Int8: return {INT8_MIN, INT8_MAX};
    case MatClass::UInt8: return {0, UINT8_MAX};
    case MatClass::Int16: return {INT16_MIN, INT16_MAX};
    case MatClass::UInt16: return {0, UINT16_MAX};
    case MatClass::Int32: return {INT32_MIN, INT32_MAX};
    case MatClass::UInt32: return {0, UINT32_MAX};
    case MatClass::Int64: return {INT64_MIN, INT64_MAX};
    default: return {0, UINT64_MAX};
  }
}

// A stored integer as a value of class `c`, then as a double; nothing when the
// class cannot hold it.
template <class I>
std::optional<double> integer_to_class(I x, MatClass c) {
  if (c == MatClass::Double) return static_cast<double>(x);
  if (c == MatClass::Single) return static_cast<double>(static_cast<float>(x));
  IntBounds b = int_bounds(c);
  if constexpr (std::is_signed_v<I>) {
    if (x < 0) {
      if (static_cast<std::int64_t>(x) < b.min) return std::nullopt;
      return static_cast<double>(x);
    }
  }
  if (static_cast<std::uint64_t>(x) > b.max) return std::nullopt;
  return static_cast<double>(x);
}

// A stored float as a value of class `c`: integer classes take only whole,
// in-range values. Every bound below is a power of two or zero, so exact.
std::optional<double> float_to_class(double x, MatClass c) {
  if (c == MatClass::Double) return x;
  if (c == MatClass::Single) return static_cast<double>(static_cast<float>(x));
  IntBounds b = int_bounds(c);
  double lo = static_cast<double>(b.min);
  double hi_exclusive = std::ldexp(1.0, std::bit_width(b.max));
  if (!(x >= lo && x < hi_exclusive) || std::trunc(x) != x) return std::nullopt;
  return x;
}

template <class S>
bool convert_part(std::string_view data, bool swap, MatClass cls, std::vector<double>& out) {
  const std::size_t count = data.size() / sizeof(S);
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    S x = load<S>(data.data() + i * sizeof(S), swap);
    std::optional<double> v;
    if constexpr (std::is_floating_point_v<S>)
      v = float_to_class(static_cast<double>(x), cls);
    else
      v = integer_to_class(x, cls);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

std::size_t numeric_type_size(std::uint32_t type) {
  switch (type) {
    case miINT8:
    case miUINT8: return 1;
    case miINT16:
    case miUINT16: return 2;
    case miINT32:
    case miUINT32:
    case miSINGLE: return 4;
    case miDOUBLE:
    case miINT64:
    case miUINT64: return 8;
    default: return 0;
  }
}

class Decoder {
 public:
  explicit Decoder(bool swap) : swap_(swap) {}

  std::uint32_t u32(const char* p) const { return load<std::uint32_t>(p, swap_); }

  // Takes one data element off the front of `in`. A tag whose first word has
  // a non-zero upper half is the packed form: size and type in one word, data
  // in the next four bytes.
  std::expected<Element, MatFailure> take(std::string_view& in) const {
    if (in.size() < kTagSize) return Fail(MatFailure::Parse);
    std::uint32_t w0 = u32(in.data());
    if ((w0 >> 16) != 0) {
      std::uint32_t size = w0 >> 16;
      if (size > 4) return Fail(MatFailure::Parse);
      Element e{w0 & 0xFFFF, in.substr(4, size)};
      in.remove_prefix(kTagSize);
      return e;
    }
    std::uint64_t size = u32(in.data() + 4);
    if (size > in.size() - kTagSize) return Fail(MatFailure::Parse);
    Element e{w0, in.substr(kTagSize, size)};
    // Compressed elements carry no padding; a missing final pad is forgiven.
    std::size_t skip = w0 == miCOMPRESSED ? size : padded8(size);
    in.remove_prefix(kTagSize + std::min<std::size_t>(skip, in.size() - kTagSize));
    return e;
  }

  // The size an element declares in its tag, padding included, from its first
  // eight bytes.
  std::size_t declared_extent(const char* tag) const {
    std::uint32_t w0 = u32(tag);
    if ((w0 >> 16) != 0) return kTagSize;
    return kTagSize + padded8(u32(tag + 4));
  }

  std::expected<std::optional<MatNumericArray>, MatFailure> array(std::string_view d) const {
    if (d.empty()) return std::nullopt;  // an empty matrix element holds nothing
    auto flags = take(d);
    if (!flags) return Fail(flags.error());
    if (flags->type != miUINT32 || flags->data.size() < 8) return Fail(MatFailure::Parse);
    std::uint32_t word = u32(flags->data.data());
    auto cls = numeric_class(word & 0xFF);
    if (!cls) return std::nullopt;  // cells, structs, text, sparse, objects: not signals
    MatNumericArray out;
    out.cls = *cls;
    out.complex = (word & 0x0800) != 0;

    auto dims = take(d);
    if (!dims) return Fail(dims.error());
    if (dims->type != miINT32 || dims->data.size() % 4 != 0) return Fail(MatFailure::Parse);
    out.dimensions.resize(dims->data.size() / 4);
    for (std::size_t i = 0; i < out.dimensions.size(); ++i)
      out.dimensions[i] = load<std::int32_t>(dims->data.data() + 4 * i, swap_);

    auto name = take(d);
    if (!name) return Fail(name.error());
    if (name->type != miINT8 && name->type != miUINT8 && name->type != miUTF8) return Fail(MatFailure::Parse);
    out.name = utf8_lossy(name->data);

    auto real = take(d);
    if (!real) return Fail(real.error());
    if (auto st = part(*real, out.cls, &out.real); !st) return Fail(st.error());
    if (out.complex) {
      auto imag = take(d);
      if (!imag) return Fail(imag.error());
      if (auto st = part(*imag, out.cls, nullptr); !st) return Fail(st.error());
    }
    return out;
  }

 private:
  // Checks a numeric part; converts it when `out` is given.
  std::expected<void, MatFailure> part(const Element& e, MatClass cls, std::vector<double>* out) const {
    std::size_t width = numeric_type_size(e.type);
    if (width == 0) return Fail(MatFailure::Conversion);
    if (e.data.size() % width != 0) return Fail(MatFailure::Parse);
    if (!out) return {};
    bool ok = false;
    switch (e.type) {
      case miINT8: ok = convert_part<std::int8_t>(e.data, swap_, cls, *out); break;
      case miUINT8: ok = convert_part<std::uint8_t>(e.data, swap_, cls, *out); break;
      case miINT16: ok = convert_part<std::int16_t>(e.data, swap_, cls, *out); break;
      case miUINT16: ok = convert_part<std::uint16_t>(e.data, swap_, cls, *out); break;
      case miINT32: ok = convert_part<std::int32_t>(e.data, swap_, cls, *out); break;
      case miUINT32: ok = convert_part<std::uint32_t>(e.data, swap_, cls, *out); break;
      case miSINGLE: ok = convert_part<float>(e.data, swap_, cls, *out); break;
      case miDOUBLE: ok = convert_part<double>(e.data, swap_, cls, *out); break;
      case miINT64: ok = convert_part<std::int64_t>(e.data, swap_, cls, *out); break;
      case miUINT64: ok = convert_part<std::uint64_t>(e.data, swap_, cls, *out); break;
      default: break;
    }
    if (!ok) return Fail(MatFailure::Conversion);
    return {};
  }

  bool swap_;
};

struct ZStream {
  z_stream zs{};
  bool live = false;
  ~ZStream() {
    if (live) inflateEnd(&zs);
  }
};

// Inflates a compressed element's payload. The output may not exceed the
// extent that the inner element's own tag declares, nor what DEFLATE could
// produce from the bytes present; memory grows only with actual output.
std::expected<std::string, MatFailure> inflate_element(std::string_view compressed, const Decoder& dec) {
  ZStream z;
  z.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.zs.avail_in = static_cast<uInt>(compressed.size());  // an element size is 32-bit
  if (inflateInit(&z.zs) != Z_OK) return Fail(MatFailure::Parse);
  z.live = true;

  const std::uint64_t ceiling = kMaxDeflateRatio * compressed.size() + 64;
  std::string out;
  std::size_t used = 0;
  std::size_t limit = kTagSize;  // until the inner tag is known
  bool tag_known = false;
  bool ended = false;
  while (!ended) {
    if (used == limit) {
      if (!tag_known) {
        tag_known = true;
        limit = dec.declared_extent(out.data());
        if (limit > ceiling) return Fail(MatFailure::Parse);
        if (used < limit) continue;
      }
      // Full: the stream must end here without another byte of output.
      char probe;
      z.zs.next_out = reinterpret_cast<Bytef*>(&probe);
      z.zs.avail_out = 1;
      int ret = inflate(&z.zs, Z_NO_FLUSH);
      if (ret != Z_STREAM_END || z.zs.avail_out == 0) return Fail(MatFailure::Parse);
      break;
    }
    std::size_t target = std::min(limit, std::max<std::size_t>(used * 2, 65536));
    if (out.size() < target) out.resize(target);
    std::size_t room = std::min<std::size_t>(std::min(limit, out.size()) - used, UINT_MAX);
    z.zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.zs.avail_out = static_cast<uInt>(room);
    int ret = inflate(&z.zs, Z_NO_FLUSH);
    used += room - z.zs.avail_out;
    if (ret == Z_STREAM_END) {
      ended = true;
    } else if (ret != Z_OK) {
      // Corrupt data, or input exhausted before the stream's end.
      return Fail(MatFailure::Parse);
    }
  }
  out.resize(used);
  return out;
}

constexpr std::string_view kNotMatV5 = "not a readable MATLAB v5 .mat file: ";

}  // namespace

std::string_view describe(MatFailure failure) {
  switch (failure) {
    case MatFailure::Io: return "An I/O error occurred";
    case MatFailure::Parse: return "An error occurred while parsing the file";
    case MatFailure::Conversion: return "An error occurred while converting number formats";
  }
  return "An error occurred while parsing the file";
}

std::expected<std::vector<MatNumericArray>, MatFailure> decode_mat_v5(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return Fail(MatFailure::Parse);
  std::string_view order = bytes.substr(126, 2);
  bool file_little;
  if (order == "IM")
    file_little = true;
  else if (order == "MI")
    file_little = false;
  else
    return Fail(MatFailure::Parse);
  const Decoder dec(file_little != (std::endian::native == std::endian::little));

  std::vector<MatNumericArray> arrays;
  std::string_view in = bytes.substr(kHeaderSize);
  while (!in.empty()) {
    auto el = dec.take(in);
    if (!el) return Fail(el.error());
    std::expected<std::optional<MatNumericArray>, MatFailure> got = std::nullopt;
    if (el->type == miCOMPRESSED) {
      auto inner = inflate_element(el->data, dec);
      if (!inner) return Fail(inner.error());
      std::string_view rest = *inner;
      auto inner_el = dec.take(rest);
      if (!inner_el) return Fail(inner_el.error());
      if (inner_el->type == miMATRIX) got = dec.array(inner_el->data);
    } else if (el->type == miMATRIX) {
      got = dec.array(el->data);
    }
    if (!got) return Fail(got.error());
    if (*got) arrays.push_back(std::move(**got));
  }
  return arrays;
}

Result<Trace> read_mat_file(std::string_view path) {
  auto head = read_file_prefix(path, kHeaderSize);
  if (!head) return fail(open_file_failure(head.error().description, path));
  // Byte search equals a search of the lossily decoded text: replacement never
  // touches ASCII bytes.
  if (head->find("MATLAB 7.3") != std::string::npos)
    return fail(ingest_failure(std::string(kHdf5Unsupported), std::nullopt, std::string(path)));

  auto bytes = read_file_bytes(path);
  if (!bytes) {
    if (bytes.error().stage == FileFailure::Stage::Open) return fail(open_file_failure(bytes.error().description, path));
    return fail(ingest_failure(std::string(kNotMatV5) + std::string(describe(MatFailure::Io)), std::nullopt,
                               std::string(path)));
  }
  auto arrays = decode_mat_v5(*bytes);
  if (!arrays)
    return fail(ingest_failure(std::string(kNotMatV5) + std::string(describe(arrays.error())), std::nullopt,
                               std::string(path)));
  bytes->clear();
  bytes->shrink_to_fit();

  Columns columns;
  columns.reserve(arrays->size());
  for (MatNumericArray& a : *arrays) columns.push_back({std::move(a.name), std::move(a.real)});
  return columns_to_trace(std::move(columns), path);
}

}  // namespace kv
