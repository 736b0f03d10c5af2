#include "semantics/window.hpp"

#include "util/memory.hpp"
#include "util/scan.hpp"

#include <algorithm>
#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "error.hpp"
#include "signal/trace.hpp"

namespace kv {

namespace {

// Newer wins ties, as in the queue; neither operand is NaN.
template <ExtremumMode Mode>
inline double keep(double older, double newer) {
  if constexpr (Mode == ExtremumMode::Maximum)
    return older > newer ? older : newer;
  else
    return older < newer ? older : newer;
}

// A monotone queue keeps, in front, the first sample of the window that is NaN
// or that beats every later sample (strictly) up to the next NaN: that is the
// window's first sample when it is NaN, and otherwise the newest extremum of
// the samples before the first NaN. That value is a fold of `keep` over the
// window (up to its first NaN), computed here without the queue's
// unpredictable pops.

// Windows one by one, by a sliding fold of two stacks: the front part of the
// window [first, split) as suffix folds, the back part [split, pushed) as one
// running fold, the back part turned into suffix folds when the front runs
// out. Its serial chains of compares cost a few nanoseconds per sample.
template <ExtremumMode Mode>
class TwoStacks {
 public:
  TwoStacks(const double* values, const double* t, std::size_t n, double a, double b)
      : values_(values), t_(t), n_(n), a_(a), b_(b) {}

  // The outputs for samples from .. to-1 into out[from .. to), where a
  // window is not empty. The loop is a function of its own, its state in
  // locals: that keeps the state in registers.
  [[gnu::noinline]] void sweep(std::size_t from, std::size_t to, double* out) {
    const double* values = values_;
    const double* t = t_;
    const std::size_t n = n_;
    const double empty = extremum_empty(Mode);
    std::size_t first = first_, base = base_, split = split_, pushed = pushed_;
    double back = back_;
    for (std::size_t i = from; i < to; ++i) {
      const double last_time = slack_above(t[i] + b_);
      while (pushed < n && t[pushed] <= last_time) back = keep<Mode>(back, values[pushed++]);
      const double first_time = slack_below(t[i] + a_);
      while (first < pushed && first_time > t[first]) {
        if (first == split) {
          base = split;
          if (suffix_.size() < pushed - base) suffix_.resize(pushed - base);
          double acc = empty;
          for (std::size_t j = pushed; j-- > base;) suffix_[j - base] = acc = keep<Mode>(values[j], acc);
          split = pushed;
          back = empty;
        }
        ++first;
      }
      if (first == pushed) continue;
      out[i] = keep<Mode>(first < split ? suffix_[first - base] : empty, back);
    }
    first_ = first, base_ = base, split_ = split, pushed_ = pushed;
    back_ = back;
  }

  // Forgets the windows so far: the next one starts at `sample` or later.
  void restart(std::size_t sample) {
    first_ = base_ = split_ = pushed_ = sample;
    back_ = extremum_empty(Mode);
  }

  // Cursor counts at the last sample swept: below the window start (as far
  // as the window reaches), at most its end.
  WindowBounds::Counts counts() const { return {first_, pushed_}; }

 private:
  const double* values_;
  const double* t_;
  std::size_t n_;
  double a_, b_;
  std::vector<double> suffix_;  // suffix folds of [base, split)
  std::size_t first_ = 0, base_ = 0, split_ = 0, pushed_ = 0;
  double back_ = extremum_empty(Mode);
};

// Windows of `length` consecutive samples, one starting at each of the first
// `count` samples of v: out[k] = fold of keep over v[k .. k+length-1]. Reads
// v[0 .. count+length-1). The samples are cut into blocks of `length`; a
// window is a suffix of one block and a prefix of the next (van Herk's
// scheme). The wide form takes the suffix and prefix folds eight at a time,
// from folds of four neighbouring samples (suffix_folds), and shorter
// windows from folds of four (stepped_extremum_short); every
// fold still joins its samples in order, and keep is associative, so all
// forms give the same bits.
template <ExtremumMode Mode>
void stepped_extremum_narrow(const double* v, std::size_t count, std::size_t length, double* out) {
  auto leaf = [v](std::size_t j) { return v[j]; };
  auto join = [](double older, double newer) { return keep<Mode>(older, newer); };
  SteppedFolds<double, decltype(leaf), decltype(join)> stepped(leaf, join);
  stepped.run(0, count, length, [out](std::size_t k, double x) { out[k] = x; });
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KV_WIDE_FOLDS 1

// Windows shorter than this are folded from folds of four neighbouring
// samples rather than by blocks.
constexpr std::size_t kWideBlocksFrom = 16;

template <ExtremumMode Mode>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d keep4(__m256d older, __m256d newer) {
  // minpd/maxpd answer their second operand unless the first is strictly
  // smaller/larger: keep's rule.
  if constexpr (Mode == ExtremumMode::Maximum)
    return _mm256_max_pd(older, newer);
  else
    return _mm256_min_pd(older, newer);
}

// Lane i: the fold of x[i] .. x[i+3], older first.
template <ExtremumMode Mode>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d fold4(const double* x) {
  return keep4<Mode>(keep4<Mode>(_mm256_loadu_pd(x), _mm256_loadu_pd(x + 1)),
                     keep4<Mode>(_mm256_loadu_pd(x + 2), _mm256_loadu_pd(x + 3)));
}

// Lane i: keep(x[i], x[i+1]).
template <ExtremumMode Mode>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d pairs(const double* x) {
  return keep4<Mode>(_mm256_loadu_pd(x), _mm256_loadu_pd(x + 1));
}

// fold4 at k from the pairs at k and k+4: the pairs at k+2 are their middle
// lanes, so half the loads.
template <ExtremumMode Mode>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d fold4_of(__m256d at, __m256d four_on) {
  return keep4<Mode>(at, _mm256_permute2f128_pd(at, four_on, 0x21));
}

// s[r] = fold of x[r .. len-1], for r < len. Eight folds a round: each is the
// fold of its next eight samples, joined with the fold eight samples on,
// found a round earlier; so the rounds' chains of joins are one join long.
// Rounds of four, alike, start and end them.
template <ExtremumMode Mode>
[[gnu::target("avx2")]] void suffix_folds(const double* x, std::size_t len, double* s) {
  double acc = extremum_empty(Mode);
  std::size_t j = len;
  if (len >= 8) {
    // The last four folds one by one, kept in registers too: a wide load of
    // values just stored one by one would wait for the stores.
    const double f3 = x[len - 1];
    const double f2 = keep<Mode>(x[len - 2], f3);
    const double f1 = keep<Mode>(x[len - 3], f2);
    const double f0 = keep<Mode>(x[len - 4], f1);
    s[len - 1] = f3, s[len - 2] = f2, s[len - 3] = f1, s[len - 4] = f0;
    __m256d hi = _mm256_set_pd(f3, f2, f1, f0);
    j = len - 8;
    __m256d after = fold4<Mode>(x + j);  // lane i: x[j+i .. j+i+3]
    __m256d lo = keep4<Mode>(after, hi);
    _mm256_storeu_pd(s + j, lo);
    __m256d pairs_after = pairs<Mode>(x + j);
    for (; j >= 8; j -= 8) {
      const std::size_t k = j - 8;
      const __m256d pk = pairs<Mode>(x + k), pk4 = pairs<Mode>(x + k + 4);
      const __m256d a = fold4_of<Mode>(pk, pk4), b = fold4_of<Mode>(pk4, pairs_after);
      lo = keep4<Mode>(keep4<Mode>(a, b), lo);
      hi = keep4<Mode>(keep4<Mode>(b, after), hi);
      _mm256_storeu_pd(s + k, lo);
      _mm256_storeu_pd(s + k + 4, hi);
      after = a;
      pairs_after = pk;
    }
    if (j >= 4) {
      j -= 4;
      _mm256_storeu_pd(s + j, keep4<Mode>(fold4<Mode>(x + j), lo));
    }
    acc = s[j];
  }
  for (; j > 0; --j) s[j - 1] = acc = keep<Mode>(x[j - 1], acc);
}

// For r < len, with p the fold of x[0 .. r]: o[r+1] = keep(s[r+1], p). The
// prefix folds are taken as the suffix folds above, mirrored.
template <ExtremumMode Mode>
[[gnu::target("avx2")]] void prefix_folds_joined(const double* x, std::size_t len, const double* s, double* o) {
  double acc = extremum_empty(Mode);
  std::size_t r = 0;
  if (len >= 8) {
    const double f0 = x[0];
    const double f1 = keep<Mode>(f0, x[1]);
    const double f2 = keep<Mode>(f1, x[2]);
    const double f3 = keep<Mode>(f2, x[3]);
    __m256d lo = _mm256_set_pd(f3, f2, f1, f0);
    _mm256_storeu_pd(o + 1, keep4<Mode>(_mm256_loadu_pd(s + 1), lo));
    __m256d before = fold4<Mode>(x + 1);  // lane i: x[1+i .. 4+i]
    __m256d hi = keep4<Mode>(lo, before);
    _mm256_storeu_pd(o + 5, keep4<Mode>(_mm256_loadu_pd(s + 5), hi));
    // Rounds from pairs, while the pairs ahead lie within x.
    r = 8;
    __m256d pairs_before = _mm256_setzero_pd();
    if (r + 10 <= len) pairs_before = pairs<Mode>(x + 5);  // lane i: x[5+i], x[6+i]
    for (; r + 10 <= len; r += 8) {
      const __m256d pb = pairs<Mode>(x + r + 1), pc = pairs<Mode>(x + r + 5);
      const __m256d d = fold4_of<Mode>(pairs_before, pb), e = fold4_of<Mode>(pb, pc);
      lo = keep4<Mode>(lo, keep4<Mode>(before, d));
      hi = keep4<Mode>(hi, keep4<Mode>(d, e));
      _mm256_storeu_pd(o + r + 1, keep4<Mode>(_mm256_loadu_pd(s + r + 1), lo));
      _mm256_storeu_pd(o + r + 5, keep4<Mode>(_mm256_loadu_pd(s + r + 5), hi));
      before = e;
      pairs_before = pc;
    }
    for (; r + 8 <= len; r += 8) {
      const __m256d d = fold4<Mode>(x + r - 3), e = fold4<Mode>(x + r + 1);
      lo = keep4<Mode>(lo, keep4<Mode>(before, d));
      hi = keep4<Mode>(hi, keep4<Mode>(d, e));
      _mm256_storeu_pd(o + r + 1, keep4<Mode>(_mm256_loadu_pd(s + r + 1), lo));
      _mm256_storeu_pd(o + r + 5, keep4<Mode>(_mm256_loadu_pd(s + r + 5), hi));
      before = e;
    }
    if (r + 4 <= len) {
      hi = keep4<Mode>(hi, fold4<Mode>(x + r - 3));
      _mm256_storeu_pd(o + r + 1, keep4<Mode>(_mm256_loadu_pd(s + r + 1), hi));
      r += 4;
    }
    acc = _mm256_cvtsd_f64(_mm256_permute4x64_pd(hi, 0xFF));
  }
  for (; r < len; ++r) {
    acc = keep<Mode>(acc, x[r]);
    o[r + 1] = keep<Mode>(s[r + 1], acc);
  }
}

// Windows of 4 to kWideBlocksFrom-1 samples from the folds of every four
// neighbouring samples: a window is the join, in order, of such folds
// starting every four samples, and of one more ending at the window's last
// sample, which may overlap the one before (a join of overlapping folds
// taken in order is still the fold of their union).
template <ExtremumMode Mode>
[[gnu::target("avx2")]] void stepped_extremum_short(const double* v, std::size_t count, std::size_t length,
                                                    double* out) {
  const std::size_t inputs = count + length - 1;
  thread_local std::vector<double> scratch;
  if (scratch.size() < inputs) scratch.resize(inputs);
  double* f = scratch.data();  // f[k]: fold of v[k .. k+3]
  {
    const std::size_t m = inputs - 3;
    std::size_t k = 0;
    for (; k + 4 <= m; k += 4) _mm256_storeu_pd(f + k, fold4<Mode>(v + k));
    for (; k < m; ++k) f[k] = keep<Mode>(keep<Mode>(v[k], v[k + 1]), keep<Mode>(v[k + 2], v[k + 3]));
  }
  const std::size_t whole = length / 4;
  const bool overlap = length % 4 != 0;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    __m256d acc = _mm256_loadu_pd(f + k);
    for (std::size_t j = 1; j < whole; ++j) acc = keep4<Mode>(acc, _mm256_loadu_pd(f + k + j * 4));
    if (overlap) acc = keep4<Mode>(acc, _mm256_loadu_pd(f + k + length - 4));
    _mm256_storeu_pd(out + k, acc);
  }
  for (; k < count; ++k) {
    double acc = f[k];
    for (std::size_t j = 1; j < whole; ++j) acc = keep<Mode>(acc, f[k + j * 4]);
    if (overlap) acc = keep<Mode>(acc, f[k + length - 4]);
    out[k] = acc;
  }
}

template <ExtremumMode Mode>
[[gnu::target("avx2")]] void stepped_extremum_wide(const double* v, std::size_t count, std::size_t length,
                                                   double* out) {
  if (length >= 4 && length < kWideBlocksFrom) return stepped_extremum_short<Mode>(v, count, length, out);
  if (length < 4) {
    // The shortest windows are folded directly, sixteen at a time: four
    // chains of joins, overlapped.
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
      __m256d a0 = _mm256_loadu_pd(v + k), a1 = _mm256_loadu_pd(v + k + 4);
      __m256d a2 = _mm256_loadu_pd(v + k + 8), a3 = _mm256_loadu_pd(v + k + 12);
      for (std::size_t j = 1; j < length; ++j) {
        a0 = keep4<Mode>(a0, _mm256_loadu_pd(v + k + j));
        a1 = keep4<Mode>(a1, _mm256_loadu_pd(v + k + 4 + j));
        a2 = keep4<Mode>(a2, _mm256_loadu_pd(v + k + 8 + j));
        a3 = keep4<Mode>(a3, _mm256_loadu_pd(v + k + 12 + j));
      }
      _mm256_storeu_pd(out + k, a0);
      _mm256_storeu_pd(out + k + 4, a1);
      _mm256_storeu_pd(out + k + 8, a2);
      _mm256_storeu_pd(out + k + 12, a3);
    }
    for (; k + 4 <= count; k += 4) {
      __m256d acc = _mm256_loadu_pd(v + k);
      for (std::size_t j = 1; j < length; ++j) acc = keep4<Mode>(acc, _mm256_loadu_pd(v + k + j));
      _mm256_storeu_pd(out + k, acc);
    }
    for (; k < count; ++k) {
      double acc = v[k];
      for (std::size_t j = 1; j < length; ++j) acc = keep<Mode>(acc, v[k + j]);
      out[k] = acc;
    }
    return;
  }
  thread_local std::vector<double> scratch;
  if (scratch.size() < length) scratch.resize(length);
  double* s = scratch.data();
  const std::size_t blocks = (count + length - 1) / length;
  for (std::size_t b = 0; b < blocks; ++b) {
    const double* block = v + b * length;
    double* o = out + b * length;
    const std::size_t windows = std::min(length, count - b * length);
    suffix_folds<Mode>(block, length, s);
    o[0] = s[0];
    if (windows < 2) continue;
    prefix_folds_joined<Mode>(block + length, windows - 1, s, o);
  }
}
#endif

template <ExtremumMode Mode>
void stepped_extremum(const double* v, std::size_t count, std::size_t length, double* out) {
#ifdef KV_WIDE_FOLDS
  if (has_avx2()) return stepped_extremum_wide<Mode>(v, count, length, out);
#endif
  stepped_extremum_narrow<Mode>(v, count, length, out);
}

// s[r] = fold of x[r .. len-1], for r < len.
template <ExtremumMode Mode>
void suffix_folds_of(const double* x, std::size_t len, double* s) {
#ifdef KV_WIDE_FOLDS
  if (has_avx2()) return suffix_folds<Mode>(x, len, s);
#endif
  double acc = extremum_empty(Mode);
  for (std::size_t j = len; j-- > 0;) s[j] = acc = keep<Mode>(x[j], acc);
}

// out[i] for samples i from i0 on whose windows all reach the last sample,
// from the suffix folds of the samples from `base` on: each window is the
// suffix from its first sample. Where the windows' starts step by one sample
// per output (a regular grid), runs of them are copied at once. `c` holds
// counts at or before i0; `start_offset` is the windows' as in `bounds`.
template <ExtremumMode Mode>
void suffix_outputs(const double* folds, std::size_t base, const double* t, std::size_t n, double start_offset,
                    const WindowBounds& bounds, std::size_t i0, WindowBounds::Counts c, double* out) {
  for (std::size_t i = i0; i < n;) {
    c = bounds.at(i, c);
    if (c.below >= n) {
      std::fill(out + i, out + n, extremum_empty(Mode));
      return;
    }
    std::size_t k = 1;
    const std::size_t most = std::min(n - i, n - c.below);
    while (k < most) {
      const double start = slack_below(t[i + k] + start_offset);
      if (!(t[c.below + k - 1] < start) || t[c.below + k] < start) break;
      ++k;
    }
    std::copy_n(folds + (c.below - base), k, out + i);
    c.below += k - 1;
    i += k;
  }
}

// The outputs from sample i0 on, whose windows all end at the last sample;
// `c` holds the counts at i0.
template <ExtremumMode Mode>
void sweep_tail(const double* values, const double* t, std::size_t n, double start_offset,
                const WindowBounds& bounds, std::size_t i0, WindowBounds::Counts c, double* out) {
  const std::size_t base = std::min(c.below, n);
  thread_local std::vector<double> folds;  // kept: the tail is as long as the windows
  if (folds.size() < n - base) folds.resize(n - base);
  suffix_folds_of<Mode>(values + base, n - base, folds.data());
  suffix_outputs<Mode>(folds.data(), base, t, n, start_offset, bounds, i0, c, out);
  if (folds.size() > (std::size_t{1} << 20)) std::vector<double>().swap(folds);
}

// Values without NaN. Writes out[0..n) chunk by chunk. Where the windows step
// by one sample per output, as on a regular grid, they are folded by blocks
// (every window there holds samples); elsewhere by two stacks, a growing
// number of samples at a time before the next try, each chunk first filled
// with the empty-window value while it is in cache.
template <ExtremumMode Mode>
void sweep_plain(const double* values, const double* t, std::size_t n, double a, double b, const GridFacts* grid,
                 double* out) {
  const double empty = extremum_empty(Mode);
  TwoStacks<Mode> one_by_one(values, t, n, a, b);
  const WindowBounds bounds(t, n, a, b, grid);
  std::size_t patience = WindowBounds::kProbe;
  for (std::size_t i0 = 0; i0 < n;) {
    const WindowBounds::Counts c = bounds.at(i0, one_by_one.counts());
    if (c.upto == n) {
      // Every window from here on reaches the last sample: it is a suffix of
      // the samples, so one backward pass folds them all.
      sweep_tail<Mode>(values, t, n, a, bounds, i0, c, out);
      return;
    }
    const std::size_t end0 = c.upto, first0 = std::min(c.below, end0), length = end0 - first0;
    const std::size_t m = length > 0 ? bounds.stepped_run(i0, c, length) : 0;
    if (m > 0) {
      // Every window is the previous one moved by one sample.
      stepped_extremum<Mode>(values + first0, m, length, out + i0);
      i0 += m;
      one_by_one.restart(first0 + m - 1);
      patience = WindowBounds::kProbe;
    } else {
      const std::size_t stop = std::min(n, i0 + patience);
      std::fill(out + i0, out + stop, empty);
      one_by_one.sweep(i0, stop, out);
      i0 = stop;
      patience = std::min(2 * patience, WindowBounds::kMostOneByOne);
    }
  }
}

// Values without NaN, windows without an end: each is a suffix of the trace,
// so one backward pass extends a suffix fold from one window start to the
// next, a single chain of compares instead of the two stacks' two.
template <ExtremumMode Mode>
void sweep_suffixes(const double* values, const double* t, std::size_t n, double a, double* out) {
  double acc = extremum_empty(Mode);  // the fold of values[folded, n)
  std::size_t first = n, folded = n;
  for (std::size_t i = n; i-- > 0;) {
    const double first_time = slack_below(t[i] + a);
    while (first > 0 && !(first_time > t[first - 1])) --first;
    while (folded > first) acc = keep<Mode>(values[--folded], acc);
    out[i] = acc;
  }
}

// Values with NaN: the fold covers the window up to its first NaN.
template <ExtremumMode Mode>
void sweep_nan(const double* values, const double* t, std::size_t n, double a, double b, double* out) {
  auto leaf = [values](std::size_t j) { return values[j]; };
  auto join = [](double older, double newer) { return keep<Mode>(older, newer); };
  SlidingFold<double, decltype(leaf), decltype(join)> fold(extremum_empty(Mode), leaf, join);
  std::size_t first = 0, pushed = 0, nan = 0;  // window start; samples up to the window end; first NaN from `first`
  for (std::size_t i = 0; i < n; ++i) {
    const double last_time = slack_above(t[i] + b);
    while (pushed < n && t[pushed] <= last_time) ++pushed;
    const double first_time = slack_below(t[i] + a);
    while (first < pushed && first_time > t[first]) ++first;
    if (first == pushed) continue;
    if (nan < first) nan = first;
    while (nan < pushed && !std::isnan(values[nan])) ++nan;
    out[i] = nan == first ? values[first] : fold.over(first, nan - 1);
  }
}

template <ExtremumMode Mode>
void sweep(const double* values, const double* t, std::size_t n, double a, double b, bool may_have_nan,
           const GridFacts* grid, double* out) {
  if (may_have_nan && any_nan(values, n)) {
    std::fill_n(out, n, extremum_empty(Mode));
    sweep_nan<Mode>(values, t, n, a, b, out);
  } else if (std::isinf(b) && b > 0) {
    sweep_suffixes<Mode>(values, t, n, a, out);
  } else {
    sweep_plain<Mode>(values, t, n, a, b, grid, out);
  }
}

}  // namespace

// Each probe is one vectorisable pass (hence the flag held in a double); the
// wide form runs where the processor has it, the choice made once, when the
// program is loaded. Both forms compare the same numbers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
std::size_t WindowBounds::scan_steps(std::size_t i, Counts c, std::size_t wanted) const {
  // Room for the samples themselves and for both counts.
  const std::size_t m = std::min({wanted, n_ - i, n_ - std::max(c.below, c.upto)});
  const double* below = t_ + c.below;
  const double* upto = t_ + c.upto;
  if (m == 0) return 0;
  // Where every bound lies below 2^21 in magnitude the slack is the constant
  // kTimeSlack, which keeps the probe to plain compares.
  const bool plain = t_[i] + start_offset_ > -kPlainSlackBelow && t_[i + m - 1] + end_offset_ < kPlainSlackBelow;
  const double a = start_offset_, b = end_offset_;
  const double* t = t_ + i;
  std::size_t done = 0;
  while (done < m) {
    const std::size_t stop = std::min(m, done + kProbe);
    double miss = 0;
    if (plain) {
      for (std::size_t k = std::max<std::size_t>(done, 1); k < stop; ++k) {
        const double start = (t[k] + a) - kTimeSlack, end = (t[k] + b) + kTimeSlack;
        miss = below[k - 1] < start ? miss : 1.0;
        miss = below[k] < start ? 1.0 : miss;
        miss = upto[k - 1] <= end ? miss : 1.0;
        miss = upto[k] <= end ? 1.0 : miss;
      }
    } else {
      for (std::size_t k = std::max<std::size_t>(done, 1); k < stop; ++k) {
        const double start = start_bound(i + k), end = end_bound(i + k);
        miss = below[k - 1] < start ? miss : 1.0;
        miss = below[k] < start ? 1.0 : miss;
        miss = upto[k - 1] <= end ? miss : 1.0;
        miss = upto[k] <= end ? 1.0 : miss;
      }
    }
    if (miss != 0) break;
    done = stop;
  }
  return done;
}

// The answer of the probes, read from where the windows stop stepping: the
// probes stop at the first probe holding a sample whose counts do not step.
std::size_t WindowBounds::steps(std::size_t i, Counts c, std::size_t wanted) const {
  if (!breaks_) return scan_steps(i, c, wanted);
  const std::size_t m = std::min({wanted, n_ - i, n_ - std::max(c.below, c.upto)});
  if (m == 0) return 0;
  // The first run holding a break after i.
  const auto run = std::partition_point(breaks_->begin(), breaks_->end(),
                                        [i](const GridFacts::Run& r) { return r.to <= i + 1; });
  if (run == breaks_->end()) return m;
  const std::size_t next = std::max(run->from, i + 1);
  if (next >= i + m) return m;
  return (next - i) / kProbe * kProbe;
}

namespace {

template <ExtremumMode Mode>
bool sweep_streamed(ProduceValues produce, void* context, const double* t, std::size_t n, double a, double b,
                    const GridFacts* grid, double* out) {
  if (n == 0) return true;
  const WindowBounds bounds(t, n, a, b, grid);
  const WindowBounds::Counts c0 = bounds.at(0, {});
  // Stretches are made into memory kept per thread: at most this many values.
  constexpr std::size_t kMostKept = std::size_t{1} << 20;
  constexpr std::size_t kChunk = 8192;
  thread_local std::vector<double> stretch;
  const std::size_t first0 = std::min(c0.below, c0.upto), length = c0.upto - first0;
  // Outputs [0, stepped) step by one sample; from `stepped` on every window
  // reaches the last sample.
  const std::size_t stepped = n - c0.upto;
  if (stepped > 0 && (length == 0 || 2 * length > kMostKept || bounds.steps(0, c0, n) < stepped)) return false;
  WindowBounds::Counts c = bounds.at(stepped, stepped > 0 ? WindowBounds::skip(c0, stepped - 1) : c0);
  const std::size_t base = std::min(c.below, n), rest = n - base;
  if (c.upto != n || rest > kMostKept) return false;
  if (stepped > 0) {
    const std::size_t chunk = std::max(kChunk, 2 * length);
    if (stretch.size() < chunk + length - 1) stretch.resize(chunk + length - 1);
    // The stretch holds the values of samples first0 + i0 on; the last
    // length-1 of one stretch start the next.
    double* values = stretch.data();
    for (std::size_t i0 = 0, made = 0; i0 < stepped; i0 += chunk) {
      const std::size_t m = std::min(chunk, stepped - i0);
      if (!produce(context, first0 + i0 + made, first0 + i0 + m + length - 1, values + made)) return false;
      stepped_extremum<Mode>(values, m, length, out + i0);
      made = length - 1;
      std::copy(values + m, values + m + made, values);
    }
  }
  if (stretch.size() < 2 * rest) stretch.resize(2 * rest);
  if (!produce(context, base, n, stretch.data())) return false;
  double* folds = stretch.data() + rest;
  suffix_folds_of<Mode>(stretch.data(), rest, folds);
  suffix_outputs<Mode>(folds, base, t, n, a, bounds, stepped, c, out);
  return true;
}

}  // namespace

bool window_extremum_streamed(ProduceValues produce, void* context, std::span<const double> times, std::size_t count,
                              double offset_start, double offset_end, ExtremumMode mode, double* out,
                              const GridFacts* grid) {
  if (times.size() < count) throw InternalFault("window extremum: fewer times than samples");
  return mode == ExtremumMode::Maximum
             ? sweep_streamed<ExtremumMode::Maximum>(produce, context, times.data(), count, offset_start, offset_end,
                                                     grid, out)
             : sweep_streamed<ExtremumMode::Minimum>(produce, context, times.data(), count, offset_start, offset_end,
                                                     grid, out);
}

void window_extremum_into(std::span<const double> values, std::span<const double> times, std::size_t count,
                          double offset_start, double offset_end, ExtremumMode mode, bool may_have_nan, double* out,
                          const GridFacts* grid) {
  if (values.size() < count || times.size() < count) throw InternalFault("window extremum: fewer values than samples");
  if (mode == ExtremumMode::Maximum)
    sweep<ExtremumMode::Maximum>(values.data(), times.data(), count, offset_start, offset_end, may_have_nan, grid, out);
  else
    sweep<ExtremumMode::Minimum>(values.data(), times.data(), count, offset_start, offset_end, may_have_nan, grid, out);
}

std::vector<double> window_extremum(std::span<const double> values, std::span<const double> times,
                                    std::size_t count, double offset_start, double offset_end, ExtremumMode mode) {
  std::vector<double> out = filled_values(count);
  window_extremum_into(values, times, count, offset_start, offset_end, mode, true, out.data());
  return out;
}

}  // namespace kv
