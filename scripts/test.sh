#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (C++ unit tests, then pytest).
#   KAVREL_SANITIZE=1 scripts/test.sh   builds with ASan and UBSan and runs the suite under them.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

sanitize="${KAVREL_SANITIZE:-0}"
if [ "$sanitize" = "1" ]; then
  build=build/asan
  sanflag=ON
else
  build=build/test
  sanflag=OFF
fi

jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake -S . -B "$build" -G Ninja -DKAVREL_TESTS=ON -DKAVREL_SANITIZE=$sanflag \
  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$jobs"

if [ "$sanitize" = "1" ]; then
  # A sanitizer build cannot be loaded from an ordinary installation, so pytest
  # takes the module from the build tree.
  export PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}"
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  (cd "$build" && LD_PRELOAD="$preload" ctest --output-on-failure)
  LD_PRELOAD="$preload" python3 -m pytest -q -p no:cacheprovider tests "$@"
else
  (cd "$build" && ctest --output-on-failure)
  # pytest tests the module as users get it: `pip install .` (pip's isolated
  # build) into a fresh virtual environment that borrows the packages above.
  venv="$PWD/build/venv"
  python3 -m venv --clear --system-site-packages "$venv"
  echo "Installing the checkout into $venv"
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$venv/bin/python" -m pip install -q --disable-pip-version-check .
  # -P keeps the working directory off the module path; the conftest stops the
  # run unless the module comes from the environment.
  "$venv/bin/python" -P -m pytest -q -p no:cacheprovider --kavrel-inside="$venv" \
    --template-probe="$PWD/$build/template_probe" tests "$@"
fi
