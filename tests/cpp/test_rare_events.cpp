// Adaptive multilevel splitting against a plain reference that follows the
// algorithm literally: every record holds a copy of its whole trajectory, and
// every score is computed over a freshly built trace of the whole prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "semantics/robustness.hpp"
#include "stats/rare_events.hpp"
#include "stats/rng.hpp"
#include "stats/smc.hpp"
#include "test_util.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using States = std::vector<std::vector<double>>;

// NaN passes through unchanged; every other score is pulled into [-1e12, 1e12], so infinite
// robustness becomes a finite score.
double clamp12(double s) { return std::isnan(s) ? s : std::min(std::max(s, -1e12), 1e12); }

// Builds a one-sample trace at time 0, with a NaN for any variable the state lacks. It returns
// negated robustness, so a higher score is closer to violation. It does not clamp; the callers do.
double ref_state_score(const kv::StochasticSystem& sys, const kv::Formula& psi, const std::vector<double>& state) {
  auto t = kv::Trace::make({0.0});
  for (std::size_t v = 0; v < sys.variables.size(); ++v)
    if (!t->insert_signal(sys.variables[v], {v < state.size() ? state[v] : kNaN})) return kNaN;
  auto r = kv::robustness_at_zero(psi, *t);
  return r ? -*r : kNaN;
}

double ref_trajectory_score(const kv::Formula& phi, const kv::StochasticSystem& sys, const States& states) {
  std::vector<double> times;
  double t = 0.0;
  for (std::size_t k = 0; k < states.size(); ++k) {
    // Times are built by repeated addition of dt.
    if (k > 0) t = t + sys.dt;
    // NaN results when a time becomes infinite or stops increasing, for example when dt is too
    // small to change the sum.
    if (!std::isfinite(t) || (k > 0 && !(t > times.back()))) return kNaN;
    times.push_back(t);
  }
  auto trace = kv::Trace::make(times);
  if (!trace) return kNaN;
  for (std::size_t v = 0; v < sys.variables.size(); ++v) {
    std::vector<double> column;
    for (const auto& s : states) column.push_back(v < s.size() ? s[v] : kNaN);
    if (!trace->insert_signal(sys.variables[v], column)) return kNaN;
  }
  auto r = kv::robustness_at_zero(phi, *trace);
  // Only NaN or a clamped finite score comes out, so the callers' finiteness check trips only on
  // NaN.
  return r ? clamp12(-*r) : kNaN;
}

// Draws an index below k from 32-bit outputs: the high half of k * x is the result. When the low
// half lies within k of 2^32, a second draw decides whether a carry adds 1. For example, k = 3 and
// x = 2^31 give r = 1 and lo = 2^31, with no second draw.
std::uint64_t ref_below(kv::NoiseRng& rng, std::uint64_t k) {
  const std::uint64_t x = rng.next_u32();
  std::uint64_t r = (k * x) >> 32;
  const std::uint64_t lo = (k * x) & 0xffffffffu;
  if (lo > 4294967296ull - k) {
    const std::uint64_t y = rng.next_u32();
    if (((lo + ((k * y) >> 32)) >> 32) != 0) r += 1;
  }
  return r;
}

// One step of a particle. trajectory is filled only outside state mode; score is that step's
// running score.
struct Record {
  States trajectory;
  std::vector<double> state;
  std::uint64_t step;
  double time;
  double score;
};
struct RefParticle {
  std::vector<Record> records;
  // The best score the particle reached, as set by split.
  double score;
};

struct Reference {
  const kv::Formula& phi;
  const kv::StochasticSystem& sys;
  double m;
  const kv::Formula* psi = nullptr;  // state mode when set
  // Counts calls to sys.step.
  std::uint64_t simulations = 0;

  // Extends the particle from its last record until a score reaches m or it holds horizon + 1
  // records. x carries the best score so far and ends up in p.score.
  kv::Status split(RefParticle& p, double x, kv::NoiseRng& g, std::uint64_t j) {
    while (p.records.size() <= sys.horizon) {
      const Record& r = p.records.back();
      if (r.score >= m) break;
      ++simulations;
      std::vector<double> next = sys.step(r.state, r.time, g);
      Record rec{{}, next, r.step + 1, r.time + sys.dt, 0.0};
      double c;
      if (psi) {
        const double s = ref_state_score(sys, *psi, next);
        // In state mode the running score is the max of the per-state scores, and a NaN on either
        // side stays NaN.
        c = std::isnan(s) || std::isnan(r.score) ? kNaN : clamp12(std::max(r.score, s));
      } else {
        // Copies the whole prefix for every step, then rescores it from scratch.
        rec.trajectory = r.trajectory;
        rec.trajectory.push_back(next);
        c = ref_trajectory_score(phi, sys, rec.trajectory);
      }
      // The error names the particle and the step that produced the bad score.
      if (!std::isfinite(c)) return kv::fail(kv::CoreError::splitting("score is not finite", j, r.step + 1));
      rec.score = c;
      p.records.push_back(std::move(rec));
      x = std::max(x, c);
    }
    p.score = x;
    return {};
  }
};

kv::Result<kv::RareEventResult> reference_run(const kv::Formula& formula, const kv::StochasticSystem& sys,
                                              std::uint64_t n, double m, std::uint64_t seed) {
  const auto* p = formula.get_if<kv::Formula::Probabilistic>();
  const kv::Formula& phi = *p->body;
  Reference ref{phi, sys, m};
  if (const auto* a = phi.get_if<kv::Formula::Always>())
    if (a->interval.lower == 0.0 && !a->interval.upper && kv::is_atemporal(*a->body)) ref.psi = a->body.get();
  std::vector<RefParticle> ps(n);
  kv::NoiseRng master(seed);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Each particle's generator is seeded from master in particle order; the library must draw in
    // the same order for the results to match bit for bit.
    kv::NoiseRng g(master.next_u64());
    std::vector<double> s0 = sys.init(g);
    const double score = ref.psi ? clamp12(ref_state_score(sys, *ref.psi, s0)) : ref_trajectory_score(phi, sys, {s0});
    if (!std::isfinite(score)) return kv::fail(kv::CoreError::splitting("score is not finite", j, 0));
    ps[j].records.push_back({ref.psi ? States{} : States{s0}, s0, 0, 0.0, score});
    if (auto st = ref.split(ps[j], score, g, j); !st) return kv::fail(st.error());
  }
  double L = 1.0;
  std::uint64_t replaced = 0;
  // The total replacement budget is 28 n, shared across all levels.
  while (replaced < 28 * n) {
    double g = kInf;
    for (const auto& q : ps)
      if (q.score < g) g = q.score;
    if (g >= m) break;
    std::vector<std::uint64_t> surv, gone;
    // Particles tied with the level are resampled along with those below it.
    for (std::uint64_t j = 0; j < n; ++j) (ps[j].score > g ? surv : gone).push_back(j);
    if (surv.empty()) {
      L = 0.0;
      break;
    }
    // For example, n = 24 with 6 particles at the level multiplies L by 18 / 24 = 0.75.
    L = L * (static_cast<double>(surv.size()) / static_cast<double>(n));
    bool stop = false;
    for (std::uint64_t j : gone) {
      // The survivor index is drawn from master before the clone's seed is drawn.
      const RefParticle src = ps[surv[ref_below(master, surv.size())]];
      kv::NoiseRng rng(master.next_u64());
      std::size_t b = 0;
      // The clone branches at the first record above the level, keeps the records up to it, and
      // continues from there with fresh noise.
      for (std::size_t k = 0; k < src.records.size(); ++k)
        if (src.records[k].score > g) {
          b = k;
          break;
        }
      RefParticle clone;
      clone.records.assign(src.records.begin(), src.records.begin() + static_cast<std::ptrdiff_t>(b + 1));
      double start = -kInf;
      for (const auto& r : clone.records)
        if (r.score > start) start = r.score;
      if (auto st = ref.split(clone, start, rng, j); !st) return kv::fail(st.error());
      ps[j] = std::move(clone);
      // Reaching the budget in the middle of a level stops at once.
      if (++replaced == 28 * n) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  kv::RareEventResult r;
  // L estimates the violation probability, and probability is its complement.
  r.violation_probability = L;
  r.probability = 1.0 - L;
  r.holds = kv::probability_holds(p->op, r.probability, p->threshold);
  r.simulations = ref.simulations;
  return r;
}

// Two coupled noisy variables; with `drop_after` set, a state whose x exceeds
// 1 after that time comes back one value short (its score is then not finite).
kv::StochasticSystem two_walk(std::uint64_t horizon, double drop_after = kInf) {
  auto init = [](kv::NoiseRng& g) { return std::vector<double>{0.1 * g.standard_normal(), 0.0}; };
  auto step = [drop_after](std::span<const double> s, double t, kv::NoiseRng& g) {
    const double x = s[0] + 0.3 * g.standard_normal();
    const double y = s[1] + 0.1 * s[0] + 0.2 * g.standard_normal();
    if (t > drop_after && x > 1.0) return std::vector<double>{x};
    return std::vector<double>{x, y};
  };
  // The variables are x and y, with dt 0.5 and the given horizon.
  return *kv::StochasticSystem::make({"x", "y"}, init, step, 0.5, horizon);
}

// Both runs must succeed with identical bits and step counts, or both must fail with the same
// message.
void expect_same(const kv::Result<kv::RareEventResult>& got, const kv::Result<kv::RareEventResult>& want,
                 const std::string& what) {
  // The message shows whichever error exists.
  ASSERT_EQ(got.has_value(), want.has_value()) << what << ": " << (got ? want.error().display() : got.error().display());
  if (!got) {
    EXPECT_EQ(got.error().display(), want.error().display()) << what;
    return;
  }
  EXPECT_TRUE(kvtest::same_bits(got->violation_probability, want->violation_probability)) << what;
  EXPECT_TRUE(kvtest::same_bits(got->probability, want->probability)) << what;
  EXPECT_EQ(got->holds, want->holds) << what;
  EXPECT_EQ(got->simulations, want->simulations) << what;
}

TEST(Splitting, MatchesThePlainReference) {
  const char* formulas[] = {
      "P >= 0.9 (always (x < 1.5))",
      "P >= 0.9 (always[0, 2] (x < 1.2))",
      "P >= 0.9 (always[1, inf] ((x < 1.5) && (y > -2)))",
      "P >= 0.9 (always[0, 3] ((x < 1) since[0, 1] (y < 0.8)))",
      "P >= 0.5 ((x > -5) -> (always[0, 4] (y < 0.6)))",
      "P >= 0.9 (historically[0, 3] (x < 1))",
  };
  const auto sys = two_walk(12);
  for (const char* text : formulas) {
    const kv::Formula f = kvtest::parse_ok(text);
    for (double margin : {0.0, 0.4, -0.3}) {
      for (std::uint64_t seed : {1u, 2u}) {
        const std::string what = std::string(text) + " margin " + std::to_string(margin) + " seed " + std::to_string(seed);
        // Runs 24 particles for every formula, margin and seed.
        expect_same(kv::adaptive_multilevel_splitting(f, sys, 24, margin, seed), reference_run(f, sys, 24, margin, seed),
                    what);
      }
    }
  }
}

TEST(Splitting, UnreachableMarginsAndErrorsMatchTheReference) {
  // A margin that is never reached: every particle runs to the horizon and the
  // levels go on until no particle is left above the lowest score.
  const auto sys = two_walk(60);
  for (const char* text : {"P >= 0.9 (always (x < 1))", "P >= 0.9 (always[0, 40] (x < 1))"}) {
    const kv::Formula f = kvtest::parse_ok(text);
    for (double margin : {kInf, kNaN})
      expect_same(kv::adaptive_multilevel_splitting(f, sys, 8, margin, 3), reference_run(f, sys, 8, margin, 3), text);
  }
  // States one value short end the run at the particle and step where they appear.
  const auto dropping = two_walk(14, 2.0);
  for (const char* text : {"P >= 0.9 (always (x < 3))", "P >= 0.9 (always[0, 5] (x < 3))"}) {
    const kv::Formula g = kvtest::parse_ok(text);
    auto got = kv::adaptive_multilevel_splitting(g, dropping, 40, 0.0, 9);
    // Makes sure the dropped value really does end the run with an error.
    ASSERT_FALSE(got) << text;
    expect_same(got, reference_run(g, dropping, 40, 0.0, 9), text);
  }
}

}  // namespace
