// Formula and term classes.
#include "classes.hpp"

namespace kvpy {

KV_WORKING_CLASS(Expr, "A term in a predicate.")
KV_WORKING_CLASS(Formula, "A signal temporal logic formula.")

}  // namespace kvpy
