#include "stats/rare_events.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "semantics/discrete.hpp"
#include "semantics/robustness.hpp"
#include "stats/rng.hpp"
#include "stats/smc.hpp"
#include "util/display.hpp"
#include "util/interrupt.hpp"

namespace kv {

namespace {

constexpr double kScoreBound = 1e12;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

double clamp_score(double s) { return std::isnan(s) ? s : std::clamp(s, -kScoreBound, kScoreBound); }

// The master's uniform integer below k (1 <= k < 2^32): the high half of k*x,
// and when the low half leaves room for a carry, a second word settles it.
std::uint64_t uniform_below(NoiseRng& rng, std::uint64_t k) {
  const std::uint64_t m = k * rng.next_u32();
  std::uint64_t result = m >> 32;
  const std::uint64_t low = m & 0xffffffffu;
  if (low > (std::uint64_t{1} << 32) - k) {
    const std::uint64_t high_y = (k * rng.next_u32()) >> 32;
    if (low + high_y > 0xffffffffu) result += 1;
  }
  return result;
}

// One trajectory. Record k (step k) has its state at states[ends[k-1] ..
// ends[k]) (from 0 for k = 0), its time and its score; the trajectory of
// record k is the states of records 0..k.
struct Particle {
  std::vector<double> states;
  std::vector<std::size_t> ends;
  std::vector<double> times;
  std::vector<double> scores;
  double score = 0.0;

  std::size_t records() const { return ends.size(); }
  std::span<const double> state(std::size_t k) const {
    const std::size_t begin = k == 0 ? 0 : ends[k - 1];
    return {states.data() + begin, ends[k] - begin};
  }
  void append(std::span<const double> state, double time, double s) {
    states.insert(states.end(), state.begin(), state.end());
    ends.push_back(states.size());
    times.push_back(time);
    scores.push_back(s);
  }
  // Records 0..b of `other`, keeping this particle's storage.
  void assign_prefix(const Particle& other, std::size_t b) {
    states.assign(other.states.begin(), other.states.begin() + static_cast<std::ptrdiff_t>(other.ends[b]));
    ends.assign(other.ends.begin(), other.ends.begin() + static_cast<std::ptrdiff_t>(b + 1));
    times.assign(other.times.begin(), other.times.begin() + static_cast<std::ptrdiff_t>(b + 1));
    scores.assign(other.scores.begin(), other.scores.begin() + static_cast<std::ptrdiff_t>(b + 1));
  }
};

// The scores of one run. State mode: the body is Always[0, inf) over an
// atemporal child, and a step's score is the running maximum of the child's
// score on single states. Trajectory mode: the body's score over the prefix.
class Scorer {
 public:
  Scorer(const Formula& body, const StochasticSystem& system) : body_(body), system_(system) {
    const auto* always = body.get_if<Formula::Always>();
    if (always && always->interval.lower == 0.0 && !always->interval.upper && is_atemporal(*always->body)) {
      child_ = always->body.get();
      point_ = *Trace::make({0.0});
      for (const std::string& name : system.variables) (void)point_.insert_signal(name, {0.0});
      for (const std::string& name : system.variables) columns_.push_back(point_.signal_mut(name));
    }
  }

  bool state_mode() const { return child_ != nullptr; }

  // The child's score on one state, unclamped; NaN when a value is missing or
  // not finite or the evaluation fails.
  double state_score(std::span<const double> state) {
    for (std::size_t v = 0; v < columns_.size(); ++v) {
      const double x = v < state.size() ? state[v] : kNaN;
      if (!std::isfinite(x)) return kNaN;
      (*columns_[v])[0] = x;
    }
    auto r = robustness_at_zero(*child_, point_);
    return r ? -*r : kNaN;
  }

  // The body's score over the particle's whole trajectory, clamped. Earlier
  // records were checked when they were made, so only the last one is checked
  // here; and only the samples up to the body's horizon are handed to the
  // evaluation, which reads no further: the value is the one of the whole
  // prefix.
  double trajectory_score(const Particle& p) {
    const std::size_t last = p.records() - 1;
    const double t = p.times[last];
    if (!std::isfinite(t) || (last > 0 && !(t > p.times[last - 1]))) return kNaN;
    std::span<const double> newest = p.state(last);
    const std::size_t vars = system_.variables.size();
    if (newest.size() < vars) return kNaN;
    for (std::size_t v = 0; v < vars; ++v)
      if (!std::isfinite(newest[v])) return kNaN;
    const std::size_t h = horizon_index(body_, 0, p.times, last + 1);
    Trace prefix = Trace::from_valid_times(std::vector<double>(p.times.begin(), p.times.begin() + (h + 1)));
    for (std::size_t v = 0; v < vars; ++v) {
      std::vector<double> column(h + 1);
      for (std::size_t k = 0; k <= h; ++k) column[k] = p.state(k)[v];
      if (!prefix.insert_signal(system_.variables[v], std::move(column))) return kNaN;
    }
    auto r = robustness_at_zero(body_, prefix);
    return r ? clamp_score(-*r) : kNaN;
  }

 private:
  const Formula& body_;
  const StochasticSystem& system_;
  const Formula* child_ = nullptr;
  Trace point_;
  std::vector<std::vector<double>*> columns_;
};

class Run {
 public:
  Run(const StochasticSystem& system, Scorer& scorer, double margin)
      : system_(system), scorer_(scorer), margin_(margin) {}

  std::uint64_t simulations = 0;

  // Simulates `p` onward from its last record until its score reaches the
  // margin or it holds the horizon's step; `x` is its running score.
  Status extend(Particle& p, double x, NoiseRng& rng, std::uint64_t index) {
    std::vector<double> next;
    while (p.records() <= system_.horizon) {
      const std::size_t last = p.records() - 1;
      const double previous = p.scores[last];
      if (previous >= margin_) break;
      ++simulations;
      const std::span<const double> state = p.state(last);
      next = system_.step(state, p.times[last], rng);
      double c;
      if (scorer_.state_mode()) {
        p.append(next, p.times[last] + system_.dt, 0.0);
        const double s = scorer_.state_score(next);
        c = std::isnan(s) || std::isnan(previous) ? kNaN : clamp_score(std::max(previous, s));
      } else {
        p.append(next, p.times[last] + system_.dt, 0.0);
        c = scorer_.trajectory_score(p);
      }
      if (!std::isfinite(c)) return fail(CoreError::splitting("score is not finite", index, last + 1));
      p.scores.back() = c;
      x = std::max(x, c);
    }
    p.score = x;
    return {};
  }

  // The first record and the rest of an initial particle.
  Status start(Particle& p, NoiseRng& rng, std::uint64_t index) {
    const std::vector<double> s0 = system_.init(rng);
    p.append(s0, 0.0, 0.0);
    const double score = scorer_.state_mode() ? clamp_score(scorer_.state_score(s0)) : scorer_.trajectory_score(p);
    if (!std::isfinite(score)) return fail(CoreError::splitting("score is not finite", index, 0));
    p.scores.back() = score;
    return extend(p, score, rng, index);
  }

 private:
  const StochasticSystem& system_;
  Scorer& scorer_;
  const double margin_;
};

// The smallest score. Scores are finite, and the sign of a zero minimum makes no
// difference to any comparison it enters, so four running minima may share the work.
double lowest(const std::vector<double>& scores) {
  double m[4] = {kInf, kInf, kInf, kInf};
  std::size_t i = 0;
  for (; i + 4 <= scores.size(); i += 4)
    for (int l = 0; l < 4; ++l) m[l] = scores[i + l] < m[l] ? scores[i + l] : m[l];
  for (; i < scores.size(); ++i) m[0] = scores[i] < m[0] ? scores[i] : m[0];
  return std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
}

// Refuses, before anything is simulated, a run whose particles could not be
// held: every particle may grow to horizon + 1 records of one state each.
void reserve_particles(std::vector<Particle>& particles, std::uint64_t n, const StochasticSystem& system) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  const double physical = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : kInf;
  const double records = static_cast<double>(system.horizon) + 1.0;
  const double per_record = (static_cast<double>(system.variables.size()) + 3.0) * sizeof(double);
  const double total = static_cast<double>(n) * (records * per_record + sizeof(Particle));
  if (!(total < physical) || n > particles.max_size())
    throw MemoryRefusal("particle count " + fmt_uint(n) +
                        " is too large for this machine's memory: each particle keeps a trajectory of up to " +
                        fmt_uint(system.horizon) + " steps");
  particles.resize(n);
}

}  // namespace

bool is_atemporal(const Formula& f) {
  switch (f.kind()) {
    case FormulaKind::Predicate: return true;
    case FormulaKind::Not: return is_atemporal(*f.get_if<Formula::Not>()->child);
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies: {
      const Formula::Children c = f.children();
      return is_atemporal(*c.items[0]) && is_atemporal(*c.items[1]);
    }
    default: return false;
  }
}

const char* unsafe_operator(const Formula& f) {
  switch (f.kind()) {
    case FormulaKind::Predicate: return nullptr;
    case FormulaKind::Not: return is_atemporal(*f.get_if<Formula::Not>()->child) ? nullptr : "not";
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Since: {
      const Formula::Children c = f.children();
      if (const char* name = unsafe_operator(*c.items[0])) return name;
      return unsafe_operator(*c.items[1]);
    }
    case FormulaKind::Implies: {
      const auto* i = f.get_if<Formula::Implies>();
      if (!is_atemporal(*i->left)) return "implies";
      return unsafe_operator(*i->right);
    }
    case FormulaKind::Always:
    case FormulaKind::Historically:
    case FormulaKind::Once: return unsafe_operator(*f.children().items[0]);
    case FormulaKind::Eventually: return "eventually";
    case FormulaKind::Until: return "until";
    case FormulaKind::Next: return "next";
    case FormulaKind::Probabilistic: return "P";
  }
  throw InternalFault("formula of unknown kind");
}

Result<RareEventResult> adaptive_multilevel_splitting(const Formula& formula, const StochasticSystem& system,
                                                      std::uint64_t n, double margin, std::uint64_t seed) {
  const auto* p = formula.get_if<Formula::Probabilistic>();
  if (!p) return fail(CoreError::needs_probabilistic());
  const Formula& body = *p->body;
  if (const char* name = unsafe_operator(body))
    return fail(CoreError::invalid_config(
        std::string("the inner formula must be safety shaped, so its robustness can only fall as a trajectory "
                    "grows and a violated prefix settles the run, but `") +
            name +
            "` does not qualify; write a shape like `always[0, 10](x < 8)`, or score trajectories from "
            "`StochasticSystem::simulate` directly to estimate a liveness formula",
        "rare-event splitting"));
  Scorer scorer(body, system);
  if (n < 2)
    return fail(CoreError::invalid_config("particle count must be at least two, since a level branches a survivor",
                                          "adaptive splitting"));

  std::vector<Particle> particles;
  reserve_particles(particles, n, system);
  // The particles' scores side by side: every level scans them all.
  std::vector<double> scores(n);
  Run run(system, scorer, margin);
  NoiseRng master(seed);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (interrupted()) return fail(CoreError::interrupted());
    NoiseRng rng(master.next_u64());
    if (auto st = run.start(particles[j], rng, j); !st) return fail(std::move(st.error()));
    scores[j] = particles[j].score;
  }

  double estimate = 1.0;
  const std::uint64_t cap = 28 * n;
  std::uint64_t replacements = 0;
  std::vector<std::uint64_t> survivors, discarded;
  while (replacements < cap) {
    const double g = lowest(scores);
    if (g >= margin) break;
    survivors.clear();
    discarded.clear();
    for (std::uint64_t j = 0; j < n; ++j) (scores[j] > g ? survivors : discarded).push_back(j);
    if (survivors.empty()) {
      estimate = 0.0;
      break;
    }
    estimate *= static_cast<double>(survivors.size()) / static_cast<double>(n);
    for (std::uint64_t j : discarded) {
      if (interrupted()) return fail(CoreError::interrupted());
      const Particle& source = particles[survivors[uniform_below(master, survivors.size())]];
      NoiseRng rng(master.next_u64());
      std::size_t b = 0;
      while (b < source.records() && !(source.scores[b] > g)) ++b;
      if (b == source.records()) b = 0;
      double start = -kInf;
      for (std::size_t k = 0; k <= b; ++k)
        if (source.scores[k] > start) start = source.scores[k];
      Particle& clone = particles[j];
      clone.assign_prefix(source, b);
      if (auto st = run.extend(clone, start, rng, j); !st) return fail(std::move(st.error()));
      scores[j] = clone.score;
      if (++replacements == cap) break;
    }
  }

  RareEventResult r;
  r.violation_probability = estimate;
  r.probability = 1.0 - estimate;
  r.holds = probability_holds(p->op, r.probability, p->threshold);
  r.simulations = run.simulations;
  return r;
}

}  // namespace kv
