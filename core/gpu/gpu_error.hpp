#pragma once
// Why a GPU run could not be made.
#include <cstdint>
#include <expected>
#include <string>

#include "error.hpp"

namespace kv {

class GpuError {
 public:
  enum class Kind : std::uint8_t {
    NoAdapter,
    DeviceRequest,
    Readback,
    ShaderCompile,
    TooManySamples,
    UnsupportedNoise,
    Precision
  };

  static GpuError no_adapter() { return GpuError(Kind::NoAdapter); }
  static GpuError device_request(std::string message);
  static GpuError readback(std::string message);
  static GpuError shader_compile(std::string message);
  static GpuError too_many_samples(std::uint64_t requested, std::uint64_t limit);
  // `family` is a fixed word such as "bootstrap".
  static GpuError unsupported_noise(const char* family);
  // Single precision cannot carry the run; the message says where.
  static GpuError precision(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const;
  // CoreError::GpuRun with the display text as its message.
  CoreError to_core() const;

 private:
  explicit GpuError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string message_;
  std::uint64_t requested_ = 0, limit_ = 0;
};

template <class T>
using GpuResult = std::expected<T, GpuError>;

}  // namespace kv
