// Noise models.
#include "classes.hpp"

namespace kvpy {

KV_WORKING_CLASS(NoiseModel, "A fitted or declared sensor noise distribution.")

}  // namespace kvpy
