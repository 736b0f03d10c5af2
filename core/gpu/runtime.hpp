#pragma once
// The one way to a GPU: wgpu-native, loaded at run time. Nothing outside this
// pair of files sees the library's types. Every object here owns its handle
// and releases it when destroyed, so a run that fails half-way leaves nothing
// behind.
//
// When the library or its package is missing, or it is of another version,
// there is simply no adapter.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_error.hpp"

namespace kv {

// The directory of the installed `wgpu` package, whose copy of the library is
// tried first; then a package beside the module, then the location found when
// a build that stays in place was made. Takes effect only before the first use.
void set_gpu_package_dir(std::string dir);

// Whether an adapter is found and a device opens on it. Probed once per
// process under a once-guard; the answer is final.
bool gpu_available();

// WebGPU default limits that bound the shaders and buffers made here.
inline constexpr std::uint64_t kGpuMaxWorkgroupsPerDimension = 65535;
inline constexpr std::uint64_t kGpuMaxStorageBindingSize = 128ull << 20;
inline constexpr std::uint64_t kGpuMaxBufferSize = 256ull << 20;

struct GpuInstanceHandles;
struct GpuDeviceHandles;
struct GpuProgramHandles;
struct GpuBufferHandle;
struct GpuBindGroupHandle;

class GpuAdapter {
 public:
  GpuAdapter(GpuAdapter&&) noexcept;
  GpuAdapter& operator=(GpuAdapter&&) noexcept;
  ~GpuAdapter();
  explicit GpuAdapter(std::unique_ptr<GpuInstanceHandles> h);
  GpuInstanceHandles& handles() { return *h_; }
  std::unique_ptr<GpuInstanceHandles> take();

 private:
  std::unique_ptr<GpuInstanceHandles> h_;
};

// A fresh instance over every back end and its preferred adapter (high
// performance, no surface); none when there is no adapter.
std::optional<GpuAdapter> request_gpu_adapter();

enum class GpuBinding : std::uint8_t { Uniform, Storage, ReadOnlyStorage };

namespace gpu_usage {
inline constexpr std::uint32_t MapRead = 1, CopySrc = 4, CopyDst = 8, Uniform = 64, Storage = 128;
}

// A shader module's pipelines over one bind group layout.
struct GpuProgramSpec {
  std::string_view shader;
  std::string_view module_label;
  std::string_view layout_label;
  std::string_view pipeline_layout_label;
  std::vector<std::pair<std::uint32_t, GpuBinding>> bindings;  // (binding number, kind) in group 0
  // (pipeline label, entry point) pairs
  std::vector<std::pair<std::string_view, std::string_view>> pipelines;
};

class GpuProgram {
 public:
  GpuProgram(GpuProgram&&) noexcept;
  GpuProgram& operator=(GpuProgram&&) noexcept;
  ~GpuProgram();
  explicit GpuProgram(std::unique_ptr<GpuProgramHandles> h);
  GpuProgramHandles& handles() { return *h_; }

 private:
  std::unique_ptr<GpuProgramHandles> h_;
};

class GpuBuffer {
 public:
  GpuBuffer(GpuBuffer&&) noexcept;
  GpuBuffer& operator=(GpuBuffer&&) noexcept;
  ~GpuBuffer();
  explicit GpuBuffer(std::unique_ptr<GpuBufferHandle> h);
  GpuBufferHandle& handle() { return *h_; }
  std::uint64_t size() const;

 private:
  std::unique_ptr<GpuBufferHandle> h_;
};

class GpuBindGroup {
 public:
  GpuBindGroup(GpuBindGroup&&) noexcept;
  GpuBindGroup& operator=(GpuBindGroup&&) noexcept;
  ~GpuBindGroup();
  explicit GpuBindGroup(std::unique_ptr<GpuBindGroupHandle> h);
  GpuBindGroupHandle& handle() { return *h_; }

 private:
  std::unique_ptr<GpuBindGroupHandle> h_;
};

struct GpuDispatch {
  std::string_view pass_label;
  std::size_t pipeline;  // index into the program's pipelines
  std::uint32_t workgroups;
};

struct GpuCopy {
  GpuBuffer* source;
  std::uint64_t source_offset;
  GpuBuffer* destination;
  std::uint64_t destination_offset;
  std::uint64_t bytes;
};

// Where a read-back failed, with the library's text.
struct GpuReadFailure {
  enum class Stage : std::uint8_t { Poll, Channel, Map } stage;
  std::string message;
};

class GpuDevice {
 public:
  GpuDevice(GpuDevice&&) noexcept;
  GpuDevice& operator=(GpuDevice&&) noexcept;
  ~GpuDevice();
  explicit GpuDevice(std::unique_ptr<GpuDeviceHandles> h);

  // Shader module, layouts and pipelines inside one validation error scope;
  // the captured error's text on failure.
  std::expected<GpuProgram, std::string> build_program(const GpuProgramSpec& spec);
  // Only the shader module, inside a validation error scope: the captured
  // error's text, or none when the module was accepted.
  std::optional<std::string> check_shader(std::string_view text, std::string_view label);

  GpuBuffer create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage,
                          std::span<const std::byte> contents = {});
  void write_buffer(GpuBuffer& buffer, std::uint64_t offset, std::span<const std::byte> data);
  // Each (binding number, buffer) pair binds the whole buffer.
  GpuBindGroup bind(std::string_view label, GpuProgram& program,
                    std::span<const std::pair<std::uint32_t, GpuBuffer*>> buffers);

  // Records the dispatches (one compute pass each, the bind group at index 0)
  // and then the copies into one encoder, submits it, maps `readback`, and
  // waits for the mapping on the calling thread. Returns the first `bytes`
  // bytes of the mapped buffer.
  std::expected<std::vector<std::byte>, GpuReadFailure> run_and_read(std::string_view encoder_label,
                                                                     GpuProgram& program, GpuBindGroup& group,
                                                                     std::span<const GpuDispatch> dispatches,
                                                                     std::span<const GpuCopy> copies,
                                                                     GpuBuffer& readback, std::uint64_t bytes);

  // The first error no scope caught, or the device's loss, if any.
  std::optional<std::string> device_fault() const;

 private:
  std::unique_ptr<GpuDeviceHandles> h_;
};

// How the workgroups of one long dispatch are spread over submissions. A
// submission cannot be stopped once made: waiting for it, and releasing the
// device while it runs, keeps an interrupted call busy until it ends, and on
// some back ends the submission itself blocks. So a dispatch goes out in
// pieces of about `target_seconds`, each sized from the measured time of the
// one before. No result depends on the split: the kernels derive every draw
// from its own index.
//
// Each piece costs a round trip to the host and a wait for the slowest of the
// software device's threads: 10 to 20 ms on a busy machine, which at 0.1 s a
// piece took more than a tenth of the speed of long draws. At 0.2 s a piece
// that cost halves, and an interruption is still answered within a fraction
// of a second.
struct GpuPacing {
  double target_seconds = 0.2;
  // Nonzero: every piece has this many workgroups (the last of a dispatch
  // fewer), whatever it takes; for showing that the split changes nothing.
  std::uint32_t fixed_workgroups = 0;
};

class GpuPacer {
 public:
  explicit GpuPacer(GpuPacing pacing = {});
  // The workgroups of the next piece, 1 to `remaining` (at least 1).
  std::uint32_t next(std::uint64_t remaining) const;
  // What a piece of `workgroups` workgroups took, from submission to read-back.
  void record(std::uint64_t workgroups, double seconds);

 private:
  GpuPacing pacing_;
  std::uint64_t floor_;
  std::uint64_t size_;
};

// Opens a device on the adapter with no optional features and the default
// limits. The adapter is consumed: the device keeps what it needs.
GpuResult<GpuDevice> request_gpu_device(GpuAdapter adapter, std::optional<std::string_view> label);

// A device on the preferred adapter of a fresh instance (GpuError::NoAdapter
// when there is none). Each call enumerates the adapters anew.
GpuResult<GpuDevice> open_gpu_device(std::optional<std::string_view> label);

// Once-per-process probe: an adapter and a device on it.
bool probe_gpu();

}  // namespace kv
