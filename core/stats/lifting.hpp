#pragma once
// Trace lifting: per-signal noise models that turn a recorded trace into one
// random realisation of it. A lifted sample is value + draw or value * draw.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "signal/trace.hpp"
#include "stats/noise.hpp"
#include "stats/rng.hpp"

namespace kv {

struct LiftEntry {
  NoiseModel model;
  NoiseInteraction interaction = NoiseInteraction::Additive;
};

class LiftingRegistry {
 public:
  // Ordered like the signal map of a trace, so both can be walked together.
  using EntryMap = std::map<std::string, LiftEntry, std::less<>>;

  // Stores `model` under `variable`, replacing an entry of that name.
  void insert(std::string_view variable, NoiseModel model, NoiseInteraction interaction);

  bool is_empty() const { return entries_.empty(); }
  const EntryMap& entries() const { return entries_; }
  const LiftEntry* entry(std::string_view variable) const;
  // The registered names in map order, borrowed from the registry.
  std::vector<std::string_view> variable_names() const;

  // One lifted copy of `trace` from a generator seeded with `seed`. Draws go
  // signal by signal in name order, each signal's samples in time order; a
  // signal without an entry is copied and takes no draw.
  Result<Trace> lift(const Trace& trace, std::uint64_t seed) const;

  // The per-draw form of the sampling loops: `output` has the times and the
  // signal names of `base` (normally a copy of it kept per worker) and its
  // lifted signals are rewritten in place within their storage. Reads only
  // the registry and `base`, so any number of threads may run it at once,
  // each with its own `rng` and `output`. On failure `output` may hold a
  // partly lifted signal and the draw is to be discarded.
  Status lift_into(const Trace& base, NoiseRng& rng, Trace& output) const;

 private:
  EntryMap entries_;
};

}  // namespace kv
