#pragma once
// Trace classes. Other bindings borrow a trace with `Class<TraceCls>::cast` and
// `Shared<TraceCls>`, and hand one back with `Class<TraceCls>::wrap`.
#include "frame.hpp"
#include "signal/buffer.hpp"
#include "signal/interpolation.hpp"
#include "signal/trace.hpp"

namespace kvpy {

struct TraceCls {
  using Value = kv::Trace;
  static constexpr const char* name = "Trace";
  static constexpr const char* doc = "Trace(times, signals=None)\n--\n\nA multivariate signal.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(TraceCls)
  static void define(TypeBuilder& b);
};

struct PreparedTraceCls {
  using Value = kv::PreparedTrace;
  static constexpr const char* name = "PreparedTrace";
  static constexpr const char* doc = "A trace with its interpolation coefficients precomputed.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(PreparedTraceCls)
  static void define(TypeBuilder& b);
};

struct RingBufferCls {
  using Value = kv::RingBuffer;
  static constexpr const char* name = "RingBuffer";
  static constexpr const char* doc =
      "RingBuffer(capacity)\n--\n\n"
      "A fixed-capacity window over the most recent samples, with rolling statistics.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(RingBufferCls)
  static void define(TypeBuilder& b);
};

// Inserts every item of a dict into `trace` in the dict's order: keys must be
// str, values float sequences. Stops at the first failure, keeping the items
// inserted before it. Shared by the constructor and `Trace.add_signals`.
void load_signal_dict(kv::Trace& trace, PyObject* dict);

}  // namespace kvpy
