/*
 * Matches Python call arguments against a parameter table built from a text signature.
 * from_signature turns a list such as "(a, b=1, *, c)" into names, default flags, interned name
 * strings and positional counts. parse_fast (vectorcall arguments plus a keyword-name tuple) and
 * parse_tuple (tuple plus dict) both collect keys and values and pass them to fill. fill puts each
 * value in its parameter slot and raises Python-style TypeErrors for extra positionals, unknown or
 * repeated keywords, and missing required arguments. The typed accessors then convert a filled
 * slot by index, passing the parameter's name along.
 */
#include "frame_args.hpp"

#include "util/display.hpp"

namespace kvpy {

// ---------------------------------------------------------------------------
// Argument parsing

Params Params::from_signature(std::string full_name, const char* signature) {
  Params p;
  p.full_name = std::move(full_name);
  std::string_view sig(signature ? signature : "");
  auto open = sig.find('(');
  auto close = sig.find(')');
  // A missing or reversed pair of parentheses yields a table with no parameters, so any call with
  // positional arguments then fails in fill.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return p;
  std::string_view list = sig.substr(open + 1, close - open - 1);
  bool keyword_only = false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Only the '/' marker is dropped, so parameters before it are still matched by keyword too.
    if (item.empty() || item.front() == '$' || item == "/") continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    auto eq = item.find('=');
    // Default text is discarded and only its presence is kept: "scale=1.0" gives name "scale" with
    // has_default true.
    std::string name(item.substr(0, eq));
    bool has_default = eq != std::string_view::npos;
    p.names.push_back(name);
    p.has_default.push_back(has_default);
    // Interned names let same_name accept most keywords by pointer equality before falling back to
    // a string compare.
    PyObject* interned = PyUnicode_InternFromString(name.c_str());
    p.interned.push_back(interned);
    if (!keyword_only) {
      ++p.n_positional;
      if (!has_default) ++p.n_required_positional;
    }
  }
  // Args holds at most kMax slots, so a longer signature is rejected when the table is built.
  if (p.names.size() > Args::kMax) fault("too many parameters in " + p.full_name);
  return p;
}

namespace {

// Joins names in English form: two give "'a' and 'b'", three give "'a', 'b', and 'c'".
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
  if (key == interned) return true;
  if (!PyUnicode_Check(key)) return false;
  int c = PyUnicode_Compare(key, interned);
  // A failed comparison is cleared and counted as no match, so the caller reports an unexpected
  // keyword instead of a pending error.
  if (c == -1 && PyErr_Occurred()) PyErr_Clear();
  return c == 0;
}

}  // namespace

void Args::fill(PyObject* const* pos, std::size_t npos, PyObject* const* kwkeys, PyObject* const* kwvals,
                std::size_t nkw) {
  const Params& p = *p_;
  // With 1 required and 3 positional parameters and 4 given, the message reads "takes from 1 to 3
  // positional arguments but 4 were given".
  if (npos > p.n_positional) {
    std::string msg = p.full_name + " takes ";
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
    for (std::size_t i = 0; i < p.names.size(); ++i)
      if (same_name(kwkeys[k], p.interned[i])) {
        idx = i;
        break;
      }
    if (idx == p.names.size()) {
      std::string key = PyUnicode_Check(kwkeys[k]) ? conv_str(kwkeys[k], nullptr) : type_name(kwkeys[k]);
      raise_type_error(p.full_name + " got an unexpected keyword argument '" + key + "'");
    }
    // A slot already set by a positional or an earlier keyword marks a duplicate; this relies on
    // slots being null before fill.
    if (v_[idx]) raise_type_error(p.full_name + " got multiple values for argument '" + p.names[idx] + "'");
    v_[idx] = kwvals[k];
  }
  std::vector<const std::string*> missing;
  for (std::size_t i = 0; i < p.n_positional; ++i)
    if (!v_[i] && !p.has_default[i]) missing.push_back(&p.names[i]);
  const char* kind = "positional";
  // Missing keyword-only parameters are reported only when no positional one is missing.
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
    // Since n_positional never exceeds names.size(), this holds only when every parameter was
    // passed positionally, so no missing check is needed.
    if (npos <= p_->n_positional && npos >= p_->names.size()) {
      for (std::size_t i = 0; i < npos; ++i) v_[i] = args[i];
      return;
    }
    fill(args, npos, nullptr, nullptr, 0);
    return;
  }
  std::size_t nkw = static_cast<std::size_t>(PyTuple_Size(kwnames));
  // Vectorcall stores keyword values right after the positional ones, hence args + npos as the
  // value array.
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
  // A null tuple counts as no positionals; keywords are matched in dict iteration order, which
  // decides which bad keyword is reported first.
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

// Each accessor converts slot i and passes the parameter name for the conversion's error message.
double Args::f64(std::size_t i) const { return conv_f64(v_[i], name(i)); }
std::uint64_t Args::u64(std::size_t i) const { return conv_u64(v_[i], name(i)); }
std::int64_t Args::i64(std::size_t i) const { return conv_i64(v_[i], name(i)); }
bool Args::boolean(std::size_t i) const { return conv_bool(v_[i], name(i)); }
std::string Args::str(std::size_t i) const { return conv_str(v_[i], name(i)); }
std::vector<double> Args::f64_vec(std::size_t i) const { return conv_f64_vec(v_[i], name(i)); }

}  // namespace kvpy
