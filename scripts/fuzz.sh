#!/usr/bin/env bash
# Builds the libFuzzer targets under tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs one of them.
#   scripts/fuzz.sh TARGET SECONDS      e.g. scripts/fuzz.sh csv 300
# Seeds come from tests/fuzz/seeds/TARGET; the corpus grows in build/fuzz/corpus-TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-60}
if ! command -v clang++-16 >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev
fi
out=build/fuzz
mkdir -p "$out/corpus-$target"
icu_libs=$(pkg-config --libs icu-uc 2>/dev/null || echo "-licuuc")
# The standard library's <expected> checks the compiler's concepts level; clang 16
# implements what it needs but reports an older value.
clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -ffp-contract=off \
  -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -Icore tests/fuzz/fuzz_"$target".cpp $(find core -name '*.cpp') \
  -o "$out/fuzz_$target" $icu_libs -lsqlite3 -lz -lyaml -lpthread
seeds=tests/fuzz/seeds/$target
"$out/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
  "$out/corpus-$target" $( [ -d "$seeds" ] && echo "$seeds" )
