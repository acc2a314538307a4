#!/usr/bin/env bash
# Builds the kit and runs its main job against the simulated module: a module
# in application mode behind Wanbridge gets a full firmware update from
# Flashwright (switch to download mode, image download, the module's return,
# the final status over the modem API). Extra arguments go to celaunch: a
# module type (9x00, 9x15, 9x25, 9x30, u3k, u5k; default 9x15), --virtual.
# The download-mode driver's own demo: celaunch --download [TYPE].
set -euo pipefail
cd "$(dirname "$0")/.."
log=build/demo-build.log
mkdir -p build
echo "demo: building the kit (the first run takes several minutes; later runs only rebuild what changed)"
if ! cmake --preset default >"$log" 2>&1; then
    echo "demo: configuring the build FAILED:"
    tail -n 30 "$log"
    exit 1
fi
# Ninja's progress lines ("[12/388] Building ...") as one line that counts up
# on a terminal, or one line at each tenth of the work elsewhere.
progress() {
    if [ -t 1 ]; then
        awk '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), n, "/"); printf "\rdemo: building %d of %d steps ", n[1], n[2]; fflush() }
             END { printf "\n" }'
    else
        awk '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), n, "/"); t = int(n[1] * 10 / n[2]);
                                      if (t != last) { printf "demo: building %d of %d steps\n", n[1], n[2]; fflush(); last = t } }'
    fi
}
if ! cmake --build build/default -j"$(nproc)" --target celaunch 2>&1 | tee -a "$log" | progress; then
    echo "demo: the build FAILED; its errors (the whole output is in $log):"
    grep -E -A8 '(error|Error|FAILED)' "$log" | sed -n '1,60p'  # reads it all: no broken pipe under pipefail
    exit 1
fi
echo "demo: built; running celaunch --update $* (a simulated module, Wanbridge, Flashwright)"
rm -rf build/demo-device
exec build/default/bin/celaunch --root build/demo-device --update "$@"
