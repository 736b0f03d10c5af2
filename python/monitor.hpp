#pragma once
// A new Monitor object from other bindings; bound to the calling thread.
#include "formula/model.hpp"
#include "frame.hpp"
#include "monitor/config.hpp"

namespace kvpy {

PyObject* new_monitor(kv::Formula&& formula, const kv::MonitorConfig& config);

}  // namespace kvpy
