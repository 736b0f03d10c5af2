#include "frame_convert.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/memory.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Conversions of results

PyObject* to_py(double v) { return ensure(PyFloat_FromDouble(v)); }
PyObject* to_py_u64(std::uint64_t v) { return ensure(PyLong_FromUnsignedLongLong(v)); }
PyObject* to_py_i64(std::int64_t v) { return ensure(PyLong_FromLongLong(v)); }
PyObject* to_py_bool(bool v) { return PyBool_FromLong(v); }
PyObject* to_py_str(std::string_view s) {
  return ensure(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyObject* none() { Py_RETURN_NONE; }

PyObject* str_list(const std::vector<std::string>& v) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py_str(v[i]));
  return list.release();
}

// ---------------------------------------------------------------------------
// Argument conversion

std::string type_name(PyObject* o) {
  Ref n = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!n) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(n.get(), &len);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<std::size_t>(len));
}

namespace {

std::string exception_text(PyObject* value) {
  if (!value) return "";
  Ref s = Ref::steal(PyObject_Str(value));
  if (!s) {
    PyErr_Clear();
    return "";
  }
  Py_ssize_t len = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s.get(), &len);
  if (!c) {
    PyErr_Clear();
    return "";
  }
  return std::string(c, static_cast<std::size_t>(len));
}

}  // namespace

void rethrow_as_argument(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_py();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string msg = exception_text(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  // The conversion's own error stays reachable as the cause.
  set_error_text(PyExc_TypeError, std::string("argument '") + name + "': " + msg);
  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  if (v2 && value) PyException_SetCause(v2, value);  // steals value
  else Py_XDECREF(value);
  PyErr_Restore(t2, v2, tb2);
  throw_py();
}

void raise_cast_error(PyObject* o, const char* expected, const char* argname) {
  const std::string msg = "'" + type_name(o) + "' object cannot be cast as '" + expected + "'";
  if (!argname) raise_type_error(msg);
  // Named: the cast error itself becomes the cause of the argument's error.
  set_error_text(PyExc_TypeError, msg);
  rethrow_as_argument(argname);
}

double conv_f64(PyObject* o, const char* argname) {
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) rethrow_as_argument(argname);
  return v;
}

std::uint64_t conv_u64(PyObject* o, const char* argname) {
  Ref idx;
  if (!PyLong_Check(o)) {
    idx = Ref::steal(PyNumber_Index(o));
    if (!idx) rethrow_as_argument(argname);
    o = idx.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_as_argument(argname);
  return v;
}

std::int64_t conv_i64(PyObject* o, const char* argname) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) rethrow_as_argument(argname);
  return v;
}

bool conv_bool(PyObject* o, const char* argname) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  raise_type_error(std::string("argument '") + argname + "': '" + type_name(o) + "' object is not a bool");
}

std::string_view conv_str_view(PyObject* o, const char* argname) {
  if (!PyUnicode_Check(o)) {
    std::string msg = "'" + type_name(o) + "' object is not a str";
    if (argname) msg = std::string("argument '") + argname + "': " + msg;
    raise_type_error(msg);
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) throw_py();
  return {s, static_cast<std::size_t>(len)};
}

std::string conv_str(PyObject* o, const char* argname) { return std::string(conv_str_view(o, argname)); }

namespace {

// Reads a one-dimensional numeric buffer without a per-item Python call.
// Returns false when the object offers no suitable buffer.
// With `keep`, a packed aligned float64 buffer is not copied: its view is
// left in `keep`, `kept` is set, and the caller releases it.
bool read_numeric_buffer(PyObject* o, std::vector<double>& out, Py_buffer* keep, bool* kept) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer local;
  Py_buffer& view = keep ? *keep : local;
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
    clear_exception_or_throw();
    return false;
  }
  struct Release {
    Py_buffer* v;
    ~Release() {
      if (v) PyBuffer_Release(v);
    }
  } release{&view};
  if (view.ndim != 1 || !view.format) return false;
  const char* f = view.format;
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  if (f[0] == '\0' || f[1] != '\0') return false;
  char code = f[0];
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  const char* base = static_cast<const char*>(view.buf);
  auto read_all = [&](auto tag) {
    using T = decltype(tag);
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T))) return false;
    const bool packed = stride == static_cast<Py_ssize_t>(sizeof(T));
    const bool plain = std::is_same_v<T, double> && packed &&
                       reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0;
    if (plain && keep) {
      *kept = true;
      release.v = nullptr;
      return true;
    }
    kv::reserve_values(out, static_cast<std::size_t>(n));
    if (plain) {
      // One pass: no zero-fill before the copy.
      const auto* first = reinterpret_cast<const double*>(base);
      out.assign(first, first + n);
      return true;
    }
    out.resize(static_cast<std::size_t>(n));
    if (std::is_same_v<T, double> && packed) {
      if (n) std::memcpy(out.data(), base, static_cast<std::size_t>(n) * sizeof(double));
      return true;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, base + i * stride, sizeof(T));
      out[static_cast<std::size_t>(i)] = static_cast<double>(v);
    }
    return true;
  };
  switch (code) {
    case 'd': return read_all(double{});
    case 'f': return read_all(float{});
    case 'q': return read_all(static_cast<long long>(0));
    case 'l': return read_all(static_cast<long>(0));
    case 'i': return read_all(static_cast<int>(0));
    default: return false;
  }
}

// Lists and tuples read by position: the same order as iterating them.
bool read_list_or_tuple(PyObject* o, bool list, std::vector<double>& out) {
  const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
  kv::reserve_values(out, static_cast<std::size_t>(n));
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
    if (!item) return false;
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out[static_cast<std::size_t>(i)] = v;
    // A list may shrink under a user's __float__.
    if (list && i + 1 < n && PyList_Size(o) < n) {
      PyErr_SetString(PyExc_RuntimeError, "sequence changed size during conversion");
      return false;
    }
  }
  return true;
}

// Per-item read in iteration order; leaves a Python error set on failure.
bool read_sequence(PyObject* o, std::vector<double>& out, Py_buffer* keep = nullptr, bool* kept = nullptr) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of numbers");
    return false;
  }
  if (read_numeric_buffer(o, out, keep, kept)) return true;
  if (!PySequence_Check(o)) {
    set_error_text(PyExc_TypeError, "expected a sequence of numbers, not '" + type_name(o) + "'");
    return false;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) return read_list_or_tuple(o, PyList_Check(o), out);
  // The length only sizes the storage: a sequence without one, or whose
  // length overstates its items, is read all the same, and a length no memory
  // could hold fails at once instead of after a long loop.
  const Py_ssize_t claimed = PyObject_Size(o);
  if (claimed < 0) {
    if (!clear_if_exception()) return false;
  } else {
    kv::reserve_values(out, static_cast<std::size_t>(claimed));
  }
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return false;
  while (PyObject* next = PyIter_Next(it.get())) {
    Ref item = Ref::steal(next);
    const double v = PyFloat_AsDouble(next);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out.push_back(v);
  }
  return !PyErr_Occurred();
}

}  // namespace

std::vector<double> conv_f64_vec(PyObject* o, const char* argname) {
  std::vector<double> out;
  if (!read_sequence(o, out)) rethrow_as_argument(argname);
  return out;
}

std::vector<double> conv_f64_vec_plain(PyObject* o) {
  std::vector<double> out;
  if (!read_sequence(o, out)) throw_py();
  return out;
}

F64Arg::F64Arg(PyObject* o, const char* argname) {
  if (read_sequence(o, values_, &buffer_, &viewed_)) return;
  if (argname) rethrow_as_argument(argname);
  throw_py();
}

F64Arg::~F64Arg() {
  if (viewed_) PyBuffer_Release(&buffer_);
}

std::span<const double> F64Arg::view() const {
  return {static_cast<const double*>(buffer_.buf), static_cast<std::size_t>(buffer_.shape[0])};
}

// ---------------------------------------------------------------------------
// Representations

namespace {

// Printable in the sense of the Unicode tables: not a control, format,
// surrogate, private-use or unassigned code point, not a separator other than
// the plain space, and not a combining (grapheme-extending) mark, which would
// otherwise fuse with the quote or the character before it.
bool shows_as_itself(UChar32 c) {
  if (c == 0x20) return true;
  if (U_GET_GC_MASK(c) & (U_GC_C_MASK | U_GC_Z_MASK)) return false;
  return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
}

void append_code_escape(std::string& out, UChar32 c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  std::int64_t i = 0;
  while (i < n) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {
      // Names normally arrive as valid UTF-8; a stray byte shows as the
      // replacement character rather than corrupting the text.
      append_code_escape(out, 0xFFFD);
    } else if (shows_as_itself(c)) {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    } else {
      append_code_escape(out, c);
    }
  }
  out += '"';
}

const char* bool_word(bool b) { return b ? "true" : "false"; }

}  // namespace kvpy
