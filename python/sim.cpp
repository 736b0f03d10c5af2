// Declarative stochastic models and stochastic systems.
#include "classes.hpp"

namespace kvpy {

KV_WORKING_CLASS(SimExpr, "A term in a declarative stochastic update.")
KV_WORKING_CLASS(SimModel,
                 "SimModel(variables, dt, horizon, init, advance, noise)\n--\n\nA declarative stochastic model.")
KV_WORKING_CLASS(StochasticSystem, "A stochastic system ready for sampling.",
                 static constexpr const char* bound_path = "_kavrel::stats::StochasticSystem";)

}  // namespace kvpy
