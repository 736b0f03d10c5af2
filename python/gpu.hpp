#pragma once
// GPU results shared with the Formula methods.
#include "frame.hpp"
#include "gpu/splitting.hpp"

namespace kvpy {

PyObject* gpu_splitting_estimate_object(const kv::GpuSplittingEstimate& estimate);

}  // namespace kvpy
