#pragma once
// The NoiseModel class. Other bindings borrow a model with
// `Class<NoiseModelCls>::cast` and `Shared<NoiseModelCls>` and copy it with
// `clone()`; a model object never changes after it is made.
#include <vector>

#include "frame.hpp"
#include "stats/noise.hpp"

namespace kvpy {

struct NoiseModelCls {
  using Value = kv::NoiseModel;
  static constexpr const char* name = "NoiseModel";
  static constexpr const char* doc = "A fitted or declared sensor noise distribution.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(NoiseModelCls)
  static void define(TypeBuilder& b);
};

// Copies of the models in a sequence of NoiseModel objects, so that what is
// built from them never refers to the objects passed in.
std::vector<kv::NoiseModel> noise_models_arg(PyObject* o, const char* argname);

}  // namespace kvpy
