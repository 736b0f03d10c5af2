// Times the streaming monitor in the core, without the Python layer.
//
//   stream_driver time FORMULA SAMPLES REPEATS   best seconds per SAMPLES packed
//                                                updates (x, y: seeded noise)
//   stream_driver rss FORMULA SAMPLES            resident kilobytes after each
//                                                tenth of SAMPLES updates
//   stream_driver lifted FORMULA COPIES STEPS    seconds to build, resident
//                                                kilobytes after building, and
//                                                seconds per step of every copy
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "formula/parser.hpp"
#include "semantics/stream.hpp"
#include "stats/noise.hpp"
#include "stats/rng.hpp"

namespace {

// Writes the prefixed message to stderr and exits with status 2.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "stream_driver: %s\n", msg.c_str());
  std::exit(2);
}

// Reads the resident page count from the second field of /proc/self/statm and multiplies it by 4
// to give kilobytes.
long resident_kb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * 4;
}

// Parses the formula and builds a monitor, dying with the display text if either step fails.
kv::StreamMonitor monitor(const char* text) {
  auto f = kv::parse_formula(text);
  if (!f) die(f.error().display());
  auto m = kv::StreamMonitor::make(*f);
  if (!m) die(m.error().display());
  return std::move(*m);
}

// Makes 2n standard normal values shifted by 0.5, from a fixed seed of 7 so every run sees the
// same data. Update k takes the pair at 2k and 2k + 1.
std::vector<double> inputs(std::size_t n) {
  kv::NoiseRng rng(7);
  std::vector<double> v(2 * n);
  rng.fill_standard_normal(v);
  for (double& x : v) x += 0.5;
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: stream_driver time|rss|lifted FORMULA N [REPEATS]");
  const std::string mode = argv[1];
  const std::size_t n = std::strtoull(argv[3], nullptr, 10);
  if (mode == "time") {
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
    const std::vector<double> v = inputs(n);
    double best = 1e300, sink = 0;
    for (int r = 0; r < repeats; ++r) {
      // A fresh monitor is built on each repetition, outside the timed span. No state carries over
      // between repetitions, and building is not counted.
      kv::StreamMonitor m = monitor(argv[2]);
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t k = 0; k < n; ++k) {
        // Time k is 0, 1, 2, ..., which increases strictly as the monitor requires.
        auto verdict = m.update_packed(static_cast<double>(k), {v.data() + 2 * k, 2});
        if (!verdict) die(verdict.error().display());
        sink += verdict->upper;
      }
      best = std::min(best, seconds_since(t0));
    }
    // `sink` is read here so every verdict is used. The printed flag is 1 only if the sum equals
    // 12345 exactly.
    std::printf("%.9f %g\n", best, sink == 12345 ? 1.0 : 0.0);
  } else if (mode == "rss") {
    kv::StreamMonitor m = monitor(argv[2]);
    double row[2];
    kv::NoiseRng rng(7);
    for (std::size_t k = 0; k < n; ++k) {
      // Rows are drawn one at a time so no input array adds to the measured resident size. Only
      // the first value is shifted by 0.5.
      row[0] = rng.standard_normal() + 0.5;
      row[1] = rng.standard_normal();
      if (!m.update_packed(static_cast<double>(k) * 0.01, row)) die("update failed");
      // Prints after each tenth of the updates. With n = 1000, it prints at updates 100, 200, ...,
      // 1000.
      if ((k + 1) % (n / 10) == 0) std::printf("%ld ", resident_kb());
    }
    std::printf("\n");
  } else if (mode == "lifted") {
    const std::size_t steps = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100;
    auto f = kv::parse_formula(argv[2]);
    if (!f) die(f.error().display());
    kv::LiftingRegistry reg;
    // Both variables get additive Gaussian noise with a standard deviation of 0.1, and each copy
    // of the lifted monitor draws from these models.
    reg.insert("x", *kv::NoiseModel::gaussian(0, 0.1), kv::NoiseInteraction::Additive);
    reg.insert("y", *kv::NoiseModel::gaussian(0, 0.1), kv::NoiseInteraction::Additive);
    kv::SmcConfig config;
    config.samples = n;
    const long before = resident_kb();
    auto t0 = std::chrono::steady_clock::now();
    auto m = kv::StreamMonitor::make_lifted(*f, reg, config);
    if (!m) die(m.error().display());
    const double build = seconds_since(t0);
    // `built` is the growth in resident kilobytes caused by `make_lifted` alone.
    const long built = resident_kb() - before;
    const std::vector<double> v = inputs(steps);
    t0 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < steps; ++k)
      if (!m->update_packed(static_cast<double>(k) * 0.01, {v.data() + 2 * k, 2})) die("update failed");
    const double run = seconds_since(t0);
    // Run time is divided by steps times copies. With 100 steps and 1000 copies, that is 100000
    // copy-steps. The last field is the total resident growth after running.
    std::printf("%.6f %ld %.9f %ld\n", build, built, run / static_cast<double>(steps * n), resident_kb() - before);
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
