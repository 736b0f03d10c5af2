#include "signal/interpolation.hpp"

#include "util/memory.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

namespace kv {

std::string_view interpolation_name(Interpolation interp) {
  switch (interp) {
    case Interpolation::Linear: return "Linear";
    case Interpolation::ZeroOrderHold: return "ZeroOrderHold";
    case Interpolation::CubicSpline: return "CubicSpline";
  }
  throw InternalFault("interpolation rule out of range");
}

std::optional<Interpolation> interpolation_from_value(std::int64_t value) {
  switch (value) {
    case 0: return Interpolation::Linear;
    case 1: return Interpolation::ZeroOrderHold;
    case 2: return Interpolation::CubicSpline;
    default: return std::nullopt;
  }
}

namespace {

// Maps a double to an integer whose signed order is the IEEE total order, so
// that -0.0 sorts before +0.0 and an exact hit means identical bits.
inline std::int64_t order_key(double x) {
  auto i = std::bit_cast<std::int64_t>(x);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// First index in [lo, hi) whose time is not below the key, or hi.
inline std::size_t lower_bound_key(const double* t, std::size_t lo, std::size_t hi, std::int64_t key) {
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (order_key(t[mid]) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Where each query falls, as (k << 1) | hit: with hit set the result is y[k]
// (an exact sample, or an end value held); otherwise the query lies strictly
// inside the interval ending at sample k. Located once per resampling and
// shared by every signal. The search starts from the previous query's
// interval and gallops forward, so ascending queries cost O(log gap) each;
// a query below its predecessor falls back to a full bisection. Either way
// the index found is the unique one the plain bisection finds.
void locate_into(std::span<const double> times, std::span<const double> query, std::uint64_t* loc,
                 std::size_t& hint) {
  const double* t = times.data();
  const std::size_t last = times.size() - 1;
  for (std::size_t j = 0; j < query.size(); ++j) {
    const double q = query[j];
    // A one-point trace has no interval to search, whatever the query (even NaN).
    if (q <= t[0] || last == 0) {
      loc[j] = 1;
      continue;
    }
    if (q >= t[last]) {
      loc[j] = (static_cast<std::uint64_t>(last) << 1) | 1;
      continue;
    }
    // Only a NaN can get here without t[0] < q < t[last]; the searches stay
    // within [1, last] regardless, so it yields a NaN value, never a stray read.
    const std::int64_t key = order_key(q);
    std::size_t k;
    if (hint <= last && order_key(t[hint - 1]) < key) {
      std::size_t lo = hint, hi = last, step = 1;
      while (true) {
        std::size_t probe = lo + step - 1;
        if (probe >= last) break;
        if (order_key(t[probe]) >= key) {
          hi = probe;
          break;
        }
        lo = probe + 1;
        step <<= 1;
      }
      k = lower_bound_key(t, lo, hi, key);
    } else {
      k = lower_bound_key(t, 1, last, key);
    }
    hint = k;
    loc[j] = (static_cast<std::uint64_t>(k) << 1) | (order_key(t[k]) == key ? 1u : 0u);
  }
}

template <Interpolation I>
void apply(const double* t, const double* y, const double* coef, std::span<const double> query,
           const std::uint64_t* loc, double* out) {
  for (std::size_t j = 0; j < query.size(); ++j) {
    const std::uint64_t code = loc[j];
    const std::size_t k = static_cast<std::size_t>(code >> 1);
    if (code & 1) {
      out[j] = y[k];
      continue;
    }
    const std::size_t i = k - 1;
    if constexpr (I == Interpolation::ZeroOrderHold) {
      out[j] = y[i];
    } else if constexpr (I == Interpolation::CubicSpline) {
      const double dt = query[j] - t[i];
      const double* bcd = coef + 3 * i;
      out[j] = y[i] + ((bcd[2] * dt + bcd[1]) * dt + bcd[0]) * dt;
    } else {
      const double h = t[k] - t[i];
      const double dt = query[j] - t[i];
      out[j] = ((y[k] - y[i]) * dt) / h + y[i];
    }
  }
}

void apply_rule(const double* t, std::span<const double> values, std::span<const double> coefficients,
                Interpolation interp, std::span<const double> query, const std::uint64_t* loc, double* out) {
  const double* y = values.data();
  switch (interp) {
    case Interpolation::ZeroOrderHold:
      apply<Interpolation::ZeroOrderHold>(t, y, nullptr, query, loc, out);
      break;
    case Interpolation::CubicSpline:
      // Two samples make one triple, a straight line: the linear formula gives
      // it exactly, where the cubic one would round its slope first.
      if (coefficients.size() > 3) {
        apply<Interpolation::CubicSpline>(t, y, coefficients.data(), query, loc, out);
        break;
      }
      [[fallthrough]];
    case Interpolation::Linear:
      apply<Interpolation::Linear>(t, y, nullptr, query, loc, out);
      break;
  }
}

struct SignalView {
  std::span<const double> values;
  std::span<const double> coefficients;
};

// Locates the queries a block at a time and applies the rule to every signal
// for that block, so the positions stay in cache and are found only once.
std::vector<std::vector<double>> resample_views(std::span<const double> times, std::span<const SignalView> views,
                                                Interpolation interp, std::span<const double> query) {
  constexpr std::size_t kBlock = 2048;
  std::vector<std::vector<double>> out(views.size());
  for (auto& o : out) o = filled_values(query.size());
  std::uint64_t loc[kBlock];
  std::size_t hint = 1;
  for (std::size_t start = 0; start < query.size(); start += kBlock) {
    const auto block = query.subspan(start, std::min(kBlock, query.size() - start));
    locate_into(times, block, loc, hint);
    for (std::size_t v = 0; v < views.size(); ++v)
      apply_rule(times.data(), views[v].values, views[v].coefficients, interp, block, loc, out[v].data() + start);
  }
  return out;
}

// The checks common to both resampling entry points, in their fixed order:
// an empty source first, then the query times.
Result<Trace> start_resample(std::span<const double> times, std::vector<double> query) {
  if (times.empty()) return fail(CoreError::empty_trace());
  return Trace::make(std::move(query));
}

bool wants_spline(Interpolation interp, std::size_t n) { return interp == Interpolation::CubicSpline && n >= 2; }

}  // namespace

std::vector<double> cubic_spline_coefficients(std::span<const double> t, std::span<const double> y) {
  const std::size_t n = t.size();
  if (n < 2) return {};
  std::vector<double> out(3 * (n - 1));
  if (n == 2) {
    out[0] = (y[1] - y[0]) / (t[1] - t[0]);
    return out;
  }
  // Thomas sweep over the interior second-derivative unknowns; the natural
  // ends pin c[0] and c[n-1] to zero.
  std::vector<double> mu(n - 1), z(n - 1), c(n);
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const double h0 = t[k] - t[k - 1];
    const double h1 = t[k + 1] - t[k];
    const double alpha = 3.0 * ((y[k + 1] - y[k]) / h1 - (y[k] - y[k - 1]) / h0);
    const double l = 2.0 * (h0 + h1) - h0 * mu[k - 1];
    mu[k] = h1 / l;
    z[k] = (alpha - h0 * z[k - 1]) / l;
  }
  c[n - 1] = 0.0;
  for (std::size_t k = n - 2; k >= 1; --k) c[k] = z[k] - mu[k] * c[k + 1];
  c[0] = 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double h = t[k + 1] - t[k];
    out[3 * k] = (y[k + 1] - y[k]) / h - (2.0 * c[k] + c[k + 1]) * h / 3.0;
    out[3 * k + 1] = c[k];
    out[3 * k + 2] = (c[k + 1] - c[k]) / (3.0 * h);
  }
  return out;
}

std::vector<double> resample_values(std::span<const double> times, std::span<const double> values,
                                    std::span<const double> coefficients, Interpolation interp,
                                    std::span<const double> query) {
  const SignalView view{values, coefficients};
  return std::move(resample_views(times, std::span<const SignalView>(&view, 1), interp, query)[0]);
}

Result<Trace> resample(const Trace& trace, std::vector<double> query, Interpolation interp) {
  auto out = start_resample(trace.times(), std::move(query));
  if (!out) return out;
  const auto& times = trace.times();
  const bool spline = wants_spline(interp, times.size());
  std::vector<std::vector<double>> coefs;
  std::vector<SignalView> views;
  coefs.reserve(trace.signals().size());
  for (const auto& [name, values] : trace.signals()) {
    coefs.push_back(spline ? cubic_spline_coefficients(times, values) : std::vector<double>{});
    views.push_back({values, coefs.back()});
  }
  auto columns = resample_views(times, views, interp, out->times());
  std::size_t i = 0;
  for (const auto& entry : trace.signals())
    if (auto st = out->insert_signal(entry.first, std::move(columns[i++])); !st) return fail(std::move(st.error()));
  return out;
}

PreparedTrace PreparedTrace::prepare(const Trace& trace, Interpolation interp) {
  PreparedTrace p;
  p.times_ = trace.times();
  p.interpolation_ = interp;
  const bool spline = wants_spline(interp, p.times_.size());
  p.signals_.reserve(trace.signals().size());
  for (const auto& [name, values] : trace.signals()) {
    PreparedSignal s{name, values, std::nullopt};
    if (spline) s.coefficients = cubic_spline_coefficients(p.times_, values);
    p.signals_.push_back(std::move(s));
  }
  return p;
}

Result<Trace> PreparedTrace::resample(std::vector<double> query) const {
  auto out = start_resample(times_, std::move(query));
  if (!out) return out;
  std::vector<SignalView> views;
  views.reserve(signals_.size());
  for (const auto& s : signals_)
    views.push_back({s.values, s.coefficients ? std::span<const double>(*s.coefficients) : std::span<const double>{}});
  auto columns = resample_views(times_, views, interpolation_, out->times());
  for (std::size_t i = 0; i < signals_.size(); ++i)
    if (auto st = out->insert_signal(signals_[i].name, std::move(columns[i])); !st) return fail(std::move(st.error()));
  return out;
}

}  // namespace kv
