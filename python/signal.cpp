// Trace classes.
#include "classes.hpp"

namespace kvpy {

KV_WORKING_CLASS(Trace, "Trace(times, signals=None)\n--\n\nA multivariate signal.")
KV_WORKING_CLASS(PreparedTrace, "A trace with its interpolation coefficients precomputed.")
KV_WORKING_CLASS(RingBuffer,
                 "RingBuffer(capacity)\n--\n\n"
                 "A fixed-capacity window over the most recent samples, with rolling statistics.")

}  // namespace kvpy
