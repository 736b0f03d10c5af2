#pragma once
// The fixed WGSL texts of the GPU shaders, the noise table's family codes and
// the check that every generated shader passes before a device sees it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "formula/model.hpp"
#include "gpu/gpu_error.hpp"
#include "gpu/runtime.hpp"
#include "stats/noise.hpp"
#include "stats/sim.hpp"

namespace kv {

// `Params` and bindings 0 to 4 of the fixed-sample shader, with the per-draw
// fault flag (binding 6). The private flag that the generated guards and the
// loops raise, `draw_fault`, comes with the generator prelude.
extern const std::string_view kCountHeader;
// Binding 5, `times_buf`, of the temporal shader.
extern const std::string_view kTimesBinding;
extern const std::string_view kGeneratorPrelude;
extern const std::string_view kResidualBlock;
extern const std::string_view kReduceCountKernel;
// What a generated function needs in order to be validated alone.
extern const std::string_view kFaultDeclaration;

// Single precision and the work it can carry. The generated code bounds, next
// to every value, how far f32 arithmetic may have moved it from the same
// computation in exact arithmetic; the kernels then tell which draws single
// precision cannot decide. `precision_declarations` holds the constants, the
// private per-draw bound `draw_err`, the bound of each variable's lifted value
// (`var_err`, `variable_count` entries; none for 0) and the error functions.
std::string precision_declarations(std::size_t variable_count);
// The unit of every bound: 2^-23, twice the unit roundoff of f32, so that a
// bound stays one after its own rounding.
inline constexpr double kF32BoundUnit = 0x1p-23;
// A finite model parameter or signal value that f32 holds only as a
// subnormal, a zero or an infinity (1e-50, 1e39) cannot stand for itself on
// the device; zero and infinities are exact.
bool f32_holds(double value);
// The largest error of rounding any of `values` to f32, rounded up to an f32;
// values below the normal range count their whole size (a device may flush
// them to zero).
float f32_rounding_error(std::span<const double> values);

std::string atemporal_simulation_kernel(std::size_t variable_count);
std::string temporal_simulation_kernel(std::size_t time_points, std::size_t variable_count);

// Binomial draws loop once per trial in the shader; above this many trials
// the model has no GPU sampler.
inline constexpr std::uint64_t kGpuBinomialTrialLimit = 1024;
// The binomial's family code in the noise table; its first parameter is the
// number of trials.
inline constexpr std::uint32_t kGpuBinomialFamily = 15;

// A truncated normal whose bounds hold at least this share of its normal's
// mass is drawn by rejection from that normal (family 10): 256 tries all fail
// with probability below 2e-12. Below it the tail sampler (family 16) draws.
inline constexpr double kGpuTruncatedRejectionMass = 0.1;

struct GpuNoise {
  std::uint32_t family = 0;
  std::array<double, 4> params{};
};

// The family code and parameters of a model in the noise table.
GpuResult<GpuNoise> gpu_family(const NoiseModel& model);

// How far the shader's residual of a family may lie from the same formula
// evaluated exactly, in units of kF32BoundUnit: at most
// absolute + relative * |residual|. Table entries 6 and 7 of a slot carry
// these (scaled) for the fixed-sample kernels.
struct GpuResidualError {
  double absolute = 0.0;
  double relative = 0.0;
};
GpuResidualError gpu_residual_error(const GpuNoise& noise);

// The spread of a family's draws (its standard deviation or the scale that
// stands for it); 0 for a model that does not vary.
double gpu_noise_scale(const GpuNoise& noise);

// Parses and validates a WGSL module (CoreError::GpuTranspile on failure).
// Without a device to check on, the text passes: the run that follows fails
// on its own for want of a device.
Status validate_wgsl(std::string_view text);

// The same check for several texts of one run, on one device opened at the
// first check under `device_label`.
class WgslValidator {
 public:
  explicit WgslValidator(std::string_view device_label = "kavrel wgsl check");
  ~WgslValidator();
  WgslValidator(const WgslValidator&) = delete;
  WgslValidator& operator=(const WgslValidator&) = delete;
  Status check(std::string_view text);
  // The device the checks ran on, for the run that follows them: every other
  // device would mean enumerating the adapters again. Where the checks found
  // none, why it could not be opened; where no check ran, a device opened now.
  GpuResult<GpuDevice> take_device();

 private:
  struct Device;
  std::unique_ptr<Device> device_;
  std::optional<GpuError> failure_;  // why the checks' device did not open
  std::string label_;
  bool opened_ = false;
};

// The splitting header, model code and both kernels, validated (on
// `validator` when given); with D.
Result<std::pair<std::string, std::size_t>> splitting_shader_source(const SimModel& model, const Formula& predicate,
                                                                    std::span<const std::string> variables,
                                                                    WgslValidator* validator = nullptr);

}  // namespace kv
