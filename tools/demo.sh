#!/usr/bin/env bash
# Builds the kit and runs its main job against the simulated module: a module
# in application mode behind Wanbridge gets a full firmware update from
# Flashwright (switch to download mode, image download, the module's return,
# the final status over the modem API). Its arguments, checked before anything
# is built: a module type (9x00, 9x15, 9x25, 9x30, u3k, u5k; default 9x15),
# --virtual (the virtual clock), --help.
# The download-mode driver's own demo: celaunch --download [TYPE].
set -euo pipefail
cd "$(dirname "$0")/.."

# The module types celaunch knows (kit/device_ids.h); tools/tests/demo_args_test.sh
# checks this list against celaunch's own.
types=(9x00 9x15 9x25 9x30 u3k u5k)
type_list=$(printf ', %s' "${types[@]}")
type_list=${type_list:2}

usage() {
    echo "usage: bash tools/demo.sh [TYPE] [--virtual]
Builds what the demo needs, then runs celaunch --update [TYPE]: Flashwright
updates a simulated module of TYPE ($type_list; default 9x15)
that runs in application mode behind Wanbridge.
  --virtual  run the device on the virtual clock (no real waits)
  --help     this text"
}

# The arguments are checked before anything is built, with celaunch's words.
bad_arguments() {
    echo "demo: $1" >&2
    echo "(bash tools/demo.sh --help lists its arguments)" >&2
    exit 2
}
type="" clock=()
for arg in "$@"; do
    case $arg in
        --virtual) clock=(--virtual) ;;
        --help | -h) usage; exit 0 ;;
        -*) bad_arguments "unknown option $arg" ;;
        *)
            [ -z "$type" ] || bad_arguments "one module type only: '$type', then '$arg'"
            known=false
            for t in "${types[@]}"; do [ "$arg" != "$t" ] || known=true; done
            $known || bad_arguments "unknown module type '$arg' for --update (one of $type_list)"
            type=$arg
            ;;
    esac
done
run=(--update ${type:+"$type"} "${clock[@]}")

log=build/demo-build.log
mkdir -p build
echo "demo: building the kit (the first run takes several minutes; later runs only rebuild what changed)"
if ! cmake --preset default >"$log" 2>&1; then
    echo "demo: configuring the build FAILED:"
    tail -n 30 "$log"
    exit 1
fi
# Ninja's progress lines ("[12/388] Building ...") as they come: its default
# status format, whatever NINJA_STATUS says.
if ! NINJA_STATUS='[%f/%t] ' cmake --build build/default -j"$(nproc)" --target celaunch 2>&1 | tee -a "$log" |
    bash tools/build_progress.sh; then
    echo "demo: the build FAILED; its errors (the whole output is in $log):"
    grep -E -A8 '(error|Error|FAILED)' "$log" | sed -n '1,60p'  # reads it all: no broken pipe under pipefail
    exit 1
fi
echo "demo: built; running celaunch ${run[*]} (a simulated module, Wanbridge, Flashwright)"
rm -rf build/demo-device
exec build/default/bin/celaunch --root build/demo-device "${run[@]}"
