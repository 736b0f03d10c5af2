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

// As `combine`, with the draws made `kBlock` at a time by `fill(block)`. Each
// block is combined without a branch and checked with one flag; results
// after a value that is not finite may be written too, but the lift has then
// failed and they are discarded with it.
template <class Fill>
std::size_t combine_blocks(const double* in, double* out, std::size_t n, NoiseInteraction how, Fill&& fill) {
  constexpr std::size_t kBlock = 256;
  double draws[kBlock];
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t len = std::min(kBlock, n - first);
    fill(std::span<double>(draws, len));
    const double* x = in + first;
    double* o = out + first;
    double bad = 0;  // a flag held in a double keeps the loop vectorisable
    if (how == NoiseInteraction::Additive) {
      for (std::size_t k = 0; k < len; ++k) {
        o[k] = x[k] + draws[k];
        bad = std::isfinite(o[k]) ? bad : 1.0;
      }
    } else {
      for (std::size_t k = 0; k < len; ++k) {
        o[k] = x[k] * draws[k];
        bad = std::isfinite(o[k]) ? bad : 1.0;
      }
    }
    if (bad != 0)
      for (std::size_t k = 0; k < len; ++k)
        if (!std::isfinite(o[k])) return first + k;
  }
  return n;
}

std::size_t lift_values(const LiftEntry& entry, const double* in, double* out, std::size_t n, NoiseRng& rng) {
  const NoiseModel& model = entry.model;
  // A point mass draws nothing, so its loop needs no generator at all.
  if (const auto* d = std::get_if<noise::Dirac>(&model.kind)) {
    const double v = d->value;
    return combine(in, out, n, entry.interaction, [v] { return v; });
  }
  // The common continuous kinds draw a block at a time through the generator's
  // bulk forms, which give the same sequence as one call per value. Draws left
  // in a block after a value that is not finite are never used: the lift has
  // failed and its draw is discarded.
  if (const auto* g = std::get_if<noise::Gaussian>(&model.kind))
    return combine_blocks(in, out, n, entry.interaction, [&](std::span<double> block) {
      rng.fill_standard_normal(block);
      for (double& z : block) z = z * g->std_dev + g->mean;
    });
  if (const auto* u = std::get_if<noise::Uniform>(&model.kind))
    return combine_blocks(in, out, n, entry.interaction, [&](std::span<double> block) {
      rng.fill_uniform(block);
      for (double& x : block) x = u->low + (u->high - u->low) * x;
    });
  return combine(in, out, n, entry.interaction, [&] { return model.sample(rng); });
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
  // The times of a trace are valid: copied without checking them again.
  Trace out = Trace::from_valid_times(trace.times());
  for (const auto& [name, values] : trace.signals()) {
    const LiftEntry* e = entry(name);
    if (!e) {
      if (auto st = out.insert_signal(name, values); !st) return fail(std::move(st.error()));
      continue;
    }
    std::vector<double> lifted;
    reserve_values(lifted, values.size());
    lifted.resize(values.size());
    const std::size_t done = lift_values(*e, values.data(), lifted.data(), values.size(), rng);
    // The draws stop at the first value that is not finite; inserting the
    // vector reports that value.
    if (done != values.size()) return fail(CoreError::non_finite("value", lifted[done]));
    if (auto st = out.insert_signal(name, std::move(lifted)); !st) return fail(std::move(st.error()));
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
    const std::size_t done = lift_values(*e, values.data(), dest->data(), values.size(), rng);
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
