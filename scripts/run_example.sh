#!/usr/bin/env bash
# The main job on the bundled example: installs missing Debian packages,
# builds the deliverables and vexo-host optimised in build/example, then
# replays the two bundled scenarios through them, examples/ioa_scenario.json
# then examples/behaviour_log_scenario.json, and prints what they produced,
# one JSON line each. Fails with the first scenario that fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/ccache_env.sh
# The preset "example" of CMakePresets.json: build/example, optimised,
# compiled in batches (unity build) like CI, without the tests.
cmake --preset example >&2
cmake --build --preset example -j "$(nproc)" >&2
build/example/bin/vexo-host examples/ioa_scenario.json
build/example/bin/vexo-host examples/behaviour_log_scenario.json
