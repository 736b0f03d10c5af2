// Noise models and trace lifting.
#include "classes.hpp"

namespace kvpy {

KV_WORKING_CLASS(NoiseModel, "A fitted or declared sensor noise distribution.")
KV_WORKING_CLASS(LiftingRegistry, "LiftingRegistry()\n--\n\nThe per-variable noise models used to lift a trace.")

}  // namespace kvpy
