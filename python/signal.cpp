// Trace classes: Trace, PreparedTrace and RingBuffer.
#include "signal.hpp"

#include <limits>

#include "classes.hpp"
#include "enums.hpp"
#include "signal/csv.hpp"
#include "signal/ingest.hpp"
#include "util/display.hpp"
#include "util/memory.hpp"

namespace kvpy {

namespace {

// Any dict, including a subclass instance, is accepted, and the same borrowed pointer is returned.
// Anything else raises a cast error naming `argname`.
PyObject* dict_arg(PyObject* o, const char* argname) {
  if (!PyDict_Check(o)) raise_cast_error(o, "dict", argname);
  return o;
}

// The Python enum member is turned into its integer value and then into an Interpolation. An
// integer with no matching rule is reported as an internal fault, not as a user error.
kv::Interpolation interp_arg(PyObject* o) {
  auto v = kv::interpolation_from_value(Enum<InterpolationEnum>::value(o, "interp"));
  if (!v) fault("interpolation rule out of range");
  return *v;
}

// Hands back a borrowed object as a new reference, as a method return value must be.
PyObject* new_ref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

}  // namespace

// The item count `n` is taken from the snapshot list, so the loop bound cannot change during the
// loop. Keys are read as str views, and values go through F64Arg. A buffer it can view is copied
// by insert_signal_copy, and any other input is converted into a vector and moved in.
void load_signal_dict(kv::Trace& trace, PyObject* dict) {
  // A snapshot of the items: a user's __float__ may change the dict while its
  // values are read, and the snapshot keeps every key and value alive.
  Ref items = own(PyDict_Items(dict));
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    std::string_view name = conv_str_view(PyTuple_GetItem(item, 0), nullptr);
    F64Arg values(PyTuple_GetItem(item, 1), nullptr);
    unwrap(values.viewed() ? trace.insert_signal_copy(name, values.view())
                           : trace.insert_signal(name, values.take()));
  }
}

// ---------------------------------------------------------------------------
// Trace

namespace {

using TraceObj = Class<TraceCls>;

// Only the presence and type of `signals` are checked inside the scope; its values are not read
// there. load_signal_dict, which may run user conversions, starts only after `times` has gone out
// of scope. A failure in either step raises, and no Trace object is returned.
PyObject* trace_new(PyTypeObject*, Args& a) {
  kv::Trace trace;
  PyObject* signals = nullptr;
  {
    // A float64 array is copied once, checked as it is copied, and its view
    // is released before any user code can run.
    F64Arg times(a.raw(0), a.name(0));
    signals = a.absent(1) ? nullptr : dict_arg(a.raw(1), "signals");
    trace = unwrap(times.viewed() ? kv::Trace::make_copy(times.view()) : kv::Trace::make(times.take()));
  }
  if (signals) load_signal_dict(trace, signals);
  return TraceObj::wrap(std::move(trace));
}

// The size check comes before construction, so a huge `n` throws bad_alloc inside allocating,
// which names the request. A length error from the vector constructor is avoided. For example,
// indexed(3) yields the times 0.0, 1.0 and 2.0, which are strictly increasing by construction.
PyObject* trace_indexed(PyObject*, Args& a) {
  const std::uint64_t n = a.u64(0);
  std::vector<double> times = kv::allocating(kv::fmt_uint(n) + " time points", [&] {
    if (n > std::vector<double>().max_size()) throw std::bad_alloc();
    return std::vector<double>(static_cast<std::size_t>(n));
  });
  for (std::size_t i = 0; i < times.size(); ++i) times[i] = static_cast<double>(i);
  return TraceObj::wrap(kv::Trace::from_valid_times(std::move(times)));
}

// The text is parsed straight from the str's own UTF-8 buffer, which lives as
// long as the argument: a large CSV is never copied before parsing.
PyObject* trace_from_csv(PyObject*, Args& a) {
  return TraceObj::wrap(unwrap(kv::parse_delimited_text(conv_str_view(a.raw(0), a.name(0)), ',')));
}

// Same path as from_csv, with a tab as the delimiter.
PyObject* trace_from_tsv(PyObject*, Args& a) {
  return TraceObj::wrap(unwrap(kv::parse_delimited_text(conv_str_view(a.raw(0), a.name(0)), '\t')));
}

// Only a str is taken: a path-like object is refused rather than converted, so
// the name the readers see (and report) is exactly the caller's text.
PyObject* trace_from_path(PyObject*, Args& a) {
  return TraceObj::wrap(unwrap(kv::read_trace_file(conv_str_view(a.raw(0), a.name(0)))));
}

PyObject* trace_add_signal(PyObject* self, Args& a) {
  // Exclusive before the values are read, so that a conversion running user
  // code cannot observe the trace half-way.
  Exclusive<TraceCls> t(self);
  std::string_view name = conv_str_view(a.raw(0), a.name(0));
  std::vector<double> values = a.f64_vec(1);
  // A failed insertion is raised by unwrap while the exclusive borrow is still held. The trace is
  // left without the new signal.
  unwrap(t->insert_signal(name, std::move(values)));
  return none();
}

PyObject* trace_add_signals(PyObject* self, Args& a) {
  // The exclusive borrow covers the whole dict load. Signals inserted before a failing item stay
  // in the trace.
  Exclusive<TraceCls> t(self);
  load_signal_dict(*t, dict_arg(a.raw(0), a.name(0)));
  return none();
}

// An unknown name returns `default` if one was given, otherwise None, and either way as a new
// reference. A known name returns an array built from the stored values.
PyObject* trace_get(PyObject* self, Args& a) {
  Shared<TraceCls> t(self);
  const std::vector<double>* v = t->signal(conv_str_view(a.raw(0), a.name(0)));
  if (!v) return new_ref(a.given(1) ? a.raw(1) : Py_None);
  return f64_array(*v);
}

// The query times are converted first and the rule second, both under a shared borrow. The
// resampled result is a new Trace object.
PyObject* trace_resample(PyObject* self, Args& a) {
  Shared<TraceCls> t(self);
  std::vector<double> query = a.f64_vec(0);
  const kv::Interpolation interp = interp_arg(a.raw(1));
  return TraceObj::wrap(unwrap(kv::resample(*t, std::move(query), interp)));
}

// Builds a PreparedTrace from this trace and rule. Its resample method then takes only query
// times.
PyObject* trace_prepare(PyObject* self, Args& a) {
  Shared<TraceCls> t(self);
  const kv::Interpolation interp = interp_arg(a.raw(0));
  return Class<PreparedTraceCls>::wrap(kv::PreparedTrace::prepare(*t, interp));
}

PyObject* trace_times(const kv::Trace& t) { return f64_array(t.times()); }
PyObject* trace_is_empty(const kv::Trace& t) { return to_py_bool(t.is_empty()); }
PyObject* trace_variables(const kv::Trace& t) { return str_list(t.variables()); }

// Names appear in the order signals() yields them, each quoted by append_quoted and separated by
// ", ". A trace of 2 points with signals x and y gives Trace(len=2, variables=[ then the two
// quoted names, then ]).
std::string trace_repr(const kv::Trace& t) {
  std::string out = "Trace(len=" + kv::fmt_uint(t.len()) + ", variables=[";
  bool first = true;
  for (const auto& [name, values] : t.signals()) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, name);
  }
  out += "])";
  return out;
}

// boundary returns -1 on error, which is the length slot's error value.
Py_ssize_t trace_len(PyObject* self) {
  return boundary([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(Shared<TraceCls>(self)->len()); }, -1);
}

// A missing name raises KeyError carrying the key object itself, as a dict lookup does.
PyObject* trace_getitem(PyObject* self, PyObject* key) {
  return boundary([&]() -> PyObject* {
    Shared<TraceCls> t(self);
    const std::vector<double>* v = t->signal(conv_str_view(key, "name"));
    if (!v) {
      PyErr_SetObject(PyExc_KeyError, key);
      throw_py();
    }
    return f64_array(*v);
  }, nullptr);
}

// Returns 1 or 0, and -1 on error. The key must convert as a str, so a key of another type raises
// rather than giving False.
int trace_contains(PyObject* self, PyObject* key) {
  return boundary([&]() -> int {
    Shared<TraceCls> t(self);
    return t->signal(conv_str_view(key, "name")) != nullptr ? 1 : 0;
  }, -1);
}

// The names as they are now; later changes to the trace do not reach the iterator.
PyObject* trace_iter(PyObject* self) {
  // The iterator holds the only reference to the list once `names` is released. The list therefore
  // lives exactly as long as the iterator.
  return boundary([&]() -> PyObject* {
    Shared<TraceCls> t(self);
    Ref names = Ref::steal(str_list(t->variables()));
    return own(PyObject_GetIter(names.get())).release();
  }, nullptr);
}

}  // namespace

// The four slots give len(trace), trace[name], `name in trace` and iteration over the variable
// names.
void TraceCls::define(TypeBuilder& b) {
  b.constructor<&trace_new>();
  b.static_method<&trace_indexed>("indexed", "indexed(len)\n--\n\nA trace on the integer grid 0, 1, ..., len-1.");
  b.static_method<&trace_from_csv>("from_csv",
                                   "from_csv(text)\n--\n\n"
                                   "Parse a trace from CSV held in a string.\n\n"
                                   ">>> trace = Trace.from_csv(\"t,x\\n0,1\\n1,2\\n\")\n"
                                   ">>> len(trace)\n"
                                   "2\n");
  b.static_method<&trace_from_tsv>("from_tsv", "from_tsv(text)\n--\n\nParse a trace from tab-separated text.");
  b.static_method<&trace_from_path>("from_path",
                                    "from_path(path)\n--\n\nRead a trace from a file, dispatching on the extension.");
  b.method<&trace_add_signal>("add_signal", "add_signal($self, name, values)\n--\n\n");
  b.method<&trace_add_signals>("add_signals", "add_signals($self, signals)\n--\n\n");
  b.method<&trace_get>("get",
                       "get($self, name, default=None)\n--\n\nThe value array for one variable, or `default`.");
  b.method<&trace_resample>("resample", "resample($self, times, interp)\n--\n\n");
  b.method<&trace_prepare>("prepare",
                           "prepare($self, interp)\n--\n\nFix the interpolation coefficients for repeated resampling.");
  property<TraceCls, &trace_is_empty>(b, "is_empty");
  property<TraceCls, &trace_times>(b, "times");
  property<TraceCls, &trace_variables>(b, "variables");
  set_repr<TraceCls, &trace_repr>(b);
  b.slot(Py_mp_length, reinterpret_cast<void*>(&trace_len));
  b.slot(Py_mp_subscript, reinterpret_cast<void*>(&trace_getitem));
  b.slot(Py_sq_contains, reinterpret_cast<void*>(&trace_contains));
  b.slot(Py_tp_iter, reinterpret_cast<void*>(&trace_iter));
}
KV_CLASS_GETTER(Trace)

// ---------------------------------------------------------------------------
// PreparedTrace

namespace {

// Only the query times are taken; the interpolation rule was fixed when the trace was prepared.
PyObject* prepared_resample(PyObject* self, Args& a) {
  Shared<PreparedTraceCls> p(self);
  std::vector<double> query = a.f64_vec(0);
  return TraceObj::wrap(unwrap(p->resample(std::move(query))));
}

}  // namespace

void PreparedTraceCls::define(TypeBuilder& b) {
  b.method<&prepared_resample>("resample", "resample($self, times)\n--\n\n");
}
KV_CLASS_GETTER(PreparedTrace)

// ---------------------------------------------------------------------------
// RingBuffer

namespace {

using Ring = RingBufferCls;

// The Refs own both floats until PyTuple_SetItem takes them. If PyTuple_New fails and ensure
// throws, the Refs release the floats and nothing leaks.
PyObject* sample_tuple(const kv::RingSample& s) {
  Ref time = Ref::steal(to_py(s.time));
  Ref value = Ref::steal(to_py(s.value));
  PyObject* t = ensure(PyTuple_New(2));
  PyTuple_SetItem(t, 0, time.release());
  PyTuple_SetItem(t, 1, value.release());
  return t;
}

// An absent sample becomes None, and a present one becomes a (time, value) tuple.
PyObject* sample_or_none(const std::optional<kv::RingSample>& s) { return s ? sample_tuple(*s) : none(); }
PyObject* float_or_none(std::optional<double> v) { return v ? to_py(*v) : none(); }

PyObject* ring_new(PyTypeObject*, Args& a) {
  // A capacity too large to hold throws std::bad_alloc, raised as MemoryError
  // naming the capacity; nothing is built.
  const std::uint64_t capacity = a.u64(0);
  return Class<Ring>::wrap(unwrap(kv::allocating("a ring buffer of capacity " + kv::fmt_uint(capacity),
                                                 [&] { return kv::RingBuffer::make(capacity); })));
}

// The exclusive borrow is taken before the arguments are read. A full buffer returns the evicted
// oldest sample, and otherwise None is returned.
PyObject* ring_push(PyObject* self, Args& a) {
  Exclusive<Ring> b(self);
  const double time = a.f64(0);
  const double value = a.f64(1);
  return sample_or_none(unwrap(b->push(time, value)));
}

PyObject* ring_clear(PyObject* self) {
  Exclusive<Ring>(self)->clear();
  return none();
}
// Popping from an empty buffer returns None rather than raising.
PyObject* ring_pop_front(PyObject* self) { return sample_or_none(Exclusive<Ring>(self)->pop_front()); }
PyObject* ring_pop_back(PyObject* self) { return sample_or_none(Exclusive<Ring>(self)->pop_back()); }
// Rebuilds the rolling statistics from the samples currently held.
PyObject* ring_recompute(PyObject* self) {
  Exclusive<Ring>(self)->recompute_statistics();
  return none();
}

// An index with no sample returns None, while ring_getitem raises IndexError for the same case.
PyObject* ring_get(PyObject* self, Args& a) {
  Shared<Ring> b(self);
  return sample_or_none(b->get(a.u64(0)));
}
PyObject* ring_front(PyObject* self) { return sample_or_none(Shared<Ring>(self)->front()); }
PyObject* ring_back(PyObject* self) { return sample_or_none(Shared<Ring>(self)->back()); }
PyObject* ring_mean(PyObject* self) { return float_or_none(Shared<Ring>(self)->mean()); }
PyObject* ring_variance(PyObject* self) { return float_or_none(Shared<Ring>(self)->variance()); }
PyObject* ring_std_dev(PyObject* self) { return float_or_none(Shared<Ring>(self)->std_dev()); }
PyObject* ring_min(PyObject* self) { return float_or_none(Shared<Ring>(self)->min()); }
PyObject* ring_max(PyObject* self) { return float_or_none(Shared<Ring>(self)->max()); }

PyObject* ring_time_range(PyObject* self) {
  auto r = Shared<Ring>(self)->time_range();
  // The range pair reuses the sample tuple layout, giving (first, second) as a 2-tuple, or None
  // when there is no range.
  return r ? sample_tuple(kv::RingSample{r->first, r->second}) : none();
}

PyObject* ring_at_time(PyObject* self, Args& a) {
  Shared<Ring> b(self);
  return float_or_none(b->at_time(a.f64(0)));
}

PyObject* ring_closest(PyObject* self, Args& a) {
  Shared<Ring> b(self);
  return sample_or_none(b->closest_to_time(a.f64(0)));
}

// The list is created at full length and filled slot by slot, and PyList_SetItem takes each tuple.
// If a tuple cannot be built, the Ref frees the partly filled list.
PyObject* ring_between(PyObject* self, Args& a) {
  Shared<Ring> b(self);
  const double start = a.f64(0);
  const double end = a.f64(1);
  const std::vector<kv::RingSample> found = b->between(start, end);
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(found.size())));
  for (std::size_t i = 0; i < found.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), sample_tuple(found[i]));
  return list.release();
}

PyObject* ring_capacity(const kv::RingBuffer& b) { return to_py_u64(b.capacity()); }
PyObject* ring_is_empty(const kv::RingBuffer& b) { return to_py_bool(b.is_empty()); }
PyObject* ring_is_full(const kv::RingBuffer& b) { return to_py_bool(b.is_full()); }
std::string ring_repr(const kv::RingBuffer& b) { return b.repr(); }

Py_ssize_t ring_len(PyObject* self) {
  return boundary([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(Shared<Ring>(self)->len()); }, -1);
}

// The key is read as a signed 64-bit integer, and b->item decides which values are valid. A
// missing sample raises IndexError with the core library's message.
PyObject* ring_getitem(PyObject* self, PyObject* key) {
  return boundary([&]() -> PyObject* {
    Shared<Ring> b(self);
    auto s = b->item(conv_i64(key, "index"));
    if (!s) raise(PyExc_IndexError, std::string(kv::kRingIndexOutOfRange));
    return sample_tuple(*s);
  }, nullptr);
}

}  // namespace

// Maps len(buffer) and buffer[i] to the slots. Every other operation is a named method or a
// property.
void RingBufferCls::define(TypeBuilder& b) {
  b.constructor<&ring_new>();
  b.method<&ring_push>("push",
                       "push($self, time, value)\n--\n\nAppend a sample, returning the evicted oldest sample.");
  b.method0<&ring_clear>("clear", nullptr);
  b.method<&ring_get>("get", "get($self, index)\n--\n\n");
  b.method0<&ring_front>("front", nullptr);
  b.method0<&ring_back>("back", nullptr);
  b.method0<&ring_pop_front>("pop_front", nullptr);
  b.method0<&ring_pop_back>("pop_back", nullptr);
  b.method0<&ring_mean>("mean", nullptr);
  b.method0<&ring_variance>("variance", nullptr);
  b.method0<&ring_std_dev>("std_dev", nullptr);
  b.method0<&ring_min>("min", nullptr);
  b.method0<&ring_max>("max", nullptr);
  b.method0<&ring_recompute>("recompute_statistics", nullptr);
  b.method0<&ring_time_range>("time_range", nullptr);
  b.method<&ring_at_time>("at_time", "at_time($self, time)\n--\n\n");
  b.method<&ring_closest>("closest_to_time", "closest_to_time($self, time)\n--\n\n");
  b.method<&ring_between>("between", "between($self, start, end)\n--\n\n");
  property<Ring, &ring_capacity>(b, "capacity");
  property<Ring, &ring_is_empty>(b, "is_empty");
  property<Ring, &ring_is_full>(b, "is_full");
  set_repr<Ring, &ring_repr>(b);
  b.slot(Py_mp_length, reinterpret_cast<void*>(&ring_len));
  b.slot(Py_mp_subscript, reinterpret_cast<void*>(&ring_getitem));
}
KV_CLASS_GETTER(RingBuffer)

}  // namespace kvpy
