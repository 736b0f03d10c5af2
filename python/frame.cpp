/*
 * Glue between the C++ core and CPython, used by the binding files. Errors follow one pattern: a
 * helper sets the Python error and throws PyErrAlready, or throws kv::InternalFault for an
 * internal fault, and the C++ stack unwinds until it is caught. The exception classes, the NumPy
 * API table and the enum registry are process-wide globals filled on first use. Arguments go from
 * Params, parsed once from a docstring signature, through Args::fill into borrowed pointers. Typed
 * accessors convert them only when read and name the parameter in any TypeError. Heap types,
 * enums, result conversions and quoted representations complete it.
 */
#include "frame.hpp"

#include <cstring>
#include <mutex>

#include <sys/mman.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/display.hpp"
#include "util/memory.hpp"

namespace kvpy {

bool g_in_module_init = false;

// ---------------------------------------------------------------------------
// Errors

void throw_py() { throw PyErrAlready{}; }

void raise(PyObject* exc_type, const std::string& msg) {
  // Never returns: the error is set before the throw, so the catching side only has to return a
  // failure value.
  PyErr_SetString(exc_type, msg.c_str());
  throw PyErrAlready{};
}

void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

namespace {

PyObject* make_exception(const char* name, const char* doc, PyObject* base) {
  PyObject* e = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (!e) {
    // The creation error is dropped here; the fault message carries the class name instead.
    PyErr_Clear();
    fault(std::string("Failed to initialize new exception type. ") + name);
  }
  return e;
}

// Each class is created on its first request and then held here for the rest of the process, so
// every raise of the same kind uses one class object.
PyObject* g_kavrel_error = nullptr;
PyObject* g_parse_error = nullptr;
PyObject* g_semantic_error = nullptr;
PyObject* g_evaluation_error = nullptr;
PyObject* g_fault = nullptr;

}  // namespace

PyObject* kavrel_error() {
  if (!g_kavrel_error)
    g_kavrel_error = make_exception("_kavrel.KavrelError", "Base class for KAVREL errors.", PyExc_Exception);
  return g_kavrel_error;
}
PyObject* parse_error() {
  // Requesting any subclass creates the base first, so catching KavrelError in Python covers
  // parse, semantic and evaluation errors.
  if (!g_parse_error) g_parse_error = make_exception("_kavrel.ParseError", "A formula failed to parse.", kavrel_error());
  return g_parse_error;
}
PyObject* semantic_error() {
  if (!g_semantic_error)
    g_semantic_error =
        make_exception("_kavrel.SemanticError", "A well-formed formula means something invalid.", kavrel_error());
  return g_semantic_error;
}
PyObject* evaluation_error() {
  if (!g_evaluation_error)
    g_evaluation_error =
        make_exception("_kavrel.EvaluationError", "An evaluation, data, or fit error.", kavrel_error());
  return g_evaluation_error;
}

PyObject* fault_class() {
  // Unlike the other classes, a creation failure is not turned into a fault here: null is returned
  // with the error left set, and g_fault stays empty so the next call tries again.
  if (!g_fault) {
    g_fault = PyErr_NewExceptionWithDoc(
        "_kavrel.InternalFault",
        "An internal fault of the extension. It derives from BaseException so that ordinary "
        "exception handlers do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return g_fault;
}

void set_fault(const char* msg) {
  // This only sets the Python error and does not throw, for callers such as module_add that report
  // failure by return code.
  PyObject* cls = fault_class();
  if (!cls) return;  // the creation error stays set
  PyErr_SetString(cls, msg);
}

// A C++ throw, not a Python error: nothing is set in the interpreter until it is caught.
void fault(const std::string& msg) { throw kv::InternalFault(msg); }

void set_core_error(const kv::CoreError& err) {
  PyObject* cls = nullptr;
  // The error's family alone picks the Python class; the message is the error's display text.
  switch (err.family()) {
    case kv::CoreError::Family::Parse: cls = parse_error(); break;
    case kv::CoreError::Family::Semantic: cls = semantic_error(); break;
    case kv::CoreError::Family::Evaluation: cls = evaluation_error(); break;
  }
  PyErr_SetString(cls, err.display().c_str());
}

void raise_core(kv::CoreError err) {
  set_core_error(err);
  throw PyErrAlready{};
}

void raise_evaluation(const std::string& msg) { raise(evaluation_error(), msg); }

PyObject* ensure(PyObject* o) {
  // A null result from the Python API is treated as an internal failure, not a user error: the
  // pending error is printed to stderr and replaced by a fault.
  if (!o) {
    PyErr_Print();
    fault("Python API call failed");
  }
  return o;
}

// ---------------------------------------------------------------------------
// Conversions of results

PyObject* to_py(double v) { return ensure(PyFloat_FromDouble(v)); }
PyObject* to_py_u64(std::uint64_t v) { return ensure(PyLong_FromUnsignedLongLong(v)); }
PyObject* to_py_i64(std::int64_t v) { return ensure(PyLong_FromLongLong(v)); }
// PyBool_FromLong cannot fail, so ensure is not needed; it returns a new reference to True or
// False.
PyObject* to_py_bool(bool v) { return PyBool_FromLong(v); }
PyObject* to_py_str(std::string_view s) {
  return ensure(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// Py_RETURN_NONE returns a new reference, so callers own the result as with any other conversion.
PyObject* none() { Py_RETURN_NONE; }

PyObject* str_list(const std::vector<std::string>& v) {
  // The list starts with empty slots, and PyList_SetItem takes ownership of each new string; if a
  // conversion faults, the Ref drops the partly filled list.
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py_str(v[i]));
  return list.release();
}

// NumPy through its C-API capsule: no NumPy headers at build time.
namespace {

// Entry points read from NumPy's exported API table, so this builds and links without NumPy; the
// table pointer also marks whether the entries are loaded.
struct NumpyApi {
  void** table = nullptr;
  PyObject* array_type = nullptr;
  using NewFn = PyObject* (*)(PyTypeObject*, int, const Py_ssize_t*, int, const Py_ssize_t*, void*, int, int,
                              PyObject*);
  NewFn array_new = nullptr;
  int (*set_base)(PyObject*, PyObject*) = nullptr;
};

// The leading fields of an ndarray object; stable across NumPy's ABI.
struct ArrayHead {
  // Only the data pointer is read, and only right after creation, so nothing past it in NumPy's
  // struct is assumed.
  PyObject ob_base;
  char* data;
};

constexpr int kNpyDouble = 12;
constexpr int kNpyCArray = 0x0001 | 0x0100 | 0x0400;  // C-contiguous, aligned, writeable
// These are positions in the API table of the entries read below.
constexpr int kApiArrayType = 2;
constexpr int kApiArrayNew = 93;
constexpr int kApiSetBaseObject = 282;

NumpyApi g_numpy;

const NumpyApi& numpy() {
  // A non-null table means the entries were already read, so later calls return at once.
  if (g_numpy.table) return g_numpy;
  // The newer module path is tried first and the older one after it; if both fail, the second
  // import's error propagates.
  PyObject* mod = PyImport_ImportModule("numpy._core.multiarray");
  if (!mod) {
    PyErr_Clear();
    mod = PyImport_ImportModule("numpy.core.multiarray");
  }
  if (!mod) throw_py();
  Ref m = Ref::steal(mod);
  Ref cap = own(PyObject_GetAttrString(m.get(), "_ARRAY_API"));
  void* ptr = PyCapsule_GetPointer(cap.get(), nullptr);
  if (!ptr) throw_py();
  // The capsule lives as long as the NumPy module, which is never unloaded.
  g_numpy.table = static_cast<void**>(ptr);
  g_numpy.array_type = static_cast<PyObject*>(g_numpy.table[kApiArrayType]);
  g_numpy.array_new = reinterpret_cast<NumpyApi::NewFn>(g_numpy.table[kApiArrayNew]);
  g_numpy.set_base = reinterpret_cast<int (*)(PyObject*, PyObject*)>(g_numpy.table[kApiSetBaseObject]);
  return g_numpy;
}

}  // namespace

PyObject* ndarray_type() { return numpy().array_type; }

PyObject* f64_array_empty(std::size_t n, double** data) {
  const NumpyApi& np = numpy();
  // Lengths whose byte size would exceed PY_SSIZE_T_MAX are refused before any allocation; on a
  // 64-bit build the limit is (2^63 − 1) / 8, about 1.15e18 values.
  if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(double)) throw std::bad_alloc();
  Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(n)};
  // A null data pointer asks NumPy to allocate the buffer itself. Its contents are not
  // initialised, so callers must write all n values.
  PyObject* a = np.array_new(reinterpret_cast<PyTypeObject*>(np.array_type), 1, dims, kNpyDouble, nullptr, nullptr,
                             0, 0, nullptr);
  if (!a) throw_py();
  *data = reinterpret_cast<double*>(reinterpret_cast<ArrayHead*>(a)->data);
  return a;
}

PyObject* f64_array(std::vector<double>&& v) {
  // Small results are cheaper to copy than to hand over with an owner object.
  if (v.size() < (std::size_t{1} << 14)) return f64_array(std::span<const double>(v));
  const NumpyApi& np = numpy();
  // The vector moves to the heap and the capsule owns it; the capsule's destructor deletes the
  // vector when the capsule's last reference goes.
  auto* owned = new std::vector<double>(std::move(v));
  PyObject* owner = PyCapsule_New(owned, "kavrel.values", [](PyObject* cap) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(cap, "kavrel.values"));
  });
  if (!owner) {
    // Until the capsule exists, the vector has to be deleted by hand.
    delete owned;
    throw_py();
  }
  Ref owner_ref = Ref::steal(owner);
  Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(owned->size())};
  // The array wraps the vector's memory directly with the flags above; if creation fails,
  // owner_ref drops the capsule and the vector with it.
  PyObject* a = np.array_new(reinterpret_cast<PyTypeObject*>(np.array_type), 1, dims, kNpyDouble, nullptr,
                             owned->data(), 0, kNpyCArray, nullptr);
  if (!a) throw_py();
  Ref array = Ref::steal(a);
  if (np.set_base(a, owner_ref.release()) != 0) throw_py();  // steals the owner
  // From here the array's base keeps the vector alive for as long as the array or any view of it
  // exists.
  return array.release();
}

PyObject* f64_array(std::span<const double> v) {
  double* d = nullptr;
  PyObject* a = f64_array_empty(v.size(), &d);
  // The memcpy is skipped for an empty span, whose data pointer may be null.
  if (!v.empty()) std::memcpy(d, v.data(), v.size() * sizeof(double));
  return a;
}

// ---------------------------------------------------------------------------
// Argument conversion

std::string type_name(PyObject* o) {
  Ref n = Ref::steal(PyType_GetName(Py_TYPE(o)));
  // Falls back to "object" when the name cannot be read, clearing that error so that a message can
  // still be built.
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

// Returns empty text rather than raising a new error, so building the rewritten message cannot
// itself fail.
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
  // Only a TypeError is rewritten; an OverflowError or ValueError propagates unchanged. A
  // TypeError "must be real number, not str" becomes "argument 'x': must be real number, not str".
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_py();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising yields a real exception instance, so that str() gives its message.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string msg = exception_text(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  raise_type_error(std::string("argument '") + name + "': " + msg);
}

void raise_cast_error(PyObject* o, const char* expected, const char* argname) {
  std::string msg = "'" + type_name(o) + "' object cannot be cast as '" + expected + "'";
  if (argname) msg = std::string("argument '") + argname + "': " + msg;
  raise_type_error(msg);
}

double conv_f64(PyObject* o, const char* argname) {
  // A float or float subclass cannot fail to convert, so the error check is skipped. Other objects
  // convert through __float__ or __index__, and -1.0 counts as a failure only when an error is
  // pending.
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) rethrow_as_argument(argname);
  return v;
}

std::uint64_t conv_u64(PyObject* o, const char* argname) {
  Ref idx;
  if (!PyLong_Check(o)) {
    // Non-ints must implement __index__, so 2.0 is refused with a TypeError while a NumPy integer
    // is accepted.
    idx = Ref::steal(PyNumber_Index(o));
    if (!idx) rethrow_as_argument(argname);
    o = idx.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // A negative int, or one above 2^64 − 1, raises OverflowError, which rethrow_as_argument passes
  // on without the argument name.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_as_argument(argname);
  return v;
}

std::int64_t conv_i64(PyObject* o, const char* argname) {
  // PyLong_AsLongLong also calls __index__ on non-ints, so a float is refused here too.
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) rethrow_as_argument(argname);
  return v;
}

bool conv_bool(PyObject* o, const char* argname) {
  // This is a strict identity test, so 1, 0 and other truthy or falsy objects are refused.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // raise_type_error always throws, so control never reaches the end of the function.
  raise_type_error(std::string("argument '") + argname + "': '" + type_name(o) + "' object is not a bool");
}

std::string_view conv_str_view(PyObject* o, const char* argname) {
  if (!PyUnicode_Check(o)) {
    std::string msg = "'" + type_name(o) + "' object is not a str";
    if (argname) msg = std::string("argument '") + argname + "': " + msg;
    raise_type_error(msg);
  }
  Py_ssize_t len = 0;
  // The view points into the str's cached UTF-8 copy and is valid only while the object lives; a
  // str with lone surrogates cannot be encoded and raises.
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) throw_py();
  return {s, static_cast<std::size_t>(len)};
}

std::string conv_str(PyObject* o, const char* argname) { return std::string(conv_str_view(o, argname)); }

namespace {

// Reads a one-dimensional numeric buffer without a per-item Python call.
// Returns false when the object offers no suitable buffer.
bool read_numeric_buffer(PyObject* o, std::vector<double>& out) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  // A read-only request that asks for format, shape and strides. Exporters that cannot provide
  // them are treated as having no buffer, not as an error.
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  // The guard releases the view on every return below, including the early refusals.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // Only one-dimensional buffers are read here; a 2-D array falls back to the per-item path.
  if (view.ndim != 1 || !view.format) return false;
  const char* f = view.format;
  // The '<', '=' and '@' prefixes are skipped; any other prefix, such as '>' or '!', leaves a
  // second character, and the buffer is refused.
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  if (f[0] == '\0' || f[1] != '\0') return false;
  char code = f[0];
  const Py_ssize_t n = view.shape[0];
  // No strides means a contiguous buffer, where the step is one item.
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  const char* base = static_cast<const char*>(view.buf);
  auto read_all = [&](auto tag) {
    using T = decltype(tag);
    // The exporter's item size must equal the C++ type's size; for example 'l' is taken only when
    // its size matches the platform's long.
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T))) return false;
    const bool packed = stride == static_cast<Py_ssize_t>(sizeof(T));
    kv::reserve_values(out, static_cast<std::size_t>(n));
    if (std::is_same_v<T, double> && packed && reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0) {
      // One pass: no zero-fill before the copy.
      const auto* first = reinterpret_cast<const double*>(base);
      out.assign(first, first + n);
      return true;
    }
    // The other cases size the vector first: unaligned packed doubles are copied by one memcpy,
    // and everything else item by item.
    out.resize(static_cast<std::size_t>(n));
    if (std::is_same_v<T, double> && packed) {
      if (n) std::memcpy(out.data(), base, static_cast<std::size_t>(n) * sizeof(double));
      return true;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      T v;
      // Each item is copied out with memcpy, so unaligned or strided items are read without a
      // misaligned load; integers above 2^53 lose precision as doubles.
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
    // Any other code, such as an unsigned or byte type, counts as no buffer and falls back to
    // per-item conversion.
    default: return false;
  }
}

// Per-item read through the sequence protocol; leaves a Python error set on failure.
bool read_sequence(PyObject* o, std::vector<double>& out) {
  if (PyUnicode_Check(o)) {
    // A str is a sequence of one-character strs, so it is refused outright with a clearer message.
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of numbers");
    return false;
  }
  if (read_numeric_buffer(o, out)) return true;
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of numbers, not '%s'", type_name(o).c_str());
    return false;
  }
  Py_ssize_t n = PySequence_Size(o);
  // A negative size means the length query raised, and its error stays set.
  if (n < 0) return false;
  kv::reserve_values(out, static_cast<std::size_t>(n));
  out.resize(static_cast<std::size_t>(n));
  // Lists and tuples hand out borrowed items; other sequences return new references, held in
  // holder until the next item.
  const bool list = PyList_Check(o), tuple = PyTuple_Check(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item;
    Ref holder;
    if (list) {
      item = PyList_GetItem(o, i);
    } else if (tuple) {
      item = PyTuple_GetItem(o, i);
    } else {
      holder = Ref::steal(PySequence_GetItem(o, i));
      item = holder.get();
    }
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

}  // namespace

std::vector<double> conv_f64_vec(PyObject* o, const char* argname) {
  std::vector<double> out;
  // Failures that are TypeErrors get the argument name here; conv_f64_vec_plain below leaves the
  // error unchanged.
  if (!read_sequence(o, out)) rethrow_as_argument(argname);
  return out;
}

std::vector<double> conv_f64_vec_plain(PyObject* o) {
  std::vector<double> out;
  if (!read_sequence(o, out)) throw_py();
  return out;
}

// ---------------------------------------------------------------------------
// Argument parsing

Params Params::from_signature(std::string full_name, const char* signature) {
  Params p;
  p.full_name = std::move(full_name);
  // From "falsify($self, model, bounds, config=None, restarts=1)" this gets the names model,
  // bounds, config and restarts, with n_positional 4 and n_required_positional 2.
  std::string_view sig(signature ? signature : "");
  auto open = sig.find('(');
  auto close = sig.find(')');
  // Text without a well-formed parameter list gives a Params with no parameters.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return p;
  std::string_view list = sig.substr(open + 1, close - open - 1);
  bool keyword_only = false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // $self, a bare / and empty items are skipped, and a * makes every later name keyword-only.
    if (item.empty() || item.front() == '$' || item == "/") continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    auto eq = item.find('=');
    std::string name(item.substr(0, eq));
    bool has_default = eq != std::string_view::npos;
    p.names.push_back(name);
    p.has_default.push_back(has_default);
    // Interned names let keyword lookup match by pointer; the references are kept in the Params.
    PyObject* interned = PyUnicode_InternFromString(name.c_str());
    p.interned.push_back(interned);
    if (!keyword_only) {
      ++p.n_positional;
      if (!has_default) ++p.n_required_positional;
    }
  }
  // A Params with more than Args::kMax names is refused when it is built, so the limit is never
  // hit at call time.
  if (p.names.size() > Args::kMax) fault("too many parameters in " + p.full_name);
  return p;
}

namespace {

// Joins names in English style: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const std::string*>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        s += " and ";
      else if (i + 1 == names.size())
        s += ", and ";
      else
        s += ", ";
    }
    s += "'" + *names[i] + "'";
  }
  return s;
}

bool same_name(PyObject* key, PyObject* interned) {
  // Pointer equality catches interned keys; other str keys compare by value, and a comparison
  // error is cleared and counted as a mismatch.
  if (key == interned) return true;
  if (!PyUnicode_Check(key)) return false;
  int c = PyUnicode_Compare(key, interned);
  if (c == -1 && PyErr_Occurred()) PyErr_Clear();
  return c == 0;
}

}  // namespace

void Args::fill(PyObject* const* pos, std::size_t npos, PyObject* const* kwkeys, PyObject* const* kwvals,
                std::size_t nkw) {
  // Relies on every slot of v_ starting null: a non-null slot marks an argument already given, and
  // an unfilled slot reads as missing.
  const Params& p = *p_;
  // The errors come in a fixed order: too many positionals, an unknown keyword, a duplicate value,
  // then missing positionals before missing keyword-only ones.
  if (npos > p.n_positional) {
    std::string msg = p.full_name + " takes ";
    // With (a, b=1), a call f(1, 2, 3) reads "X.f() takes from 1 to 2 positional arguments but 3
    // were given".
    if (p.n_required_positional != p.n_positional)
      msg += "from " + kv::fmt_uint(p.n_required_positional) + " to " + kv::fmt_uint(p.n_positional);
    else
      msg += kv::fmt_uint(p.n_positional);
    msg += " positional arguments but " + kv::fmt_uint(npos) + (npos == 1 ? " was" : " were") + " given";
    raise_type_error(msg);
  }
  for (std::size_t i = 0; i < npos; ++i) v_[i] = pos[i];
  for (std::size_t k = 0; k < nkw; ++k) {
    std::size_t idx = p.names.size();
    // Keywords are matched by a linear scan over the parameter names, and a non-str key is
    // reported by its type name.
    for (std::size_t i = 0; i < p.names.size(); ++i)
      if (same_name(kwkeys[k], p.interned[i])) {
        idx = i;
        break;
      }
    if (idx == p.names.size()) {
      std::string key = PyUnicode_Check(kwkeys[k]) ? conv_str(kwkeys[k], nullptr) : type_name(kwkeys[k]);
      raise_type_error(p.full_name + " got an unexpected keyword argument '" + key + "'");
    }
    if (v_[idx]) raise_type_error(p.full_name + " got multiple values for argument '" + p.names[idx] + "'");
    v_[idx] = kwvals[k];
  }
  std::vector<const std::string*> missing;
  for (std::size_t i = 0; i < p.n_positional; ++i)
    if (!v_[i] && !p.has_default[i]) missing.push_back(&p.names[i]);
  const char* kind = "positional";
  // Missing keyword-only arguments are named only when no positional one is missing.
  if (missing.empty()) {
    for (std::size_t i = p.n_positional; i < p.names.size(); ++i)
      if (!v_[i] && !p.has_default[i]) missing.push_back(&p.names[i]);
    kind = "keyword";
  }
  if (!missing.empty()) {
    raise_type_error(p.full_name + " missing " + kv::fmt_uint(missing.size()) + " required " + kind + " " +
                     (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
  }
}

void Args::parse_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::size_t npos = static_cast<std::size_t>(nargs);
  if (!kwnames) {
    // When there are no keywords and every parameter is given positionally, the slots are copied
    // straight in and the checks in fill are skipped. Any other count, including defaults left
    // out, goes through fill.
    if (npos <= p_->n_positional && npos >= p_->names.size()) {
      for (std::size_t i = 0; i < npos; ++i) v_[i] = args[i];
      return;
    }
    fill(args, npos, nullptr, nullptr, 0);
    return;
  }
  // In the vectorcall layout the keyword values follow the positional ones in args, so args + npos
  // is the value array.
  std::size_t nkw = static_cast<std::size_t>(PyTuple_Size(kwnames));
  // There is room on the stack for up to twice kMax keyword names; more than that goes to a heap
  // vector.
  PyObject* keys[kMax * 2];
  if (nkw > kMax * 2) {
    // More keywords than parameters: the first unknown one is reported.
    std::vector<PyObject*> k(nkw);
    for (std::size_t i = 0; i < nkw; ++i) k[i] = PyTuple_GetItem(kwnames, static_cast<Py_ssize_t>(i));
    fill(args, npos, k.data(), args + npos, nkw);
    return;
  }
  for (std::size_t i = 0; i < nkw; ++i) keys[i] = PyTuple_GetItem(kwnames, static_cast<Py_ssize_t>(i));
  fill(args, npos, keys, args + npos, nkw);
}

void Args::parse_tuple(PyObject* args, PyObject* kwargs) {
  // The tuple-and-dict calling convention: positionals and dict entries are gathered into flat
  // arrays for the same fill, and a null args counts as no positionals.
  std::size_t npos = args ? static_cast<std::size_t>(PyTuple_Size(args)) : 0;
  std::vector<PyObject*> pos(npos);
  for (std::size_t i = 0; i < npos; ++i) pos[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  std::vector<PyObject*> keys, vals;
  if (kwargs) {
    Py_ssize_t it = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &it, &k, &v)) {
      keys.push_back(k);
      vals.push_back(v);
    }
  }
  fill(pos.data(), npos, keys.data(), vals.data(), keys.size());
}

// Conversion happens on access, so a bad argument raises only when a method reads it, and in the
// order in which the method reads its arguments.
double Args::f64(std::size_t i) const { return conv_f64(v_[i], name(i)); }
std::uint64_t Args::u64(std::size_t i) const { return conv_u64(v_[i], name(i)); }
std::int64_t Args::i64(std::size_t i) const { return conv_i64(v_[i], name(i)); }
bool Args::boolean(std::size_t i) const { return conv_bool(v_[i], name(i)); }
std::string Args::str(std::size_t i) const { return conv_str(v_[i], name(i)); }
std::vector<double> Args::f64_vec(std::size_t i) const { return conv_f64_vec(v_[i], name(i)); }

// ---------------------------------------------------------------------------
// Borrows and threads

void check_thread(const ClassInfo& info, ObjectHead* o) {
  // Only classes with a bound_path are tied to their creating thread; touching one from another
  // thread is an internal fault, not an ordinary exception.
  if (info.bound_path && o->thread != PyThread_get_thread_ident())
    fault(std::string(info.bound_path) + " is unsendable, but sent to another thread");
}

void report_foreign_drop(const char* path) {
  // This runs during deallocation, where no exception can propagate: the pending error is saved,
  // the message goes out as unraisable, and the saved error is restored.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  std::string msg = std::string(path) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------------------
// Type building

std::string TypeBuilder::full_name(const char* member) const {
  // Class Formula and member parse give "Formula.parse()", the prefix of every argument error.
  return std::string(class_name_) + "." + member + "()";
}

Params& TypeBuilder::ctor_params() {
  // Parsed once from the class docstring on first use and kept for the type's life.
  if (!ctor_params_) ctor_params_ = new Params(Params::from_signature(full_name("__new__"), doc_));
  return *ctor_params_;
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Installed when no constructor is given; a type made with the "builtins." prefix reports
  // "cannot create 'builtins.Formula' instances". If either attribute lookup fails, its error is
  // returned instead.
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  Ref qual = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  if (!module || !qual) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(), qual.get());
  return nullptr;
}

PyObject* TypeBuilder::build(int basicsize, destructor dealloc) {
  qualified_ = std::string("builtins.") + class_name_;
  // Sentinel entries close the method and getset arrays, and PyType_FromSpec keeps pointers into
  // them, so the vectors must not change after build. Build runs once, since each call appends
  // another sentinel.
  if (!methods_.empty()) methods_.push_back({nullptr, nullptr, 0, nullptr});
  if (!getsets_.empty()) getsets_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  std::vector<PyType_Slot> slots = slots_;
  slots.push_back({Py_tp_doc, const_cast<char*>(doc_)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(new_ ? new_ : &refuse_new)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (!methods_.empty()) slots.push_back({Py_tp_methods, methods_.data()});
  if (!getsets_.empty()) slots.push_back({Py_tp_getset, getsets_.data()});
  slots.push_back({0, nullptr});
  // A heap type with the default flags only, so it cannot be subclassed and has no GC support.
  PyType_Spec spec{qualified_.c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return PyType_FromSpec(&spec);
}

PyObject* get_or_create_type(PyObject** cell, const char* name, PyObject* (*create)(), bool inside_module_init) {
  // create is called every time, and cell is written only on success.
  PyObject* t = create();
  if (t) {
    *cell = t;
    return t;
  }
  // During module init the failure is wrapped in a RuntimeError naming the class, with the
  // original exception as its __cause__, so the import fails showing both.
  if (inside_module_init) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name);
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (value) PyException_SetCause(v2, value);  // steals value
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
    return nullptr;
  }
  // Outside module init no caller takes the error, so it is reported as unraisable and the failure
  // becomes an internal fault.
  PyErr_WriteUnraisable(nullptr);
  fault(std::string("failed to create type object for `") + name + "`");
}

// ---------------------------------------------------------------------------
// Enums

namespace {

struct EnumInfo {
  PyTypeObject* type;
  const char* name;
  const char* const* variants;
  std::size_t n;
};
// Registry of enum types for repr. Lookups scan it linearly by type pointer, and the name and
// variant arrays it points to must outlive the types.
std::vector<EnumInfo> g_enums;

const EnumInfo* enum_info(PyTypeObject* tp) {
  for (const auto& e : g_enums)
    if (e.type == tp) return &e;
  return nullptr;
}

PyObject* enum_repr(PyObject* self) {
  const EnumInfo* info = enum_info(Py_TYPE(self));
  std::int64_t v = reinterpret_cast<EnumObject*>(self)->value;
  // A value outside 0..n-1, or an unregistered type, prints as <invalid> instead of indexing past
  // the variants.
  if (!info || v < 0 || static_cast<std::size_t>(v) >= info->n) return PyUnicode_FromString("<invalid>");
  return PyUnicode_FromFormat("%s.%s", info->name, info->variants[v]);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLongLong(reinterpret_cast<EnumObject*>(self)->value); }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  // Only == and != are defined; ordering returns NotImplemented, so a < b raises TypeError in
  // Python.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  std::int64_t a = reinterpret_cast<EnumObject*>(self)->value;
  std::int64_t b;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    b = reinterpret_cast<EnumObject*>(other)->value;
  } else {
    // Only integers and objects with __index__ compare by value; anything
    // else (a float, another enum) falls back to identity.
    if (!PyLong_Check(other)) {
      Ref idx = Ref::steal(PyNumber_Index(other));
      if (!idx) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
      }
      // A value beyond long long sets an OverflowError, which is cleared below into
      // NotImplemented.
      b = PyLong_AsLongLong(idx.get());
    } else {
      b = PyLong_AsLongLong(other);
    }
    if (b == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  bool eq = a == b;
  return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

void enum_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto freefn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  // The instance is freed through the type's own free slot, then the reference that a heap-type
  // instance holds on its type is dropped.
  freefn(self);
  Py_DECREF(tp);
}

}  // namespace

PyObject* make_enum_object(PyTypeObject* tp, std::int64_t v) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  // The type's alloc slot takes the reference on the type that enum_dealloc later drops.
  PyObject* o = alloc(tp, 0);
  if (!o) throw_py();
  reinterpret_cast<EnumObject*>(o)->value = v;
  return o;
}

PyObject* build_enum_type(const char* name, const char* doc, const char* const* variants, std::size_t n) {
  // The name string and the slot array are heap-allocated and not released here, so they stay
  // valid however long the type lives.
  auto* qualified = new std::string(std::string("builtins.") + name);
  static PyType_Slot dummy{0, nullptr};
  (void)dummy;
  auto* slots = new PyType_Slot[7]{
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&enum_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
      {0, nullptr},
  };
  PyType_Spec spec{qualified->c_str(), static_cast<int>(sizeof(EnumObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(t);
  // The type is registered before its variants are made. Each variant becomes a class attribute
  // whose value is its index, so variants {"Low", "High"} give values 0 and 1, shown by repr as
  // Name.Low and Name.High.
  g_enums.push_back({tp, name, variants, n});
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* v = boundary([&]() -> PyObject* { return make_enum_object(tp, static_cast<std::int64_t>(i)); },
                           nullptr);
    // On any failure the half-built type is released and null is returned with the error set.
    if (!v || PyObject_SetAttrString(t, variants[i], v) != 0) {
      Py_XDECREF(v);
      Py_DECREF(t);
      return nullptr;
    }
    Py_DECREF(v);
  }
  return t;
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
    // U8_NEXT moves i past one code point and yields a negative value for an ill-formed sequence;
    // start keeps the position of its first byte.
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
      // Printable characters are copied as their original UTF-8 bytes, so é stays é while a tab
      // becomes \t.
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    } else {
      append_code_escape(out, c);
    }
  }
  out += '"';
}

const char* bool_word(bool b) { return b ? "true" : "false"; }

// ---------------------------------------------------------------------------
// Module adding

int module_add(PyObject* module, const char* name, PyObject* value) {
  // __all__ is created as an empty list on first use; any lookup error other than AttributeError
  // is returned as a failure.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  Ref all_ref = Ref::steal(all);
  // An existing __all__ that is not a list is refused with a TypeError rather than replaced.
  if (!PyList_Check(all)) {
    std::string msg = "'" + type_name(all) + "' object cannot be cast as 'PyList'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return -1;
  }
  PyObject* n = PyUnicode_FromString(name);
  if (!n) {
    PyErr_Print();
    set_fault("Python API call failed");
    return -1;
  }
  int rc = PyList_Append(all, n);
  Py_DECREF(n);
  if (rc != 0) {
    PyErr_Clear();
    set_fault("could not append __name__ to __all__");
    return -1;
  }
  // Returns the usual C API code, 0 or -1 with an error set; the module takes its own reference to
  // value, and the caller keeps its own.
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace kvpy
