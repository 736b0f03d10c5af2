// Monitor classes and their verdict and span classes.
#include <cmath>

#include "classes.hpp"
#include "util/display.hpp"

namespace kvpy {

struct RobustnessValue {
  bool resolved = false;
  bool satisfied = false;
  double value = 0.0;
  double lower = 0.0;
  double upper = 0.0;
};

struct RobustnessCls {
  using Value = RobustnessValue;
  static constexpr const char* name = "Robustness";
  static constexpr const char* doc = "A robustness verdict.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(RobustnessCls)
  static std::string repr(const Value& v) {
    const char* sat = v.satisfied ? "True" : "False";
    if (v.resolved)
      return "Robustness(value=" + kv::fmt_float(v.value) + ", satisfied=" + sat + ")";
    return "Robustness(value=" + kv::fmt_float(v.value) + ", lower=" + kv::fmt_float(v.lower) +
           ", upper=" + kv::fmt_float(v.upper) + ", satisfied=" + sat + ")";
  }
  static PyObject* to_float(PyObject* self) {
    return boundary([&]() -> PyObject* { return to_py(Shared<RobustnessCls>(self)->value); }, nullptr);
  }
  static void define(TypeBuilder& b) {
    FieldTable<RobustnessCls>(b)
        .field<&Value::resolved>("resolved", false)
        .field<&Value::satisfied>("satisfied", false)
        .field<&Value::value>("value", false)
        .field<&Value::lower>("lower", false)
        .field<&Value::upper>("upper", false);
    set_repr<RobustnessCls, &repr>(b);
    b.slot(Py_nb_float, reinterpret_cast<void*>(&to_float));
  }
};
KV_CLASS_GETTER(Robustness)

struct IntervalValue {
  double start = 0.0;
  double end = 0.0;
};

struct IntervalCls {
  using Value = IntervalValue;
  static constexpr const char* name = "Interval";
  static constexpr const char* doc = "A time span [start, end] where a property does not hold.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(IntervalCls)
  static std::string repr(const Value& v) {
    return "Interval(start=" + kv::fmt_float(v.start) + ", end=" + kv::fmt_float(v.end) + ")";
  }
  static void define(TypeBuilder& b) {
    FieldTable<IntervalCls>(b).field<&Value::start>("start", false).field<&Value::end>("end", false);
    set_repr<IntervalCls, &repr>(b);
  }
};
KV_CLASS_GETTER(Interval)

PyObject* interval_list(const std::vector<std::pair<double, double>>& spans) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  for (std::size_t i = 0; i < spans.size(); ++i) {
    PyObject* o = Class<IntervalCls>::wrap(IntervalValue{spans[i].first, spans[i].second});
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

KV_WORKING_CLASS(Monitor, "Monitor(formula, config=None)\n--\n\nA monitor over one formula.",
                 static constexpr const char* bound_path = "_kavrel::monitor::Monitor";)
KV_WORKING_CLASS(OnlineMonitor,
                 "OnlineMonitor(formula)\n--\n\nA streaming monitor that folds one timestamped sample at a time.",
                 static constexpr const char* bound_path = "_kavrel::monitor::OnlineMonitor";)
KV_WORKING_CLASS(MultiMonitor, "MultiMonitor()\n--\n\nSeveral streaming formulas under one clock.",
                 static constexpr const char* bound_path = "_kavrel::monitor::MultiMonitor";)
KV_WORKING_CLASS(FormulaBank, "FormulaBank()\n--\n\nA batch of named formulas evaluated together over one trace.")

}  // namespace kvpy
