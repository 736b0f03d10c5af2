#include "stats/lifting.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "util/memory.hpp"

namespace kv {

namespace {

// Lifts `n` values into `out`, one draw per value in order. Stops at the first
// result that is not finite, leaving it in out[j], and returns j; returns n
// when every result is finite.
template <class Draw>
std::size_t combine(const double* in, double* out, std::size_t n, NoiseInteraction how, Draw&& draw) {
  if (how == NoiseInteraction::Additive) {
    for (std::size_t j = 0; j < n; ++j) {
      const double r = in[j] + draw();
      out[j] = r;
      if (!std::isfinite(r)) return j;
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      const double r = in[j] * draw();
      out[j] = r;
      if (!std::isfinite(r)) return j;
    }
  }
  return n;
}

// How standard draws become the model's: z * scale + offset (Gaussian) or
// offset + scale * u (uniform), each in the order the single-draw forms use.
struct Shape {
  bool scale_first;
  double scale, offset;
};

// Shapes the standard draws in d[0..n) and combines them with x in place;
// true when a result is not finite. One pass over a block in the first-level
// cache, without a branch (the flag is held in a double), in the widest form
// the processor has; every form gives the same doubles.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
bool shape_and_combine(const double* __restrict x, double* __restrict d, std::size_t n, Shape shape,
                       bool multiply) {
  const double a = shape.scale, b = shape.offset;
  double bad = 0;
  auto run = [&](auto draw, auto join) {
    for (std::size_t k = 0; k < n; ++k) {
      d[k] = join(x[k], draw(d[k]));
      bad = std::isfinite(d[k]) ? bad : 1.0;
    }
  };
  auto scaled_first = [=](double z) { return z * a + b; };
  auto offset_first = [=](double u) { return b + a * u; };
  auto add = [](double v, double w) { return v + w; };
  auto mul = [](double v, double w) { return v * w; };
  if (shape.scale_first)
    multiply ? run(scaled_first, mul) : run(scaled_first, add);
  else
    multiply ? run(offset_first, mul) : run(offset_first, add);
  return bad != 0;
}

// As `combine`, with standard draws made `kBlock` at a time by `fill(block)`,
// shaped and combined in that block, which stays in the first-level cache:
// `room(first, len)` then gives where values first..first+len go, so a
// growing vector is filled block by block without zero-filling it first.
// Results after a value that is not finite may be written too, but the lift
// has then failed and they are discarded with it.
template <class Fill, class Room>
std::size_t combine_blocks(const double* in, std::size_t n, NoiseInteraction how, Shape shape, Fill&& fill,
                           Room&& room) {
  constexpr std::size_t kBlock = 256;
  alignas(64) double block[kBlock];
  const bool multiply = how == NoiseInteraction::Multiplicative;
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t len = std::min(kBlock, n - first);
    fill(std::span<double>(block, len));
    const bool bad = shape_and_combine(in + first, block, len, shape, multiply);
    std::copy_n(block, len, room(first, len));
    if (bad)
      for (std::size_t k = 0; k < len; ++k)
        if (!std::isfinite(block[k])) return first + k;
  }
  return n;
}

// Lifts in[0..n) into the storage given by `room` (see combine_blocks), in
// order; returns the index of the first result that is not finite, which is
// then in its place, or n.
template <class Room>
std::size_t lift_values(const LiftEntry& entry, const double* in, std::size_t n, NoiseRng& rng, Room&& room) {
  const NoiseModel& model = entry.model;
  // A point mass draws nothing, so its loop needs no generator at all.
  if (const auto* d = std::get_if<noise::Dirac>(&model.kind)) {
    const double v = d->value;
    return combine(in, room(0, n), n, entry.interaction, [v] { return v; });
  }
  // The common continuous kinds draw a block at a time through the generator's
  // bulk forms, which give the same sequence as one call per value. Draws left
  // in a block after a value that is not finite are never used: the lift has
  // failed and its draw is discarded.
  if (const auto* g = std::get_if<noise::Gaussian>(&model.kind))
    return combine_blocks(
        in, n, entry.interaction, Shape{true, g->std_dev, g->mean},
        [&](std::span<double> block) { rng.fill_standard_normal(block); }, room);
  // Bounds more than the largest double apart have no finite width to
  // shape with; the single-draw form takes those draws in halves.
  if (const auto* u = std::get_if<noise::Uniform>(&model.kind); u && std::isfinite(u->high - u->low))
    return combine_blocks(
        in, n, entry.interaction, Shape{false, u->high - u->low, u->low},
        [&](std::span<double> block) { rng.fill_uniform(block); }, room);
  return combine(in, room(0, n), n, entry.interaction, [&] { return model.sample(rng); });
}

}  // namespace

void LiftingRegistry::insert(std::string_view variable, NoiseModel model, NoiseInteraction interaction) {
  auto it = entries_.find(variable);
  if (it != entries_.end())
    it->second = LiftEntry{std::move(model), interaction};
  else
    entries_.emplace(std::string(variable), LiftEntry{std::move(model), interaction});
}

const LiftEntry* LiftingRegistry::entry(std::string_view variable) const {
  auto it = entries_.find(variable);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> LiftingRegistry::variable_names() const {
  std::vector<std::string_view> names;
  names.reserve(entries_.size());
  for (const auto& [name, e] : entries_) names.emplace_back(name);
  return names;
}

Result<Trace> LiftingRegistry::lift(const Trace& trace, std::uint64_t seed) const {
  NoiseRng rng(seed);
  // Times never change: the lifted trace shares them with its source.
  Trace out = Trace::sharing_times(trace);
  for (const auto& [name, values] : trace.signals()) {
    const LiftEntry* e = entry(name);
    std::vector<double> lifted;
    reserve_values(lifted, values.size());
    if (!e) {
      // Values of a valid trace: copied without checking them again.
      lifted.assign(values.begin(), values.end());
      out.insert_valid_signal(name, std::move(lifted));
      continue;
    }
    const std::size_t done = lift_values(*e, values.data(), values.size(), rng, [&](std::size_t first, std::size_t len) {
      lifted.resize(first + len);
      return lifted.data() + first;
    });
    // The draws stop at the first value that is not finite; that value is
    // the one reported. Every other value was checked as it was made.
    if (done != values.size()) return fail(CoreError::non_finite("value", lifted[done]));
    out.insert_valid_signal(name, std::move(lifted));
  }
  return out;
}

Status LiftingRegistry::lift_into(const Trace& base, NoiseRng& rng, Trace& output) const {
  if (entries_.empty()) return {};
  const std::size_t times = output.len();
  for (const auto& [name, values] : base.signals()) {
    const LiftEntry* e = entry(name);
    if (!e) continue;
    std::vector<double>* dest = output.signal_mut(name);
    if (!dest) return fail(CoreError::missing_variable(name));
    // Within the prepared storage this neither allocates nor frees.
    dest->resize(values.size());
    const std::size_t done = lift_values(*e, values.data(), values.size(), rng,
                                         [&](std::size_t first, std::size_t) { return dest->data() + first; });
    if (done != values.size()) {
      const double bad = (*dest)[done];
      dest->resize(done);
      return fail(CoreError::non_finite("value", bad));
    }
    if (dest->size() != times) return fail(CoreError::signal_length(name, times, dest->size()));
  }
  return {};
}

}  // namespace kv
