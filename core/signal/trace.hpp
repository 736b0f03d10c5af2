#pragma once
// The system's signal value: one finite, strictly increasing time axis and any
// number of named value vectors sampled on it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/slack.hpp"

namespace kv {

// Wherever a stored sample time is compared with a requested time (lookups
// by time, window bounds) the comparison is widened by time_slack
// (util/slack.hpp). Trace times themselves are checked exactly.

class Trace {
 public:
  // Byte-wise ordering of UTF-8 names ("Speed" < "speed", "x" < "x1" < "x10" < "x2").
  using SignalMap = std::map<std::string, std::vector<double>, std::less<>>;

  Trace() = default;

  // Checks the times (finite, strictly increasing, exactly) and returns a trace
  // with no signals.
  static Result<Trace> make(std::vector<double> times);
  // For grids valid by construction (Trace.indexed): no checks.
  static Trace from_valid_times(std::vector<double> times);

  // Takes `values` over; on failure the trace is unchanged.
  Status insert_signal(std::string_view name, std::vector<double> values);

  const std::vector<double>* signal(std::string_view name) const;
  std::vector<double>* signal_mut(std::string_view name);

  std::size_t len() const { return times_.size(); }
  bool is_empty() const { return times_.empty(); }
  std::vector<std::string> variables() const;

  const std::vector<double>& times() const { return times_; }
  const SignalMap& signals() const { return signals_; }
  // Values may be rewritten in place (lifting) provided lengths stay and values stay finite.
  SignalMap& signals_mut() { return signals_; }

 private:
  std::vector<double> times_;
  SignalMap signals_;
};

// Validation of a time vector, shared by every builder of traces.
Status check_times(const std::vector<double>& times);

}  // namespace kv
