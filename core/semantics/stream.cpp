#include "semantics/stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "expr.hpp"
#include "semantics/runs.hpp"
#include "semantics/window.hpp"
#include "stats/rng.hpp"
#include "util/display.hpp"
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

// A double-ended queue over one growable ring. Entries keep an absolute
// number (how many entries were ever pushed before them), which the folds
// use as their index. The storage is taken at the first push and doubles when
// full; it never shrinks, so it stays as large as the widest window seen.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t first_capacity) : first_(std::max<std::size_t>(first_capacity, 1)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& front() const { return buf_[head_]; }
  T& front() { return buf_[head_]; }
  const T& back() const { return (*this)[size_ - 1]; }
  T& back() { return buf_[wrap(head_ + size_ - 1)]; }
  const T& operator[](std::size_t k) const { return buf_[wrap(head_ + k)]; }
  T& operator[](std::size_t k) { return buf_[wrap(head_ + k)]; }

  void push_back(const T& v) {
    if (size_ == buf_.size()) grow();
    buf_[wrap(head_ + size_)] = v;
    ++size_;
  }
  void pop_front() {
    head_ = wrap(head_ + 1);
    --size_;
    ++base_;
  }
  void pop_back() { --size_; }
  // Empties the queue; absolute numbers go on counting.
  void clear() {
    base_ += size_;
    head_ = 0;
    size_ = 0;
  }

  // Absolute number of the front entry, and one past the back entry.
  std::size_t base() const { return base_; }
  std::size_t end() const { return base_ + size_; }
  const T& at(std::size_t absolute) const {
    if (absolute - base_ >= size_) throw InternalFault("a window read a sample it no longer holds");
    return (*this)[absolute - base_];
  }

 private:
  std::size_t wrap(std::size_t i) const { return i >= buf_.size() ? i - buf_.size() : i; }
  void grow() {
    std::vector<T> next(buf_.empty() ? first_ : 2 * buf_.size());
    for (std::size_t k = 0; k < size_; ++k) next[k] = (*this)[k];
    buf_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> buf_;
  std::size_t first_;
  std::size_t head_ = 0, size_ = 0, base_ = 0;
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

class AtomNode final : public StreamNode {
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
  Result<StreamVerdict> step(double, std::span<const double> values) override {
    if (!prepared_) {
      auto r = evaluate(values);
      if (!r) return fail(std::move(r.error()));
      return StreamVerdict::exact(*r);
    }
    prepared_ = false;
    return StreamVerdict::exact(value_);
  }
  void reset() override { prepared_ = false; }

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

class NotNode final : public StreamNode {
 public:
  explicit NotNode(std::unique_ptr<StreamNode> child) : child_(std::move(child)) {}
  Result<StreamVerdict> step(double time, std::span<const double> values) override {
    auto v = child_->step(time, values);
    if (!v) return v;
    if (v->is_exact()) return StreamVerdict::exact(-v->value());
    return StreamVerdict::bounded(-v->upper, -v->lower);
  }
  void reset() override { child_->reset(); }

 private:
  std::unique_ptr<StreamNode> child_;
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

class JunctionNode final : public StreamNode {
 public:
  JunctionNode(JunctionMode mode, double delay, std::unique_ptr<StreamNode> left, std::unique_ptr<StreamNode> right,
               Combine combine)
      : mode_(mode), delay_buffer_(16), delay_(delay), left_(std::move(left)), right_(std::move(right)),
        combine_(combine) {}

  Result<StreamVerdict> step(double time, std::span<const double> values) override {
    auto l = left_->step(time, values);
    if (!l) return l;
    auto r = right_->step(time, values);
    if (!r) return r;
    switch (mode_) {
      case JunctionMode::Aligned: return apply(*l, *r);
      case JunctionMode::Undecidable: return StreamVerdict::unknown();
      case JunctionMode::DelayLeft: return apply(delayed_value(delay_buffer_, time, delay_, *l), *r);
      case JunctionMode::DelayRight: return apply(*l, delayed_value(delay_buffer_, time, delay_, *r));
    }
    return StreamVerdict::unknown();
  }
  void reset() override {
    left_->reset();
    right_->reset();
    delay_buffer_.clear();
  }

 private:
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
  std::unique_ptr<StreamNode> left_, right_;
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

 private:
  Ring<TimedValue> queue_;
};

// Always (Min) and Eventually (Max): the window's extremum is the answer.
template <bool Min, class Window>
class WindowNode final : public StreamNode {
 public:
  WindowNode(std::unique_ptr<StreamNode> child, double a, std::optional<double> b, NodeLayout layout)
      : window_(first_size(b.value_or(kInf), layout)), child_(std::move(child)), a_(a), b_(b) {}

  Result<StreamVerdict> step(double time, std::span<const double> values) override {
    auto v = child_->step(time, values);
    if (!v) return v;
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
    child_->reset();
  }

 private:
  std::optional<double> first_time_;
  Window window_;
  std::unique_ptr<StreamNode> child_;
  double a_;
  std::optional<double> b_;
  double accumulator_ = Min ? kInf : -kInf;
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

class UntilNode final : public StreamNode {
 public:
  UntilNode(std::unique_ptr<StreamNode> phi, std::unique_ptr<StreamNode> psi, double a, std::optional<double> b,
            NodeLayout layout)
      : buffer_(first_size(b.value_or(kInf), layout)), phi_(std::move(phi)), psi_(std::move(psi)), a_(a), b_(b) {
    reset_folds();
  }

  Result<StreamVerdict> step(double time, std::span<const double> values) override {
    auto l = phi_->step(time, values);
    if (!l) return l;
    if (!l->is_exact()) return fail(nested_future());
    auto r = psi_->step(time, values);
    if (!r) return r;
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
    phi_->reset();
    psi_->reset();
  }

 private:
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
  std::unique_ptr<StreamNode> phi_, psi_;
  double a_;
  std::optional<double> b_;
  double held_ = kInf;   // phi over the samples before the current one
  double best_ = -kInf;  // the lower bound while the first window is open
  std::size_t candidate_ = 0;
  std::optional<SlidingFold<Run, RunLeaf, UntilJoin>> window_;
  std::optional<SlidingFold<double, HoldLeaf, HoldJoin>> held_fold_;
};

class NextNode final : public StreamNode {
 public:
  explicit NextNode(std::unique_ptr<StreamNode> child) : child_(std::move(child)) {}
  Result<StreamVerdict> step(double time, std::span<const double> values) override {
    auto v = child_->step(time, values);
    if (!v) return v;
    if (!v->is_exact()) return fail(nested_future());
    if (!seen_) {
      seen_ = true;
      return StreamVerdict::unknown();
    }
    return StreamVerdict::exact(v->value());
  }
  void reset() override {
    seen_ = false;
    child_->reset();
  }

 private:
  std::unique_ptr<StreamNode> child_;
  bool seen_ = false;
};

// Historically (Min) and Once (Max) over the samples whose times lie in
// [t - b, t - a]. Fast: the window holds the samples from t - b on and folds
// those at least a old. Compact: samples wait in a pending buffer until they
// are a old, then enter a monotone queue. Without an upper bound nothing ever
// leaves the window, so only the running extremum of the samples of age is
// kept, beside the ones still younger than a.
template <bool Min, bool Compact>
class PastWindowNode final : public StreamNode {
 public:
  PastWindowNode(std::unique_ptr<StreamNode> child, double a, std::optional<double> b, NodeLayout layout)
      : pending_(first_size(a, layout)), window_(first_size(b.value_or(a), layout)),
        queue_(first_size(b.value_or(kInf), layout)), child_(std::move(child)), a_(a), b_(b.value_or(kInf)) {}

  Result<StreamVerdict> step(double time, std::span<const double> values) override {
    auto v = child_->step(time, values);
    if (!v) return v;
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
    child_->reset();
  }

 private:
  static constexpr double kIdentity = Min ? kInf : -kInf;
  Ring<TimedValue> pending_;       // unbounded or Compact: samples younger than a
  ExtremumWindow<Min> window_;     // bounded and Fast
  MonotoneWindow<Min> queue_;      // bounded and Compact
  std::unique_ptr<StreamNode> child_;
  double a_, b_;
  std::size_t aged_ = 0;  // absolute number of the first sample younger than a
  double extremum_ = kIdentity;
};

// phi Since[a, b] psi. With an upper bound the samples of the window stay in
// one buffer and the max-min is folded over the candidates (those at least a
// old) and held by phi over the younger ones. Without one the candidates are
// folded into a running value as they come of age: C = max(psi, min(phi, C)).
class SinceNode final : public StreamNode {
 public:
  SinceNode(std::unique_ptr<StreamNode> phi, std::unique_ptr<StreamNode> psi, double a, std::optional<double> b,
            NodeLayout layout)
      : buffer_(first_size(b ? *b : a, layout)), phi_(std::move(phi)), psi_(std::move(psi)), a_(a),
        b_(b.value_or(kInf)) {
    reset_folds();
  }

  Result<StreamVerdict> step(double time, std::span<const double> values) override {
    auto l = phi_->step(time, values);
    if (!l) return l;
    if (!l->is_exact()) return fail(nested_future());
    auto r = psi_->step(time, values);
    if (!r) return r;
    if (!r->is_exact()) return fail(nested_future());
    buffer_.push_back({time, l->value(), r->value()});
    const double end = edge_high(time - a_);
    if (std::isinf(b_)) {
      // Entries from `buffer_.base()` on are the samples not yet a old.
      while (!buffer_.empty() && buffer_.front().time <= end) {
        const TimedPair& p = buffer_.front();
        committed_ = real_max(nan_as_inf(p.psi), real_min(nan_as_inf(p.phi), committed_));
        buffer_.pop_front();
      }
      if (buffer_.empty()) return StreamVerdict::exact(committed_);
      return StreamVerdict::exact(real_min(committed_, held_->over(buffer_.base(), buffer_.end() - 1)));
    }
    const double start = edge_low(time - b_);
    while (!buffer_.empty() && buffer_.front().time < start) buffer_.pop_front();
    // Candidates: from the front up to the last sample at least a old.
    if (young_ < buffer_.base()) young_ = buffer_.base();
    while (young_ < buffer_.end() && buffer_.at(young_).time <= end) ++young_;
    const std::size_t lo = buffer_.base(), i = buffer_.end() - 1;
    double value;
    if (young_ == lo) {
      value = -kInf;
    } else {
      const std::size_t hi = young_ - 1;
      value = window_->over(lo, hi).best;
      if (hi < i) value = real_min(value, held_->over(hi + 1, i));
    }
    if (value == 0) value = zero_scan();
    return StreamVerdict::exact(value);
  }

  void reset() override {
    buffer_.clear();
    committed_ = -kInf;
    young_ = 0;
    reset_folds();
    phi_->reset();
    psi_->reset();
  }

 private:
  void reset_folds() {
    window_.emplace(kEmptyRun, RunLeaf{&buffer_}, SinceJoin{});
    held_.emplace(kInf, HoldLeaf{&buffer_}, HoldJoin{});
  }
  // The back-to-front scan over the candidates, for the sign of a zero.
  double zero_scan() const {
    double best = -kInf, m = kInf;
    const std::size_t n = buffer_.size(), cands = young_ - buffer_.base();
    for (std::size_t k = n; k-- > 0;) {
      if (k + 1 < n) m = nan_min(m, buffer_[k + 1].phi);
      if (k >= cands) continue;
      best = nan_max(best, nan_min(m, buffer_[k].psi));
      if (best == 0) break;
    }
    return best;
  }

  Ring<TimedPair> buffer_;
  std::unique_ptr<StreamNode> phi_, psi_;
  double a_, b_;
  double committed_ = -kInf;
  std::size_t young_ = 0;  // absolute number of the first sample younger than a
  std::optional<SlidingFold<Run, RunLeaf, SinceJoin>> window_;
  std::optional<SlidingFold<double, HoldLeaf, HoldJoin>> held_;
};

// ------------------------------------------------------------------ lifted root

class LiftedMonitorNode final : public StreamNode {
 public:
  LiftedMonitorNode(std::vector<StreamPlan> copies, std::uint64_t seed, const LiftingRegistry& registry,
                    std::shared_ptr<const std::vector<std::string>> symbols, double threshold,
                    ProbabilityComparison comparison)
      : copies_(std::move(copies)), scratch_(symbols->size() * copies_.size(), 0.0), registry_(registry.entries()),
        symbols_(std::move(symbols)), threshold_(threshold), comparison_(comparison) {
    generators_.reserve(copies_.size());
    for (std::size_t i = 0; i < copies_.size(); ++i) generators_.emplace_back(seed + static_cast<std::uint64_t>(i));
    // The entry of each symbol position, looked up once.
    for (const std::string& name : *symbols_) {
      auto it = registry_.find(name);
      noise_.push_back(it == registry_.end() ? nullptr : &it->second);
    }
  }

  Result<StreamVerdict> step(double time, std::span<const double> values) override {
    const std::size_t n = symbols_->size(), count = copies_.size();
    // Every copy's terms are evaluated before any copy steps, so a failing
    // term leaves all copies as they were.
    for (std::size_t k = 0; k < count; ++k) {
      double* s = scratch_.data() + k * n;
      NoiseRng& rng = generators_[k];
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
      auto v = copies_[k].root->step(time, {scratch_.data() + k * n, n});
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
  void reset() override {
    for (StreamPlan& c : copies_) c.root->reset();
    last_probability_.reset();
  }
  std::optional<double> last_probability() const override { return last_probability_; }

 private:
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
  std::vector<StreamPlan> copies_;
  std::vector<NoiseRng> generators_;
  std::vector<double> scratch_;  // one row of symbol values per copy
  LiftingRegistry::EntryMap registry_;
  std::vector<const LiftEntry*> noise_;
  std::shared_ptr<const std::vector<std::string>> symbols_;
  double threshold_;
  ProbabilityComparison comparison_;
};

// ------------------------------------------------------------------ compiling

Status compile_atom_program(const Formula& formula, CompiledExpr& program, std::span<const std::string> symbols) {
  switch (formula.kind()) {
    case FormulaKind::Predicate: {
      const auto& p = std::get<Predicate>(formula.node);
      if (auto s = compile_expr(p.lhs, program, symbols); !s) return s;
      if (auto s = compile_expr(p.rhs, program, symbols); !s) return s;
      program.instructions.push_back(Instruction::compare(p.op));
      return {};
    }
    case FormulaKind::Not: {
      if (auto s = compile_atom_program(*std::get<Formula::Not>(formula.node).child, program, symbols); !s) return s;
      program.instructions.push_back(Instruction::plain(Opcode::Negate));
      return {};
    }
    case FormulaKind::And:
    case FormulaKind::Or: {
      const auto children = formula.children();
      if (auto s = compile_atom_program(*children.items[0], program, symbols); !s) return s;
      if (auto s = compile_atom_program(*children.items[1], program, symbols); !s) return s;
      program.instructions.push_back(
          Instruction::plain(formula.kind() == FormulaKind::And ? Opcode::MinConnective : Opcode::MaxConnective));
      return {};
    }
    case FormulaKind::Implies: {
      const auto& f = std::get<Formula::Implies>(formula.node);
      if (auto s = compile_atom_program(*f.left, program, symbols); !s) return s;
      program.instructions.push_back(Instruction::plain(Opcode::Negate));
      if (auto s = compile_atom_program(*f.right, program, symbols); !s) return s;
      program.instructions.push_back(Instruction::plain(Opcode::MaxConnective));
      return {};
    }
    default: return fail(CoreError::unsupported("a temporal or probabilistic operator inside an atomic subformula"));
  }
}

struct Compiler {
  std::span<const std::string> symbols;
  NodeLayout layout;
  std::vector<StreamNode*> atoms;

  Result<std::unique_ptr<StreamNode>> compile(const Formula& f) {
    if (!has_stream_operator(f)) {
      CompiledExpr program;
      if (auto s = compile_atom_program(f, program, symbols); !s) return fail(std::move(s.error()));
      program.size_stack();
      auto node = std::make_unique<AtomNode>(std::move(program));
      atoms.push_back(node.get());
      return std::unique_ptr<StreamNode>(std::move(node));
    }
    switch (f.kind()) {
      case FormulaKind::Not: {
        auto c = compile(*std::get<Formula::Not>(f.node).child);
        if (!c) return c;
        return std::unique_ptr<StreamNode>(std::make_unique<NotNode>(std::move(*c)));
      }
      case FormulaKind::And: {
        const auto& n = std::get<Formula::And>(f.node);
        return junction(*n.left, *n.right, Combine::And);
      }
      case FormulaKind::Or: {
        const auto& n = std::get<Formula::Or>(f.node);
        return junction(*n.left, *n.right, Combine::Or);
      }
      case FormulaKind::Implies: {
        const auto& n = std::get<Formula::Implies>(f.node);
        return junction(*n.left, *n.right, Combine::Implies);
      }
      case FormulaKind::Always: {
        const auto& n = std::get<Formula::Always>(f.node);
        auto c = compile(*n.body);
        if (!c) return c;
        return window_node<true>(std::move(*c), n.interval);
      }
      case FormulaKind::Eventually: {
        const auto& n = std::get<Formula::Eventually>(f.node);
        auto c = compile(*n.body);
        if (!c) return c;
        return window_node<false>(std::move(*c), n.interval);
      }
      case FormulaKind::Until: {
        const auto& n = std::get<Formula::Until>(f.node);
        auto l = compile(*n.left);
        if (!l) return l;
        auto r = compile(*n.right);
        if (!r) return r;
        return std::unique_ptr<StreamNode>(
            std::make_unique<UntilNode>(std::move(*l), std::move(*r), n.interval.lower, n.interval.upper, layout));
      }
      case FormulaKind::Next: {
        auto c = compile(*std::get<Formula::Next>(f.node).child);
        if (!c) return c;
        return std::unique_ptr<StreamNode>(std::make_unique<NextNode>(std::move(*c)));
      }
      case FormulaKind::Since: {
        const auto& n = std::get<Formula::Since>(f.node);
        auto l = compile(*n.left);
        if (!l) return l;
        auto r = compile(*n.right);
        if (!r) return r;
        return std::unique_ptr<StreamNode>(
            std::make_unique<SinceNode>(std::move(*l), std::move(*r), n.interval.lower, n.interval.upper, layout));
      }
      case FormulaKind::Historically: {
        const auto& n = std::get<Formula::Historically>(f.node);
        auto c = compile(*n.body);
        if (!c) return c;
        return past_node<true>(std::move(*c), n.interval);
      }
      case FormulaKind::Once: {
        const auto& n = std::get<Formula::Once>(f.node);
        auto c = compile(*n.body);
        if (!c) return c;
        return past_node<false>(std::move(*c), n.interval);
      }
      case FormulaKind::Probabilistic:
        return fail(CoreError::unsupported("probabilistic operators need the statistical monitor"));
      case FormulaKind::Predicate: break;
    }
    throw InternalFault("stream compile reached a predicate with a stream operator");
  }

  template <bool Min>
  std::unique_ptr<StreamNode> window_node(std::unique_ptr<StreamNode> child, const Interval& w) const {
    if (layout == NodeLayout::Compact)
      return std::make_unique<WindowNode<Min, MonotoneWindow<Min>>>(std::move(child), w.lower, w.upper, layout);
    return std::make_unique<WindowNode<Min, ExtremumWindow<Min>>>(std::move(child), w.lower, w.upper, layout);
  }
  template <bool Min>
  std::unique_ptr<StreamNode> past_node(std::unique_ptr<StreamNode> child, const Interval& w) const {
    if (layout == NodeLayout::Compact)
      return std::make_unique<PastWindowNode<Min, true>>(std::move(child), w.lower, w.upper, layout);
    return std::make_unique<PastWindowNode<Min, false>>(std::move(child), w.lower, w.upper, layout);
  }

  Result<std::unique_ptr<StreamNode>> junction(const Formula& left, const Formula& right, Combine combine) {
    auto l = compile(left);
    if (!l) return l;
    auto r = compile(right);
    if (!r) return r;
    const auto L = stream_lookahead(left), R = stream_lookahead(right);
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
    return std::unique_ptr<StreamNode>(std::make_unique<JunctionNode>(mode, delay, std::move(*l), std::move(*r), combine));
  }
};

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

std::optional<Lookahead> stream_lookahead(const Formula& f) {
  switch (f.kind()) {
    case FormulaKind::Predicate:
    case FormulaKind::Since:
    case FormulaKind::Historically:
    case FormulaKind::Once: return Lookahead{};
    case FormulaKind::Not: return stream_lookahead(*std::get<Formula::Not>(f.node).child);
    case FormulaKind::Probabilistic: return stream_lookahead(*std::get<Formula::Probabilistic>(f.node).body);
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies: {
      const auto c = f.children();
      const auto l = stream_lookahead(*c.items[0]), r = stream_lookahead(*c.items[1]);
      if (!l || !r) return std::nullopt;
      return Lookahead{std::max(l->time, r->time), std::max(l->steps, r->steps)};
    }
    case FormulaKind::Always:
    case FormulaKind::Eventually: {
      const Interval& w = *f.interval();
      const auto c = stream_lookahead(*f.children().items[0]);
      if (!c || !w.upper) return std::nullopt;
      return Lookahead{c->time + *w.upper, c->steps};
    }
    case FormulaKind::Until: {
      const Interval& w = *f.interval();
      if (!w.upper) return std::nullopt;
      return Lookahead{*w.upper, 0};
    }
    case FormulaKind::Next: {
      const auto c = stream_lookahead(*std::get<Formula::Next>(f.node).child);
      if (!c) return std::nullopt;
      return Lookahead{c->time, c->steps + 1};
    }
  }
  return std::nullopt;
}

Status check_streamable(const Formula& f) {
  static const char* const kFuture =
      "a future-time operator nested inside a past-time operator or the operand of until, since, or next; evaluate "
      "this formula offline instead";
  static const char* const kJunction =
      "a boolean junction mixing a next-delayed branch with a time-delayed one; monitor them as separate formulas, or "
      "evaluate this one offline";
  switch (f.kind()) {
    case FormulaKind::Predicate: return {};
    case FormulaKind::Not: return check_streamable(*std::get<Formula::Not>(f.node).child);
    case FormulaKind::Probabilistic: return check_streamable(*std::get<Formula::Probabilistic>(f.node).body);
    case FormulaKind::Always:
    case FormulaKind::Eventually: return check_streamable(*f.children().items[0]);
    case FormulaKind::Until:
    case FormulaKind::Since: {
      const auto c = f.children();
      if (has_future_operator(*c.items[0]) || has_future_operator(*c.items[1]))
        return fail(CoreError::unsupported(kFuture));
      if (auto s = check_streamable(*c.items[0]); !s) return s;
      return check_streamable(*c.items[1]);
    }
    case FormulaKind::Next:
    case FormulaKind::Historically:
    case FormulaKind::Once: {
      const Formula& c = *f.children().items[0];
      if (has_future_operator(c)) return fail(CoreError::unsupported(kFuture));
      return check_streamable(c);
    }
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies: {
      const auto c = f.children();
      if (auto s = check_streamable(*c.items[0]); !s) return s;
      if (auto s = check_streamable(*c.items[1]); !s) return s;
      const auto l = stream_lookahead(*c.items[0]), r = stream_lookahead(*c.items[1]);
      if (l && r && l->steps != r->steps) return fail(CoreError::unsupported(kJunction));
      return {};
    }
  }
  return {};
}

bool has_stream_operator(const Formula& formula) {
  std::vector<const Formula*> todo{&formula};
  while (!todo.empty()) {
    const Formula* f = todo.back();
    todo.pop_back();
    switch (f->kind()) {
      case FormulaKind::Predicate: break;
      case FormulaKind::Not:
      case FormulaKind::And:
      case FormulaKind::Or:
      case FormulaKind::Implies:
        for (const Formula* c : f->children()) todo.push_back(c);
        break;
      default: return true;
    }
  }
  return false;
}

Result<StreamPlan> compile_stream_node(const Formula& formula, std::span<const std::string> symbols,
                                       NodeLayout layout) {
  Compiler c{symbols, layout, {}};
  auto root = c.compile(formula);
  if (!root) return fail(std::move(root.error()));
  return StreamPlan{std::move(*root), std::move(c.atoms)};
}

// ------------------------------------------------------------------ monitor

StreamMonitor::StreamMonitor(StreamPlan plan, std::shared_ptr<const std::vector<std::string>> symbols)
    : values_(symbols->size(), 0.0), plan_(std::move(plan)), symbols_(std::move(symbols)) {}

Result<StreamMonitor> StreamMonitor::make(const Formula& formula) {
  if (auto s = check_streamable(formula); !s) return fail(std::move(s.error()));
  auto symbols = std::make_shared<const std::vector<std::string>>(sorted_variables(formula));
  auto plan = compile_stream_node(formula, *symbols);
  if (!plan) return fail(std::move(plan.error()));
  return StreamMonitor(std::move(*plan), std::move(symbols));
}

Result<StreamMonitor> StreamMonitor::make_lifted(const Formula& formula, const LiftingRegistry& registry,
                                                 const SmcConfig& config) {
  if (auto s = check_settings(config); !s) return fail(std::move(s.error()));
  if (auto s = check_streamable(formula); !s) return fail(std::move(s.error()));
  auto symbols = std::make_shared<const std::vector<std::string>>(sorted_variables(formula));
  const auto* p = formula.get_if<Formula::Probabilistic>();
  if (!p) {
    auto plan = compile_stream_node(formula, *symbols);
    if (!plan) return fail(std::move(plan.error()));
    return StreamMonitor(std::move(*plan), std::move(symbols));
  }
  std::vector<StreamPlan> copies;
  copies.reserve(config.samples);
  for (std::uint64_t i = 0; i < config.samples; ++i) {
    auto plan = compile_stream_node(*p->body, *symbols, NodeLayout::Compact);
    if (!plan) return fail(std::move(plan.error()));
    copies.push_back(std::move(*plan));
  }
  StreamPlan root;
  root.root = std::make_unique<LiftedMonitorNode>(std::move(copies), config.seed, registry, symbols, p->threshold, p->op);
  return StreamMonitor(std::move(root), std::move(symbols));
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
  return plan_.root->step(time, values);
}

Result<StreamVerdict> StreamMonitor::update(double time, std::span<const Pair> pairs) {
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
  for (std::size_t k = 0; k < times.size(); ++k) {
    for (std::size_t i = 0; i < n; ++i) row[i] = (*columns[i])[k];
    auto v = update_packed(times[k], row);
    if (!v) return fail(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

void StreamMonitor::reset() {
  plan_.root->reset();
  last_time_.reset();
}

std::optional<std::size_t> StreamMonitor::symbol_index(std::string_view name) const {
  for (std::size_t i = 0; i < symbols_->size(); ++i)
    if ((*symbols_)[i] == name) return i;
  return std::nullopt;
}

}  // namespace kv
