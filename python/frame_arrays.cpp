/*
 * Builds one-dimensional float64 NumPy arrays by calling entries of the function table that NumPy
 * exports in its `_ARRAY_API` capsule. numpy() loads that table once and caches it in g_numpy, and
 * every other function goes through it. f64_array_empty allocates an array and hands back its
 * storage, and the span overload copies into that storage. The vector overload either copies a
 * small input the same way or wraps the moved vector in a capsule set as the array's base, so the
 * storage is freed with the array.
 */
#include "frame_arrays.hpp"

#include <cstring>

namespace kvpy {

// ---------------------------------------------------------------------------
// Arrays

// NumPy through its C-API capsule: no NumPy headers at build time.
namespace {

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
  PyObject ob_base;
  char* data;
};

constexpr int kNpyDouble = 12;
constexpr int kNpyCArray = 0x0001 | 0x0100 | 0x0400;  // C-contiguous, aligned, writeable
constexpr int kApiArrayType = 2;
constexpr int kApiArrayNew = 93;
constexpr int kApiSetBaseObject = 282;

NumpyApi g_numpy;

const NumpyApi& numpy() {
  // The table pointer is stored only after the capsule is read, so a failed import is tried again
  // on the next call.
  if (g_numpy.table) return g_numpy;
  // The first module path's import error is cleared, so only the fallback's failure is reported.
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
  // The byte size must fit in Py_ssize_t. A larger count throws bad_alloc, which the call boundary
  // reports as MemoryError.
  if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(double)) throw std::bad_alloc();
  Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(n)};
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
  auto* owned = new std::vector<double>(std::move(v));
  PyObject* owner = PyCapsule_New(owned, "kavrel.values", [](PyObject* cap) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(cap, "kavrel.values"));
  });
  if (!owner) {
    delete owned;
    throw_py();
  }
  // While owner_ref holds the capsule, a failed array_new frees the vector through the capsule's
  // destructor.
  Ref owner_ref = Ref::steal(owner);
  Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(owned->size())};
  PyObject* a = np.array_new(reinterpret_cast<PyTypeObject*>(np.array_type), 1, dims, kNpyDouble, nullptr,
                             owned->data(), 0, kNpyCArray, nullptr);
  if (!a) throw_py();
  Ref array = Ref::steal(a);
  if (np.set_base(a, owner_ref.release()) != 0) throw_py();  // steals the owner
  return array.release();
}

PyObject* f64_array(std::span<const double> v) {
  double* d = nullptr;
  PyObject* a = f64_array_empty(v.size(), &d);
  // An empty span may carry a null pointer, so zero items skip the copy.
  if (!v.empty()) std::memcpy(d, v.data(), v.size() * sizeof(double));
  return a;
}

}  // namespace kvpy
