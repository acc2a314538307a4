#!/usr/bin/env bash
# Builds the kit and runs the main job against the simulated module: Bootpipe
# flashes a module in download mode (extra arguments go to celaunch, e.g. a
# module type: bash tools/demo.sh 9x00).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build/default -j"$(nproc)" --target celaunch >/dev/null
exec build/default/bin/celaunch --root build/demo-device --download "$@"
