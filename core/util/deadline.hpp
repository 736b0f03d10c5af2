#pragma once
// A deadline that long loops poll with the amount of work they have done since
// the last poll: the clock is read once per stride of work, often enough to
// stop within a few milliseconds of the deadline and seldom enough to cost
// nothing next to the work itself. Once passed, it stays passed.
#include <chrono>
#include <cstdint>

namespace kv {

class WorkDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // About a million floating-point operations between two readings.
  static constexpr std::uint64_t kStride = std::uint64_t{1} << 20;

  // A deadline that never passes.
  WorkDeadline() = default;
  explicit WorkDeadline(Clock::time_point at) : at_(at) {}

  // start + budget, saturated at the clock's end instead of wrapping.
  static WorkDeadline after(Clock::time_point start, std::chrono::nanoseconds budget) {
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - start);
    if (room.count() < 0 || budget >= room) return WorkDeadline();
    return WorkDeadline(start + std::chrono::duration_cast<Clock::duration>(budget));
  }

  // Counts `work` more units and reads the clock once a stride has gathered.
  bool passed(std::uint64_t work) {
    if (expired_) return true;
    if (at_ == Clock::time_point::max()) return false;
    pending_ += work;
    if (pending_ < kStride) return false;
    pending_ = 0;
    return passed_now();
  }

  // Reads the clock whatever the work since the last reading.
  bool passed_now() {
    if (!expired_ && at_ != Clock::time_point::max()) expired_ = !(Clock::now() < at_);
    return expired_;
  }

  bool expired() const { return expired_; }
  Clock::time_point at() const { return at_; }

 private:
  Clock::time_point at_ = Clock::time_point::max();
  std::uint64_t pending_ = 0;
  bool expired_ = false;
};

}  // namespace kv
