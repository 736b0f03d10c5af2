// The specification builder.
#include "classes.hpp"

namespace kvpy {

KV_WORKING_CLASS(SpecBuilder,
                 "SpecBuilder(name)\n--\n\nA premade specification, customized by variant and parameter.")

}  // namespace kvpy
