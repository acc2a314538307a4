#!/usr/bin/env bash
# Builds the kit and runs the main job against the simulated module.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build/default -j"$(nproc)" --target celaunch >/dev/null
exec build/default/bin/celaunch --root build/demo-device "$@"
