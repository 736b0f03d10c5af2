#include "semantics/stream.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "expr.hpp"
#include "semantics/runs.hpp"
#include "semantics/window.hpp"
#include "stats/rng.hpp"
#include "util/display.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"
#include "util/minmax.hpp"
#include "util/slack.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Window edges widened by the time slack exactly as the offline windows are,
// so that a streamed window keeps the samples the offline window keeps.
inline double edge_low(double bound) { return slack_below(bound); }
inline double edge_high(double bound) { return slack_above(bound); }

const char* const kNestedFuture = "a future-time operator nested where only present data is available";

CoreError nested_future() { return CoreError::unsupported(kNestedFuture); }

// ------------------------------------------------------------------ buffers

template <class T>
std::size_t vector_bytes(const std::vector<T>& v) {
  return heap_block_bytes(v.capacity() * sizeof(T));
}

// A double-ended queue over one growable ring. Entries keep an absolute
// number (how many entries were ever pushed before them), which the folds
// use as their index. The storage is taken at the first push and doubles when
// full; it never shrinks, so it stays as large as the widest window seen.
//
// The queue can go back to a mark: from `mark` on it keeps each entry of the
// marked queue the first time that entry leaves it or is changed, so that
// `undo` can put the marked entries back, whatever happened since. At most
// the marked entries are kept, each once. Entries pushed since the mark have
// numbers from the mark's end on; entries from `low_` on were popped from the
// back at some point, so their marked values are among the kept ones.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t first_capacity) : first_(std::max<std::size_t>(first_capacity, 1)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& front() const { return buf_[head_]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const T& operator[](std::size_t k) const { return buf_[wrap(head_ + k)]; }

  void push_back(const T& v) {
    if (size_ == buf_.size()) grow();
    buf_[wrap(head_ + size_)] = v;
    ++size_;
  }
  void pop_front() {
    if (base_ < low_) kept_.push_back({base_, buf_[head_]});
    head_ = wrap(head_ + 1);
    --size_;
    ++base_;
  }
  void pop_back() {
    keep_back();
    --size_;
  }
  // The back entry, to be changed in place.
  T& edit_back() {
    keep_back();
    return buf_[wrap(head_ + size_ - 1)];
  }
  // Empties the queue; absolute numbers go on counting. Forgets the mark.
  void clear() {
    base_ += size_;
    head_ = 0;
    size_ = 0;
    low_ = 0;
    kept_.clear();
  }

  // Absolute number of the front entry, and one past the back entry.
  std::size_t base() const { return base_; }
  std::size_t end() const { return base_ + size_; }
  const T& at(std::size_t absolute) const {
    if (absolute - base_ >= size_) throw InternalFault("a window read a sample it no longer holds");
    return (*this)[absolute - base_];
  }

  void mark() {
    mark_base_ = base_;
    mark_end_ = low_ = end();
    kept_.clear();
  }
  // Back to the entries of the mark, unmarked. It allocates nothing, so a
  // copy whose queues are taken back one after another cannot be left with
  // some of them taken back: the storage held the marked entries at the mark
  // and never shrinks, the front moves back to where the marked front entry
  // falls, the marked entries still held stay in their slots and the kept
  // ones return to theirs.
  void undo() noexcept {
    const std::size_t n = buf_.size();
    if (n == 0) {
      head_ = 0;
    } else {
      head_ = wrap(head_ + n - (base_ - mark_base_) % n);
      for (const auto& [a, v] : kept_) buf_[wrap(head_ + (a - mark_base_))] = v;
    }
    size_ = mark_end_ - mark_base_;
    base_ = mark_base_;
    low_ = 0;
    kept_.clear();
  }

  // Heap bytes once the first entry is in, with room for the one or two
  // entries that a marked queue keeps in the usual step.
  std::size_t first_capacity() const { return std::max(buf_.size(), first_); }
  std::size_t first_bytes() const {
    return heap_block_bytes(first_capacity() * sizeof(T)) + heap_block_bytes(2 * sizeof(Kept));
  }

 private:
  struct Kept {
    std::size_t absolute;
    T value;
  };

  std::size_t wrap(std::size_t i) const { return i >= buf_.size() ? i - buf_.size() : i; }
  void grow() {
    std::vector<T> next(buf_.empty() ? first_ : 2 * buf_.size());
    for (std::size_t k = 0; k < size_; ++k) next[k] = (*this)[k];
    buf_ = std::move(next);
    head_ = 0;
  }
  // The back entry is about to leave or change: keep it if it is a marked one
  // not kept yet.
  void keep_back() {
    const std::size_t a = end() - 1;
    if (a < low_) {
      kept_.push_back({a, buf_[wrap(head_ + size_ - 1)]});
      low_ = a;
    }
  }

  std::vector<T> buf_;
  std::size_t first_;
  std::size_t head_ = 0, size_ = 0, base_ = 0;
  // The mark: its entries' numbers; low_ is 0 while unmarked, as nothing is
  // then kept.
  std::size_t mark_base_ = 0, mark_end_ = 0, low_ = 0;
  std::vector<Kept> kept_;
};

struct TimedValue {
  double time;
  double value;
};

struct TimedPair {
  double time;
  double phi;
  double psi;
};

struct TimedVerdict {
  double time;
  StreamVerdict verdict;
};

std::size_t first_size(double bound, NodeLayout layout) {
  const std::size_t cap = window_capacity(bound);
  return layout == NodeLayout::Compact ? std::min<std::size_t>(cap, 16) : cap;
}

// ------------------------------------------------------------------ nodes

// Shallow plans are stepped by recursion from the root, each node stepping
// its own children: every call site then sees one or two targets, which the
// processor predicts well. Deep plans take the flat loop of StreamPlan::step.
template <class Self>
class NodeOf : public StreamNode {
 public:
  Status run(double time, std::span<const double> values, StreamVerdict* out) final {
    for (std::size_t k = 0; k < arity_; ++k)
      if (auto s = children_[k]->run(time, values, out); !s) return s;
    return NodeOf::step_into(time, values, out);
  }
  // The verdict is stored field by field: its readers load fields, and a
  // load wider than the stores that made it would stall.
  [[gnu::flatten]] Status step_into(double time, std::span<const double> values, StreamVerdict* out) final {
    auto v = static_cast<Self*>(this)->Self::step(time, values, out);
    if (!v) return fail(std::move(v.error()));
    StreamVerdict& o = out[self_];
    o.kind = v->kind;
    o.lower = v->lower;
    o.upper = v->upper;
    return {};
  }
  std::size_t footprint() const final {
    return heap_block_bytes(sizeof(Self)) + static_cast<const Self*>(this)->owned_bytes();
  }
  void link(std::size_t self, std::span<StreamNode* const> children) final {
    self_ = self;
    arity_ = std::min<std::size_t>(children.size(), 2);
    for (std::size_t k = 0; k < arity_; ++k) children_[k] = children[k];
  }

 private:
  std::array<StreamNode*, 2> children_{};
  std::size_t arity_ = 0;
  std::size_t self_ = 0;
};

class AtomNode final : public NodeOf<AtomNode> {
 public:
  explicit AtomNode(CompiledExpr program) : program_(std::move(program)) {
    // The commonest atom, a signal compared with a constant, skips the
    // interpreter; compare_robustness is what its Compare instruction runs.
    const auto& in = program_.instructions;
    if (in.size() == 3 && in[2].opcode == Opcode::Compare && in[2].sub <= static_cast<std::uint8_t>(Comparison::NotEqual)) {
      const bool vc = in[0].opcode == Opcode::LoadVariable && in[1].opcode == Opcode::Constant;
      const bool cv = in[0].opcode == Opcode::Constant && in[1].opcode == Opcode::LoadVariable;
      if (vc || cv) {
        simple_ = vc ? Simple::VariableFirst : Simple::ConstantFirst;
        index_ = vc ? in[0].operand : in[1].operand;
        constant_ = vc ? in[1].constant_value() : in[0].constant_value();
        comparison_ = static_cast<Comparison>(in[2].sub);
      }
    }
  }

  Status prepare(std::span<const double> values) {
    auto r = evaluate(values);
    if (!r) return fail(std::move(r.error()));
    value_ = *r;
    prepared_ = true;
    return {};
  }
  Result<StreamVerdict> step(double, std::span<const double> values, const StreamVerdict*) {
    if (!prepared_) {
      auto r = evaluate(values);
      if (!r) return fail(std::move(r.error()));
      return StreamVerdict::exact(*r);
    }
    prepared_ = false;
    return StreamVerdict::exact(value_);
  }
  // No mark: the prepared value belongs to the sample being stepped, and a
  // step that reads it follows every prepare.
  void reset() override { prepared_ = false; }
  std::size_t owned_bytes() const {
    std::size_t n = vector_bytes(program_.instructions) + vector_bytes(program_.texts) + vector_bytes(program_.stack);
    for (const std::string& t : program_.texts) {
      const auto* at = reinterpret_cast<const char*>(&t);
      if (t.data() < at || t.data() >= at + sizeof t) n += heap_block_bytes(t.capacity() + 1);
    }
    return n;
  }

 private:
  enum class Simple : std::uint8_t { No, VariableFirst, ConstantFirst };

  Result<double> evaluate(std::span<const double> values) {
    if (simple_ != Simple::No && index_ < values.size()) {
      const double v = values[index_];
      return simple_ == Simple::VariableFirst ? compare_robustness(comparison_, v, constant_)
                                              : compare_robustness(comparison_, constant_, v);
    }
    return program_.eval(values);
  }

  CompiledExpr program_;
  double value_ = 0.0;
  bool prepared_ = false;
  Simple simple_ = Simple::No;
  Comparison comparison_ = Comparison::Less;
  std::size_t index_ = 0;
  double constant_ = 0.0;
};

class NotNode final : public NodeOf<NotNode> {
 public:
  explicit NotNode(std::size_t child) : child_(child) {}
  Result<StreamVerdict> step(double time, std::span<const double> values, const StreamVerdict* in) {
    const StreamVerdict* v = &in[child_];
    if (v->is_exact()) return StreamVerdict::exact(-v->value());
    return StreamVerdict::bounded(-v->upper, -v->lower);
  }
  void reset() override {}
  std::size_t owned_bytes() const { return 0; }

 private:
  std::size_t child_;
};

enum class JunctionMode : std::uint8_t { Aligned, Undecidable, DelayLeft, DelayRight };
enum class Combine : std::uint8_t { And, Or, Implies };

// The verdict of the latest sample at or before time - d (within the slack),
// nothing known until such a sample exists.
StreamVerdict delayed_value(Ring<TimedVerdict>& buffer, double time, double d, const StreamVerdict& verdict) {
  buffer.push_back({time, verdict});
  const double cutoff = edge_high(time - d);
  while (buffer.size() >= 2 && buffer[1].time <= cutoff) buffer.pop_front();
  if (buffer.front().time <= cutoff) return buffer.front().verdict;
  return StreamVerdict::unknown();
}

class JunctionNode final : public NodeOf<JunctionNode> {
 public:
  JunctionNode(JunctionMode mode, double delay, std::size_t left, std::size_t right,
               Combine combine)
      : mode_(mode), delay_buffer_(16), delay_(delay), left_(left), right_(right),
        combine_(combine) {}

  Result<StreamVerdict> step(double time, std::span<const double> values, const StreamVerdict* in) {
    const StreamVerdict* l = &in[left_];
    const StreamVerdict* r = &in[right_];
    switch (mode_) {
      case JunctionMode::Aligned: return apply(*l, *r);
      case JunctionMode::Undecidable: return StreamVerdict::unknown();
      case JunctionMode::DelayLeft: return apply(delayed_value(delay_buffer_, time, delay_, *l), *r);
      case JunctionMode::DelayRight: return apply(*l, delayed_value(delay_buffer_, time, delay_, *r));
    }
    return StreamVerdict::unknown();
  }
  void reset() override {
    delay_buffer_.clear();
  }
  void mark() override {
    if (delays()) delay_buffer_.mark();
  }
  void undo() override {
    if (delays()) delay_buffer_.undo();
  }
  std::size_t owned_bytes() const { return delays() ? delay_buffer_.first_bytes() : 0; }

 private:
  bool delays() const { return mode_ == JunctionMode::DelayLeft || mode_ == JunctionMode::DelayRight; }
  StreamVerdict apply(const StreamVerdict& l, const StreamVerdict& r) const {
    switch (combine_) {
      case Combine::And: return combine_and(l, r);
      case Combine::Or: return combine_or(l, r);
      case Combine::Implies: return combine_implies(l, r);
    }
    return StreamVerdict::unknown();
  }

  JunctionMode mode_;
  Ring<TimedVerdict> delay_buffer_;
  double delay_;
  std::size_t left_, right_;
  Combine combine_;
};

// The minimum (Min) or maximum of the values of a window of buffered samples
// whose both ends only move forward. A NaN value counts as the identity (an
// empty window's answer), and of equal values the newer one is taken, which
// is what a monotone queue that drops older values not better than a new one
// answers. The samples are kept in one ring and folded by the two-stack
// sliding fold: amortised O(1) per sample with few data-dependent branches.
template <bool Min>
class ExtremumWindow {
 public:
  static constexpr double kIdentity = Min ? kInf : -kInf;

  explicit ExtremumWindow(std::size_t first_capacity) : ring_(first_capacity) { restart(); }

  void push(double time, double value) { ring_.push_back({time, std::isnan(value) ? kIdentity : value}); }
  // Forgets the samples before `start` (their times below it).
  void drop_before(double start) {
    while (!ring_.empty() && ring_.front().time < start) ring_.pop_front();
  }
  bool empty() const { return ring_.empty(); }
  std::size_t base() const { return ring_.base(); }
  std::size_t end() const { return ring_.end(); }
  double time_at(std::size_t absolute) const { return ring_.at(absolute).time; }
  const TimedValue& front() const { return ring_.front(); }
  void pop_front() { ring_.pop_front(); }
  // The extremum over the samples first .. last (absolute numbers, first at
  // least base()); the identity when last < first.
  double over(std::size_t first, std::size_t last) { return last + 1 > first ? fold_->over(first, last) : kIdentity; }
  double all() { return ring_.empty() ? kIdentity : over(ring_.base(), ring_.end() - 1); }
  void clear() {
    ring_.clear();
    restart();
  }
  void mark() {
    ring_.mark();
    fold_->mark();
  }
  void undo() {
    ring_.undo();
    fold_->undo(ring_.base());
  }
  std::size_t first_bytes() const {
    return ring_.first_bytes() + heap_block_bytes(ring_.first_capacity() * sizeof(double));
  }

 private:
  struct Leaf {
    const Ring<TimedValue>* ring;
    double operator()(std::size_t j) const { return ring->at(j).value; }
  };
  struct Join {
    double operator()(double older, double newer) const {
      if constexpr (Min)
        return newer <= older ? newer : older;
      else
        return newer >= older ? newer : older;
    }
  };
  void restart() { fold_.emplace(kIdentity, Leaf{&ring_}, Join{}); }

  Ring<TimedValue> ring_;
  std::optional<SlidingFold<double, Leaf, Join>> fold_;
};

// The same answers from a monotone queue: a new value first removes, from the
// back, every value that can never again be the extremum (for Min those at
// least the new one), so the front is the answer and only candidates are kept.
// A NaN value is not kept. Used where memory counts more than branches.
template <bool Min>
class MonotoneWindow {
 public:
  static constexpr double kIdentity = Min ? kInf : -kInf;

  explicit MonotoneWindow(std::size_t first_capacity) : queue_(first_capacity) {}

  void push(double time, double value) {
    if (std::isnan(value)) return;
    while (!queue_.empty() && (Min ? queue_.back().value >= value : queue_.back().value <= value)) queue_.pop_back();
    queue_.push_back({time, value});
  }
  void drop_before(double start) {
    while (!queue_.empty() && queue_.front().time < start) queue_.pop_front();
  }
  double all() const { return queue_.empty() ? kIdentity : queue_.front().value; }
  void clear() { queue_.clear(); }
  void mark() { queue_.mark(); }
  void undo() { queue_.undo(); }
  std::size_t first_bytes() const { return queue_.first_bytes(); }

 private:
  Ring<TimedValue> queue_;
};

// Always (Min) and Eventually (Max): the window's extremum is the answer.
template <bool Min, class Window>
class WindowNode final : public NodeOf<WindowNode<Min, Window>> {
 public:
  WindowNode(std::size_t child, double a, std::optional<double> b, NodeLayout layout)
      : window_(first_size(b.value_or(kInf), layout)), child_(child), a_(a), b_(b) {}

  Result<StreamVerdict> step(double time, std::span<const double> values, const StreamVerdict* in) {
    const StreamVerdict* v = &in[child_];
    // Always keeps the lower values of its child, Eventually the upper ones.
    const double kept = Min ? v->lower : v->upper;
    if (b_) window_.push(time, kept);
    if (!first_time_) {
      if (!v->is_exact()) return StreamVerdict::unknown();
      first_time_ = time;
    }
    if (b_) {
      const double ref = time - *b_;
      if (edge_low(*first_time_) > ref) {
        window_.drop_before(edge_low(*first_time_ + a_));
        const double x = window_.all();
        return Min ? StreamVerdict::bounded(-kInf, x) : StreamVerdict::bounded(x, kInf);
      }
      window_.drop_before(edge_low(ref + a_));
      return StreamVerdict::exact(window_.all());
    }
    // Unbounded: the accumulator only tightens the side that can be known.
    if (time >= edge_low(*first_time_ + a_)) {
      if (Min)
        accumulator_ = nan_min(accumulator_, v->upper);
      else
        accumulator_ = nan_max(accumulator_, v->lower);
    }
    return Min ? StreamVerdict::bounded(-kInf, accumulator_) : StreamVerdict::bounded(accumulator_, kInf);
  }
  void reset() override {
    window_.clear();
    first_time_.reset();
    accumulator_ = Min ? kInf : -kInf;
  }
  void mark() override {
    window_.mark();
    saved_ = {first_time_, accumulator_};
  }
  void undo() override {
    window_.undo();
    first_time_ = saved_.first_time;
    accumulator_ = saved_.accumulator;
  }
  std::size_t owned_bytes() const { return b_ ? window_.first_bytes() : 0; }

 private:
  struct Saved {
    std::optional<double> first_time;
    double accumulator;
  };

  std::optional<double> first_time_;
  Window window_;
  std::size_t child_;
  double a_;
  std::optional<double> b_;
  double accumulator_ = Min ? kInf : -kInf;
  Saved saved_{};
};

// Leaves of the until and since folds: the buffered samples by absolute number.
struct RunLeaf {
  const Ring<TimedPair>* ring;
  Run operator()(std::size_t j) const {
    const TimedPair& p = ring->at(j);
    return leaf_run(p.phi, p.psi);
  }
};
struct HoldLeaf {
  const Ring<TimedPair>* ring;
  double operator()(std::size_t j) const { return nan_as_inf(ring->at(j).phi); }
};

class UntilNode final : public NodeOf<UntilNode> {
 public:
  UntilNode(std::size_t phi, std::size_t psi, double a, std::optional<double> b,
            NodeLayout layout)
      : buffer_(first_size(b.value_or(kInf), layout)), phi_(phi), psi_(psi), a_(a), b_(b) {
    reset_folds();
  }

  Result<StreamVerdict> step(double time, std::span<const double> values, const StreamVerdict* in) {
    const StreamVerdict* l = &in[phi_];
    if (!l->is_exact()) return fail(nested_future());
    const StreamVerdict* r = &in[psi_];
    if (!r->is_exact()) return fail(nested_future());
    const double phi = l->value(), psi = r->value();
    if (!first_time_) first_time_ = time;
    if (!b_ || time - *b_ < edge_low(*first_time_)) {
      // The window of first_time is still open: the best candidate so far is
      // a lower bound of the value there.
      if (b_) buffer_.push_back({time, phi, psi});
      if (time >= edge_low(*first_time_ + a_)) best_ = nan_max(best_, nan_min(psi, held_));
      held_ = nan_min(held_, phi);
      return StreamVerdict::bounded(best_, kInf);
    }
    buffer_.push_back({time, phi, psi});
    const double ref = time - *b_;
    const double start = edge_low(ref);
    while (!buffer_.empty() && buffer_.front().time < start) buffer_.pop_front();
    // Candidates: the kept samples from ref + a on, each held by phi over the
    // kept samples before it.
    const double cand = edge_low(ref + a_);
    if (candidate_ < buffer_.base()) candidate_ = buffer_.base();
    while (candidate_ < buffer_.end() && buffer_.at(candidate_).time < cand) ++candidate_;
    const std::size_t head = buffer_.base(), last = buffer_.end() - 1;
    double e;
    if (candidate_ > last) {
      e = -kInf;
    } else if (candidate_ == head) {
      e = window_->over(head, last).best;
    } else {
      e = real_min(held_fold_->over(head, candidate_ - 1), window_->over(candidate_, last).best);
    }
    if (e == 0) e = zero_scan(cand);
    return StreamVerdict::exact(e);
  }

  void reset() override {
    buffer_.clear();
    first_time_.reset();
    held_ = kInf;
    best_ = -kInf;
    candidate_ = 0;
    reset_folds();
  }
  void mark() override {
    buffer_.mark();
    window_->mark();
    held_fold_->mark();
    saved_ = {first_time_, held_, best_, candidate_};
  }
  void undo() override {
    buffer_.undo();
    window_->undo(buffer_.base());
    held_fold_->undo(buffer_.base());
    first_time_ = saved_.first_time;
    held_ = saved_.held;
    best_ = saved_.best;
    candidate_ = saved_.candidate;
  }
  std::size_t owned_bytes() const {
    if (!b_) return 0;
    const std::size_t n = buffer_.first_capacity();
    return buffer_.first_bytes() + heap_block_bytes(n * sizeof(Run)) + heap_block_bytes(n * sizeof(double));
  }

 private:
  struct Saved {
    std::optional<double> first_time;
    double held, best;
    std::size_t candidate;
  };

  void reset_folds() {
    window_.emplace(kEmptyRun, RunLeaf{&buffer_}, UntilJoin{});
    held_fold_.emplace(kInf, HoldLeaf{&buffer_}, HoldJoin{});
  }
  // The front-to-back scan, which settles the sign of a zero answer by the
  // first candidate that reaches it (later ties keep it, so the scan stops).
  double zero_scan(double cand) const {
    double f = kInf, e = -kInf;
    for (std::size_t k = 0; k < buffer_.size() && e != 0; ++k) {
      const TimedPair& p = buffer_[k];
      if (cand <= p.time) e = nan_max(e, nan_min(p.psi, f));
      f = nan_min(f, p.phi);
    }
    return e;
  }

  std::optional<double> first_time_;
  Ring<TimedPair> buffer_;
  std::size_t phi_, psi_;
  double a_;
  std::optional<double> b_;
  double held_ = kInf;   // phi over the samples before the current one
  double best_ = -kInf;  // the lower bound while the first window is open
  std::size_t candidate_ = 0;
  std::optional<SlidingFold<Run, RunLeaf, UntilJoin>> window_;
  std::optional<SlidingFold<double, HoldLeaf, HoldJoin>> held_fold_;
  Saved saved_{};
};

class NextNode final : public NodeOf<NextNode> {
 public:
  explicit NextNode(std::size_t child) : child_(child) {}
  Result<StreamVerdict> step(double time, std::span<const double> values, const StreamVerdict* in) {
    const StreamVerdict* v = &in[child_];
    if (!v->is_exact()) return fail(nested_future());
    if (!seen_) {
      seen_ = true;
      return StreamVerdict::unknown();
    }
    return StreamVerdict::exact(v->value());
  }
  void reset() override {
    seen_ = false;
  }
  void mark() override { saved_seen_ = seen_; }
  void undo() override { seen_ = saved_seen_; }
  std::size_t owned_bytes() const { return 0; }

 private:
  std::size_t child_;
  bool seen_ = false;
  bool saved_seen_ = false;
};

// Historically (Min) and Once (Max) over the samples whose times lie in
// [t - b, t - a]. Fast: the window holds the samples from t - b on and folds
// those at least a old. Compact: samples wait in a pending buffer until they
// are a old, then enter a monotone queue. Without an upper bound nothing ever
// leaves the window, so only the running extremum of the samples of age is
// kept, beside the ones still younger than a.
template <bool Min, bool Compact>
class PastWindowNode final : public NodeOf<PastWindowNode<Min, Compact>> {
 public:
  PastWindowNode(std::size_t child, double a, std::optional<double> b, NodeLayout layout)
      : pending_(first_size(a, layout)), window_(first_size(b.value_or(a), layout)),
        queue_(first_size(b.value_or(kInf), layout)), child_(child), a_(a), b_(b.value_or(kInf)) {}

  Result<StreamVerdict> step(double time, std::span<const double> values, const StreamVerdict* in) {
    const StreamVerdict* v = &in[child_];
    if (!v->is_exact()) return fail(nested_future());
    const double end = edge_high(time - a_);
    if (std::isinf(b_) || Compact) {
      pending_.push_back({time, v->value()});
      while (!pending_.empty() && pending_.front().time <= end) {
        const TimedValue e = pending_.front();
        pending_.pop_front();
        if (!std::isinf(b_)) {
          queue_.push(e.time, e.value);
        } else if (!std::isnan(e.value) && (Min ? e.value <= extremum_ : e.value >= extremum_)) {
          extremum_ = e.value;  // ties take the newer value, as the windows do
        }
      }
      if (std::isinf(b_)) return StreamVerdict::exact(extremum_);
      queue_.drop_before(edge_low(time - b_));
      return StreamVerdict::exact(queue_.all());
    }
    window_.push(time, v->value());
    window_.drop_before(edge_low(time - b_));
    if (aged_ < window_.base()) aged_ = window_.base();
    while (aged_ < window_.end() && window_.time_at(aged_) <= end) ++aged_;
    return StreamVerdict::exact(aged_ == window_.base() ? kIdentity : window_.over(window_.base(), aged_ - 1));
  }
  void reset() override {
    pending_.clear();
    window_.clear();
    queue_.clear();
    aged_ = 0;
    extremum_ = kIdentity;
  }
  // Of the window buffers, only the one this layout uses.
  void mark() override {
    pending_.mark();
    if constexpr (Compact)
      queue_.mark();
    else
      window_.mark();
    saved_aged_ = aged_;
    saved_extremum_ = extremum_;
  }
  void undo() override {
    pending_.undo();
    if constexpr (Compact)
      queue_.undo();
    else
      window_.undo();
    aged_ = saved_aged_;
    extremum_ = saved_extremum_;
  }
  // The buffers this layout and bound use.
  std::size_t owned_bytes() const {
    if (std::isinf(b_)) return pending_.first_bytes();
    if (Compact) return pending_.first_bytes() + queue_.first_bytes();
    return window_.first_bytes();
  }

 private:
  static constexpr double kIdentity = Min ? kInf : -kInf;
  Ring<TimedValue> pending_;       // unbounded or Compact: samples younger than a
  ExtremumWindow<Min> window_;     // bounded and Fast
  MonotoneWindow<Min> queue_;      // bounded and Compact
  std::size_t child_;
  double a_, b_;
  std::size_t aged_ = 0;  // absolute number of the first sample younger than a
  double extremum_ = kIdentity;
  std::size_t saved_aged_ = 0;
  double saved_extremum_ = kIdentity;
};

// phi Since[a, b] psi over a queue of candidates (samples at least a old): a
// sample that comes of age removes the older candidates worth no more than
// itself, so the worths fall from front to back and the front's worth, psi
// held by phi ever since, is the answer, zeros signed by the queue's ties.
// With an upper bound the window's samples stay in one buffer and the queue
// holds sample numbers, with phi held between neighbours, so no entry is
// updated per sample. Without one only the front is kept: a candidate that
// does not remove the front removes nothing that the answer needs, so memory
// stays with the samples younger than a.
class SinceNode final : public NodeOf<SinceNode> {
 public:
  SinceNode(std::size_t phi, std::size_t psi, double a, std::optional<double> b,
            NodeLayout layout)
      : buffer_(first_size(b ? *b : a, layout)), queue_(first_size(b ? *b : 0.0, layout)), phi_(phi), psi_(psi),
        a_(a), b_(b.value_or(kInf)) {
    reset_folds();
  }

  Result<StreamVerdict> step(double time, std::span<const double> values, const StreamVerdict* in) {
    const StreamVerdict* l = &in[phi_];
    if (!l->is_exact()) return fail(nested_future());
    const StreamVerdict* r = &in[psi_];
    if (!r->is_exact()) return fail(nested_future());
    buffer_.push_back({time, l->value(), r->value()});
    const double end = edge_high(time - a_);
    if (std::isinf(b_)) {
      // Entries from `buffer_.base()` on are the samples not yet a old; the
      // front candidate is held by every later phi.
      if (has_front_) front_hold_ = real_min(front_hold_, nan_as_inf(l->value()));
      while (!buffer_.empty() && buffer_.front().time <= end) {
        const std::size_t e = buffer_.base();
        const double psi = nan_as_inf(buffer_.front().psi);
        const double hold = e + 1 < buffer_.end() ? aging_->over(e + 1, buffer_.end() - 1) : kInf;
        buffer_.pop_front();
        // The older candidates that are worth no more than this one all go,
        // the front among them exactly when it does.
        if (!has_front_ || (hold >= front_hold_ && real_min(psi, hold) >= real_min(front_psi_, front_hold_))) {
          front_psi_ = psi;
          front_hold_ = hold;
          has_front_ = true;
        }
      }
      return StreamVerdict::exact(has_front_ ? real_min(front_psi_, front_hold_) : -kInf);
    }
    const double start = edge_low(time - b_);
    while (!buffer_.empty() && buffer_.front().time < start) buffer_.pop_front();
    while (!queue_.empty() && queue_.front().index < buffer_.base()) queue_.pop_front();
    // Samples join the queue in order as they come of age.
    if (young_ < buffer_.base()) young_ = buffer_.base();
    while (young_ < buffer_.end() && buffer_.at(young_).time <= end) enqueue(young_++);
    if (queue_.empty()) return StreamVerdict::exact(-kInf);
    const std::size_t f = queue_.front().index, i = buffer_.end() - 1;
    return StreamVerdict::exact(real_min(queue_.front().psi, f < i ? front_fold_->over(f + 1, i) : kInf));
  }

  void reset() override {
    buffer_.clear();
    queue_.clear();
    has_front_ = false;
    front_psi_ = -kInf;
    front_hold_ = kInf;
    young_ = 0;
    reset_folds();
  }
  void mark() override {
    buffer_.mark();
    queue_.mark();
    aging_->mark();
    front_fold_->mark();
    saved_ = {has_front_, front_psi_, front_hold_, young_};
  }
  void undo() override {
    buffer_.undo();
    queue_.undo();
    aging_->undo(buffer_.base());
    front_fold_->undo(buffer_.base());
    has_front_ = saved_.has_front;
    front_psi_ = saved_.front_psi;
    front_hold_ = saved_.front_hold;
    young_ = saved_.young;
  }
  // The suffix folds of aging_, and with an upper bound those of front_fold_.
  std::size_t owned_bytes() const {
    const std::size_t n = buffer_.first_capacity();
    const std::size_t folds = heap_block_bytes(n * sizeof(double));
    if (std::isinf(b_)) return buffer_.first_bytes() + folds;
    return buffer_.first_bytes() + queue_.first_bytes() + 2 * folds;
  }

 private:
  struct Saved {
    bool has_front;
    double front_psi, front_hold;
    std::size_t young;
  };
  struct Candidate {
    std::size_t index;  // absolute sample number
    double psi;         // NaN read as +inf
    double hold;        // phi over the samples after this one up to the next candidate
  };

  void reset_folds() {
    aging_.emplace(kInf, HoldLeaf{&buffer_}, HoldJoin{});
    front_fold_.emplace(kInf, HoldLeaf{&buffer_}, HoldJoin{});
  }

  // Sample e comes of age. The back candidate, if any, is sample e - 1.
  void enqueue(std::size_t e) {
    const std::size_t last = buffer_.end() - 1;
    const double psi = nan_as_inf(buffer_.at(e).psi);
    const double hold = e < last ? aging_->over(e + 1, last) : kInf;
    double between = nan_as_inf(buffer_.at(e).phi);  // phi after the back candidate up to e
    while (!queue_.empty()) {
      const Candidate& back = queue_.back();
      const double back_hold = real_min(between, hold);
      if (!(hold >= back_hold && real_min(psi, hold) >= real_min(back.psi, back_hold))) break;
      queue_.pop_back();
      if (!queue_.empty()) between = real_min(queue_.back().hold, between);
    }
    if (!queue_.empty()) queue_.edit_back().hold = between;
    queue_.push_back({e, psi, kInf});
  }

  Ring<TimedPair> buffer_;
  Ring<Candidate> queue_;  // bounded: the candidate queue
  std::size_t phi_, psi_;
  double a_, b_;
  bool has_front_ = false;  // unbounded: the front candidate
  double front_psi_ = -kInf;
  double front_hold_ = kInf;
  std::size_t young_ = 0;  // absolute number of the first sample younger than a
  std::optional<SlidingFold<double, HoldLeaf, HoldJoin>> aging_;       // phi after a sample coming of age
  std::optional<SlidingFold<double, HoldLeaf, HoldJoin>> front_fold_;  // phi after the front candidate
  Saved saved_{};
};

// ------------------------------------------------------------------ lifted root

// The ensemble of noisy copies. A call on the monitor (an update, a replay)
// is opened before its steps and then kept, or taken back when it was
// interrupted, so that the monitor is left as the call found it. Taking back
// is lazy and costs nothing at once: the copies and generators that the call
// touched still carry its number in `marked_in_`, and each of them returns to
// its mark the next time a call reaches it. That mark is set where a call
// first reaches a copy: the generator's position, and before the copy's first
// step in the call, its nodes' marks.
class LiftedMonitorNode final : public NodeOf<LiftedMonitorNode> {
 public:
  LiftedMonitorNode(std::vector<StreamPlan> copies, std::vector<NoiseRng> generators, const LiftingRegistry& registry,
                    std::shared_ptr<const std::vector<std::string>> symbols, double threshold,
                    ProbabilityComparison comparison, bool temporal)
      : temporal_(temporal), copies_(std::move(copies)), generators_(std::move(generators)),
        drawn_from_(copies_.size()), marked_in_(copies_.size(), 0), scratch_(symbols->size() * copies_.size(), 0.0),
        registry_(registry.entries()), symbols_(std::move(symbols)), threshold_(threshold), comparison_(comparison) {
    slots_.resize(copies_.empty() ? 0 : copies_.front().nodes.size());
    // The entry of each symbol position, looked up once.
    for (const std::string& name : *symbols_) {
      auto it = registry_.find(name);
      noise_.push_back(it == registry_.end() ? nullptr : &it->second);
    }
  }

  // What each copy takes beside its plan's own heap: its place in the lists
  // of copies, generators, marks and symbol values.
  static std::size_t bytes_beside_plan(std::size_t symbols) {
    return sizeof(StreamPlan) + sizeof(NoiseRng) + sizeof(NoiseRng::Position) + sizeof(std::uint64_t) +
           symbols * sizeof(double);
  }

  // The copies' window buffers grow as they step, and the size check at
  // construction cannot know where the allocator will find room for them: a
  // buffer that cannot grow says what it was for. The call is then taken back
  // as it unwinds.
  Result<StreamVerdict> step(double time, std::span<const double> values, const StreamVerdict* in) {
    try {
      return step_copies(time, values);
    } catch (const MemoryRefusal&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw MemoryRefusal(out_of_memory_text("the window buffers of the lifted monitor's " +
                                             fmt_uint(copies_.size()) + " copies"));
    }
  }

  void reset() override {
    clear_kept_marks();
    for (std::size_t k = 0; k < copies_.size(); ++k) {
      // The generators go on from where the kept calls left them.
      if (marked_in_[k] != 0) generators_[k].seek(drawn_from_[k]);
      marked_in_[k] = 0;
      copies_[k].reset();
    }
    reach_ = 0;
    last_probability_.reset();
  }
  std::optional<double> last_probability() const override { return last_probability_; }

  void open() noexcept override {
    clear_kept_marks();
    ++call_;
    reach_ = 0;
    probability_at_open_ = last_probability_;
  }
  // Clearing the kept call's marks walks every copy it reached, so it waits
  // for the next call to open: keeping comes after the call's last look for
  // Ctrl-C, and work between that look and the return widens the time in
  // which a signal finds the call already kept.
  void keep() noexcept override {
    kept_reach_ = reach_;
    reach_ = 0;
  }
  void take_back() noexcept override {
    last_probability_ = probability_at_open_;
    reach_ = 0;
  }

  // Never asked: make_lifted sizes one copy before the others exist, and an
  // answer now would walk every copy, as long as a step.
  std::size_t owned_bytes() const { throw InternalFault("a lifted monitor is sized before its copies are made"); }

 private:
  // Copies between two looks at Ctrl-C: a few microseconds of work.
  static constexpr std::size_t kPollEvery = 16;

  Result<StreamVerdict> step_copies(double time, std::span<const double> values) {
    const std::size_t n = symbols_->size(), count = copies_.size();
    const std::uint64_t call = call_;
    std::uint64_t* const marks = marked_in_.data();
    // Every copy's terms are evaluated before any copy steps, so a failing
    // term leaves all copies as they were.
    for (std::size_t k = 0; k < count; ++k) {
      if (k % kPollEvery == 0 && interrupted()) return fail(CoreError::interrupted());
      NoiseRng& rng = generators_[k];
      if (marks[k] >> 1 != call) {
        if (marks[k] != 0) back_to_mark(k);
        drawn_from_[k] = rng.position();
        marks[k] = call << 1;
        reach_ = k + 1;
      }
      double* s = scratch_.data() + k * n;
      for (std::size_t i = 0; i < n; ++i) {
        const LiftEntry* e = noise_[i];
        if (!e) {
          s[i] = values[i];
          continue;
        }
        const double d = e->model.sample(rng);
        s[i] = e->interaction == NoiseInteraction::Multiplicative ? values[i] * d : values[i] + d;
      }
      if (auto st = copies_[k].prepare({s, n}); !st) return fail(std::move(st.error()));
    }
    std::uint64_t surely = 0, possibly = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (k % kPollEvery == 0 && interrupted()) return fail(CoreError::interrupted());
      if (temporal_ && !(marks[k] & 1)) {
        copies_[k].mark();
        marks[k] |= 1;
      }
      auto v = copies_[k].step(time, {scratch_.data() + k * n, n}, slots_.data());
      if (!v) return v;
      surely += v->lower >= 0 ? 1 : 0;
      possibly += v->upper >= 0 ? 1 : 0;
    }
    const double low = static_cast<double>(surely) / static_cast<double>(count);
    const double high = static_cast<double>(possibly) / static_cast<double>(count);
    last_probability_ = low;
    const bool a = holds(low), b = holds(high);
    if (a && b) return StreamVerdict::exact(kInf);
    if (!a && !b) return StreamVerdict::exact(-kInf);
    return StreamVerdict::unknown();
  }

  void clear_kept_marks() noexcept {
    std::fill(marked_in_.begin(), marked_in_.begin() + static_cast<std::ptrdiff_t>(kept_reach_), 0);
    kept_reach_ = 0;
  }

  // Copy k was reached by a call that was taken back: its generator and, when
  // that call stepped it, its nodes return to their marks.
  void back_to_mark(std::size_t k) {
    generators_[k].seek(drawn_from_[k]);
    if (marked_in_[k] & 1) copies_[k].undo();
    marked_in_[k] = 0;
  }

  bool holds(double p) const {
    switch (comparison_) {
      case ProbabilityComparison::GreaterEqual: return p >= threshold_;
      case ProbabilityComparison::Greater: return p > threshold_;
      case ProbabilityComparison::LessEqual: return p <= threshold_;
      case ProbabilityComparison::Less: return p < threshold_;
    }
    return false;
  }

  std::optional<double> last_probability_;
  bool temporal_;  // the body has temporal operators: the copies' nodes keep state
  std::vector<StreamPlan> copies_;
  std::vector<NoiseRng> generators_;
  std::vector<NoiseRng::Position> drawn_from_;  // each generator's mark
  // Per copy: the number of the call that marked it, shifted up one bit, the
  // low bit telling whether its nodes were marked too; 0 when unmarked.
  std::vector<std::uint64_t> marked_in_;
  std::uint64_t call_ = 0;  // the open call's number
  std::size_t reach_ = 0;   // copies [0, reach_) are marked in the open call
  std::size_t kept_reach_ = 0;  // copies [0, kept_reach_) are marked in the last call, which was kept
  std::optional<double> probability_at_open_;
  std::vector<double> scratch_;  // one row of symbol values per copy
  std::vector<StreamVerdict> slots_;  // verdict slots, shared: the copies step one after another
  LiftingRegistry::EntryMap registry_;
  std::vector<const LiftEntry*> noise_;
  std::shared_ptr<const std::vector<std::string>> symbols_;
  double threshold_;
  ProbabilityComparison comparison_;
};

// ------------------------------------------------------------------ compiling
//
// Every walk below keeps its own work list: formulas built in Python may nest
// thousands of levels deep, deeper than a small thread stack allows.

// Calls visit(node) for every node, children before parents, left first.
template <class Visit>
void post_order(const Formula& root, Visit&& visit) {
  std::vector<std::pair<const Formula*, bool>> todo{{&root, false}};
  while (!todo.empty()) {
    auto [f, done] = todo.back();
    todo.pop_back();
    if (done) {
      visit(*f);
      continue;
    }
    todo.push_back({f, true});
    const auto c = f->children();
    for (std::size_t k = c.count; k-- > 0;) todo.push_back({c.items[k], false});
  }
}

bool is_temporal_kind(FormulaKind k) {
  return k != FormulaKind::Predicate && k != FormulaKind::Not && k != FormulaKind::And && k != FormulaKind::Or &&
         k != FormulaKind::Implies;
}

// What the checks and the compiler ask of every node, gathered in one pass.
struct NodeFacts {
  std::optional<Lookahead> lookahead;
  bool future = false;  // Always, Eventually, Until or Next anywhere inside, itself included
  bool stream = false;  // a temporal or probabilistic operator reachable through Not, And, Or, Implies
};

class FormulaFacts {
 public:
  explicit FormulaFacts(const Formula& root) {
    post_order(root, [this](const Formula& f) { facts_[&f] = of(f); });
  }
  const NodeFacts& operator[](const Formula& f) const { return facts_.at(&f); }

 private:
  NodeFacts of(const Formula& f) const {
    NodeFacts n;
    const auto c = f.children();
    for (const Formula* child : c) n.future = n.future || facts_.at(child).future;
    const FormulaKind k = f.kind();
    n.future = n.future || k == FormulaKind::Always || k == FormulaKind::Eventually || k == FormulaKind::Until ||
               k == FormulaKind::Next;
    if (is_temporal_kind(k)) {
      n.stream = true;
    } else {
      for (const Formula* child : c) n.stream = n.stream || facts_.at(child).stream;
    }
    switch (k) {
      case FormulaKind::Predicate:
      case FormulaKind::Since:
      case FormulaKind::Historically:
      case FormulaKind::Once: n.lookahead = Lookahead{}; break;
      case FormulaKind::Not:
      case FormulaKind::Probabilistic: n.lookahead = facts_.at(c.items[0]).lookahead; break;
      case FormulaKind::And:
      case FormulaKind::Or:
      case FormulaKind::Implies: {
        const auto& l = facts_.at(c.items[0]).lookahead;
        const auto& r = facts_.at(c.items[1]).lookahead;
        if (l && r) n.lookahead = Lookahead{std::max(l->time, r->time), std::max(l->steps, r->steps)};
        break;
      }
      case FormulaKind::Always:
      case FormulaKind::Eventually: {
        const auto& b = facts_.at(c.items[0]).lookahead;
        const auto& upper = f.interval()->upper;
        if (b && upper) n.lookahead = Lookahead{b->time + *upper, b->steps};
        break;
      }
      case FormulaKind::Until: {
        const auto& upper = f.interval()->upper;
        if (upper) n.lookahead = Lookahead{*upper, 0};
        break;
      }
      case FormulaKind::Next: {
        const auto& b = facts_.at(c.items[0]).lookahead;
        if (b) n.lookahead = Lookahead{b->time, b->steps + 1};
        break;
      }
    }
    return n;
  }

  std::unordered_map<const Formula*, NodeFacts> facts_;
};

// The stack program of a subformula without temporal and probabilistic
// operators: terms, then the comparison; Not negates, And and Or take the
// minimum and maximum, Implies the maximum of the negated left and the right.
Status compile_atom_program(const Formula& formula, CompiledExpr& program, std::span<const std::string> symbols) {
  enum Stage : std::uint8_t { Enter, AfterLeft, Done };
  std::vector<std::pair<const Formula*, Stage>> todo{{&formula, Enter}};
  auto emit = [&](Opcode op) { program.instructions.push_back(Instruction::plain(op)); };
  while (!todo.empty()) {
    auto [f, stage] = todo.back();
    todo.pop_back();
    switch (f->kind()) {
      case FormulaKind::Predicate: {
        const auto& p = std::get<Predicate>(f->node);
        if (auto s = compile_expr(p.lhs, program, symbols); !s) return s;
        if (auto s = compile_expr(p.rhs, program, symbols); !s) return s;
        program.instructions.push_back(Instruction::compare(p.op));
        break;
      }
      case FormulaKind::Not:
        if (stage == Enter) {
          todo.push_back({f, Done});
          todo.push_back({f->children().items[0], Enter});
        } else {
          emit(Opcode::Negate);
        }
        break;
      case FormulaKind::And:
      case FormulaKind::Or:
        if (stage == Enter) {
          todo.push_back({f, Done});
          todo.push_back({f->children().items[1], Enter});
          todo.push_back({f->children().items[0], Enter});
        } else {
          emit(f->kind() == FormulaKind::And ? Opcode::MinConnective : Opcode::MaxConnective);
        }
        break;
      case FormulaKind::Implies:
        if (stage == Enter) {
          todo.push_back({f, Done});
          todo.push_back({f->children().items[1], Enter});
          todo.push_back({f, AfterLeft});
          todo.push_back({f->children().items[0], Enter});
        } else {
          emit(stage == AfterLeft ? Opcode::Negate : Opcode::MaxConnective);
        }
        break;
      default: return fail(CoreError::unsupported("a temporal or probabilistic operator inside an atomic subformula"));
    }
  }
  return {};
}

struct Compiler {
  std::span<const std::string> symbols;
  NodeLayout layout;
  const FormulaFacts& facts;

  // Nodes are made children first, so each node's children are the last
  // entries of `made` when the node itself is made.
  Result<StreamPlan> compile(const Formula& root) {
    StreamPlan plan;
    std::vector<std::size_t> made;
    std::vector<std::size_t> depth;  // of each node's subtree, in nodes
    std::vector<std::pair<const Formula*, bool>> todo{{&root, false}};
    while (!todo.empty()) {
      auto [f, done] = todo.back();
      todo.pop_back();
      if (!done) {
        if (!facts[*f].stream) {
          CompiledExpr program;
          if (auto s = compile_atom_program(*f, program, symbols); !s) return fail(std::move(s.error()));
          program.size_stack();
          auto node = std::make_unique<AtomNode>(std::move(program));
          plan.atoms.push_back(node.get());
          made.push_back(plan.nodes.size());
          node->link(plan.nodes.size(), {});
          plan.nodes.push_back(std::move(node));
          depth.push_back(1);
          continue;
        }
        if (f->kind() == FormulaKind::Probabilistic)
          return fail(CoreError::unsupported("probabilistic operators need the statistical monitor"));
        todo.push_back({f, true});
        const auto c = f->children();
        for (std::size_t k = c.count; k-- > 0;) todo.push_back({c.items[k], false});
        continue;
      }
      const std::size_t arity = f->children().count;
      if (made.size() < arity) throw InternalFault("stream compile lost a child node");
      const std::size_t first = made[made.size() - arity];
      const std::size_t second = arity == 2 ? made.back() : first;
      made.resize(made.size() - arity);
      made.push_back(plan.nodes.size());
      std::size_t d = 1 + depth[first];
      if (arity == 2) d = std::max(d, 1 + depth[second]);
      plan.nodes.push_back(node_for(*f, first, second));
      StreamNode* const kids[2] = {plan.nodes[first].get(), plan.nodes[second].get()};
      plan.nodes.back()->link(plan.nodes.size() - 1, {kids, arity});
      depth.push_back(d);
    }
    plan.finish();
    plan.depth = depth.back();
    return plan;
  }

  std::unique_ptr<StreamNode> node_for(const Formula& f, std::size_t first, std::size_t second) const {
    switch (f.kind()) {
      case FormulaKind::Not: return std::make_unique<NotNode>(first);
      case FormulaKind::And: return junction(f, first, second, Combine::And);
      case FormulaKind::Or: return junction(f, first, second, Combine::Or);
      case FormulaKind::Implies: return junction(f, first, second, Combine::Implies);
      case FormulaKind::Always: return window_node<true>(first, *f.interval());
      case FormulaKind::Eventually: return window_node<false>(first, *f.interval());
      case FormulaKind::Until: {
        const Interval& w = *f.interval();
        return std::make_unique<UntilNode>(first, second, w.lower, w.upper, layout);
      }
      case FormulaKind::Next: return std::make_unique<NextNode>(first);
      case FormulaKind::Since: {
        const Interval& w = *f.interval();
        return std::make_unique<SinceNode>(first, second, w.lower, w.upper, layout);
      }
      case FormulaKind::Historically: return past_node<true>(first, *f.interval());
      case FormulaKind::Once: return past_node<false>(first, *f.interval());
      case FormulaKind::Predicate:
      case FormulaKind::Probabilistic: break;
    }
    throw InternalFault("stream compile reached an operator without a node");
  }

  template <bool Min>
  std::unique_ptr<StreamNode> window_node(std::size_t child, const Interval& w) const {
    if (layout == NodeLayout::Compact)
      return std::make_unique<WindowNode<Min, MonotoneWindow<Min>>>(child, w.lower, w.upper, layout);
    return std::make_unique<WindowNode<Min, ExtremumWindow<Min>>>(child, w.lower, w.upper, layout);
  }
  template <bool Min>
  std::unique_ptr<StreamNode> past_node(std::size_t child, const Interval& w) const {
    if (layout == NodeLayout::Compact) return std::make_unique<PastWindowNode<Min, true>>(child, w.lower, w.upper, layout);
    return std::make_unique<PastWindowNode<Min, false>>(child, w.lower, w.upper, layout);
  }

  std::unique_ptr<StreamNode> junction(const Formula& f, std::size_t left, std::size_t right, Combine combine) const {
    const auto c = f.children();
    const auto& L = facts[*c.items[0]].lookahead;
    const auto& R = facts[*c.items[1]].lookahead;
    JunctionMode mode = JunctionMode::Aligned;
    double delay = 0.0;
    if (L.has_value() != R.has_value()) {
      mode = JunctionMode::Undecidable;
    } else if (L && L->steps == R->steps) {
      if (L->time < R->time) {
        mode = JunctionMode::DelayLeft;
        delay = R->time - L->time;
      } else if (L->time > R->time) {
        mode = JunctionMode::DelayRight;
        delay = L->time - R->time;
      }
    }
    return std::make_unique<JunctionNode>(mode, delay, left, right, combine);
  }
};

Status check_streamable(const Formula& formula, const FormulaFacts& facts) {
  static const char* const kFuture =
      "a future-time operator nested inside a past-time operator or the operand of until, since, or next; evaluate "
      "this formula offline instead";
  static const char* const kJunction =
      "a boolean junction mixing a next-delayed branch with a time-delayed one; monitor them as separate formulas, or "
      "evaluate this one offline";
  // A node refuses a future operand on the way down, a junction its mixed
  // delays on the way up, after both of its operands were checked.
  std::vector<std::pair<const Formula*, bool>> todo{{&formula, false}};
  while (!todo.empty()) {
    auto [f, up] = todo.back();
    todo.pop_back();
    const auto c = f->children();
    if (up) {
      const auto& l = facts[*c.items[0]].lookahead;
      const auto& r = facts[*c.items[1]].lookahead;
      if (l && r && l->steps != r->steps) return fail(CoreError::unsupported(kJunction));
      continue;
    }
    switch (f->kind()) {
      case FormulaKind::Until:
      case FormulaKind::Since:
      case FormulaKind::Next:
      case FormulaKind::Historically:
      case FormulaKind::Once:
        for (const Formula* child : c)
          if (facts[*child].future) return fail(CoreError::unsupported(kFuture));
        break;
      case FormulaKind::And:
      case FormulaKind::Or:
      case FormulaKind::Implies: todo.push_back({f, true}); break;
      default: break;
    }
    for (std::size_t k = c.count; k-- > 0;) todo.push_back({c.items[k], false});
  }
  return {};
}

Result<StreamPlan> compile_plan(const Formula& formula, std::span<const std::string> symbols, NodeLayout layout,
                                const FormulaFacts& facts) {
  return Compiler{symbols, layout, facts}.compile(formula);
}

StreamVerdict combine_with(const StreamVerdict& l, const StreamVerdict& r, double (*join)(double, double)) {
  if (l.is_exact() && r.is_exact()) return StreamVerdict::exact(join(l.value(), r.value()));
  return StreamVerdict::bounded(join(l.lower, r.lower), join(l.upper, r.upper));
}

Status check_settings(const SmcConfig& config) {
  if (config.samples == 0)
    return fail(CoreError::invalid_config("samples must be at least 1; a verdict from zero draws has no evidence behind it",
                                          "statistical model checking"));
  if (!(config.confidence > 0.0 && config.confidence < 1.0)) {
    return fail(CoreError::invalid_config("confidence " + fmt_float(config.confidence) +
                                              " must lie between 0 and 1, exclusive; for a 95% interval use 0.95",
                                          "statistical model checking"));
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------------ public

std::size_t window_capacity(double bound) {
  if (!(bound > 0) || std::isinf(bound)) return 16;
  const double c = std::ceil(256.0 * bound);
  return static_cast<std::size_t>(std::clamp(c, 16.0, 4096.0));
}

StreamVerdict combine_and(const StreamVerdict& l, const StreamVerdict& r) { return combine_with(l, r, &nan_min); }
StreamVerdict combine_or(const StreamVerdict& l, const StreamVerdict& r) { return combine_with(l, r, &nan_max); }
StreamVerdict combine_implies(const StreamVerdict& l, const StreamVerdict& r) {
  if (l.is_exact() && r.is_exact()) return StreamVerdict::exact(nan_max(-l.value(), r.value()));
  return StreamVerdict::bounded(nan_max(-l.upper, r.lower), nan_max(-l.lower, r.upper));
}

Status StreamPlan::prepare(std::span<const double> values) {
  for (StreamNode* a : atoms)
    if (auto s = static_cast<AtomNode*>(a)->prepare(values); !s) return s;
  return {};
}

Result<StreamVerdict> StreamPlan::step(double time, std::span<const double> values, StreamVerdict* out) {
  if (!out) out = verdicts.data();
  if (depth <= kMostRecursion) {
    if (auto s = root->run(time, values, out); !s) return fail(std::move(s.error()));
  } else {
    for (auto& n : nodes)
      if (auto s = n->step_into(time, values, out); !s) return fail(std::move(s.error()));
  }
  // Field by field, as the root stored it (see NodeOf::step_into).
  const StreamVerdict& root = out[nodes.size() - 1];
  return root.is_exact() ? StreamVerdict::exact(root.lower) : StreamVerdict::bounded(root.lower, root.upper);
}

void StreamPlan::reset() {
  for (auto& n : nodes) n->reset();
}

void StreamPlan::mark() {
  for (auto& n : nodes) n->mark();
}

void StreamPlan::undo() {
  for (auto& n : nodes) n->undo();
}

std::size_t StreamPlan::footprint() const {
  std::size_t bytes = vector_bytes(nodes) + vector_bytes(atoms) + vector_bytes(verdicts);
  for (const auto& n : nodes) bytes += n->footprint();
  return bytes;
}

std::optional<Lookahead> stream_lookahead(const Formula& formula) { return FormulaFacts(formula)[formula].lookahead; }

Status check_streamable(const Formula& formula) { return check_streamable(formula, FormulaFacts(formula)); }

bool has_stream_operator(const Formula& formula) { return FormulaFacts(formula)[formula].stream; }

Result<StreamPlan> compile_stream_node(const Formula& formula, std::span<const std::string> symbols,
                                       NodeLayout layout) {
  return compile_plan(formula, symbols, layout, FormulaFacts(formula));
}

// ------------------------------------------------------------------ monitor

StreamMonitor::StreamMonitor(StreamPlan plan, std::shared_ptr<const std::vector<std::string>> symbols, bool lifted)
    : lifted_(lifted), values_(symbols->size(), 0.0), plan_(std::move(plan)), symbols_(std::move(symbols)) {}

Result<StreamMonitor> StreamMonitor::make(const Formula& formula) {
  const FormulaFacts facts(formula);
  if (auto s = check_streamable(formula, facts); !s) return fail(std::move(s.error()));
  auto symbols = std::make_shared<const std::vector<std::string>>(sorted_variables(formula));
  auto plan = compile_plan(formula, *symbols, NodeLayout::Fast, facts);
  if (!plan) return fail(std::move(plan.error()));
  return StreamMonitor(std::move(*plan), std::move(symbols), false);
}

Result<StreamMonitor> StreamMonitor::make_lifted(const Formula& formula, const LiftingRegistry& registry,
                                                 const SmcConfig& config) {
  if (auto s = check_settings(config); !s) return fail(std::move(s.error()));
  const auto* p = formula.get_if<Formula::Probabilistic>();
  if (!p) return make(formula);
  const FormulaFacts facts(formula);
  if (auto s = check_streamable(formula, facts); !s) return fail(std::move(s.error()));
  auto symbols = std::make_shared<const std::vector<std::string>>(sorted_variables(formula));
  // One compiled copy of the body per sample, with its generator: count what
  // the first copy takes, its buffers at their first size, and refuse a count
  // whose copies cannot be held before reserving any of them.
  auto first = compile_plan(*p->body, *symbols, NodeLayout::Compact, facts);
  if (first) first->verdicts = {};  // the copies share the root's slots
  const std::size_t per_copy =
      LiftedMonitorNode::bytes_beside_plan(symbols->size()) + (first ? first->footprint() : 0);
  if (const auto bound = memory_shortfall(config.samples, per_copy))
    throw MemoryRefusal(too_large_text("sample count " + fmt_uint(config.samples), *bound,
                                       "the lifted monitor keeps one copy of its body's monitor per sample"));
  if (!first) return fail(std::move(first.error()));
  std::vector<StreamPlan> copies;
  copies.reserve(config.samples);
  copies.push_back(std::move(*first));
  for (std::uint64_t i = 1; i < config.samples; ++i) {
    if (interrupted()) return fail(CoreError::interrupted());
    auto plan = compile_plan(*p->body, *symbols, NodeLayout::Compact, facts);
    if (!plan) return fail(std::move(plan.error()));
    plan->verdicts = {};
    copies.push_back(std::move(*plan));
  }
  std::vector<NoiseRng> generators;
  generators.reserve(config.samples);
  for (std::uint64_t i = 0; i < config.samples; ++i) {
    if (i % 1024 == 0 && interrupted()) return fail(CoreError::interrupted());
    generators.emplace_back(config.seed + i);
  }
  StreamPlan root;
  root.nodes.push_back(std::make_unique<LiftedMonitorNode>(std::move(copies), std::move(generators), registry, symbols,
                                                           p->threshold, p->op, facts[*p->body].stream));
  root.nodes.back()->link(0, {});
  root.finish();
  return StreamMonitor(std::move(root), std::move(symbols), true);
}

Status StreamMonitor::check_time(double time) const {
  if (!std::isfinite(time)) return fail(CoreError::non_finite("time", time));
  if (last_time_ && time <= *last_time_) return fail(CoreError::non_increasing_time(*last_time_, time));
  return {};
}

Status StreamMonitor::check_update(double time, std::span<const Pair> pairs) const {
  for (const std::string& name : *symbols_) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.first == name; });
    if (it == pairs.end()) return fail(CoreError::missing_variable(name));
    if (!std::isfinite(it->second)) return fail(CoreError::non_finite("value", it->second));
  }
  return check_time(time);
}

Result<StreamVerdict> StreamMonitor::advance(double time, std::span<const double> values) {
  last_time_ = time;
  // Terms first: a failing one leaves every node as it was.
  if (auto s = plan_.prepare(values); !s) return fail(std::move(s.error()));
  return plan_.step(time, values);
}

void StreamMonitor::open() noexcept {
  time_at_open_ = last_time_;
  plan_.root->open();
}

void StreamMonitor::keep() noexcept { plan_.root->keep(); }

void StreamMonitor::take_back() noexcept {
  // A plain monitor's nodes keep their steps, so its clock stays with them.
  if (!lifted_) return;
  last_time_ = time_at_open_;
  plan_.root->take_back();
}

// A step that throws (out of memory while a buffer grows) skips the settling:
// the call is then taken back as it unwinds, and the copies it reached return
// to their marks when a later call reaches them.
class StreamMonitor::OpenCall {
 public:
  explicit OpenCall(StreamMonitor& monitor) noexcept : monitor_(monitor) { monitor_.open(); }
  OpenCall(const OpenCall&) = delete;
  OpenCall& operator=(const OpenCall&) = delete;
  ~OpenCall() {
    if (!settled_) monitor_.take_back();
  }
  template <class T>
  Result<T> settle(Result<T> r) {
    settled_ = true;
    return monitor_.settle(std::move(r));
  }

 private:
  StreamMonitor& monitor_;
  bool settled_ = false;
};

// The steps look for Ctrl-C at a paced rate, so a signal that came after
// their last look would be seen only once the call has returned, its work
// kept, and the sample it carried could not be sent again. One more look,
// unpaced, before keeping gives the work back instead.
template <class T>
Result<T> StreamMonitor::settle(Result<T> r) {
  if (!r && r.error().kind() == CoreError::Kind::Interrupted) {
    take_back();
    return r;
  }
  if (lifted_ && interrupted_now()) {
    take_back();
    return fail(CoreError::interrupted());
  }
  keep();
  return r;
}

Result<StreamVerdict> StreamMonitor::update(double time, std::span<const Pair> pairs) {
  if (!lifted_) return update_opened(time, pairs);  // nothing to take back
  OpenCall call(*this);
  return call.settle(update_opened(time, pairs));
}

Result<StreamVerdict> StreamMonitor::update_opened(double time, std::span<const Pair> pairs) {
  const std::vector<std::string>& symbols = *symbols_;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.first == symbols[i]; });
    if (it == pairs.end()) return fail(CoreError::missing_variable(symbols[i]));
    if (!std::isfinite(it->second)) return fail(CoreError::non_finite("value", it->second));
    values_[i] = it->second;
  }
  if (auto s = check_time(time); !s) return fail(std::move(s.error()));
  return advance(time, values_);
}

Result<StreamVerdict> StreamMonitor::update_packed(double time, std::span<const double> values) {
  if (!lifted_) return update_packed_opened(time, values);  // nothing to take back
  OpenCall call(*this);
  return call.settle(update_packed_opened(time, values));
}

Result<StreamVerdict> StreamMonitor::update_packed_opened(double time, std::span<const double> values) {
  const std::size_t n = symbols_->size();
  if (values.size() < n) return fail(CoreError::packed_length(n, values.size()));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return fail(CoreError::non_finite("value", values[i]));
  if (auto s = check_time(time); !s) return fail(std::move(s.error()));
  return advance(time, values);
}

Result<std::vector<StreamVerdict>> StreamMonitor::replay(const Trace& trace) {
  const std::size_t n = symbols_->size();
  std::vector<const std::vector<double>*> columns;
  columns.reserve(n);
  for (const std::string& name : *symbols_) {
    const std::vector<double>* c = trace.signal(name);
    if (!c) return fail(CoreError::missing_variable(name));
    columns.push_back(c);
  }
  const std::vector<double>& times = trace.times();
  std::vector<StreamVerdict> out;
  out.reserve(times.size());
  std::vector<double> row(n);
  OpenCall call(*this);
  for (std::size_t k = 0; k < times.size(); ++k) {
    for (std::size_t i = 0; i < n; ++i) row[i] = (*columns[i])[k];
    auto v = update_packed_opened(times[k], row);
    if (!v) return call.settle(Result<std::vector<StreamVerdict>>(fail(std::move(v.error()))));
    out.push_back(*v);
  }
  return call.settle(Result<std::vector<StreamVerdict>>(std::move(out)));
}

void StreamMonitor::reset() {
  plan_.reset();
  last_time_.reset();
}

std::optional<std::size_t> StreamMonitor::symbol_index(std::string_view name) const {
  for (std::size_t i = 0; i < symbols_->size(); ++i)
    if ((*symbols_)[i] == name) return i;
  return std::nullopt;
}

}  // namespace kv
