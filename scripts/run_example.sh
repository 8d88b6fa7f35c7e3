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
cmake -S . -B build/example -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_BUILD_TESTS=OFF >&2
cmake --build build/example -j "$(nproc)" --target vexo-host >&2
build/example/bin/vexo-host examples/ioa_scenario.json
build/example/bin/vexo-host examples/behaviour_log_scenario.json
