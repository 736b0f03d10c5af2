// Monitor classes, their settings and their verdict and span classes.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "enums.hpp"
#include "formula.hpp"
#include "formula/parser.hpp"
#include "monitor.hpp"
#include "monitor/config.hpp"
#include "monitor/verdict.hpp"
#include "semantics/dense.hpp"
#include "semantics/robustness.hpp"
#include "semantics/stream.hpp"
#include "signal.hpp"
#include "sim.hpp"
#include "stats.hpp"
#include "stats/rare_events.hpp"
#include "stats/smc.hpp"
#include "util/display.hpp"
#include "util/memory.hpp"

namespace kvpy {

// ---------------------------------------------------------------- settings and verdicts

struct ConfigCls {
  using Value = kv::MonitorConfig;
  static constexpr const char* name = "Config";
  static constexpr const char* doc = "Config(time=...)\n--\n\nMonitor settings.";
  static constexpr ClassKind kind = ClassKind::Settings;
  KV_CLASS_INFO(ConfigCls)
  static std::string repr(const Value& v) {
    // The time mode's integer value indexes TimeModeEnum::variants, so the repr reads like
    // Config(time=TimeMode.<variant name>).
    return std::string("Config(time=TimeMode.") + TimeModeEnum::variants[static_cast<int>(v.time)] + ")";
  }
  static void define(TypeBuilder& b) {
    // The time field is exposed through TimeModeEnum, so it is read and written as a TimeMode
    // member rather than a raw integer.
    FieldTable<ConfigCls>(b).enum_field<&Value::time, TimeModeEnum>("time", false).settings_constructor();
    set_repr<ConfigCls, &repr>(b);
  }
};
KV_CLASS_GETTER(Config)

struct RobustnessCls {
  using Value = kv::Robustness;
  static constexpr const char* name = "Robustness";
  static constexpr const char* doc = "A robustness verdict.";
  static constexpr ClassKind kind = ClassKind::Result;
  KV_CLASS_INFO(RobustnessCls)
  static std::string repr(const Value& v) {
    const char* sat = v.satisfied ? "True" : "False";
    // A resolved verdict shows only its value. An unresolved one also shows the lower and upper
    // bounds that bracket it.
    if (v.resolved)
      return "Robustness(value=" + kv::fmt_float(v.value) + ", satisfied=" + sat + ")";
    return "Robustness(value=" + kv::fmt_float(v.value) + ", lower=" + kv::fmt_float(v.lower) +
           ", upper=" + kv::fmt_float(v.upper) + ", satisfied=" + sat + ")";
  }
  static PyObject* to_float(PyObject* self) {
    // The object's shared value is read under the Shared guard, and only its value field is
    // converted to a Python float.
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
    // The nb_float slot makes float(r) return the verdict's value field.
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
  // The list is sized up front and each slot is filled with PyList_SetItem, which takes over the
  // new Interval's reference. A pair (2.0, 3.5) becomes Interval(start=2.0, end=3.5).
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  for (std::size_t i = 0; i < spans.size(); ++i) {
    PyObject* o = Class<IntervalCls>::wrap(IntervalValue{spans[i].first, spans[i].second});
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

namespace {

using Pairs = std::vector<kv::StreamMonitor::Pair>;

PyObject* robustness_object(const kv::StreamVerdict& v) {
  // The stream verdict is converted to a Robustness by kv::verdict_to_robustness before wrapping.
  return Class<RobustnessCls>::wrap(kv::verdict_to_robustness(v));
}

PyObject* robustness_list(const std::vector<kv::StreamVerdict>& verdicts) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(verdicts.size())));
  for (std::size_t i = 0; i < verdicts.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), robustness_object(verdicts[i]));
  return list.release();
}

// An empty optional becomes None, and a present one becomes a float.
PyObject* optional_float(std::optional<double> v) { return v ? to_py(*v) : none(); }

// A str argument, refused with the cast message that names `str`.
std::string str_arg(PyObject* o, const char* argname) {
  // Any non-str object is refused here with a message naming str, before conv_str is reached.
  if (!PyUnicode_Check(o)) raise_cast_error(o, "str", argname);
  return conv_str(o, argname);
}

// A formula argument: a Formula object is copied, formula text parsed.
kv::Formula coerce_formula(PyObject* o) {
  // A Formula object's value is copied, so the caller's object is not shared with the result.
  if (Class<FormulaCls>::check(o)) return kv::Formula(*FormulaArg(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = 0;
    // A str that cannot be encoded to UTF-8 has its error cleared and falls through to the generic
    // type error below. A parse failure on valid text is raised by unwrap instead.
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (s) return unwrap(kv::parse_formula({s, static_cast<std::size_t>(len)}));
    PyErr_Clear();
  }
  // Nothing follows this call in a function that must return a Formula, so raise_type_error must
  // not return.
  raise_type_error("expected a Formula or its string");
}

// A dict of signal name to number as (name, value) pairs in the dict's
// order. Key and value are held across the value's float conversion, which
// may run Python code that changes the dict.
Pairs read_value_dict(PyObject* dict) {
  // The size taken here is the reference for both change checks in the loop.
  const Py_ssize_t size = PyDict_Size(dict);
  Pairs pairs;
  pairs.reserve(static_cast<std::size_t>(size));
  Py_ssize_t pos = 0, taken = 0;
  PyObject *key = nullptr, *value = nullptr;
  for (;;) {
    // Checked before each item is taken: keys replaced at an unchanged size
    // show only once more items were taken than the dict held.
    if (PyDict_Size(dict) != size) fault("dictionary changed size during iteration");
    // With size 2, a replaced key can make PyDict_Next yield a third item; taken then becomes 3,
    // and the next pass stops on 3 > 2.
    if (taken > size) fault("dictionary keys changed during iteration");
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    ++taken;
    // New references keep the key and value alive even if the float conversion below removes them
    // from the dict.
    const Ref k = Ref::borrow(key), v = Ref::borrow(value);
    // Keys must be str; no argument name is passed, so the message names only the type.
    if (!PyUnicode_Check(k.get())) raise_cast_error(k.get(), "str", nullptr);
    std::string name(conv_str_view(k.get(), nullptr));
    const double x = PyFloat_AsDouble(v.get());
    // PyFloat_AsDouble signals failure with -1.0 and a set error, so the value -1.0 with no error
    // is kept as data.
    if (x == -1.0 && PyErr_Occurred()) throw_py();
    pairs.emplace_back(std::move(name), x);
  }
  return pairs;
}

// The time is always positional argument 0, read as a 64-bit float.
double time_arg(Args& a) { return a.f64(0); }

Pairs values_dict_arg(Args& a) {
  PyObject* o = a.raw(1);
  // The values argument at position 1 must pass PyDict_Check, so dict subclasses are accepted.
  if (!PyDict_Check(o)) raise_cast_error(o, "dict", a.name(1));
  return read_value_dict(o);
}

// The values of a packed update: a sequence of numbers other than a str.
std::vector<double> packed_values_arg(Args& a) {
  PyObject* o = a.raw(1);
  // Sequences and objects exporting the buffer protocol pass. A str is let through this check to
  // f64_vec, which decides its fate.
  if (!PyUnicode_Check(o) && !PySequence_Check(o) && !PyObject_CheckBuffer(o))
    raise_cast_error(o, "Sequence", a.name(1));
  return a.f64_vec(1);
}

const kv::LiftingRegistry& lifting_arg(PyObject* o, const char* argname) {
  // The cast type-checks the argument and returns a reference into its value, so the caller must
  // keep the Python object alive while using it.
  return Class<LiftingRegistryCls>::cast(o, argname)->value;
}

PyObject* trace_object(PyObject* o) {
  // Only the type check is wanted; the object itself is returned so a Shared<TraceCls> can be
  // built on an argument known to be a Trace.
  Class<TraceCls>::cast(o, "trace");
  return o;
}

}  // namespace

// ---------------------------------------------------------------- OnlineMonitor

struct OnlineMonitorCls {
  using Value = kv::StreamMonitor;
  static constexpr const char* name = "OnlineMonitor";
  static constexpr const char* doc =
      "OnlineMonitor(formula)\n--\n\nA streaming monitor that folds one timestamped sample at a time.";
  static constexpr ClassKind kind = ClassKind::Working;
  static constexpr const char* bound_path = "_kavrel::monitor::OnlineMonitor";
  KV_CLASS_INFO(OnlineMonitorCls)
  static void define(TypeBuilder& b);
};

namespace {

// A lifted monitor whose copies run out of memory while they are built says
// so; a count that cannot fit is refused before any is built.
kv::StreamMonitor lifted_monitor(const kv::Formula& f, const kv::LiftingRegistry& registry,
                                 const kv::SmcConfig& config) {
  // The out-of-memory message names the copy count. With config.samples of 1000 it reads "the
  // lifted monitor's 1000 copies of its body".
  return unwrap(kv::allocating("the lifted monitor's " + kv::fmt_uint(config.samples) + " copies of its body",
                               [&] { return kv::StreamMonitor::make_lifted(f, registry, config); }));
}

PyObject* online_new(PyTypeObject*, Args& a) {
  const kv::Formula f = coerce_formula(a.raw(0));
  // A formula that cannot be made into a stream monitor raises through unwrap before any object is
  // created.
  return Class<OnlineMonitorCls>::wrap(unwrap(kv::StreamMonitor::make(f)));
}

PyObject* online_with_lifting(PyObject*, Args& a) {
  // The registry is type-checked and then held shared, and the config is read, all before the
  // formula is parsed. Errors in lifting or config are therefore reported ahead of formula errors.
  const kv::LiftingRegistry& registry = lifting_arg(a.raw(1), a.name(1));
  Shared<LiftingRegistryCls> hold(a.raw(1));
  const kv::SmcConfig config = smc_config_arg_or_default(a, 2);
  const kv::Formula f = coerce_formula(a.raw(0));
  return Class<OnlineMonitorCls>::wrap(lifted_monitor(f, registry, config));
}

PyObject* online_update(PyObject* self, Args& a) {
  // Exclusive access is taken before the arguments are read and is held across the whole step.
  Exclusive<OnlineMonitorCls> m(self);
  const double time = time_arg(a);
  const Pairs pairs = values_dict_arg(a);
  return robustness_object(unwrap(m->update(time, pairs)));
}

PyObject* online_update_packed(PyObject* self, Args& a) {
  Exclusive<OnlineMonitorCls> m(self);
  const double time = time_arg(a);
  const std::vector<double> values = packed_values_arg(a);
  return robustness_object(unwrap(m->update_packed(time, values)));
}

PyObject* online_run(PyObject* self, Args& a) {
  Exclusive<OnlineMonitorCls> m(self);
  // Each sample of the trace gives one verdict, so the list is as long as the trace.
  Shared<TraceCls> trace(trace_object(a.raw(0)));
  return robustness_list(unwrap(m->replay(*trace)));
}

PyObject* online_symbol_index(PyObject* self, Args& a) {
  // Shared access suffices because looking up a symbol does not change the monitor.
  Shared<OnlineMonitorCls> m(self);
  const std::string name = str_arg(a.raw(0), a.name(0));
  const auto i = m->symbol_index(name);
  // None means the name is not a variable of the formula; otherwise it is the index as an unsigned
  // int.
  return i ? to_py_u64(*i) : none();
}

PyObject* online_reset(PyObject* self) {
  Exclusive<OnlineMonitorCls> m(self);
  m->reset();
  return none();
}

PyObject* online_last_probability(PyObject* self) {
  Shared<OnlineMonitorCls> m(self);
  // None when the monitor has no probability estimate for its last update.
  return optional_float(m->last_probability());
}

PyObject* online_variable_count(const kv::StreamMonitor& m) { return to_py_u64(m.variable_count()); }

std::string online_repr(const kv::StreamMonitor& m) {
  return "OnlineMonitor(variables=" + kv::fmt_uint(m.variable_count()) + ")";
}

}  // namespace

void OnlineMonitorCls::define(TypeBuilder& b) {
  b.constructor<&online_new>();
  b.static_method<&online_with_lifting>(
      "with_lifting",
      "with_lifting(formula, lifting, config=None)\n--\n\n"
      "A streaming monitor for a P~p(phi) formula lifted through the registry.");
  b.method<&online_update>("update", "update($self, time, values)\n--\n\n");
  b.method<&online_update_packed>("update_packed", "update_packed($self, time, values)\n--\n\n");
  b.method<&online_run>("run", "run($self, trace)\n--\n\nReplay a whole trace, returning the per-sample verdict.");
  b.method<&online_symbol_index>("symbol_index", "symbol_index($self, name)\n--\n\n");
  b.method0<&online_reset>("reset", "reset($self)\n--\n\n");
  b.method0<&online_last_probability>(
      "last_probability", "last_probability($self)\n--\n\nThe satisfaction probability estimated at the last update.");
  property<OnlineMonitorCls, &online_variable_count>(b, "variable_count");
  set_repr<OnlineMonitorCls, &online_repr>(b);
}
KV_CLASS_GETTER(OnlineMonitor)

// ---------------------------------------------------------------- Monitor

struct MonitorValue {
  // Empty until a streaming call needs it; the trace-based methods use formula and config directly
  // and never build it.
  std::optional<kv::StreamMonitor> stream;
  kv::Formula formula;
  kv::MonitorConfig config;
};

struct MonitorCls {
  using Value = MonitorValue;
  static constexpr const char* name = "Monitor";
  static constexpr const char* doc = "Monitor(formula, config=None)\n--\n\nA monitor over one formula.";
  static constexpr ClassKind kind = ClassKind::Working;
  static constexpr const char* bound_path = "_kavrel::monitor::Monitor";
  KV_CLASS_INFO(MonitorCls)
  static void define(TypeBuilder& b);
};

namespace {

PyObject* monitor_new(PyTypeObject*, Args& a) {
  kv::MonitorConfig config;
  // The Config object is type-checked, then its value is copied out. Without the argument, a
  // default MonitorConfig is used.
  if (!a.absent(1)) config = *Shared<ConfigCls>(reinterpret_cast<PyObject*>(Class<ConfigCls>::cast(a.raw(1), a.name(1))));
  kv::Formula f = coerce_formula(a.raw(0));
  // The stream starts empty and is built lazily by stream_of.
  return Class<MonitorCls>::wrap(MonitorValue{std::nullopt, std::move(f), config});
}

// The stream, built by the first streaming call that needs it.
kv::StreamMonitor& stream_of(MonitorValue& m) {
  // If building fails, unwrap throws before emplace, so the stream stays empty and the next
  // streaming call tries again.
  if (!m.stream) m.stream.emplace(unwrap(kv::StreamMonitor::make(m.formula)));
  return *m.stream;
}

bool dense(const MonitorValue& m) { return m.config.time == kv::TimeMode::Dense; }

std::vector<double> monitor_signal(const MonitorValue& m, const kv::Trace& trace) {
  // The config's time mode picks the dense or the discrete robustness signal for the whole trace.
  if (dense(m)) return unwrap(kv::dense_robustness_signal(m.formula, trace));
  return unwrap(kv::robustness_signal(m.formula, trace));
}

PyObject* monitor_robustness(PyObject* self, Args& a) {
  Shared<MonitorCls> m(self);
  Shared<TraceCls> trace(trace_object(a.raw(0)));
  // Only the verdict at time zero is returned, under the same dense or discrete choice.
  if (dense(*m)) return to_py(unwrap(kv::robustness_dense_at_zero(m->formula, *trace)));
  return to_py(unwrap(kv::robustness_at_zero(m->formula, *trace)));
}

PyObject* monitor_robustness_signal(PyObject* self, Args& a) {
  Shared<MonitorCls> m(self);
  Shared<TraceCls> trace(trace_object(a.raw(0)));
  return f64_array(monitor_signal(*m, *trace));
}

PyObject* monitor_violations(PyObject* self, Args& a) {
  Shared<MonitorCls> m(self);
  Shared<TraceCls> trace(trace_object(a.raw(0)));
  const std::vector<double> values = monitor_signal(*m, *trace);
  // The spans are derived from the trace's sample times paired with the signal values computed
  // above.
  return interval_list(kv::violation_spans(trace->times(), values));
}

PyObject* monitor_update(PyObject* self, Args& a) {
  Exclusive<MonitorCls> m(self);
  const double time = time_arg(a);
  const Pairs pairs = values_dict_arg(a);
  // The first update builds the stream, so update and update_packed share one running state.
  return robustness_object(unwrap(stream_of(*m).update(time, pairs)));
}

PyObject* monitor_update_packed(PyObject* self, Args& a) {
  Exclusive<MonitorCls> m(self);
  const double time = time_arg(a);
  const std::vector<double> values = packed_values_arg(a);
  return robustness_object(unwrap(stream_of(*m).update_packed(time, values)));
}

PyObject* monitor_symbol_index(PyObject* self, Args& a) {
  // Exclusive rather than Shared, unlike OnlineMonitor's version, because stream_of may build the
  // stream.
  Exclusive<MonitorCls> m(self);
  const std::string name = str_arg(a.raw(0), a.name(0));
  const auto i = stream_of(*m).symbol_index(name);
  return i ? to_py_u64(*i) : none();
}

PyObject* monitor_reset(PyObject* self) {
  Exclusive<MonitorCls> m(self);
  // Without a stream there is no streaming state, so reset does nothing.
  if (m->stream) m->stream->reset();
  return none();
}

PyObject* monitor_last_probability(PyObject* self) {
  Shared<MonitorCls> m(self);
  // None before any streaming call has built the stream.
  return m->stream ? optional_float(m->stream->last_probability()) : none();
}

// The statistical checks borrow the trace and the registry for the call.
struct CheckInputs {
  Shared<TraceCls> trace;
  Shared<LiftingRegistryCls> lifting;
  // The trace is argument 0 and the registry argument 1. Each is type-checked before its Shared
  // guard is built, in member order.
  explicit CheckInputs(const Args& a) : trace(checked<TraceCls>(a, 0)), lifting(checked<LiftingRegistryCls>(a, 1)) {}
  template <class C>
  static PyObject* checked(const Args& a, std::size_t i) {
    Class<C>::cast(a.raw(i), a.name(i));
    return a.raw(i);
  }
};

PyObject* monitor_check(PyObject* self, Args& a) {
  Shared<MonitorCls> m(self);
  CheckInputs in(a);
  // The Monte Carlo check runs with the SMC settings held in the monitor's config.
  return smc_result_object(unwrap(kv::monte_carlo_check(m->formula, *in.trace, *in.lifting, m->config.smc)));
}

PyObject* monitor_check_rare(PyObject* self, Args& a) {
  Shared<MonitorCls> m(self);
  // The system is type-checked before being held shared for the call.
  Class<StochasticSystemCls>::cast(a.raw(0), a.name(0));
  Shared<StochasticSystemCls> system(a.raw(0));
  const kv::RareEventConfig& rare = m->config.rare;
  // Particles, margin and seed all come from the monitor's rare-event settings, not from
  // arguments.
  return rare_event_result_object(
      unwrap(kv::adaptive_multilevel_splitting(m->formula, *system, rare.particles, rare.margin, rare.seed)));
}

PyObject* monitor_check_sequential(PyObject* self, Args& a) {
  Shared<MonitorCls> m(self);
  CheckInputs in(a);
  // The SPRT settings come from argument 2 and are validated before any run starts, so bad
  // settings fail without sampling.
  const kv::SprtConfig settings = sprt_config_arg(a, 2);
  unwrap(kv::validate_sprt(settings));
  return sprt_result_object(unwrap(kv::run_sprt(m->formula, *in.trace, *in.lifting, settings)));
}

// A new Formula object is built from a copy, so changes to it do not reach the monitor.
PyObject* monitor_formula(const MonitorValue& m) { return new_formula(kv::Formula(m.formula)); }
// The config is copied into a new Config object.
PyObject* monitor_config(const MonitorValue& m) { return Class<ConfigCls>::wrap(m.config); }
std::string monitor_repr(const MonitorValue& m) { return "Monitor(" + m.formula.display() + ")"; }

}  // namespace

void MonitorCls::define(TypeBuilder& b) {
  b.constructor<&monitor_new>();
  b.method<&monitor_robustness>("robustness", "robustness($self, trace)\n--\n\n");
  b.method<&monitor_robustness_signal>("robustness_signal", "robustness_signal($self, trace)\n--\n\n");
  b.method<&monitor_violations>("violations", "violations($self, trace)\n--\n\n");
  b.method<&monitor_update>("update", "update($self, time, values)\n--\n\n");
  b.method<&monitor_update_packed>("update_packed", "update_packed($self, time, values)\n--\n\n");
  b.method<&monitor_symbol_index>("symbol_index", "symbol_index($self, name)\n--\n\n");
  b.method0<&monitor_reset>("reset", "reset($self)\n--\n\n");
  b.method0<&monitor_last_probability>(
      "last_probability", "last_probability($self)\n--\n\nThe satisfaction probability estimated at the last update.");
  b.method<&monitor_check>(
      "check", "check($self, trace, lifting)\n--\n\nStatistically check the monitored formula against the lifted ensemble.");
  b.method<&monitor_check_rare>(
      "check_rare", "check_rare($self, system)\n--\n\nThe rare-event estimate under the monitor's splitting settings.");
  b.method<&monitor_check_sequential>(
      "check_sequential",
      "check_sequential($self, trace, lifting, config)\n--\n\n"
      "Decide the monitored formula by Wald's sequential probability ratio test.");
  property<MonitorCls, &monitor_formula>(b, "formula");
  property<MonitorCls, &monitor_config>(b, "config");
  set_repr<MonitorCls, &monitor_repr>(b);
}
KV_CLASS_GETTER(Monitor)

PyObject* new_monitor(kv::Formula&& formula, const kv::MonitorConfig& config) {
  // Monitors built from C++ start without a stream, the same as ones made by the constructor.
  return Class<MonitorCls>::wrap(MonitorValue{std::nullopt, std::move(formula), config});
}

// ---------------------------------------------------------------- MultiMonitor

struct MultiEntry {
  std::string id;
  kv::StreamMonitor monitor;
};

struct MultiMonitorCls {
  using Value = std::vector<MultiEntry>;
  static constexpr const char* name = "MultiMonitor";
  static constexpr const char* doc = "MultiMonitor()\n--\n\nSeveral streaming formulas under one clock.";
  static constexpr ClassKind kind = ClassKind::Working;
  static constexpr const char* bound_path = "_kavrel::monitor::MultiMonitor";
  KV_CLASS_INFO(MultiMonitorCls)
  static void define(TypeBuilder& b);
};

namespace {

// Starts with no entries; entries are added in call order and kept in that order.
PyObject* multi_new(PyTypeObject*, Args&) { return Class<MultiMonitorCls>::wrap(std::vector<MultiEntry>{}); }

PyObject* multi_add(PyObject* self, Args& a) {
  Exclusive<MultiMonitorCls> m(self);
  // Ids are not checked for duplicates; remove and probability act on the first match in insertion
  // order.
  std::string id = str_arg(a.raw(0), a.name(0));
  PyObject* o = a.raw(1);
  std::optional<kv::StreamMonitor> monitor;
  if (PyUnicode_Check(o)) {
    const kv::Formula f = unwrap(kv::parse_formula(conv_str_view(o, nullptr)));
    monitor.emplace(unwrap(kv::StreamMonitor::make(f)));
  } else if (Class<FormulaCls>::check(o)) {
    monitor.emplace(unwrap(kv::StreamMonitor::make(*FormulaArg(o))));
  } else {
    // This call must not return, since *monitor is read on the next line.
    raise_cast_error(o, "Formula", nullptr);
  }
  m->push_back({std::move(id), std::move(*monitor)});
  return none();
}

PyObject* multi_add_probabilistic(PyObject* self, Args& a) {
  Exclusive<MultiMonitorCls> m(self);
  std::string id = str_arg(a.raw(0), a.name(0));
  // Same argument order as with_lifting: the registry and config are checked before the formula at
  // position 1 is parsed.
  const kv::LiftingRegistry& registry = lifting_arg(a.raw(2), a.name(2));
  Shared<LiftingRegistryCls> hold(a.raw(2));
  const kv::SmcConfig config = smc_config_arg_or_default(a, 3);
  const kv::Formula f = coerce_formula(a.raw(1));
  m->push_back({std::move(id), lifted_monitor(f, registry, config)});
  return none();
}

PyObject* multi_remove(PyObject* self, Args& a) {
  Exclusive<MultiMonitorCls> m(self);
  const std::string id = str_arg(a.raw(0), a.name(0));
  // Only the first entry with this id is removed. The return is True if one was found and False
  // otherwise.
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->id == id) {
      m->erase(it);
      return to_py_bool(true);
    }
  }
  return to_py_bool(false);
}

PyObject* multi_reset(PyObject* self) {
  Exclusive<MultiMonitorCls> m(self);
  // Every entry's stream state is reset, lifted and plain alike.
  for (MultiEntry& e : *m) e.monitor.reset();
  return none();
}

PyObject* multi_update(PyObject* self, Args& a) {
  Exclusive<MultiMonitorCls> m(self);
  const double time = time_arg(a);
  const Pairs pairs = values_dict_arg(a);
  // Every entry's input is checked before any entry steps, so a refused
  // sample changes nothing and can be sent again.
  for (const MultiEntry& e : *m) unwrap(e.monitor.check_update(time, pairs));
  // The lifted entries step first, as one call: when Ctrl-C stops one of them,
  // or one throws (out of memory as a buffer grows), all are taken back on
  // the way out and no entry has moved. The plain entries' steps are short
  // and come after.
  std::vector<kv::Result<kv::StreamVerdict>> outcomes(m->size());
  // RAII guard: construction opens every lifted monitor, and destruction keeps their steps only if
  // kept was set, otherwise takes all of them back.
  struct OpenLifted {
    std::vector<MultiEntry>& entries;
    bool kept = false;
    explicit OpenLifted(std::vector<MultiEntry>& e) noexcept : entries(e) {
      for (MultiEntry& x : entries)
        if (x.monitor.lifted()) x.monitor.open();
    }
    OpenLifted(const OpenLifted&) = delete;
    OpenLifted& operator=(const OpenLifted&) = delete;
    ~OpenLifted() {
      for (MultiEntry& x : entries)
        if (x.monitor.lifted()) kept ? x.monitor.keep() : x.monitor.take_back();
    }
  };
  {
    OpenLifted call(*m);
    for (std::size_t i = 0; i < m->size(); ++i) {
      kv::StreamMonitor& monitor = (*m)[i].monitor;
      if (!monitor.lifted()) continue;
      // An interruption is raised at once, leaving the block with kept false. Other errors are
      // stored and raised after the plain entries step.
      outcomes[i] = monitor.update_opened(time, pairs);
      if (!outcomes[i] && outcomes[i].error().kind() == kv::CoreError::Kind::Interrupted)
        raise_core(std::move(outcomes[i].error()));
    }
    // A signal after the steps' last paced look: taken back, as in a single
    // monitor's update.
    if (kv::interrupted_now()) raise_core(kv::CoreError::interrupted());
    // Reached only when no interruption was raised, so the lifted steps are committed.
    call.kept = true;
  }
  for (std::size_t i = 0; i < m->size(); ++i)
    if (!(*m)[i].monitor.lifted()) outcomes[i] = (*m)[i].monitor.update(time, pairs);
  // The first stored failure in entry order is raised, and no verdict dict is returned.
  for (auto& v : outcomes)
    if (!v) raise_core(std::move(v.error()));
  // Entries with the same id share one key, so the later entry's verdict replaces the earlier one.
  Ref dict = own(PyDict_New());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    Ref key = own(to_py_str((*m)[i].id));
    Ref value = own(robustness_object(*outcomes[i]));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_py();
  }
  return dict.release();
}

PyObject* multi_probability(PyObject* self, Args& a) {
  Shared<MultiMonitorCls> m(self);
  const std::string id = str_arg(a.raw(0), a.name(0));
  // Returns None both for an unknown id and for an entry with no probability yet.
  for (const MultiEntry& e : *m)
    if (e.id == id) return optional_float(e.monitor.last_probability());
  return none();
}

PyObject* multi_probabilities(PyObject* self) {
  Shared<MultiMonitorCls> m(self);
  Ref dict = own(PyDict_New());
  for (const MultiEntry& e : *m) {
    Ref key = own(to_py_str(e.id));
    Ref value = own(optional_float(e.monitor.last_probability()));
    // Duplicate ids collapse to one key, holding the later entry's value.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_py();
  }
  return dict.release();
}

PyObject* multi_ids(const std::vector<MultiEntry>& m) {
  std::vector<std::string> ids;
  ids.reserve(m.size());
  for (const MultiEntry& e : m) ids.push_back(e.id);
  // Ids are listed in entry order, duplicates included.
  return str_list(ids);
}

Py_ssize_t multi_len(PyObject* self) {
  // Under boundary with -1, the error value the length slots use.
  return boundary([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(Shared<MultiMonitorCls>(self)->size()); }, -1);
}

std::string multi_repr(const std::vector<MultiEntry>& m) {
  return "MultiMonitor(formulas=" + kv::fmt_uint(m.size()) + ")";
}

}  // namespace

void MultiMonitorCls::define(TypeBuilder& b) {
  b.constructor<&multi_new>();
  b.method<&multi_add>("add", "add($self, id, formula)\n--\n\n");
  b.method<&multi_add_probabilistic>(
      "add_probabilistic",
      "add_probabilistic($self, id, formula, lifting, config=None)\n--\n\n"
      "Add a P~p(phi) formula tracked through a lifted particle ensemble.");
  b.method<&multi_remove>("remove", "remove($self, id)\n--\n\n");
  b.method0<&multi_reset>("reset", "reset($self)\n--\n\n");
  b.method<&multi_update>("update",
                          "update($self, time, values)\n--\n\n"
                          "Advance every formula to `time` and return each verdict keyed by id.");
  b.method<&multi_probability>(
      "probability", "probability($self, id)\n--\n\nThe last satisfaction probability for the formula with this id.");
  b.method0<&multi_probabilities>("probabilities",
                                  "probabilities($self)\n--\n\nEach formula's last probability keyed by id.");
  property<MultiMonitorCls, &multi_ids>(b, "ids");
  // Both length slots are filled so len() works on the object.
  b.slot(Py_mp_length, reinterpret_cast<void*>(&multi_len));
  b.slot(Py_sq_length, reinterpret_cast<void*>(&multi_len));
  set_repr<MultiMonitorCls, &multi_repr>(b);
}
KV_CLASS_GETTER(MultiMonitor)

// ---------------------------------------------------------------- FormulaBank

struct BankEntry {
  std::string id;
  kv::Formula formula;
};

struct FormulaBankCls {
  using Value = std::vector<BankEntry>;
  static constexpr const char* name = "FormulaBank";
  static constexpr const char* doc = "FormulaBank()\n--\n\nA batch of named formulas evaluated together over one trace.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(FormulaBankCls)
  static void define(TypeBuilder& b);
};

namespace {

// Starts empty; formulas are evaluated in the order they were added.
PyObject* bank_new(PyTypeObject*, Args&) { return Class<FormulaBankCls>::wrap(std::vector<BankEntry>{}); }

PyObject* bank_add(PyObject* self, Args& a) {
  Exclusive<FormulaBankCls> bank(self);
  std::string id = str_arg(a.raw(0), a.name(0));
  PyObject* o = a.raw(1);
  if (PyUnicode_Check(o)) {
    // Text is parsed on add, so a bad formula is refused here rather than at evaluation.
    bank->push_back({std::move(id), unwrap(kv::parse_formula(conv_str_view(o, nullptr)))});
  } else if (Class<FormulaCls>::check(o)) {
    // A Formula object is copied, so the bank keeps its own formula.
    bank->push_back({std::move(id), kv::Formula(*FormulaArg(o))});
  } else {
    raise_cast_error(o, "Formula", nullptr);
  }
  return none();
}

// Every formula is evaluated before any result is looked at; the first
// failure in entry order is raised, and no partial dict reaches the caller.
template <kv::Result<double> (*Eval)(const kv::Formula&, const kv::Trace&)>
PyObject* bank_evaluate(PyObject* self, Args& a) {
  Shared<FormulaBankCls> bank(self);
  Shared<TraceCls> trace(trace_object(a.raw(0)));
  std::vector<kv::Result<double>> outcomes;
  outcomes.reserve(bank->size());
  // Every entry is evaluated even when an earlier one failed.
  for (const BankEntry& e : *bank) outcomes.push_back(Eval(e.formula, *trace));
  Ref dict = own(PyDict_New());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) raise_core(std::move(outcomes[i].error()));
    Ref key = own(to_py_str((*bank)[i].id));
    Ref value = own(to_py(*outcomes[i]));
    // Duplicate ids share one key, and the later entry's value wins.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_py();
  }
  return dict.release();
}

PyObject* bank_ids(const std::vector<BankEntry>& bank) {
  std::vector<std::string> ids;
  ids.reserve(bank.size());
  for (const BankEntry& e : bank) ids.push_back(e.id);
  return str_list(ids);
}

Py_ssize_t bank_len(PyObject* self) {
  return boundary([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(Shared<FormulaBankCls>(self)->size()); }, -1);
}

std::string bank_repr(const std::vector<BankEntry>& bank) {
  return "FormulaBank(formulas=" + kv::fmt_uint(bank.size()) + ")";
}

}  // namespace

void FormulaBankCls::define(TypeBuilder& b) {
  b.constructor<&bank_new>();
  b.method<&bank_add>("add", "add($self, id, formula)\n--\n\n");
  // The discrete evaluator gives robustness at time zero; the dense variant below uses the dense
  // evaluator.
  b.method<&bank_evaluate<&kv::robustness_at_zero>>(
      "robustness", "robustness($self, trace)\n--\n\nThe robustness of every formula over `trace`, keyed by id.");
  b.method<&bank_evaluate<&kv::robustness_dense_at_zero>>("robustness_dense",
                                                          "robustness_dense($self, trace)\n--\n\n");
  property<FormulaBankCls, &bank_ids>(b, "ids");
  // Both length slots are filled so len() gives the entry count.
  b.slot(Py_mp_length, reinterpret_cast<void*>(&bank_len));
  b.slot(Py_sq_length, reinterpret_cast<void*>(&bank_len));
  set_repr<FormulaBankCls, &bank_repr>(b);
}
KV_CLASS_GETTER(FormulaBank)

}  // namespace kvpy
