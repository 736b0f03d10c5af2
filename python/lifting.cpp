// Lifting traces through per-signal noise models.
#include "classes.hpp"

namespace kvpy {

KV_WORKING_CLASS(LiftingRegistry, "LiftingRegistry()\n--\n\nThe per-variable noise models used to lift a trace.")

}  // namespace kvpy
