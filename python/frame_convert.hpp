#pragma once
// Conversions of values and sequences between Python objects and C++ values,
// and the quoting of names in displayed text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame_errors.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Conversions of results

PyObject* to_py(double v);
PyObject* to_py_u64(std::uint64_t v);
PyObject* to_py_i64(std::int64_t v);
PyObject* to_py_bool(bool v);
PyObject* to_py_str(std::string_view s);
PyObject* none();
PyObject* str_list(const std::vector<std::string>& v);

// Converters with the argument name in TypeError messages ("argument '{}': {}").
[[noreturn]] void rethrow_as_argument(const char* name);
double conv_f64(PyObject* o, const char* argname);
std::uint64_t conv_u64(PyObject* o, const char* argname);
std::int64_t conv_i64(PyObject* o, const char* argname);
bool conv_bool(PyObject* o, const char* argname);
std::string conv_str(PyObject* o, const char* argname);
// The same without a copy: valid while `o` lives.
std::string_view conv_str_view(PyObject* o, const char* argname);
// Any sequence but str; a contiguous float64 buffer is read without per-item calls.
std::vector<double> conv_f64_vec(PyObject* o, const char* argname);
// Without an argument name (dict values): the conversion's own message.
std::vector<double> conv_f64_vec_plain(PyObject* o);
// A float64 sequence argument for a consumer that copies it anyway: a packed,
// aligned, one-dimensional float64 buffer is only viewed (and held until
// destruction), so the consumer copies it in one pass with its own checks;
// anything else is converted as by conv_f64_vec (conv_f64_vec_plain without
// an argument name).
class F64Arg {
 public:
  F64Arg(PyObject* o, const char* argname);
  ~F64Arg();
  F64Arg(const F64Arg&) = delete;
  F64Arg& operator=(const F64Arg&) = delete;

  bool viewed() const { return viewed_; }
  // Valid while viewed.
  std::span<const double> view() const;
  // The converted values, when not viewed.
  std::vector<double> take() { return std::move(values_); }

 private:
  Py_buffer buffer_;
  bool viewed_ = false;
  std::vector<double> values_;
};
std::string type_name(PyObject* o);
[[noreturn]] void raise_cast_error(PyObject* o, const char* expected, const char* argname);

// Each item of a sequence argument (never a str) through `conv`, in order.
template <class T, class Conv>
std::vector<T> sequence_of(PyObject* o, const char* argname, const char* item_name, Conv&& conv) {
  if (PyUnicode_Check(o))
    raise_type_error(std::string("argument '") + argname + "': a str cannot be taken as a sequence of " + item_name);
  if (!PySequence_Check(o))
    raise_type_error(std::string("argument '") + argname + "': expected a sequence of " + item_name + ", not '" +
                     type_name(o) + "'");
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) rethrow_as_argument(argname);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) rethrow_as_argument(argname);
    out.push_back(conv(item.get()));
  }
  return out;
}

// Appends a name in double quotes: a backslash before quotes and backslashes,
// \n \r \t \0 for those controls, \u{hex} for any other character that does
// not print (or combines with its neighbour); printable non-ASCII stays as is.
void append_quoted(std::string& out, std::string_view s);
const char* bool_word(bool b);

}  // namespace kvpy
