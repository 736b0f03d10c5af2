// Times the exact back end's search on the benchmark instance of bench/milp.py
// and reports its node count, which the Python API does not show.
//
//   milp_driver REPEATS    -> best seconds, nodes solved, 1 when proven optimal
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "formula/parser.hpp"
#include "synthesis/milp.hpp"

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  kv::LinearModel m;
  m.a = {{1.0, 0.1}, {0.0, 1.0}};
  m.b = {{0.005}, {0.1}};
  m.x0 = {0.0, 0.0};
  m.variables = {"x", "v"};
  m.dt = 0.1;
  m.horizon = 10;
  auto f = kv::parse_formula("always (x <= 0.2) and eventually (x >= 0.25)");
  auto box = kv::Bounds::make(std::vector<double>(10, -1.0), std::vector<double>(10, 1.0));
  if (!f || !box) return 1;
  double best = 1e300;
  kv::milp::SearchStats stats;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto u = kv::milp::synthesize(m, *f, *box, {}, &stats);
    const auto t1 = std::chrono::steady_clock::now();
    if (!u) return 2;
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%.6f %llu %d\n", best, static_cast<unsigned long long>(stats.solved), stats.proven ? 1 : 0);
}
