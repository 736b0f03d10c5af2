#pragma once
// Monitor settings.
#include <cstdint>

namespace kv {

enum class TimeMode : std::uint8_t { Discrete = 0, Dense = 1 };

struct MonitorConfig {
  TimeMode time = TimeMode::Discrete;
};

}  // namespace kv
