#!/usr/bin/env bash
# Sets up, builds every test with Clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the tests' own sources with AddressSanitizer
# alone) and runs them: the preset "clang" of CMakePresets.json, in
# build/clang, compiled in batches with warnings as errors like CI's GCC
# builds. It keeps the tree building with both compilers; CI
# (scripts/test.sh) does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh clang libclang-rt-dev
source scripts/ccache_env.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs"
