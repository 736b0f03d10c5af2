/*
 * Keeps a fixed-capacity circular window of (time, value) samples in one zero-filled slot array,
 * addressed by logical position from head_ with a single wrap. Every push and pop updates a
 * running mean and sum of squared deviations (Welford's update and its inverse). They also update
 * the two-part ceiling maxima that let push compare a new time against the largest held time in
 * amortised constant time. The time lookups bisect on the held times, which push keeps in order up
 * to the slack. Min, max and recompute_statistics scan every held sample.
 */
#include "signal/buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "signal/trace.hpp"
#include "util/display.hpp"
#include "util/slack.hpp"

namespace kv {

Result<RingBuffer> RingBuffer::make(std::uint64_t capacity) {
  if (capacity == 0) return fail(CoreError::invalid_config("capacity must be at least 1", "ring buffer"));
  if (capacity > kMaxCapacity) throw std::bad_alloc();
  // calloc: all-zero bytes are (0.0, 0.0) slots, and large blocks come from
  // the system already zeroed, so no page is touched before it is used.
  void* mem = std::calloc(static_cast<std::size_t>(capacity), sizeof(Slot));
  if (mem == nullptr) throw std::bad_alloc();
  RingBuffer b;
  // The slots are released with std::free by FreeSlots, matching the calloc above.
  b.slots_.reset(static_cast<Slot*>(mem));
  b.capacity_ = capacity;
  return b;
}

// pos must stay below capacity_ (callers pass positions below len_), and head_ is below capacity_
// too, so the sum is under twice the capacity and one subtraction wraps it.
const RingBuffer::Slot& RingBuffer::at(std::uint64_t pos) const {
  std::uint64_t i = head_ + pos;
  if (i >= capacity_) i -= capacity_;
  return slots_[i];
}

// Writable twin of at, with the same wrap rule and precondition.
RingBuffer::Slot& RingBuffer::slot(std::uint64_t pos) {
  std::uint64_t i = head_ + pos;
  if (i >= capacity_) i -= capacity_;
  return slots_[i];
}

// Must run after len_ already counts x. Example: holding 4 (mean 4, m2 0), pushing 6 with len_ 2
// gives delta 2, mean 5, m2 0 + (6 - 5) * 2 = 2, so variance 2 / 1 = 2.
void RingBuffer::add_stat(double x) {
  const double n = static_cast<double>(len_);
  const double delta = x - mean_;
  mean_ = delta / n + mean_;
  m2_ = m2_ + (x - mean_) * delta;
}

// Inverse of add_stat, run while len_ still counts x. From 4 and 6 (mean 5, m2 2), removing 4
// gives delta -1, mean 5 - (-1) / 1 = 6, m2 2 - (4 - 6) * (-1) = 0.
void RingBuffer::remove_stat(double x) {
  // The last sample leaving resets to the empty state; the general formula would divide by n - 1 =
  // 0.
  if (len_ == 1) {
    mean_ = 0.0;
    m2_ = 0.0;
    return;
  }
  const double n = static_cast<double>(len_);
  const double delta = x - mean_;
  const double mean = mean_ - delta / (n - 1.0);
  m2_ = m2_ - (x - mean) * delta;
  // Rounding can leave the subtracted sum slightly below zero; the clamp keeps the variance from
  // coming out negative.
  if (m2_ < 0.0) m2_ = 0.0;
  mean_ = mean;
}

// The oldest slot of the first part holds that part's maximum, and the newest slot of the second
// part holds that part's. Either part may be empty, hence the start at -infinity.
std::optional<double> RingBuffer::largest_time() const {
  if (len_ == 0) return std::nullopt;
  double m = -std::numeric_limits<double>::infinity();
  if (left_ > 0) m = at(0).ceiling;
  if (len_ > left_) m = std::max(m, at(len_ - 1).ceiling);
  return m;
}

// One pass over all held samples. The first part is filled from its newest slot backwards so each
// suffix maximum reuses the next one; the second part is filled forwards for prefix maxima.
void RingBuffer::split(std::uint64_t left) {
  left_ = left;
  for (std::uint64_t p = left; p-- > 0;) {
    Slot& s = slot(p);
    s.ceiling = p + 1 < left ? std::max(s.time, at(p + 1).ceiling) : s.time;
  }
  for (std::uint64_t p = left; p < len_; ++p) {
    Slot& s = slot(p);
    s.ceiling = p > left ? std::max(s.time, at(p - 1).ceiling) : s.time;
  }
}

void RingBuffer::drop_front() {
  // The newer part's maxima run from its first sample, so taking that sample
  // away needs a new split; halving keeps the rebuilds amortised constant.
  if (left_ == 0) split((len_ + 1) / 2);
  // Precondition len_ > 0. Example: 5 samples with an empty first part give split(3). After a
  // split left_ is at least 1, so the decrement cannot wrap, and the remaining first-part ceilings
  // stay right because each covers only itself and newer slots of its part.
  head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  --left_;
  --len_;
}

void RingBuffer::drop_back() {
  // When the second part is empty the newer half moves into it: 5 samples give split(2), leaving
  // the 3 newest there, and 1 sample gives split(0). The prefix maxima of what remains stay valid
  // once the newest slot goes.
  if (len_ == left_) split(len_ / 2);
  --len_;
}

Result<std::optional<RingSample>> RingBuffer::push(double time, double value) {
  if (!std::isfinite(time)) return fail(CoreError::non_finite("time", time));
  if (!std::isfinite(value)) return fail(CoreError::non_finite("value", value));
  // The slack of the two times compared, so that a stream of large time
  // stamps whose rounding wobbles by a few units in the last place still flows.
  if (auto held = largest_time(); held && *held + (-time_slack(*held, time)) > time)
    return fail(CoreError::non_increasing_time(*held, time));
  // The order check runs before any eviction, so a failed push leaves the buffer untouched, and
  // the sample about to be evicted still takes part in the check.
  std::optional<RingSample> evicted;
  // When full, the oldest sample is copied and its statistics removed before drop_front advances
  // head_; the new sample then lands in the slot it vacated.
  if (len_ == capacity_) {
    const Slot& old = slots_[head_];
    evicted = RingSample{old.time, old.value};
    remove_stat(old.value);
    drop_front();
  }
  // The new sample joins the second part, so its ceiling is that part's running maximum, or its
  // own time when the part is empty.
  const double ceiling = len_ > left_ ? std::max(time, at(len_ - 1).ceiling) : time;
  std::uint64_t i = head_ + len_;
  if (i >= capacity_) i -= capacity_;
  slots_[i] = Slot{time, value, ceiling};
  ++len_;
  // Only after ++len_, because add_stat divides by the new count.
  add_stat(value);
  return evicted;
}

// Slots keep their old bytes and the capacity stays; only the bookkeeping and statistics are
// reset.
void RingBuffer::clear() {
  head_ = 0;
  len_ = 0;
  left_ = 0;
  mean_ = 0.0;
  m2_ = 0.0;
}

std::optional<RingSample> RingBuffer::get(std::uint64_t index) const {
  if (index >= len_) return std::nullopt;
  const Slot& s = at(index);
  return RingSample{s.time, s.value};
}

std::optional<RingSample> RingBuffer::item(std::int64_t index) const {
  // len_ <= kMaxCapacity, so it fits a signed index and the sum cannot overflow.
  const auto n = static_cast<std::int64_t>(len_);
  // Example with 3 samples: -1 becomes 2 (the newest), while -4 becomes -1 and is rejected.
  if (index < 0) index += n;
  if (index < 0 || index >= n) return std::nullopt;
  return get(static_cast<std::uint64_t>(index));
}

std::optional<RingSample> RingBuffer::front() const { return get(0); }

std::optional<RingSample> RingBuffer::back() const {
  if (len_ == 0) return std::nullopt;
  return get(len_ - 1);
}

std::optional<RingSample> RingBuffer::pop_front() {
  if (len_ == 0) return std::nullopt;
  const Slot& s = slots_[head_];
  // Copied out before drop_front moves head_ and may rebuild ceilings.
  RingSample out{s.time, s.value};
  remove_stat(out.value);
  drop_front();
  return out;
}

std::optional<RingSample> RingBuffer::pop_back() {
  if (len_ == 0) return std::nullopt;
  const Slot& s = at(len_ - 1);
  RingSample out{s.time, s.value};
  remove_stat(out.value);
  drop_back();
  return out;
}

std::optional<double> RingBuffer::mean() const {
  if (len_ == 0) return std::nullopt;
  return mean_;
}

std::optional<double> RingBuffer::variance() const {
  if (len_ < 2) return std::nullopt;
  const double v = m2_ / static_cast<double>(len_ - 1);
  return v < 0.0 ? 0.0 : v;
}

std::optional<double> RingBuffer::std_dev() const {
  auto v = variance();
  if (!v) return std::nullopt;
  return std::sqrt(*v);
}

// Linear scan; no running minimum or maximum is kept.
std::optional<double> RingBuffer::min() const {
  if (len_ == 0) return std::nullopt;
  double m = at(0).value;
  for (std::uint64_t i = 1; i < len_; ++i)
    if (at(i).value < m) m = at(i).value;
  return m;
}

std::optional<double> RingBuffer::max() const {
  if (len_ == 0) return std::nullopt;
  double m = at(0).value;
  for (std::uint64_t i = 1; i < len_; ++i)
    if (at(i).value > m) m = at(i).value;
  return m;
}

// Two passes, the mean first and then the squared deviations from it, replace whatever rounding
// the running updates have gathered over many pushes and pops.
void RingBuffer::recompute_statistics() {
  if (len_ == 0) {
    mean_ = 0.0;
    m2_ = 0.0;
    return;
  }
  double sum = 0.0;
  for (std::uint64_t i = 0; i < len_; ++i) sum += at(i).value;
  const double mean = sum / static_cast<double>(len_);
  double m2 = 0.0;
  for (std::uint64_t i = 0; i < len_; ++i) {
    const double d = at(i).value - mean;
    m2 += d * d;
  }
  mean_ = mean;
  m2_ = m2;
}

// The oldest and newest held times, not a minimum and maximum: a push may sit slightly below an
// earlier time within the slack.
std::optional<std::pair<double, double>> RingBuffer::time_range() const {
  if (len_ == 0) return std::nullopt;
  return std::pair{at(0).time, at(len_ - 1).time};
}

// Binary search for the first position whose time is not below slack_below(time), giving len_ when
// there is none. It leans on the held times being ordered, which push keeps up to the slack.
std::uint64_t RingBuffer::first_not_before(double time) const {
  const double bound = slack_below(time);
  std::uint64_t lo = 0, hi = len_;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (bound > at(mid).time)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

std::optional<double> RingBuffer::at_time(double time) const {
  if (len_ == 0) return std::nullopt;
  // The slack of the requested time, the same one first_not_before widens by.
  const double slack = time_slack(time);
  const std::uint64_t p = first_not_before(time);
  // p is checked first, then the last sample before it. The strict comparison means a sample
  // exactly one slack away does not count.
  if (p < len_ && std::fabs(at(p).time - time) < slack) return at(p).value;
  if (p >= 1 && std::fabs(at(p - 1).time - time) < slack) return at(p - 1).value;
  return std::nullopt;
}

std::optional<RingSample> RingBuffer::closest_to_time(double time) const {
  if (len_ == 0) return std::nullopt;
  const std::uint64_t p = first_not_before(time);
  std::uint64_t pick;
  // The ends are clamped. In the middle the strict comparison sends a tie to p - 1: samples at 1.0
  // and 3.0 asked for 2.0 give the one at 1.0.
  if (p == 0)
    pick = 0;
  else if (p == len_)
    pick = len_ - 1;
  else
    pick = std::fabs(time - at(p).time) < std::fabs(time - at(p - 1).time) ? p : p - 1;
  return get(pick);
}

std::vector<RingSample> RingBuffer::between(double start, double end) const {
  std::vector<RingSample> out;
  // Written so that a NaN bound, which no time lies between, gives nothing.
  if (!(start <= end) || len_ == 0) return out;
  const double upper = slack_above(end);
  // Starts at the first sample not before start less the slack and stops at the first one past end
  // plus the slack, relying on the held order.
  for (std::uint64_t i = first_not_before(start); i < len_; ++i) {
    const Slot& s = at(i);
    if (s.time > upper) break;
    out.push_back(RingSample{s.time, s.value});
  }
  return out;
}

std::string RingBuffer::repr() const {
  return "RingBuffer(len=" + fmt_uint(len_) + ", capacity=" + fmt_uint(capacity_) + ")";
}

}  // namespace kv
