#!/usr/bin/env bash
# tools/build_progress.sh (the demo's build progress) shows each progress line
# as its build line arrives, not when its input ends or a buffer fills (as
# mawk, Debian's default awk, did), and does not show Ninja's re-check of the
# build's own files as the build. The test keeps the filter's input pipe open,
# writes one build line at a time and waits (bounded) for the line it should
# bring. `awk` on its PATH is mawk when that is installed.
# Usage: build_progress_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d)
filter=""
cleanup() {
    exec 3>&- 4<&-
    [ -n "$filter" ] && kill "$filter" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/path"
if mawk=$(command -v mawk); then ln -s "$mawk" "$work/path/awk"; fi
mkfifo "$work/in" "$work/out"
PATH="$work/path:$PATH" bash "$src/tools/build_progress.sh" <"$work/in" >"$work/out" &
filter=$!
exec 3>"$work/in" 4<"$work/out"
passed=0 failed=0

# step LINE WANT: writes LINE and wants WANT next from the filter ("" for no
# line: it is checked with the next step's line).
step() {
    printf '%s\n' "$1" >&3
    [ -n "$2" ] || return 0
    local got
    if ! IFS= read -r -t 10 got <&4; then
        failed=$((failed + 1))
        echo "FAILED: after '$1': no line within 10 s (want '$2')"
        exit 1
    fi
    if [ "$got" = "$2" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: after '$1': got '$got', want '$2'"
    fi
}

step "[0/2] Re-checking globbed directories..." ""
step "[1/30] Building CXX object platform/CMakeFiles/ceplatform.dir/kernel/sched.cpp.o" "demo: building 1 of 30 steps"
step "[2/30] Building CXX object platform/CMakeFiles/ceplatform.dir/kernel/sync.cpp.o" ""
step "platform/kernel/sync.cpp:12:5: warning: unused variable 'x'" ""
step "[3/30] Building CXX object platform/CMakeFiles/ceplatform.dir/kernel/clock.cpp.o" "demo: building 3 of 30 steps"
step "[1/2] Re-running CMake..." ""
step "-- Configuring done" ""
step "[6/30] Building CXX object sim/CMakeFiles/kitsim.dir/device.cpp.o" "demo: building 6 of 30 steps"
step "[30/30] Linking CXX executable bin/celaunch" "demo: building 30 of 30 steps"
exec 3>&-
if IFS= read -r -t 10 got <&4; then
    failed=$((failed + 1))
    echo "FAILED: a line after the end of the build: '$got'"
fi
wait "$filter" || { failed=$((failed + 1)); echo "FAILED: the filter ended with exit $?"; }
filter=""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
