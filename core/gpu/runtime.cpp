/*
 * Opens a WebGPU device through a wgpu-native library loaded at run time and wraps its handles in
 * move-only owners that release them on destruction. request_gpu_adapter creates an instance and
 * an adapter, request_gpu_device turns them into a device and queue, and GpuDevice then checks
 * shaders, builds programs, creates and binds buffers, and runs dispatches whose results it maps
 * back. The device keeps its instance alive through base, and a shared state records faults that
 * arrive outside any error scope. GpuPacer sizes each piece of work from the time the one before
 * took. A build without the headers never yields an adapter.
 */
#include "gpu/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "util/interrupt.hpp"

#if KAVREL_WITH_WGPU
#include <dlfcn.h>
#include <webgpu.h>
#include <wgpu.h>
#endif

namespace kv {

namespace {

// Guards configured_package, which set_gpu_package_dir writes and load_api reads; function-local
// statics are initialised on first use, so no order of static initialisation between files
// matters.
std::mutex& path_lock() {
  static std::mutex m;
  return m;
}
std::string& configured_package() {
  static std::string p;
  return p;
}

}  // namespace

// Takes effect only if called before the first load_api, which reads the directory once and never
// again.
void set_gpu_package_dir(std::string dir) {
  std::lock_guard<std::mutex> g(path_lock());
  configured_package() = std::move(dir);
}

// The probe opens and drops a whole device once per process; later calls return the cached answer
// even if a device would now open or fail.
bool gpu_available() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] { answer = probe_gpu(); });
  return answer;
}

namespace {

// A software device runs each workgroup on one thread of its own pool, as many
// threads as the machine has: a smaller piece would leave some of them idle.
std::uint64_t smallest_piece() { return std::max(1u, std::thread::hardware_concurrency()); }

// The first pieces are mostly the fixed cost of a submission, which
// understates the device's pace; a piece outgrows the one before at most
// this much.
constexpr std::uint64_t kPieceGrowth = 8;

}  // namespace

// Starts at the floor, one workgroup per hardware thread, or 1 when hardware_concurrency reports
// 0.
GpuPacer::GpuPacer(GpuPacing pacing) : pacing_(pacing), floor_(smallest_piece()), size_(floor_) {}

// The fixed size when pacing sets one, else the paced size, capped at
// kGpuMaxWorkgroupsPerDimension and at what remains, and never below 1, even when remaining is 0.
// Example: size_ 64 with 10 workgroups left gives 10.
std::uint32_t GpuPacer::next(std::uint64_t remaining) const {
  const std::uint64_t k = pacing_.fixed_workgroups != 0 ? pacing_.fixed_workgroups : size_;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      std::min(k, kGpuMaxWorkgroupsPerDimension), 1, std::max<std::uint64_t>(remaining, 1)));
}

// Fixed pacing ignores timings. Worked example with floor 8, size_ 64 and a target of 0.1 s: 64
// workgroups in 0.02 s fit 320, the limit is min(max, 64 × 8 = 512), so paced is 320 and size_
// becomes 320, already a multiple of 8.
void GpuPacer::record(std::uint64_t workgroups, double seconds) {
  if (pacing_.fixed_workgroups != 0 || workgroups == 0) return;
  // The workgroups that would have taken the target at the pace just seen.
  const double fit = seconds > 0.0 ? static_cast<double>(workgroups) * pacing_.target_seconds / seconds
                                   : static_cast<double>(kGpuMaxWorkgroupsPerDimension);
  // Growth is capped at kPieceGrowth times the larger of the piece and the current size, so one
  // quick piece dominated by submission cost cannot jump straight to the maximum.
  const double limit = static_cast<double>(
      std::min(kGpuMaxWorkgroupsPerDimension, std::max(workgroups, size_) * kPieceGrowth));
  // A zero elapsed time makes fit the maximum, which this clamp then lowers to the growth limit;
  // the floor keeps every piece at least one full round of threads.
  const auto paced = static_cast<std::uint64_t>(std::clamp(fit, static_cast<double>(floor_), limit));
  // The short last piece of a dispatch changes the pace only when it was slow.
  if (workgroups < size_ && paced >= size_) return;
  // Whole rounds of the software device's threads: a last round that keeps
  // only some of them busy would cost as much as a full one.
  size_ = std::max(floor_, paced / floor_ * floor_);
}

#if KAVREL_WITH_WGPU

namespace {

// The library version the headers describe (the major number of wgpu-native).
constexpr std::uint32_t kWgpuMajor = 29;
// Where the `wgpu` package keeps its copy of the library.
constexpr const char* kWgpuLibraryInPackage = "resources/libwgpu_native-release.so";

// The one list of entry points, expanded twice: into Api's fields and into the dlsym lookups in
// load_api, so a call added here gets both a field and a lookup.
#define KV_WGPU_FUNCTIONS(X)                                                                      \
  X(wgpuGetVersion)                                                                               \
  X(wgpuCreateInstance)                                                                           \
  X(wgpuInstanceRequestAdapter)                                                                   \
  X(wgpuInstanceProcessEvents)                                                                    \
  X(wgpuInstanceRelease)                                                                          \
  X(wgpuAdapterRequestDevice)                                                                     \
  X(wgpuAdapterRelease)                                                                           \
  X(wgpuDeviceGetQueue)                                                                           \
  X(wgpuDeviceRelease)                                                                            \
  X(wgpuQueueRelease)                                                                             \
  X(wgpuDevicePushErrorScope)                                                                     \
  X(wgpuDevicePopErrorScope)                                                                      \
  X(wgpuDeviceCreateShaderModule)                                                                 \
  X(wgpuShaderModuleRelease)                                                                      \
  X(wgpuDeviceCreateBindGroupLayout)                                                              \
  X(wgpuBindGroupLayoutRelease)                                                                   \
  X(wgpuDeviceCreatePipelineLayout)                                                               \
  X(wgpuPipelineLayoutRelease)                                                                    \
  X(wgpuDeviceCreateComputePipeline)                                                              \
  X(wgpuComputePipelineRelease)                                                                   \
  X(wgpuDeviceCreateBuffer)                                                                       \
  X(wgpuBufferRelease)                                                                            \
  X(wgpuBufferGetMappedRange)                                                                     \
  X(wgpuBufferGetConstMappedRange)                                                                \
  X(wgpuBufferUnmap)                                                                              \
  X(wgpuBufferMapAsync)                                                                           \
  X(wgpuBufferGetSize)                                                                            \
  X(wgpuQueueWriteBuffer)                                                                         \
  X(wgpuDeviceCreateBindGroup)                                                                    \
  X(wgpuBindGroupRelease)                                                                         \
  X(wgpuDeviceCreateCommandEncoder)                                                               \
  X(wgpuCommandEncoderBeginComputePass)                                                           \
  X(wgpuComputePassEncoderSetPipeline)                                                            \
  X(wgpuComputePassEncoderSetBindGroup)                                                           \
  X(wgpuComputePassEncoderDispatchWorkgroups)                                                     \
  X(wgpuComputePassEncoderEnd)                                                                    \
  X(wgpuComputePassEncoderRelease)                                                                \
  X(wgpuCommandEncoderCopyBufferToBuffer)                                                         \
  X(wgpuCommandEncoderFinish)                                                                     \
  X(wgpuCommandEncoderRelease)                                                                    \
  X(wgpuCommandBufferRelease)                                                                     \
  X(wgpuQueueSubmitForIndex)                                                                      \
  X(wgpuDevicePoll)

// Pointers typed from the header declarations; load_api copies a set into its static only when
// every lookup succeeded.
struct Api {
#define KV_FIELD(name) decltype(&::name) name = nullptr;
  KV_WGPU_FUNCTIONS(KV_FIELD)
#undef KV_FIELD
};

// The library stays loaded for the life of the process: its handles may be
// released from any later call.
const Api* load_api() {
  static std::once_flag once;
  static Api api;
  static bool ok = false;
  // Candidates are tried in order: the configured package, a package beside this module, then the
  // build-time default. A failed search is final for the process, because call_once does not run
  // the lambda again.
  std::call_once(once, [] {
    std::vector<std::string> candidates;
    {
      // Read under the lock because set_gpu_package_dir may write it from another thread.
      std::lock_guard<std::mutex> g(path_lock());
      if (!configured_package().empty()) candidates.push_back(configured_package() + "/" + kWgpuLibraryInPackage);
    }
    // Failing that, a `wgpu` package beside the module, where pip installs the
    // module's dependency.
    Dl_info self{};
    // dladdr on a function of this module yields the path of the shared object that holds it.
    if (dladdr(reinterpret_cast<void*>(&set_gpu_package_dir), &self) != 0 && self.dli_fname) {
      std::string_view file(self.dli_fname);
      if (auto slash = file.find_last_of('/'); slash != std::string_view::npos)
        candidates.push_back(std::string(file.substr(0, slash)) + "/wgpu/" + kWgpuLibraryInPackage);
    }
#ifdef KAVREL_WGPU_LIBRARY
    candidates.emplace_back(KAVREL_WGPU_LIBRARY);
#endif
    for (const auto& path : candidates) {
      // RTLD_NOW resolves every symbol before any call; RTLD_LOCAL keeps the library's symbols out
      // of the global namespace.
      void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib) continue;
      Api a;
      bool all = true;
#define KV_LOAD(name)                                                  \
  a.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));     \
  all = all && a.name != nullptr;
      KV_WGPU_FUNCTIONS(KV_LOAD)
#undef KV_LOAD
      if (!all || (a.wgpuGetVersion() >> 24) != kWgpuMajor) {
        dlclose(lib);
        continue;
      }
      api = a;
      ok = true;
      return;
    }
  });
  // nullptr means no candidate loaded, and every caller then reports no adapter.
  return ok ? &api : nullptr;
}

// The view points into the caller's string; each use here passes it to a call made while that
// string is still alive.
WGPUStringView view(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }
// An absent label becomes a null view with length WGPU_STRLEN, the API's spelling of no string.
WGPUStringView opt_view(std::optional<std::string_view> s) {
  return s ? view(*s) : WGPUStringView{nullptr, WGPU_STRLEN};
}
// Null data gives an empty string; a length of WGPU_STRLEN marks NUL-terminated text, otherwise
// the length is exact.
std::string text(WGPUStringView v) {
  if (!v.data) return {};
  if (v.length == WGPU_STRLEN) return std::string(v.data);
  return std::string(v.data, v.length);
}

}  // namespace

// The adapter is released before the instance that created it.
struct GpuInstanceHandles {
  const Api* api = nullptr;
  WGPUInstance instance = nullptr;
  WGPUAdapter adapter = nullptr;
  ~GpuInstanceHandles() {
    if (adapter) api->wgpuAdapterRelease(adapter);
    if (instance) api->wgpuInstanceRelease(instance);
  }
};

// Errors that no scope caught land here instead of ending the process.
struct GpuDeviceState {
  // Taken by the two device callbacks and by device_fault; the lost callback is registered with
  // AllowSpontaneous and may run at any time.
  std::mutex lock;
  // Only the first fault is kept; later ones leave it unchanged.
  std::optional<std::string> fault;
};

// state sits behind its own pointer so that its address, passed to the callbacks as userdata,
// stays fixed for the device's whole life.
struct GpuDeviceHandles {
  const Api* api = nullptr;
  std::unique_ptr<GpuInstanceHandles> base;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  std::unique_ptr<GpuDeviceState> state = std::make_unique<GpuDeviceState>();
  ~GpuDeviceHandles() {
    // The queue goes before the device, and both go before the instance and adapter in base. state
    // is a member destroyed after this body has run, so a callback fired by these releases still
    // finds it.
    if (queue) api->wgpuQueueRelease(queue);
    if (device) api->wgpuDeviceRelease(device);
    // The lost callback may run during the release; keep its state until after.
    base.reset();
  }
};

// Pipelines keep the order of GpuProgramSpec::pipelines, and GpuDispatch::pipeline indexes this
// vector.
struct GpuProgramHandles {
  const Api* api = nullptr;
  WGPUBindGroupLayout layout = nullptr;
  std::vector<WGPUComputePipeline> pipelines;
  ~GpuProgramHandles() {
    for (auto p : pipelines)
      if (p) api->wgpuComputePipelineRelease(p);
    if (layout) api->wgpuBindGroupLayoutRelease(layout);
  }
};

// size is recorded at creation so that GpuBuffer::size needs no library call and also works in the
// build without WebGPU.
struct GpuBufferHandle {
  const Api* api = nullptr;
  WGPUBuffer buffer = nullptr;
  std::uint64_t size = 0;
  ~GpuBufferHandle() {
    if (buffer) api->wgpuBufferRelease(buffer);
  }
};

struct GpuBindGroupHandle {
  const Api* api = nullptr;
  WGPUBindGroup group = nullptr;
  ~GpuBindGroupHandle() {
    if (group) api->wgpuBindGroupRelease(group);
  }
};

namespace {

bool environment_has(const char* name) { return std::getenv(name) != nullptr; }

// Mesa's implicit Vulkan layer VK_LAYER_MESA_device_select asks Wayland which
// GPU drives the display on every enumeration of physical devices, and where
// no Wayland session can be found (no XDG_RUNTIME_DIR: containers, CI,
// servers) libwayland writes an error line to stderr each time. Without
// Wayland the layer only reorders adapters of one type (by X11 or the boot
// GPU); the instance orders adapters by type itself. The loader settles an
// instance's layers when the instance is created, so the layer's own switch
// is set for just that moment, and only when the user has configured neither
// the layer nor a Wayland connection. GPU runs are made on the calling thread
// under the interpreter lock while no worker of ours runs, so nothing of ours
// reads the environment meanwhile.
class QuietDeviceSelect {
 public:
  // Leaves the environment untouched when the user has set any of the layer's switches or
  // WAYLAND_SOCKET, or when XDG_RUNTIME_DIR or WAYLAND_DISPLAY is an absolute path.
  QuietDeviceSelect() {
    if (environment_has("NODEVICE_SELECT") || environment_has("MESA_VK_DEVICE_SELECT") ||
        environment_has("MESA_VK_DEVICE_SELECT_FORCE_DEFAULT_DEVICE") || environment_has("WAYLAND_SOCKET"))
      return;
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const bool wayland_reachable =
        (runtime_dir && runtime_dir[0] == '/') || (display && display[0] == '/');
    if (wayland_reachable) return;
    // An overwrite flag of 0 never replaces an existing value; set_ records whether this object
    // set it, so the destructor removes only a value it added itself.
    set_ = setenv("NODEVICE_SELECT", "1", 0) == 0;
  }
  ~QuietDeviceSelect() {
    if (set_) unsetenv("NODEVICE_SELECT");
  }
  QuietDeviceSelect(const QuietDeviceSelect&) = delete;
  QuietDeviceSelect& operator=(const QuietDeviceSelect&) = delete;

 private:
  bool set_ = false;
};

}  // namespace

// Returns nullopt when the library did not load, the instance could not be created or no adapter
// was given; on each of these exits h releases whatever it already holds.
std::optional<GpuAdapter> request_gpu_adapter() {
  const Api* api = load_api();
  if (!api) return std::nullopt;
  auto h = std::make_unique<GpuInstanceHandles>();
  h->api = api;
  WGPUInstanceExtras extras{};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  // Only these backends are enumerated; the high-performance preference below picks among them.
  extras.backends = WGPUInstanceBackend_Vulkan | WGPUInstanceBackend_GL | WGPUInstanceBackend_DX12;
  WGPUInstanceDescriptor idesc = WGPU_INSTANCE_DESCRIPTOR_INIT;
  idesc.nextInChain = &extras.chain;
  {
    QuietDeviceSelect quiet;
    h->instance = api->wgpuCreateInstance(&idesc);
  }
  if (!h->instance) return std::nullopt;

  // Lives in this frame; the loop below spins until the callback has filled it, so the callback
  // never runs after this function returns.
  struct Answer {
    bool done = false;
    WGPUAdapter adapter = nullptr;
  } answer;
  WGPURequestAdapterOptions opts = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  opts.powerPreference = WGPUPowerPreference_HighPerformance;
  opts.forceFallbackAdapter = false;
  WGPURequestAdapterCallbackInfo cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowProcessEvents;
  cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* u1, void*) {
    auto* a = static_cast<Answer*>(u1);
    a->done = true;
    if (status == WGPURequestAdapterStatus_Success) a->adapter = adapter;
  };
  cb.userdata1 = &answer;
  // In AllowProcessEvents mode the callback runs only inside wgpuInstanceProcessEvents, so the
  // loop below drives it; the wait has no timeout.
  api->wgpuInstanceRequestAdapter(h->instance, &opts, cb);
  while (!answer.done) api->wgpuInstanceProcessEvents(h->instance);
  if (!answer.adapter) return std::nullopt;
  h->adapter = answer.adapter;
  return GpuAdapter(std::move(h));
}

// Consumes the adapter: its instance handles move into the device's base once the device exists,
// and on failure they are released when base goes out of scope.
GpuResult<GpuDevice> request_gpu_device(GpuAdapter adapter, std::optional<std::string_view> label) {
  std::unique_ptr<GpuInstanceHandles> base = adapter.take();
  const Api* api = base->api;
  auto h = std::make_unique<GpuDeviceHandles>();
  h->api = api;

  struct Answer {
    bool done = false;
    WGPUDevice device = nullptr;
    std::string message;
  } answer;
  WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
  desc.label = opt_view(label);
  desc.requiredFeatureCount = 0;
  desc.requiredLimits = nullptr;
  // Destroyed and CallbackCancelled follow this code's own release of the device, so they record
  // no fault.
  desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
  desc.deviceLostCallbackInfo.callback = [](WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message,
                                            void* u1, void*) {
    if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
    auto* s = static_cast<GpuDeviceState*>(u1);
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->fault) s->fault = "device lost: " + text(message);
  };
  // The callbacks get the state's address, not h's, which stays valid until the handles are
  // destroyed.
  desc.deviceLostCallbackInfo.userdata1 = h->state.get();
  // Errors raised outside any pushed scope land here; only the first message is kept, and it later
  // surfaces through device_fault.
  desc.uncapturedErrorCallbackInfo.callback = [](WGPUDevice const*, WGPUErrorType, WGPUStringView message, void* u1,
                                                 void*) {
    auto* s = static_cast<GpuDeviceState*>(u1);
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->fault) s->fault = text(message);
  };
  desc.uncapturedErrorCallbackInfo.userdata1 = h->state.get();
  WGPURequestDeviceCallbackInfo cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowProcessEvents;
  cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* u1, void*) {
    auto* a = static_cast<Answer*>(u1);
    a->done = true;
    if (status == WGPURequestDeviceStatus_Success)
      a->device = device;
    else
      a->message = text(message);
  };
  cb.userdata1 = &answer;
  api->wgpuAdapterRequestDevice(base->adapter, &desc, cb);
  while (!answer.done) api->wgpuInstanceProcessEvents(base->instance);
  // The failed request carries the library's message; base releases the adapter and instance on
  // this return.
  if (!answer.device) return std::unexpected(GpuError::device_request(answer.message));
  h->device = answer.device;
  h->queue = api->wgpuDeviceGetQueue(h->device);
  h->base = std::move(base);
  return GpuDevice(std::move(h));
}

namespace {

// Pops the scope opened by the caller and waits for its answer.
std::optional<std::string> pop_scope(GpuDeviceHandles& h) {
  struct Answer {
    bool done = false;
    std::optional<std::string> error;
  } answer;
  WGPUPopErrorScopeCallbackInfo cb = WGPU_POP_ERROR_SCOPE_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowProcessEvents;
  cb.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u1, void*) {
    auto* a = static_cast<Answer*>(u1);
    a->done = true;
    if (status != WGPUPopErrorScopeStatus_Success)
      a->error = "error scope failed: " + text(message);
    else if (type != WGPUErrorType_NoError)
      a->error = text(message);
  };
  cb.userdata1 = &answer;
  h.api->wgpuDevicePopErrorScope(h.device, cb);
  // Processing events alone may not finish the pop; a blocking poll then lets the device complete
  // its queued work before events are processed again.
  while (!answer.done) {
    h.api->wgpuInstanceProcessEvents(h.base->instance);
    if (!answer.done) h.api->wgpuDevicePoll(h.device, true, nullptr);
  }
  return answer.error;
}

// The result may be null; callers release only a non-null module and learn the reason from the
// surrounding error scope.
WGPUShaderModule make_module(GpuDeviceHandles& h, std::string_view source, std::string_view label) {
  WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
  wgsl.code = view(source);
  WGPUShaderModuleDescriptor desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  desc.nextInChain = &wgsl.chain;
  desc.label = view(label);
  return h.api->wgpuDeviceCreateShaderModule(h.device, &desc);
}

}  // namespace

// Compiles inside a validation scope and discards the module: the result is the validation
// message, or nullopt when the source compiled.
std::optional<std::string> GpuDevice::check_shader(std::string_view source, std::string_view label) {
  auto& h = *h_;
  h.api->wgpuDevicePushErrorScope(h.device, WGPUErrorFilter_Validation);
  WGPUShaderModule module = make_module(h, source, label);
  auto error = pop_scope(h);
  if (module) h.api->wgpuShaderModuleRelease(module);
  return error;
}

std::expected<GpuProgram, std::string> GpuDevice::build_program(const GpuProgramSpec& spec) {
  auto& h = *h_;
  const Api* api = h.api;
  // One validation scope spans the module, the layout and every pipeline, so the single pop below
  // reports a failure from any of them.
  api->wgpuDevicePushErrorScope(h.device, WGPUErrorFilter_Validation);
  WGPUShaderModule module = make_module(h, spec.shader, spec.module_label);

  // One entry per binding; every entry is a compute-visible buffer with no dynamic offset and no
  // minimum size.
  std::vector<WGPUBindGroupLayoutEntry> entries;
  for (std::size_t i = 0; i < spec.bindings.size(); ++i) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = spec.bindings[i].first;
    e.visibility = WGPUShaderStage_Compute;
    e.buffer.hasDynamicOffset = false;
    e.buffer.minBindingSize = 0;
    switch (spec.bindings[i].second) {
      case GpuBinding::Uniform: e.buffer.type = WGPUBufferBindingType_Uniform; break;
      case GpuBinding::Storage: e.buffer.type = WGPUBufferBindingType_Storage; break;
      case GpuBinding::ReadOnlyStorage: e.buffer.type = WGPUBufferBindingType_ReadOnlyStorage; break;
    }
    entries.push_back(e);
  }
  auto p = std::make_unique<GpuProgramHandles>();
  p->api = api;
  WGPUBindGroupLayoutDescriptor ldesc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  ldesc.label = view(spec.layout_label);
  ldesc.entryCount = entries.size();
  ldesc.entries = entries.data();
  // The layout belongs to p, so any failed return drops it. The pipeline layout and module are
  // needed only while the pipelines are created and are released after the pop.
  p->layout = api->wgpuDeviceCreateBindGroupLayout(h.device, &ldesc);

  WGPUPipelineLayoutDescriptor pdesc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  pdesc.label = view(spec.pipeline_layout_label);
  pdesc.bindGroupLayoutCount = 1;
  pdesc.bindGroupLayouts = &p->layout;
  WGPUPipelineLayout playout = api->wgpuDeviceCreatePipelineLayout(h.device, &pdesc);

  for (const auto& [label, entry] : spec.pipelines) {
    WGPUComputePipelineDescriptor cdesc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    cdesc.label = view(label);
    cdesc.layout = playout;
    cdesc.compute.module = module;
    cdesc.compute.entryPoint = view(entry);
    // A failed creation can push a null pipeline, which the destructor skips; the scope's error
    // then fails the whole build.
    p->pipelines.push_back(api->wgpuDeviceCreateComputePipeline(h.device, &cdesc));
  }
  auto error = pop_scope(h);
  if (playout) api->wgpuPipelineLayoutRelease(playout);
  if (module) api->wgpuShaderModuleRelease(module);
  // On error p is dropped, releasing the layout and any pipelines already made.
  if (error) return std::unexpected(std::move(*error));
  return GpuProgram(std::move(p));
}

// With contents, the buffer is mapped at creation, filled and unmapped before return, copying the
// smaller of the contents' size and size. Without contents it is created unmapped.
GpuBuffer GpuDevice::create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage,
                                   std::span<const std::byte> contents) {
  auto& h = *h_;
  auto b = std::make_unique<GpuBufferHandle>();
  b->api = h.api;
  b->size = size;
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = view(label);
  desc.size = size;
  desc.usage = usage;
  desc.mappedAtCreation = !contents.empty();
  b->buffer = h.api->wgpuDeviceCreateBuffer(h.device, &desc);
  if (b->buffer && !contents.empty()) {
    void* dst = h.api->wgpuBufferGetMappedRange(b->buffer, 0, size);
    if (dst) std::memcpy(dst, contents.data(), std::min<std::uint64_t>(contents.size(), size));
    h.api->wgpuBufferUnmap(b->buffer);
  }
  return GpuBuffer(std::move(b));
}

// A queued write, which WebGPU orders before any later submission on the same queue; this is how a
// changed first_group reaches the next piece.
void GpuDevice::write_buffer(GpuBuffer& buffer, std::uint64_t offset, std::span<const std::byte> data) {
  auto& h = *h_;
  h.api->wgpuQueueWriteBuffer(h.queue, buffer.handle().buffer, offset, data.data(), data.size());
}

// Each buffer is bound whole at offset 0 to its number, and the numbers must match the layout
// built from the same spec.
GpuBindGroup GpuDevice::bind(std::string_view label, GpuProgram& program,
                             std::span<const std::pair<std::uint32_t, GpuBuffer*>> buffers) {
  auto& h = *h_;
  std::vector<WGPUBindGroupEntry> entries;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    WGPUBindGroupEntry e = WGPU_BIND_GROUP_ENTRY_INIT;
    e.binding = buffers[i].first;
    e.buffer = buffers[i].second->handle().buffer;
    e.offset = 0;
    e.size = WGPU_WHOLE_SIZE;
    entries.push_back(e);
  }
  WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  desc.label = view(label);
  desc.layout = program.handles().layout;
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  auto g = std::make_unique<GpuBindGroupHandle>();
  g->api = h.api;
  g->group = h.api->wgpuDeviceCreateBindGroup(h.device, &desc);
  return GpuBindGroup(std::move(g));
}

// Records each dispatch as its own compute pass, in the given order, then each copy, submits
// everything at once, and maps readback to return its first `bytes` bytes. Later passes in the
// same submission see the earlier ones' writes, so a reduce pass reads what the simulation pass
// wrote.
std::expected<std::vector<std::byte>, GpuReadFailure> GpuDevice::run_and_read(
    std::string_view encoder_label, GpuProgram& program, GpuBindGroup& group, std::span<const GpuDispatch> dispatches,
    std::span<const GpuCopy> copies, GpuBuffer& readback, std::uint64_t bytes) {
  auto& h = *h_;
  const Api* api = h.api;
  WGPUCommandEncoderDescriptor edesc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  edesc.label = view(encoder_label);
  WGPUCommandEncoder encoder = api->wgpuDeviceCreateCommandEncoder(h.device, &edesc);
  for (const auto& d : dispatches) {
    WGPUComputePassDescriptor cdesc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    cdesc.label = view(d.pass_label);
    WGPUComputePassEncoder pass = api->wgpuCommandEncoderBeginComputePass(encoder, &cdesc);
    api->wgpuComputePassEncoderSetPipeline(pass, program.handles().pipelines[d.pipeline]);
    api->wgpuComputePassEncoderSetBindGroup(pass, 0, group.handle().group, 0, nullptr);
    // Only the x dimension is used, so the workgroup count must stay within the per-dimension
    // limit that GpuPacer::next enforces.
    api->wgpuComputePassEncoderDispatchWorkgroups(pass, d.workgroups, 1, 1);
    api->wgpuComputePassEncoderEnd(pass);
    api->wgpuComputePassEncoderRelease(pass);
  }
  for (const auto& c : copies)
    api->wgpuCommandEncoderCopyBufferToBuffer(encoder, c.source->handle().buffer, c.source_offset,
                                              c.destination->handle().buffer, c.destination_offset, c.bytes);
  WGPUCommandBufferDescriptor bdesc = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
  WGPUCommandBuffer commands = api->wgpuCommandEncoderFinish(encoder, &bdesc);
  api->wgpuCommandEncoderRelease(encoder);
  // The submission index lets the blocking poll below wait for exactly this work.
  WGPUSubmissionIndex index = api->wgpuQueueSubmitForIndex(h.queue, 1, &commands);
  api->wgpuCommandBufferRelease(commands);

  // The mapping's answer outlives this call when the call gives up before the
  // library has answered: the callback then frees it.
  struct Answer {
    bool done = false;
    bool ok = false;
    bool abandoned = false;
    std::string message;
  };
  // Allocated on the heap because an abandoned mapping's callback can run after this call returns;
  // either give_up or that callback deletes it, never both.
  auto* answer = new Answer;
  WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowProcessEvents;
  cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) {
    auto* a = static_cast<Answer*>(u1);
    if (a->abandoned) {
      delete a;
      return;
    }
    a->done = true;
    a->ok = status == WGPUMapAsyncStatus_Success;
    if (!a->ok) a->message = text(message);
  };
  cb.userdata1 = answer;
  WGPUBuffer rb = readback.handle().buffer;
  // Maps the whole readback buffer even when fewer bytes are wanted.
  api->wgpuBufferMapAsync(rb, WGPUMapMode_Read, 0, readback.size(), cb);
  // A submission can run for minutes on a software device: wait for its
  // mapping in short sleeps, polling for an interruption between them. An
  // interrupted call leaves at once; the device finishes the abandoned work on
  // its own.
  bool left = false;
  // The sleeps stay short: a run of many small submissions (splitting levels)
  // would otherwise wait out most of a sleep after each.
  for (auto pause = std::chrono::microseconds(20);; pause = std::min(2 * pause, std::chrono::microseconds(500))) {
    // Each round polls without blocking and then processes events so that the map callback can
    // run; the pause doubles 20, 40, 80, 160, 320, then stays at 500 µs.
    api->wgpuDevicePoll(h.device, false, nullptr);
    api->wgpuInstanceProcessEvents(h.base->instance);
    // A device fault also ends the wait, since the mapping may then never complete.
    if (answer->done || device_fault()) break;
    if (interrupted()) {
      left = true;
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  // Not interrupted: block until this submission has finished.
  if (!left) api->wgpuDevicePoll(h.device, true, &index);
  api->wgpuInstanceProcessEvents(h.base->instance);
  // The map completes with the submission; a second blocking poll covers a
  // library that finishes the mapping one step later. An interrupted call
  // does not wait for the submission at all.
  if (!answer->done && !left) {
    api->wgpuDevicePoll(h.device, true, nullptr);
    api->wgpuInstanceProcessEvents(h.base->instance);
  }
  // Frees the answer at once when its callback has already run; otherwise marks it abandoned and
  // unmaps, so the library ends the mapping and the callback deletes it.
  auto give_up = [&](GpuReadFailure::Stage stage, std::string message) {
    if (answer->done) {
      delete answer;
    } else {
      answer->abandoned = true;
      // Ends the pending mapping, whose callback then frees the answer.
      api->wgpuBufferUnmap(rb);
      api->wgpuInstanceProcessEvents(h.base->instance);
    }
    return std::unexpected(GpuReadFailure{stage, std::move(message)});
  };
  // Checked in this order: interruption, device fault, mapping never answered, mapping failed.
  // Each path goes through give_up, so the answer is freed exactly once.
  if (left) return give_up(GpuReadFailure::Stage::Poll, "interrupted");
  if (auto fault = device_fault()) return give_up(GpuReadFailure::Stage::Poll, *fault);
  if (!answer->done) return give_up(GpuReadFailure::Stage::Channel, "the mapping never completed");
  if (!answer->ok) return give_up(GpuReadFailure::Stage::Map, answer->message);
  delete answer;
  // Bytes past the buffer's size stay zero, because the vector value-initialises every byte before
  // the copy.
  const void* src = api->wgpuBufferGetConstMappedRange(rb, 0, readback.size());
  if (!src) {
    api->wgpuBufferUnmap(rb);
    return std::unexpected(GpuReadFailure{GpuReadFailure::Stage::Map, "the mapped range is not readable"});
  }
  std::vector<std::byte> out(bytes);
  std::memcpy(out.data(), src, std::min<std::uint64_t>(bytes, readback.size()));
  api->wgpuBufferUnmap(rb);
  return out;
}

// Returns a copy taken under the lock, since the callbacks may write the fault at the same time.
std::optional<std::string> GpuDevice::device_fault() const {
  std::lock_guard<std::mutex> g(h_->state->lock);
  return h_->state->fault;
}

#else  // no headers at build time: there is never an adapter

// Empty handle types let the owner classes compile; only the buffer keeps a field, its size.
struct GpuInstanceHandles {};
struct GpuDeviceHandles {};
struct GpuProgramHandles {};
struct GpuBufferHandle {
  std::uint64_t size = 0;
};
struct GpuBindGroupHandle {};

// With no adapter, no GpuDevice is ever made in this build; the methods below exist so the program
// still links.
std::optional<GpuAdapter> request_gpu_adapter() { return std::nullopt; }
GpuResult<GpuDevice> request_gpu_device(GpuAdapter, std::optional<std::string_view>) {
  return std::unexpected(GpuError::no_adapter());
}
// A shader check always passes and a program build always fails, so no dispatch is reached.
std::optional<std::string> GpuDevice::check_shader(std::string_view, std::string_view) { return std::nullopt; }
std::expected<GpuProgram, std::string> GpuDevice::build_program(const GpuProgramSpec&) {
  return std::unexpected(std::string("no GPU library"));
}
GpuBuffer GpuDevice::create_buffer(std::string_view, std::uint64_t size, std::uint32_t, std::span<const std::byte>) {
  auto b = std::make_unique<GpuBufferHandle>();
  b->size = size;
  return GpuBuffer(std::move(b));
}
void GpuDevice::write_buffer(GpuBuffer&, std::uint64_t, std::span<const std::byte>) {}
GpuBindGroup GpuDevice::bind(std::string_view, GpuProgram&, std::span<const std::pair<std::uint32_t, GpuBuffer*>>) {
  return GpuBindGroup(std::make_unique<GpuBindGroupHandle>());
}
std::expected<std::vector<std::byte>, GpuReadFailure> GpuDevice::run_and_read(std::string_view, GpuProgram&,
                                                                              GpuBindGroup&,
                                                                              std::span<const GpuDispatch>,
                                                                              std::span<const GpuCopy>, GpuBuffer&,
                                                                              std::uint64_t) {
  return std::unexpected(GpuReadFailure{GpuReadFailure::Stage::Poll, "no GPU library"});
}
std::optional<std::string> GpuDevice::device_fault() const { return std::nullopt; }

#endif

// No adapter maps to GpuError::no_adapter; a device failure keeps the library's message.
GpuResult<GpuDevice> open_gpu_device(std::optional<std::string_view> label) {
  auto adapter = request_gpu_adapter();
  if (!adapter) return std::unexpected(GpuError::no_adapter());
  return request_gpu_device(std::move(*adapter), label);
}

// The device opened for the probe is dropped as soon as the check is done.
bool probe_gpu() { return open_gpu_device(std::nullopt).has_value(); }

// The special members are defined here, where the handle structs are complete, because unique_ptr
// needs a complete type to destroy them.
GpuAdapter::GpuAdapter(std::unique_ptr<GpuInstanceHandles> h) : h_(std::move(h)) {}
GpuAdapter::GpuAdapter(GpuAdapter&&) noexcept = default;
GpuAdapter& GpuAdapter::operator=(GpuAdapter&&) noexcept = default;
GpuAdapter::~GpuAdapter() = default;
// Leaves the adapter empty; request_gpu_device calls it and moves the handles into the device.
std::unique_ptr<GpuInstanceHandles> GpuAdapter::take() { return std::move(h_); }
GpuDevice::GpuDevice(std::unique_ptr<GpuDeviceHandles> h) : h_(std::move(h)) {}
GpuDevice::GpuDevice(GpuDevice&&) noexcept = default;
GpuDevice& GpuDevice::operator=(GpuDevice&&) noexcept = default;
GpuDevice::~GpuDevice() = default;
GpuProgram::GpuProgram(std::unique_ptr<GpuProgramHandles> h) : h_(std::move(h)) {}
GpuProgram::GpuProgram(GpuProgram&&) noexcept = default;
GpuProgram& GpuProgram::operator=(GpuProgram&&) noexcept = default;
GpuProgram::~GpuProgram() = default;
GpuBuffer::GpuBuffer(std::unique_ptr<GpuBufferHandle> h) : h_(std::move(h)) {}
GpuBuffer::GpuBuffer(GpuBuffer&&) noexcept = default;
GpuBuffer& GpuBuffer::operator=(GpuBuffer&&) noexcept = default;
GpuBuffer::~GpuBuffer() = default;
// Valid only while the buffer holds a handle, so never on a moved-from buffer.
std::uint64_t GpuBuffer::size() const { return h_->size; }
GpuBindGroup::GpuBindGroup(std::unique_ptr<GpuBindGroupHandle> h) : h_(std::move(h)) {}
GpuBindGroup::GpuBindGroup(GpuBindGroup&&) noexcept = default;
GpuBindGroup& GpuBindGroup::operator=(GpuBindGroup&&) noexcept = default;
GpuBindGroup::~GpuBindGroup() = default;

}  // namespace kv
