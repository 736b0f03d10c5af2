#include "signal/trace.hpp"

#include <cmath>

namespace kv {

Status check_times(const std::vector<double>& t) {
  if (t.empty()) return {};
  if (!std::isfinite(t[0])) return fail(CoreError::non_finite("time", t[0]));
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (!std::isfinite(t[i])) return fail(CoreError::non_finite("time", t[i]));
    if (t[i - 1] >= t[i]) return fail(CoreError::non_increasing_time(t[i - 1], t[i]));
  }
  return {};
}

Result<Trace> Trace::make(std::vector<double> times) {
  if (auto st = check_times(times); !st) return fail(std::move(st.error()));
  Trace tr;
  tr.times_ = std::move(times);
  return tr;
}

Trace Trace::from_valid_times(std::vector<double> times) {
  Trace tr;
  tr.times_ = std::move(times);
  return tr;
}

Status Trace::insert_signal(std::string_view name, std::vector<double> values) {
  if (values.size() != times_.size())
    return fail(CoreError::signal_length(std::string(name), times_.size(), values.size()));
  for (double v : values)
    if (!std::isfinite(v)) return fail(CoreError::non_finite("value", v));
  auto it = signals_.find(name);
  if (it != signals_.end())
    it->second = std::move(values);
  else
    signals_.emplace(std::string(name), std::move(values));
  return {};
}

const std::vector<double>* Trace::signal(std::string_view name) const {
  auto it = signals_.find(name);
  return it == signals_.end() ? nullptr : &it->second;
}

std::vector<double>* Trace::signal_mut(std::string_view name) {
  auto it = signals_.find(name);
  return it == signals_.end() ? nullptr : &it->second;
}

std::vector<std::string> Trace::variables() const {
  std::vector<std::string> out;
  out.reserve(signals_.size());
  for (const auto& [k, v] : signals_) out.push_back(k);
  return out;
}

}  // namespace kv
