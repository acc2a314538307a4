#!/usr/bin/env bash
# Builds the kit and runs its main job against the simulated module: a module
# in application mode behind Wanbridge gets a full firmware update from
# Flashwright (switch to download mode, image download, the module's return,
# the final status over the modem API). Extra arguments go to celaunch: a
# module type (9x00, 9x15, 9x25, 9x30, u3k, u5k; default 9x15), --virtual.
# The download-mode driver's own demo: celaunch --download [TYPE].
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build/default -j"$(nproc)" --target celaunch >/dev/null
rm -rf build/demo-device
exec build/default/bin/celaunch --root build/demo-device --update "$@"
