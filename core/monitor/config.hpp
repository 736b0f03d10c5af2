#pragma once
// Monitor settings: the offline time semantics, and the statistical settings
// a monitor hands whole to the fixed-sample estimator and to splitting.
#include <cstdint>

#include "stats/config.hpp"

namespace kv {

enum class TimeMode : std::uint8_t { Discrete = 0, Dense = 1 };

struct MonitorConfig {
  SmcConfig smc;
  RareEventConfig rare;
  TimeMode time = TimeMode::Discrete;
};

}  // namespace kv
