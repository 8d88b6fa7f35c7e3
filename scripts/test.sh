#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer (the
# tests' own sources with AddressSanitizer alone), runs every test, runs the
# thread-heavy tests again under ThreadSanitizer, then the end-to-end tests
# of the deliverables against the optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."

# No folder includes one above it (seconds; the table is in the script).
bash scripts/check_layers.sh

bash scripts/setup.sh
source scripts/ccache_env.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Every configuration compiles its targets' sources in batches (unity build,
# see CMakeLists.txt): from a cold cache the three builds cost about a third
# of file-by-file compiles. -g1 keeps the line tables and function names the
# sanitizers' reports print, without the full debug information's cost.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DVEXO_UNITY_BUILD=ON \
  -DVEXO_SANITIZE=address,undefined -DVEXO_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

# -O1 without debug information: ThreadSanitizer's reports keep their
# function names, and the build costs less than half of -O2 -g.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 -DVEXO_UNITY_BUILD=ON \
  -DVEXO_SANITIZE=thread -DVEXO_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded

# Users run the optimised build: the end-to-end tests (vexo-host scenarios,
# the deliverables' exports; vexo_add_test(... E2E)) run against it too, with
# only what they need built.
cmake -S . -B build/e2e -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_UNITY_BUILD=ON \
  -DVEXO_BUILD_BENCH=OFF >/dev/null
cmake --build build/e2e -j "$jobs" --target e2e_tests
ctest --test-dir build/e2e --output-on-failure -j "$jobs" -L e2e
