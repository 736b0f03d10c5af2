#include "semantics/dense.hpp"

#include "util/interrupt_poll.hpp"
#include "util/minmax.hpp"
#include "util/scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "semantics/discrete.hpp"
#include "semantics/window.hpp"

namespace kv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr const char* kNonLinearPredicate =
    "dense-time evaluation needs linear predicates; rewrite it or use discrete robustness";
constexpr const char* kNextInDenseTime = "next in dense time; use discrete robustness for it";

// ------------------------------------------------------------------ terms

struct TermShape {
  bool constant;
  bool linear;
};

// Post-order walk with an explicit stack: terms may be as deep as the
// builders allow.
TermShape term_shape(const Expr& term) {
  struct Frame {
    const Expr* e;
    bool up;
  };
  std::vector<Frame> todo{{&term, false}};
  std::vector<TermShape> done;
  while (!todo.empty()) {
    auto [e, up] = todo.back();
    todo.pop_back();
    switch (e->kind()) {
      case ExprKind::Literal: done.push_back({true, true}); break;
      case ExprKind::Variable: done.push_back({false, true}); break;
      case ExprKind::Binary: {
        const auto& b = std::get<Expr::Binary>(e->node);
        if (!up) {
          todo.push_back({e, true});
          todo.push_back({b.right.get(), false});
          todo.push_back({b.left.get(), false});
          break;
        }
        const TermShape r = done.back();
        done.pop_back();
        const TermShape l = done.back();
        done.pop_back();
        const bool constant = l.constant && r.constant;
        bool linear = constant;
        if (!linear) {
          switch (b.op) {
            case BinaryOp::Add:
            case BinaryOp::Sub: linear = l.linear && r.linear; break;
            case BinaryOp::Mul: linear = (l.constant && r.linear) || (l.linear && r.constant); break;
            case BinaryOp::Div: linear = l.linear && r.constant; break;
            case BinaryOp::Mod:
            case BinaryOp::Pow: linear = false; break;
          }
        }
        done.push_back({constant, linear});
        break;
      }
      case ExprKind::Call: {
        const auto& c = std::get<Expr::Call>(e->node);
        if (!up) {
          todo.push_back({e, true});
          for (std::size_t k = c.args.size(); k-- > 0;) todo.push_back({&c.args[k], false});
          break;
        }
        bool constant = true;
        for (std::size_t k = 0; k < c.args.size(); ++k) {
          constant = constant && done.back().constant;
          done.pop_back();
        }
        // A call over a variable bends it (abs, sqrt, min, ...).
        done.push_back({constant, constant});
        break;
      }
    }
  }
  return done.back();
}

// ------------------------------------------------------------------ until and since
//
// Reads follow PwlSignal::value_at on the grid vectors. A read at a grid time
// has a known segment, so it bisects only a three-point slice around it: the
// slice holds that segment with the time strictly inside its outer ends (or
// the grid's own ends), which makes it pick the same segment and formula as a
// read of the whole grid.
double read_at_grid_time(std::span<const double> t, std::span<const double> v, std::size_t k) {
  const std::size_t g = t.size();
  if (k == 0 || k + 1 >= g) return pwl_value_at(t, v, t[k]);
  return pwl_value_at(t.subspan(k - 1, 3), v.subspan(k - 1, 3), t[k]);
}

// The peak of min(right, left) over one segment x0 -> x1 where both are
// linear: at an end, or where they cross (the right operand's value there).
inline double segment_peak(double p0, double p1, double f0, double f1) {
  double seg = nan_max(nan_min(p0, f0), nan_min(p1, f1));
  const double c0 = p0 - f0;
  const double c1 = p1 - f1;
  if (std::isfinite(c0) && c0 != 0.0 && std::isfinite(c1) && c1 != 0.0 && ((c0 < 0.0) != (c1 < 0.0))) {
    const double cross = (p1 - p0) * (c0 / (c0 - c1)) + p0;
    seg = nan_max(cross, seg);
  }
  return seg;
}

// Order of two times as the sort of a time list sees it (IEEE total order:
// -0 before +0).
inline bool time_before(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

// Evaluates Until or Since at any number of times over one grid. A segment
// between two consecutive grid times looks the same from every window that
// holds it whole, so its peak and its left-operand minimum are computed once.
class UntilSinceScan {
 public:
  UntilSinceScan(const PwlGrid& grid, TimeDirection direction)
      : t_(grid.times), phi_(grid.left), psi_(grid.right), future_(direction == TimeDirection::Future) {
    const std::size_t g = t_.size();
    if (g == 0 || phi_.size() != g || psi_.size() != g) throw InternalFault("until/since grid is empty or ragged");
    // An interrupted constructor leaves the rest unset; the caller asks
    // interrupted() before reading any of it.
    if (!resize_polled(rf_, g) || !resize_polled(rp_, g)) return;
    const bool read = for_each_polled(g, [&](std::size_t k) {
      rf_[k] = read_at_grid_time(t_, phi_, k);
      rp_[k] = read_at_grid_time(t_, psi_, k);
    });
    if (!read) return;
    if (!resize_polled(seg_, g - 1) || !resize_polled(hold_, g - 1)) return;
    for_each_polled(g - 1, [&](std::size_t k) {
      // Segment k joins grid times k and k+1, walked away from tau.
      const std::size_t a = future_ ? k : k + 1;
      const std::size_t b = future_ ? k + 1 : k;
      seg_[k] = segment_peak(rp_[a], rp_[b], rf_[a], rf_[b]);
      hold_[k] = nan_min(rf_[a], rf_[b]);
    });
  }

  double at(double tau, double start, double end) const {
    if (start > end + time_slack(start, end)) return -kInf;
    const double near = future_ ? start : end;

    // The left operand's minimum over the closed span from tau to the near edge.
    double m = nan_min(phi(tau), phi(near));
    {
      const double lo = future_ ? tau : end;
      const double hi = future_ ? start : tau;
      const std::size_t first = upper(lo);
      const std::size_t last = lower(hi);
      for (std::size_t k = first; k < last; ++k) m = nan_min(m, phi_[k]);
      // One value per candidate is read, so the polls are counted across
      // candidates; an interrupted value is discarded by the caller.
      if (first < last && poll_(last - first)) return -kInf;
    }
    const double guard = std::fabs(near - tau) <= time_slack(near, tau) ? kInf : m;
    double result = nan_min(psi(near), guard);
    // Once the left operand has fallen below the best value, no later point
    // of the window can raise it (its terms are at most m, never NaN).
    if (m < result) return result;

    // The walk: start, the grid times inside (start, end) away from both
    // edges by more than the slack, end; ascending, reversed for the past.
    double a = start, b = end;
    if (time_before(b, a)) std::swap(a, b);
    const bool single = a == b;
    const std::size_t k_lo = upper(slack_above(start));
    const std::size_t k_hi = std::max(k_lo, lower(slack_below(end)));

    auto step = [&](double seg, double hold) {
      result = nan_max(result, nan_min(seg, m));
      m = nan_min(m, hold);
      return m < result || poll_(1);
    };
    auto edge_step = [&](double p0, double p1, double f0, double f1) {
      return step(segment_peak(p0, p1, f0, f1), nan_min(f0, f1));
    };

    if (future_) {
      double xp = psi(a), xf = phi(a);  // the current walk point
      for (std::size_t k = k_lo; k < k_hi; ++k) {
        const bool done = k == k_lo ? edge_step(xp, rp_[k], xf, rf_[k]) : step(seg_[k - 1], hold_[k - 1]);
        if (done) return result;
        xp = rp_[k];
        xf = rf_[k];
      }
      if (!single) edge_step(xp, psi(b), xf, phi(b));
    } else {
      double xp = psi(b), xf = phi(b);
      for (std::size_t k = k_hi; k-- > k_lo;) {
        const bool done = k + 1 == k_hi ? edge_step(xp, rp_[k], xf, rf_[k]) : step(seg_[k], hold_[k]);
        if (done) return result;
        xp = rp_[k];
        xf = rf_[k];
      }
      if (!single) edge_step(xp, psi(a), xf, phi(a));
    }
    return result;
  }

 private:
  friend class UntilSinceSweep;

  double phi(double x) const { return pwl_value_at(t_, phi_, x); }
  double psi(double x) const { return pwl_value_at(t_, psi_, x); }
  // Grid times at most x; grid times below x.
  std::size_t upper(double x) const {
    return static_cast<std::size_t>(std::upper_bound(t_.begin(), t_.end(), x) - t_.begin());
  }
  std::size_t lower(double x) const {
    return static_cast<std::size_t>(std::lower_bound(t_.begin(), t_.end(), x) - t_.begin());
  }

  std::span<const double> t_, phi_, psi_;
  bool future_;
  std::vector<double> rf_, rp_;    // operands read at each grid time
  std::vector<double> seg_, hold_;  // per segment: peak, left-operand minimum
  mutable InterruptPoll poll_;      // the walks' work, over every value read
};

// The peak of min(right, left) over a segment where the two cross inside it:
// the right operand's value at the crossing, by segment_peak's formula.
inline std::optional<double> crossing_peak(double p0, double p1, double f0, double f1) {
  const double c0 = p0 - f0;
  const double c1 = p1 - f1;
  if (std::isfinite(c0) && c0 != 0.0 && std::isfinite(c1) && c1 != 0.0 && ((c0 < 0.0) != (c1 < 0.0)))
    return (p1 - p0) * (c0 / (c0 - c1)) + p0;
  return std::nullopt;
}

// A stretch of the walk away from tau: the best value over it when the left
// operand has held up to its start, and the left operand's minimum over it.
struct Run {
  double best;
  double hold;
};
constexpr Run kNoRun{-kInf, kInf};
inline Run walk_join(Run nearer, Run farther) {
  return {nan_max(nearer.best, nan_min(nearer.hold, farther.best)), nan_min(nearer.hold, farther.hold)};
}

// Until or Since at ascending times in amortised O(log G) each, for grids
// without NaN. The value at tau splits into the left operand's minimum from
// tau to the near window edge, the two partial segments at the window's
// edges and the whole segments between them; the last two are sliding folds
// over grid indices whose ends only move forward as tau grows. Minima and
// maxima of the same operand values as the scan, so the value is the scan's
// but for the sign of a zero, for which the scan is asked.
//
// Between two consecutive evaluation times no window edge and no tau meets a
// grid time or a crossing of the operands, so every operand read the value
// is made of is linear there and the rest is constant; the value is a max-min
// of those and bends only where two of them meet. bends() finds those times.
class UntilSinceSweep {
 public:
  UntilSinceSweep(const UntilSinceScan& scan, double lower, double upper)
      : scan_(scan),
        lower_(lower),
        upper_(upper),
        first_(scan.t_.front()),
        last_(scan.t_.back()),
        future_(scan.future_),
        interior_(kInf, Leaf{scan.phi_.data()}, MinJoin{}),
        whole_(kNoRun, SegmentLeaf{scan.seg_.data(), scan.hold_.data()}, WalkJoin{scan.future_}),
        f_tau_(scan.t_, scan.phi_),
        p_near_(scan.t_, scan.psi_),
        f_near_(scan.t_, scan.phi_),
        p_far_(scan.t_, scan.psi_),
        f_far_(scan.t_, scan.phi_) {}

  // The window at tau; `live` is false where it starts past the grid (Until)
  // or ends before it (Since), and the value is minus infinity.
  struct Edges {
    double start, end;
    bool live;
  };
  Edges edges(double tau) const {
    const bool bounded = std::isfinite(upper_);
    if (future_) {
      const double start = tau + lower_;
      if (start > last_ + time_slack(start, last_)) return {start, start, false};
      return {start, bounded ? nan_min(last_, tau + upper_) : last_, true};
    }
    const double end = tau - lower_;
    if (first_ - time_slack(first_, end) > end) return {end, end, false};
    return {bounded ? nan_max(first_, tau - upper_) : first_, end, true};
  }

  // The exact value at tau, as UntilSinceScan::at gives it.
  double value(double tau) {
    const Edges e = edges(tau);
    if (!e.live) return -kInf;
    if (!(e.start <= e.end)) return scan_.at(tau, e.start, e.end);
    const double v = combine(tau, e, gather(tau, e));
    return v == 0 || std::isnan(v) ? scan_.at(tau, e.start, e.end) : v;
  }

  // Appends to `out` the times in (tau0, tau1), consecutive evaluation times,
  // where the value may bend, each with its value. Must be called between
  // value(tau0) and value(tau1).
  void bends(double tau0, double tau1, std::vector<std::pair<double, double>>& out) {
    const Edges e0 = edges(tau0), e1 = edges(tau1);
    const double mid = (tau1 - tau0) * 0.5 + tau0;
    const Edges em = edges(mid);
    if (!e0.live || !e1.live || !em.live || !(em.start <= em.end)) return;
    const Parts parts = gather(mid, em);
    const Reads r0 = reads(tau0, e0), r1 = reads(tau1, e1), rm = reads(mid, em);
    const double lines0[] = {r0.f_tau, r0.p_near, r0.f_near, r0.p_far, r0.f_far};
    const double lines1[] = {r1.f_tau, r1.p_near, r1.f_near, r1.p_far, r1.f_far};
    double constants[9];
    std::size_t nc = 0;
    constants[nc++] = parts.interior;
    if (parts.k_lo == parts.k_hi) {
      if (auto c = crossing_peak(rm.p_near, rm.p_far, rm.f_near, rm.f_far)) constants[nc++] = *c;
    } else {
      const std::size_t kn = near_index(parts), kf = far_index(parts);
      constants[nc++] = scan_.rp_[kn];
      constants[nc++] = scan_.rf_[kn];
      constants[nc++] = scan_.rp_[kf];
      constants[nc++] = scan_.rf_[kf];
      constants[nc++] = parts.whole.best;
      constants[nc++] = parts.whole.hold;
      if (auto c = crossing_peak(rm.p_near, scan_.rp_[kn], rm.f_near, scan_.rf_[kn])) constants[nc++] = *c;
      if (auto c = crossing_peak(scan_.rp_[kf], rm.p_far, scan_.rf_[kf], rm.f_far)) constants[nc++] = *c;
    }
    std::vector<double>& at = scratch_;
    at.clear();
    constexpr std::size_t kLines = std::size(lines0);
    for (std::size_t i = 0; i < kLines; ++i) {
      for (std::size_t j = i + 1; j < kLines; ++j)
        if (auto x = pwl_crossing(tau0, tau1, lines0[i] - lines0[j], lines1[i] - lines1[j])) at.push_back(*x);
      for (std::size_t c = 0; c < nc; ++c)
        if (auto x = pwl_crossing(tau0, tau1, lines0[i] - constants[c], lines1[i] - constants[c])) at.push_back(*x);
    }
    sort_unique_times(at);
    // Near a grid time, within the slack, the scan takes other grid times
    // into the window; such times are left out.
    const Indices same = indices(mid, em);
    for (double x : at) {
      const Edges e = edges(x);
      if (e.live && e.start <= e.end && indices(x, e) == same) out.emplace_back(x, combine(x, e, parts));
    }
  }

 private:
  struct Leaf {
    const double* v;
    double operator()(std::size_t k) const { return v[k]; }
  };
  struct MinJoin {
    double operator()(double a, double b) const { return nan_min(a, b); }
  };
  struct SegmentLeaf {
    const double* seg;
    const double* hold;
    Run operator()(std::size_t k) const { return {seg[k], hold[k]}; }
  };
  // Segments are folded in increasing index; the walk meets them in
  // decreasing index for the past.
  struct WalkJoin {
    bool future;
    Run operator()(Run older, Run newer) const { return future ? walk_join(older, newer) : walk_join(newer, older); }
  };

  // What stays constant between two consecutive evaluation times.
  struct Parts {
    std::size_t k_lo, k_hi;  // the grid times strictly inside the window, as the scan chooses them
    double interior;         // the left operand's minimum at grid times strictly between tau and the near edge
    Run whole;               // the whole segments between k_lo and k_hi - 1
  };
  // The operands read at tau and at the window's edges.
  struct Reads {
    double f_tau, p_near, f_near, p_far, f_far;
  };

  // The grid indices the value at tau is made of: the grid times strictly
  // between tau and the near edge are lo .. hi-1, those inside the window
  // k_lo .. k_hi-1.
  struct Indices {
    std::size_t lo, hi, k_lo, k_hi;
    bool operator==(const Indices&) const = default;
  };
  Indices indices(double tau, const Edges& e) {
    const double near = future_ ? e.start : e.end;
    Indices x;
    x.lo = at_most(future_ ? tau : near, hint_.lo);
    x.hi = below(future_ ? near : tau, hint_.hi);
    x.k_lo = at_most(slack_above(e.start), hint_.k_lo);
    x.k_hi = std::max(x.k_lo, below(slack_below(e.end), hint_.k_hi));
    return x;
  }

  // The number of grid times at most x, or below x, as the scan's bisections
  // count them, walked from an earlier count: the times asked move little.
  std::size_t at_most(double x, std::size_t& c) const {
    const double* t = scan_.t_.data();
    const std::size_t g = scan_.t_.size();
    if (std::isnan(x)) return scan_.upper(x);
    while (c > 0 && x < t[c - 1]) --c;
    while (c < g && t[c] <= x) ++c;
    return c;
  }
  std::size_t below(double x, std::size_t& c) const {
    const double* t = scan_.t_.data();
    const std::size_t g = scan_.t_.size();
    if (std::isnan(x)) return scan_.lower(x);
    while (c > 0 && !(t[c - 1] < x)) --c;
    while (c < g && t[c] < x) ++c;
    return c;
  }

  Parts gather(double tau, const Edges& e) {
    const Indices x = indices(tau, e);
    Parts p;
    p.interior = x.lo < x.hi ? interior_.over(x.lo, x.hi - 1) : kInf;
    p.k_lo = x.k_lo;
    p.k_hi = x.k_hi;
    p.whole = p.k_hi >= p.k_lo + 2 ? whole_.over(p.k_lo, p.k_hi - 2) : kNoRun;
    return p;
  }

  Reads reads(double tau, const Edges& e) {
    const double near = future_ ? e.start : e.end;
    const double far = future_ ? e.end : e.start;
    return {f_tau_(tau), p_near_(near), f_near_(near), p_far_(far), f_far_(far)};
  }

  // The grid ends of the segments at the near and the far window edge.
  std::size_t near_index(const Parts& p) const { return future_ ? p.k_lo : p.k_hi - 1; }
  std::size_t far_index(const Parts& p) const { return future_ ? p.k_hi - 1 : p.k_lo; }

  double combine(double tau, const Edges& e, const Parts& p) {
    const Reads r = reads(tau, e);
    const double near = future_ ? e.start : e.end;
    const double m = nan_min(nan_min(r.f_tau, r.f_near), p.interior);
    const double guard = std::fabs(near - tau) <= time_slack(near, tau) ? kInf : m;
    const double edge = nan_min(r.p_near, guard);
    Run walk;
    if (p.k_lo == p.k_hi) {
      walk = {segment_peak(r.p_near, r.p_far, r.f_near, r.f_far), kInf};
    } else {
      const std::size_t kn = near_index(p), kf = far_index(p);
      const double* rp = scan_.rp_.data();
      const double* rf = scan_.rf_.data();
      const Run first{segment_peak(r.p_near, rp[kn], r.f_near, rf[kn]), nan_min(r.f_near, rf[kn])};
      const Run last{segment_peak(rp[kf], r.p_far, rf[kf], r.f_far), kInf};
      walk = walk_join(walk_join(first, p.whole), last);
    }
    return nan_max(edge, nan_min(walk.best, m));
  }

  const UntilSinceScan& scan_;
  double lower_, upper_, first_, last_;
  bool future_;
  SlidingFold<double, Leaf, MinJoin> interior_;
  SlidingFold<Run, SegmentLeaf, WalkJoin> whole_;
  PwlCursor f_tau_, p_near_, f_near_, p_far_, f_far_;  // one per read, each moving little
  Indices hint_{0, 0, 0, 0};
  std::vector<double> scratch_;
};

// Two lines through (t0, v0), (t2, v2) pass through (t1, v1) up to rounding.
bool collinear(const std::pair<double, double>& a, const std::pair<double, double>& b,
               const std::pair<double, double>& c) {
  if (!std::isfinite(a.second) || !std::isfinite(b.second) || !std::isfinite(c.second))
    return a.second == b.second && b.second == c.second;
  const double line = a.second + ((b.first - a.first) * (c.second - a.second)) / (c.first - a.first);
  return std::fabs(b.second - line) <= 1e-10 * (std::fabs(a.second) + std::fabs(b.second) + std::fabs(c.second));
}

PwlSignal until_since(const PwlSignal& left, const PwlSignal& right, double lower, double upper,
                      TimeDirection direction) {
  // Every step polls for Ctrl-C; an interrupted one gives an empty signal.
  const PwlGrid grid = pwl_merge_operands(left, right);
  if (interrupted()) return PwlSignal();
  const std::vector<double> candidates = pwl_shifted_candidates(grid.times, lower, upper, direction);
  if (interrupted()) return PwlSignal();
  const UntilSinceScan scan(grid, direction);
  if (interrupted()) return PwlSignal();
  UntilSinceSweep sweep(scan, lower, upper);
  if (any_nan(grid.left.data(), grid.left.size()) || any_nan(grid.right.data(), grid.right.size())) {
    // The grid vectors rule, as the scan reads them; no bends are sought.
    std::vector<std::pair<double, double>> points;
    points.reserve(candidates.size());
    const bool done = for_each_polled(candidates.size(), [&](std::size_t i) {
      const double tau = candidates[i];
      const auto e = sweep.edges(tau);
      points.emplace_back(tau, e.live ? scan.at(tau, e.start, e.end) : -kInf);
    });
    if (!done || interrupted()) return PwlSignal();
    return PwlSignal::from_points(std::move(points));
  }

  // Besides the candidates, the value can turn where a window edge meets a
  // crossing of the two operands: there the peak of the edge segment stops
  // being the crossing.
  const std::vector<double>& t = grid.times;
  const double first = t.front(), last = t.back();
  std::vector<double> extra;
  extra.reserve(2 * (t.size() - 1));  // room only: a vector that grows copies itself whole
  const bool crossed = for_each_polled(t.size() - 1, [&](std::size_t k) {
    const auto x = pwl_crossing(t[k], t[k + 1], grid.right[k] - grid.left[k], grid.right[k + 1] - grid.left[k + 1]);
    if (!x) return;
    for (double bound : {lower, upper}) {
      if (!std::isfinite(bound)) continue;
      const double y = direction == TimeDirection::Future ? *x - bound : *x + bound;
      if (first <= y && y <= last) extra.push_back(y);
    }
  });
  if (!crossed) return PwlSignal();
  std::vector<double> at;
  if (!reserve_polled(at, candidates.size() + extra.size()) || !append_polled<double>(at, candidates) ||
      !append_polled<double>(at, extra))
    return PwlSignal();
  if (!extra.empty() && !sort_unique_times(at)) return PwlSignal();

  // Every time is evaluated, with the bends between it and the previous one;
  // points that are not candidates are dropped where they lie on the line
  // through their neighbours.
  std::vector<std::pair<double, double>> points, found;
  std::vector<bool> own;  // per point: a candidate
  points.reserve(at.size());
  own.reserve(at.size());
  bool room = true;  // false once growing the points was interrupted
  auto push = [&](double tau, double value, bool candidate) {
    while (points.size() >= 2 && !own.back() && collinear(points[points.size() - 2], points.back(), {tau, value})) {
      points.pop_back();
      own.pop_back();
    }
    // Bends may outgrow the room kept for the candidates.
    if (points.size() == points.capacity()) {
      room = room && reserve_polled(points, 2 * points.size() + 16);
      if (!room) return;
    }
    points.emplace_back(tau, value);
    own.push_back(candidate);
  };
  std::size_t c = 0;  // candidates before the current time
  const bool swept = for_each_polled(at.size(), [&](std::size_t i) {
    const double tau = at[i];
    found.clear();
    // A segment with an infinite end is a step; it has no bends.
    if (i > 0 && std::isfinite(points.back().second)) sweep.bends(at[i - 1], tau, found);
    const double value = sweep.value(tau);
    if (std::isfinite(value))
      for (const auto& [x, v] : found) push(x, v, false);
    const bool candidate = c < candidates.size() && candidates[c] == tau;
    if (candidate) ++c;
    // Only finite values are added between candidates, so segments with an
    // infinite end stay the steps they were.
    if (candidate || std::isfinite(value)) push(tau, value, candidate);
  });
  if (!swept || interrupted()) return PwlSignal();
  return PwlSignal::from_points(std::move(points));
}

// ------------------------------------------------------------------ predicates

Result<PwlSignal> dense_predicate(const Predicate& predicate, std::span<const double> times, std::size_t count,
                                  const Trace::SignalMap& signals) {
  if (!is_linear(predicate.lhs) || !is_linear(predicate.rhs)) return fail(CoreError::unsupported(kNonLinearPredicate));
  // The signed difference l - r at every sample, left term first.
  Result<std::vector<double>> d;
  if (predicate.op == Comparison::Greater || predicate.op == Comparison::GreaterEqual) {
    d = predicate_signal(predicate, count, signals);
  } else {
    d = predicate_signal(Predicate{predicate.lhs, Comparison::Greater, predicate.rhs}, count, signals);
  }
  if (!d) return fail(std::move(d.error()));
  const std::span<const double> t = times.first(count);
  std::vector<double>& v = *d;
  switch (predicate.op) {
    case Comparison::Equal: return pwl_abs_with_crossings(t, v, true);
    case Comparison::NotEqual: return pwl_abs_with_crossings(t, v, false);
    case Comparison::Less:
    case Comparison::LessEqual:
      if (!for_each_polled(count, [&](std::size_t i) { v[i] = -v[i]; })) return fail(CoreError::interrupted());
      break;
    case Comparison::Greater:
    case Comparison::GreaterEqual: break;
  }
  PwlSignal signal = PwlSignal::from_columns(t, std::move(v));
  if (interrupted()) return fail(CoreError::interrupted());
  return signal;
}

}  // namespace

// ------------------------------------------------------------------ public

bool is_constant(const Expr& term) { return term_shape(term).constant; }

bool is_linear(const Expr& term) { return term_shape(term).linear; }

PwlSignal pwl_abs_with_crossings(std::span<const double> times, std::span<const double> differences, bool negative) {
  const std::size_t n = std::min(times.size(), differences.size());
  std::vector<std::pair<double, double>> points;
  if (!resize_polled(points, n) || !for_each_polled(n, [&](std::size_t i) { points[i] = {times[i], differences[i]}; }))
    return PwlSignal();
  const PwlSignal base = PwlSignal::from_points(std::move(points));
  if (interrupted()) return PwlSignal();

  std::vector<double> at;
  // Room for a crossing between every two samples.
  if (!reserve_polled(at, n > 0 ? 2 * n - 1 : 0) || !append_polled(at, times.first(n))) return PwlSignal();
  const bool crossed = for_each_polled(n > 0 ? n - 1 : 0, [&](std::size_t i) {
    if (auto x = pwl_crossing(times[i], times[i + 1], differences[i], differences[i + 1])) at.push_back(*x);
  });
  if (!crossed || !sort_unique_times(at)) return PwlSignal();

  const std::vector<double> values = base.sample_shifted(at, 0.0);
  if (interrupted()) return PwlSignal();
  std::vector<std::pair<double, double>> out;
  if (!resize_polled(out, at.size()) || !for_each_polled(at.size(), [&](std::size_t i) {
        out[i] = {at[i], std::copysign(values[i], negative ? -1.0 : 1.0)};
      }))
    return PwlSignal();
  return PwlSignal::from_points(std::move(out));
}

PwlGrid pwl_merge_operands(const PwlSignal& left, const PwlSignal& right) {
  PwlGrid grid;
  grid.times.reserve(left.size() + right.size());
  // An interrupted merge returns early; the caller asks interrupted().
  if (!append_polled<double>(grid.times, left.times()) || !append_polled<double>(grid.times, right.times()) ||
      !sort_unique_times(grid.times))
    return grid;
  grid.left = left.sample_shifted(grid.times, 0.0);
  grid.right = right.sample_shifted(grid.times, 0.0);
  return grid;
}

std::vector<double> pwl_shifted_candidates(std::span<const double> grid, double lower, double upper,
                                           TimeDirection direction) {
  std::vector<double> out;
  const std::size_t shifts = std::isfinite(lower) + std::isfinite(upper);
  // An interrupted listing returns early; the caller asks interrupted().
  if (!reserve_polled(out, grid.size() * (1 + shifts)) || !append_polled(out, grid) || grid.empty()) return out;
  const double first = grid.front();
  const double last = grid.back();
  const bool listed = for_each_polled(grid.size(), [&](std::size_t k) {
    for (double bound : {lower, upper}) {
      if (!std::isfinite(bound)) continue;
      const double x = direction == TimeDirection::Future ? grid[k] - bound : grid[k] + bound;
      if (first <= x && x <= last) out.push_back(x);
    }
  });
  if (listed) sort_unique_times(out);
  return out;
}

double pwl_until_since_at(const PwlGrid& grid, double tau, double start, double end, TimeDirection direction) {
  return UntilSinceScan(grid, direction).at(tau, start, end);
}

PwlSignal pwl_until(const PwlSignal& left, const PwlSignal& right, double lower, double upper) {
  return until_since(left, right, lower, upper, TimeDirection::Future);
}

PwlSignal pwl_since(const PwlSignal& left, const PwlSignal& right, double lower, double upper) {
  return until_since(left, right, lower, upper, TimeDirection::Past);
}

Result<PwlSignal> dense_pwl_signal(const Formula& formula, std::span<const double> times, std::size_t count,
                                   const Trace::SignalMap& signals) {
  if (count == 0) return fail(CoreError::empty_trace());
  if (times.size() < count) throw InternalFault("fewer times than evaluated samples");
  struct Frame {
    const Formula* f;
    bool up;
  };
  std::vector<Frame> todo{{&formula, false}};
  std::vector<PwlSignal> done;  // signals of evaluated nodes awaiting their parent
  while (!todo.empty()) {
    auto [f, up] = todo.back();
    todo.pop_back();
    const Formula::Children children = f->children();
    if (!up && children.count > 0) {
      todo.push_back({f, true});
      for (std::size_t k = children.count; k-- > 0;) todo.push_back({children.items[k], false});
      continue;
    }
    if (const auto* p = f->get_if<Predicate>()) {
      auto signal = dense_predicate(*p, times, count, signals);
      if (!signal) return fail(std::move(signal.error()));
      if (interrupted()) return fail(CoreError::interrupted());
      done.push_back(std::move(*signal));
      continue;
    }
    PwlSignal b;
    if (children.count == 2) {
      b = std::move(done.back());
      done.pop_back();
    }
    PwlSignal& a = done.back();
    const Interval* w = f->interval();
    const double lower = w ? w->lower : 0.0;
    const double upper = w ? w->upper.value_or(kInf) : kInf;
    switch (f->kind()) {
      case FormulaKind::Not: a = a.negated(); break;
      case FormulaKind::And: a = pwl_combine(a, b, ExtremumMode::Minimum); break;
      case FormulaKind::Or: a = pwl_combine(a, b, ExtremumMode::Maximum); break;
      case FormulaKind::Implies: a = pwl_combine(a.negated(), b, ExtremumMode::Maximum); break;
      case FormulaKind::Always: a = pwl_window(a, lower, upper, ExtremumMode::Minimum); break;
      case FormulaKind::Eventually: a = pwl_window(a, lower, upper, ExtremumMode::Maximum); break;
      case FormulaKind::Historically: a = pwl_window(a, -upper, -lower, ExtremumMode::Minimum); break;
      case FormulaKind::Once: a = pwl_window(a, -upper, -lower, ExtremumMode::Maximum); break;
      case FormulaKind::Until: a = pwl_until(a, b, lower, upper); break;
      case FormulaKind::Since: a = pwl_since(a, b, lower, upper); break;
      case FormulaKind::Next: return fail(CoreError::unsupported(kNextInDenseTime));
      case FormulaKind::Probabilistic: return fail(CoreError::probabilistic_robustness());
      case FormulaKind::Predicate: break;
    }
    // Every operator polls in its passes and returns early once interrupted.
    if (interrupted()) return fail(CoreError::interrupted());
  }
  return std::move(done.back());
}

Result<double> robustness_dense_at_zero(const Formula& formula, const Trace& trace) {
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  const std::vector<double>& times = trace.times();
  auto signal = dense_pwl_signal(formula, times, times.size(), trace.signals());
  if (!signal) return fail(std::move(signal.error()));
  return signal->value_at(times.front());
}

Result<std::vector<double>> dense_robustness_signal(const Formula& formula, const Trace& trace) {
  if (trace.is_empty()) return fail(CoreError::empty_trace());
  const std::vector<double>& times = trace.times();
  auto signal = dense_pwl_signal(formula, times, times.size(), trace.signals());
  if (!signal) return fail(std::move(signal.error()));
  std::vector<double> values = signal->sample_shifted(times, 0.0);
  if (interrupted()) return fail(CoreError::interrupted());
  return values;
}

}  // namespace kv
