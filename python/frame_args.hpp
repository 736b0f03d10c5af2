#pragma once
// Argument parsing: parameter lists read from text signatures, and the
// arguments of one call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_convert.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Argument parsing

struct Params {
  std::string full_name;           // "Trace.get()", "Trace.__new__()", "z_score()"
  std::vector<std::string> names;  // parameter names in order
  std::vector<PyObject*> interned; // the same names as interned str objects
  std::vector<bool> has_default;
  std::size_t n_positional = 0;    // parameters before a `*`
  std::size_t n_required_positional = 0;

  // Reads the parameter list from a text signature "name($self, a, b=1, *, c)".
  static Params from_signature(std::string full_name, const char* signature);
};

class Args {
 public:
  static constexpr std::size_t kMax = 16;
  // Only the slots of the entry's own parameters are cleared: clearing all of
  // them costs more than the rest of a small call's parsing.
  Args(const Params& p) : p_(&p) {
    for (std::size_t i = 0, n = p.names.size(); i < n; ++i) v_[i] = nullptr;
  }

  void parse_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  void parse_tuple(PyObject* args, PyObject* kwargs);

  const Params& params() const { return *p_; }
  const char* name(std::size_t i) const { return p_->names[i].c_str(); }
  // The argument object, or NULL when omitted.
  PyObject* raw(std::size_t i) const { return v_[i]; }
  bool given(std::size_t i) const { return v_[i] != nullptr; }
  // Omitted or None.
  bool absent(std::size_t i) const { return v_[i] == nullptr || v_[i] == Py_None; }

  double f64(std::size_t i) const;
  std::uint64_t u64(std::size_t i) const;
  std::int64_t i64(std::size_t i) const;
  bool boolean(std::size_t i) const;
  std::string str(std::size_t i) const;
  std::vector<double> f64_vec(std::size_t i) const;

  double f64_or(std::size_t i, double d) const { return absent(i) ? d : f64(i); }
  std::uint64_t u64_or(std::size_t i, std::uint64_t d) const { return absent(i) ? d : u64(i); }

 private:
  void fill(PyObject* const* pos, std::size_t npos, PyObject* const* kwkeys, PyObject* const* kwvals,
            std::size_t nkw);
  const Params* p_;
  PyObject* v_[kMax];
};

}  // namespace kvpy
