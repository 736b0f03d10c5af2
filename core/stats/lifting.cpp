#include "stats/lifting.hpp"

#include <cmath>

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

std::size_t lift_values(const LiftEntry& entry, const double* in, double* out, std::size_t n, NoiseRng& rng) {
  const NoiseModel& model = entry.model;
  // A point mass draws nothing, so its loop needs no generator at all.
  if (const auto* d = std::get_if<noise::Dirac>(&model.kind)) {
    const double v = d->value;
    return combine(in, out, n, entry.interaction, [v] { return v; });
  }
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
  auto made = Trace::make(trace.times());
  if (!made) return fail(std::move(made.error()));
  Trace out = std::move(*made);
  for (const auto& [name, values] : trace.signals()) {
    const LiftEntry* e = entry(name);
    if (!e) {
      if (auto st = out.insert_signal(name, values); !st) return fail(std::move(st.error()));
      continue;
    }
    std::vector<double> lifted(values.size());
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
