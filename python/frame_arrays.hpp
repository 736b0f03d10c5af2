#pragma once
// One-dimensional float64 NumPy arrays, made through NumPy's C-API capsule.

#include <cstddef>
#include <span>
#include <vector>

#include "frame_errors.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Arrays

// A new one-dimensional float64 NumPy array holding a copy of `data`.
PyObject* f64_array(std::span<const double> data);
// A new float64 array that takes over `v`'s storage instead of copying it.
PyObject* f64_array(std::vector<double>&& v);
// A new uninitialised float64 array; `*data` points at its storage.
PyObject* f64_array_empty(std::size_t n, double** data);
// The type object of numpy.ndarray (imports NumPy on first use).
PyObject* ndarray_type();

}  // namespace kvpy
