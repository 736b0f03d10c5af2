// Times the template readers: best seconds of REPEATS reads of one file.
// The specification builder is the readers' only Python entry point and is
// not here yet, so bench/templates.py times them through this program.
//
//   template_driver FILE EXTENSION REPEATS
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "template/records.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: template_driver FILE EXTENSION REPEATS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int repeats = std::atoi(argv[3]);
  double best = 1e30;
  for (int k = 0; k < repeats; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    auto t = kv::parse_template(text, argv[2], argv[1]);
    auto t1 = std::chrono::steady_clock::now();
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().display().c_str());
      return 1;
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%.9f\n", best);
  return 0;
}
