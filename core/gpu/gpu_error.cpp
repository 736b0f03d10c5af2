/*
 * Builds GpuError values through one named constructor per kind, each storing either a message or
 * the requested and limit counts, and renders them as user-facing text. to_core wraps that text in
 * a CoreError::gpu_run, so every GPU failure reaches the core as one error kind whose message
 * names the cause.
 */
#include "gpu/gpu_error.hpp"

#include "util/display.hpp"

namespace kv {

GpuError GpuError::device_request(std::string message) {
  GpuError e(Kind::DeviceRequest);
  e.message_ = std::move(message);
  return e;
}

GpuError GpuError::readback(std::string message) {
  GpuError e(Kind::Readback);
  e.message_ = std::move(message);
  return e;
}

GpuError GpuError::shader_compile(std::string message) {
  GpuError e(Kind::ShaderCompile);
  e.message_ = std::move(message);
  return e;
}

GpuError GpuError::too_many_samples(std::uint64_t requested, std::uint64_t limit) {
  GpuError e(Kind::TooManySamples);
  e.requested_ = requested;
  e.limit_ = limit;
  return e;
}

GpuError GpuError::unsupported_noise(const char* family) {
  GpuError e(Kind::UnsupportedNoise);
  e.message_ = family;
  return e;
}

GpuError GpuError::precision(std::string message) {
  GpuError e(Kind::Precision);
  e.message_ = std::move(message);
  return e;
}

// Each case reads only the fields its own constructor set: TooManySamples uses the two counts,
// NoAdapter uses nothing, and every other kind uses message_.
std::string GpuError::display() const {
  switch (kind_) {
    case Kind::NoAdapter:
      return "no compatible GPU adapter is present";
    case Kind::DeviceRequest:
      return "could not create a GPU device: " + message_;
    case Kind::Readback:
      return "could not read GPU results back: " + message_;
    case Kind::ShaderCompile:
      return "the GPU shader did not compile: " + message_;
    case Kind::TooManySamples:
      return fmt_uint(requested_) + " samples exceeds the GPU limit of " + fmt_uint(limit_) +
             "; the CPU path handles larger runs";
    case Kind::UnsupportedNoise:
      return "the " + message_ + " noise family has no GPU sampler; this runs on the CPU";
    case Kind::Precision:
      return "single precision cannot carry this run: " + message_;
  }
  // The switch names every enumerator, so this is reached only if kind_ holds a value outside the
  // enum.
  return {};
}

CoreError GpuError::to_core() const { return CoreError::gpu_run(display()); }

}  // namespace kv
