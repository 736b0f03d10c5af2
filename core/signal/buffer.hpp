#pragma once
// A fixed-capacity window over the most recent (time, value) samples of one
// scalar signal, with running mean and variance and lookups by position and
// by time. Times are compared with the shared slack rule (util/slack.hpp).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace kv {

struct RingSample {
  double time = 0.0;
  double value = 0.0;
  bool operator==(const RingSample&) const = default;
};

// The text of the positional-access failure (an IndexError in Python).
inline constexpr std::string_view kRingIndexOutOfRange = "ring buffer index out of range";

class RingBuffer {
 public:
  // Largest capacity for which storage is even requested. Slots are zero-filled
  // lazily by the allocator, so any capacity up to this only reserves address
  // space until samples arrive.
  static constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 35;

  // Capacity 0 fails with InvalidConfig. A capacity above kMaxCapacity, or one
  // whose storage the allocator refuses, throws std::bad_alloc before anything
  // is built.
  static Result<RingBuffer> make(std::uint64_t capacity);

  // Appends a sample and returns the evicted oldest one when the buffer was
  // full. Fails, changing nothing, on a non-finite time (checked first) or
  // value, or on a time more than the slack below the largest time held.
  Result<std::optional<RingSample>> push(double time, double value);
  void clear();

  // Sample at logical position `index` (0 = oldest), absent past the end.
  std::optional<RingSample> get(std::uint64_t index) const;
  // Python-style indexing: a negative index counts from the newest end.
  // Absent when out of range (kRingIndexOutOfRange).
  std::optional<RingSample> item(std::int64_t index) const;
  std::optional<RingSample> front() const;
  std::optional<RingSample> back() const;
  std::optional<RingSample> pop_front();
  std::optional<RingSample> pop_back();

  std::optional<double> mean() const;
  // Sample variance (divisor len - 1), absent below 2 samples.
  std::optional<double> variance() const;
  std::optional<double> std_dev() const;
  std::optional<double> min() const;
  std::optional<double> max() const;
  // Replaces the running statistics by exact two-pass values.
  void recompute_statistics();

  // (oldest time, newest time).
  std::optional<std::pair<double, double>> time_range() const;
  // Value of a sample within the slack of `time`; the oldest such wins.
  std::optional<double> at_time(double time) const;
  // The nearest sample; a tie goes to the earlier.
  std::optional<RingSample> closest_to_time(double time) const;
  // Every sample with start - slack <= time <= end + slack, oldest first.
  std::vector<RingSample> between(double start, double end) const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  bool is_full() const { return len_ == capacity_; }
  // "RingBuffer(len=..., capacity=...)".
  std::string repr() const;

 private:
  // A push is checked against the largest time held now, not only the newest:
  // a run of pushes each slightly in the past then cannot drift backwards
  // without bound, which would break the ordering the time lookups bisect on,
  // and a sample that has left the buffer no longer counts. To find that
  // largest time in constant amortised time the held samples are split in
  // two: the oldest `left_` keep in `ceiling` the largest time from themselves
  // to the end of that part, the newer ones the largest time from the start
  // of their part to themselves (a deque made of two stacks).
  struct Slot {
    double time;
    double value;
    double ceiling;
  };
  struct FreeSlots {
    void operator()(Slot* p) const { std::free(p); }
  };

  RingBuffer() = default;
  const Slot& at(std::uint64_t pos) const;
  Slot& slot(std::uint64_t pos);
  std::optional<double> largest_time() const;
  // Rebuilds the two parts' maxima with the oldest `left` samples in the first.
  void split(std::uint64_t left);
  // Take away the oldest or the newest sample's slot (statistics apart).
  void drop_front();
  void drop_back();
  void add_stat(double x);
  void remove_stat(double x);
  std::uint64_t first_not_before(double time) const;

  std::unique_ptr<Slot[], FreeSlots> slots_;
  std::uint64_t capacity_ = 0;
  std::uint64_t head_ = 0;
  std::uint64_t len_ = 0;
  std::uint64_t left_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
};

}  // namespace kv
