#pragma once
// The system's signal value: one finite, strictly increasing time axis and any
// number of named value vectors sampled on it.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/slack.hpp"

namespace kv {

// Wherever a stored sample time is compared with a requested time (lookups
// by time, window bounds) the comparison is widened by time_slack
// (util/slack.hpp). Trace times themselves are checked exactly.

// Facts about a trace's times that windows over them ask again and again,
// kept with the times (which never change) and computed on first request.
// Shared by copies of a trace, whose times are the same.
class GridFacts {
 public:
  // Consecutive samples from..to-1.
  struct Run {
    std::size_t from, to;
  };
  using Breaks = std::vector<Run>;

  // For a window from (t[j] + start_offset) - slack to (t[j] + end_offset) +
  // slack, with the time slack of the traces: the samples j >= 1 at which the
  // count of times below the window's start or the count of times at most its
  // end does not go up by exactly one from sample j-1, in increasing order
  // and as runs of consecutive samples, up to the first sample whose window
  // reaches the last time (from there on neither count can step any more).
  // Null where they are too many to be worth keeping, or too many windows are
  // kept already: the caller then checks the times itself.
  std::shared_ptr<const Breaks> breaks(std::span<const double> times, double start_offset, double end_offset) const;

  // For facts that describe times[from .. to) of a trace alone: takes the
  // trace's breaks for the window (`whole`; null: not known) as this
  // stretch's, its first `unsure` samples counted as breaks (where the
  // stretch cuts off samples the trace's windows hold).
  void keep_stretch(const std::shared_ptr<const Breaks>& whole, std::size_t from, std::size_t to,
                    std::size_t unsure, double start_offset, double end_offset);

 private:
  struct Entry {
    double start_offset, end_offset;
    std::shared_ptr<const Breaks> breaks;  // null: too many
  };
  mutable std::mutex mutex_;
  mutable std::vector<Entry> entries_;
};

class Trace {
 public:
  // Byte-wise ordering of UTF-8 names ("Speed" < "speed", "x" < "x1" < "x10" < "x2").
  using SignalMap = std::map<std::string, std::vector<double>, std::less<>>;

  Trace() = default;

  // Checks the times (finite, strictly increasing, exactly) and returns a trace
  // with no signals.
  static Result<Trace> make(std::vector<double> times);
  // As make, on a copy of `times` checked while it is made: one pass over
  // the values instead of a copy and a check.
  static Result<Trace> make_copy(std::span<const double> times);
  // For grids valid by construction (Trace.indexed): no checks.
  static Trace from_valid_times(std::vector<double> times);
  // A trace with no signals on the times of `other`, shared with it: times
  // never change, so no copy is needed.
  static Trace sharing_times(const Trace& other);

  // Takes `values` over; on failure the trace is unchanged.
  Status insert_signal(std::string_view name, std::vector<double> values);
  // As insert_signal, on a copy of `values` checked while it is made.
  Status insert_signal_copy(std::string_view name, std::span<const double> values);
  // For values known finite and as long as the times (lifted from a valid
  // trace): no checks.
  void insert_valid_signal(std::string_view name, std::vector<double> values);

  const std::vector<double>* signal(std::string_view name) const;
  std::vector<double>* signal_mut(std::string_view name);

  std::size_t len() const { return times().size(); }
  bool is_empty() const { return times().empty(); }
  std::vector<std::string> variables() const;

  // Empty for a trace moved from.
  const std::vector<double>& times() const { return grid_ ? grid_->times : no_times(); }
  const SignalMap& signals() const { return signals_; }
  // Values may be rewritten in place (lifting) provided lengths stay and values stay finite.
  SignalMap& signals_mut() { return signals_; }
  // Null for a trace moved from.
  const GridFacts* grid_facts() const { return grid_ ? &grid_->facts : nullptr; }

 private:
  struct Grid {
    std::vector<double> times;
    GridFacts facts;
  };
  static const std::vector<double>& no_times();
  explicit Trace(std::vector<double> times) : grid_(std::make_shared<const Grid>(std::move(times))) {}

  // Every trace gets its facts with its times; copies, and traces made on
  // the times of another, share both.
  std::shared_ptr<const Grid> grid_ = std::make_shared<const Grid>();
  SignalMap signals_;
};

// Validation of a time vector, shared by every builder of traces.
Status check_times(const std::vector<double>& times);

}  // namespace kv
