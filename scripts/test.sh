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

# The three configurations are the presets asan, tsan and e2e of
# CMakePresets.json (build folders build/asan, build/tsan, build/e2e), with
# warnings as errors. Each compiles its targets' sources in batches (unity
# build, see CMakeLists.txt): from a cold cache the three builds cost about a
# third of file-by-file compiles. -g1 keeps the line tables and function names
# the sanitizers' reports print, without the full debug information's cost.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# -O1 without debug information: ThreadSanitizer's reports keep their
# function names, and the build costs less than half of -O2 -g. Only the
# binaries marked THREADED are built (target threaded_tests) and run.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} ctest --preset tsan -j "$jobs"

# Users run the optimised build: the end-to-end tests (vexo-host scenarios,
# the deliverables' exports; vexo_add_test(... E2E)) run against it too, with
# only what they need built (target e2e_tests).
cmake --preset e2e >/dev/null
cmake --build --preset e2e -j "$jobs"
ctest --preset e2e -j "$jobs"
