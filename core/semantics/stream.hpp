#pragma once
// Streaming robustness: a formula compiled into a tree of incremental operator
// nodes that fold one timestamped sample at a time. Future-time operators
// answer bounds until their window has been seen and then the exact value for
// a reference time that trails the clock by their lookahead; past-time
// operators and atomic subformulas answer exactly at once. Every node keeps
// only the samples its window can still use.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "formula/model.hpp"
#include "signal/trace.hpp"
#include "stats/config.hpp"
#include "stats/lifting.hpp"

namespace kv {

// The outcome of one step: the exact robustness at the reference time, or a
// lower and an upper bound of it (either may be infinite).
struct StreamVerdict {
  enum class Kind : std::uint8_t { Exact, Bounded };
  Kind kind = Kind::Bounded;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();

  static StreamVerdict exact(double v) { return {Kind::Exact, v, v}; }
  static StreamVerdict bounded(double lo, double hi) { return {Kind::Bounded, lo, hi}; }
  static StreamVerdict unknown() { return bounded(-std::numeric_limits<double>::infinity(),
                                                  std::numeric_limits<double>::infinity()); }
  bool is_exact() const { return kind == Kind::Exact; }
  double value() const { return lower; }
  friend bool operator==(const StreamVerdict&, const StreamVerdict&) = default;
};

// One operator node. The nodes of a plan are stepped children first, left
// before right, each reading its children's verdicts of the same sample and
// storing its own in the plan's verdict slots.
class StreamNode {
 public:
  virtual ~StreamNode() = default;
  // Steps this node alone; `values` holds one value per symbol position, `out`
  // the plan's verdict slots, its children's already filled for this sample.
  virtual Status step_into(double time, std::span<const double> values, StreamVerdict* out) = 0;
  // Steps the children, then this node.
  virtual Status run(double time, std::span<const double> values, StreamVerdict* out) = 0;
  // Back to the state right after compilation.
  virtual void reset() = 0;
  // Only the lifted root has one.
  virtual std::optional<double> last_probability() const { return std::nullopt; }
  // This node's slot and its children, set once when the plan is made.
  virtual void link(std::size_t self, std::span<StreamNode* const> children) = 0;

  // Back to the state of the last `mark`, after any number of steps: the
  // copies of a lifted monitor take back an interrupted call so.
  virtual void mark() {}
  virtual void undo() {}
  // The heap bytes of the node, its buffers counted at their first capacity.
  virtual std::size_t footprint() const = 0;

  // A call on a lifted root that can be taken back as a whole: `open` before
  // its steps, then `keep` or `take_back`. Other nodes keep every step. None
  // of them throws, so a call can be taken back while an exception unwinds.
  virtual void open() noexcept {}
  virtual void keep() noexcept {}
  virtual void take_back() noexcept {}
};

// A compiled formula: its nodes with children before parents and the root
// last, and its atoms in the order a step reaches them, so that every term
// can be evaluated for a sample before any node changes.
struct StreamPlan {
  // Plans up to this deep are stepped by recursion, deeper ones by a flat
  // loop that is safe on any thread stack.
  static constexpr std::size_t kMostRecursion = 48;

  std::vector<std::unique_ptr<StreamNode>> nodes;
  std::vector<StreamNode*> atoms;
  std::vector<StreamVerdict> verdicts;  // of the sample being stepped, one per node
  std::size_t depth = 1;                // nodes on the longest path from the root

  StreamNode* root = nullptr;           // nodes.back(), kept at hand
  // Sizes the verdict slots once every node is made.
  void finish() {
    verdicts.resize(nodes.size());
    root = nodes.back().get();
  }

  // Evaluates every atom's term over `values`; the first failure is returned
  // and no node has changed. A step that follows reads these values.
  Status prepare(std::span<const double> values);
  // Steps every node; the first failure ends the step. The root's verdict.
  // `out`, when given, replaces the plan's own verdict slots (as many).
  Result<StreamVerdict> step(double time, std::span<const double> values, StreamVerdict* out = nullptr);
  void reset();
  std::optional<double> last_probability() const { return root->last_probability(); }
  // Marks every node, or takes every node back to its mark (StreamNode).
  void mark();
  void undo();
  // The heap bytes of the plan's nodes and lists.
  std::size_t footprint() const;
};

// How far ahead a formula's value at a reference time needs samples: a time
// in trace units and a number of samples a Next chain adds. None: unbounded.
struct Lookahead {
  double time = 0.0;
  std::uint64_t steps = 0;
};
std::optional<Lookahead> stream_lookahead(const Formula& formula);

// Refuses the nestings a stream cannot follow (CoreError::Unsupported).
Status check_streamable(const Formula& formula);

// Whether a temporal or probabilistic operator is reachable through Not, And,
// Or and Implies.
bool has_stream_operator(const Formula& formula);

// How window nodes keep their samples. A single monitor keeps every sample
// of a window, presized, and folds them with few data-dependent branches
// (Fast). The many copies of a lifted monitor keep only the samples that can
// still be a window's extremum, in buffers that start small and grow as
// samples arrive (Compact): taking every copy's window up front would
// reserve gigabytes for a large ensemble. Both give the same values.
enum class NodeLayout : std::uint8_t { Fast, Compact };

// Compiles a formula whose symbols are `symbols` (normally sorted_variables).
Result<StreamPlan> compile_stream_node(const Formula& formula, std::span<const std::string> symbols,
                                       NodeLayout layout = NodeLayout::Fast);

// The first capacity of a window buffer for a bound.
std::size_t window_capacity(double bound);

// Junction rules; an Exact value counts as the pair (v, v) beside a Bounded one.
StreamVerdict combine_and(const StreamVerdict& l, const StreamVerdict& r);
StreamVerdict combine_or(const StreamVerdict& l, const StreamVerdict& r);
StreamVerdict combine_implies(const StreamVerdict& l, const StreamVerdict& r);

// The streaming monitor of one formula.
class StreamMonitor {
 public:
  using Pair = std::pair<std::string, double>;

  static Result<StreamMonitor> make(const Formula& formula);
  // For a P~p(phi) formula: an ensemble of config.samples noisy copies of phi.
  // Any other formula gives a plain monitor after the settings checks. Throws
  // MemoryRefusal when the copies cannot be held in memory. Polls for Ctrl-C
  // while it builds the copies.
  static Result<StreamMonitor> make_lifted(const Formula& formula, const LiftingRegistry& registry,
                                           const SmcConfig& config);

  StreamMonitor(StreamMonitor&&) noexcept = default;
  StreamMonitor& operator=(StreamMonitor&&) noexcept = default;

  // Input checks of `update` alone (symbols present, values and time finite,
  // time increasing), changing nothing.
  Status check_update(double time, std::span<const Pair> pairs) const;
  // A lifted monitor polls for Ctrl-C in these three, and once more, unpaced,
  // before a call keeps its work; an interrupted call, or one that throws
  // (out of memory as a buffer grows), leaves it as it was before the call
  // (for a replay, before its first sample). Any other failure keeps what
  // was done, as it always did.
  Result<StreamVerdict> update(double time, std::span<const Pair> pairs);
  // `values` in symbol order; longer lists are allowed and the rest unread.
  Result<StreamVerdict> update_packed(double time, std::span<const double> values);
  // Every sample of the trace in time order, from the current state on.
  Result<std::vector<StreamVerdict>> replay(const Trace& trace);
  void reset();

  // For a caller that updates several monitors as one call: `open`, then
  // `update_opened`, a last look for Ctrl-C (interrupted_now), then `keep`
  // or `take_back` (which returns the monitor to where `open` found it).
  // Only a lifted monitor can be taken back (on a plain one `take_back` does
  // nothing); the steps of a plain one are short, and a caller updates those
  // last.
  bool lifted() const { return lifted_; }
  void open() noexcept;
  Result<StreamVerdict> update_opened(double time, std::span<const Pair> pairs);
  void keep() noexcept;
  void take_back() noexcept;

  std::optional<std::size_t> symbol_index(std::string_view name) const;
  std::optional<double> last_probability() const { return plan_.last_probability(); }
  std::size_t variable_count() const { return symbols_->size(); }
  const std::vector<std::string>& symbols() const { return *symbols_; }
  std::optional<double> last_time() const { return last_time_; }

 private:
  StreamMonitor(StreamPlan plan, std::shared_ptr<const std::vector<std::string>> symbols, bool lifted);
  Status check_time(double time) const;
  Result<StreamVerdict> advance(double time, std::span<const double> values);
  Result<StreamVerdict> update_packed_opened(double time, std::span<const double> values);
  // Keeps the open call, or takes it back when it was interrupted.
  template <class T>
  Result<T> settle(Result<T> r);
  // An open call that is taken back unless it was settled.
  class OpenCall;

  bool lifted_ = false;
  std::optional<double> time_at_open_;
  std::optional<double> last_time_;
  std::vector<double> values_;
  StreamPlan plan_;
  std::shared_ptr<const std::vector<std::string>> symbols_;
};

}  // namespace kv
