#!/usr/bin/env bash
# Shows the progress of a Ninja build from its output on stdin ("[12/388]
# Building ..."): on a terminal one line that counts up, elsewhere one line at
# each tenth of the work. Each line is shown as it arrives: bash reads the pipe
# line by line (awk may not: mawk, Debian's default, holds piped input until
# its buffer fills). The steps with which Ninja re-checks the build's own files
# before it builds ("Re-checking globbed directories...", "Re-running
# CMake...") are not the build and are not shown.
#
#   cmake --build DIR 2>&1 | bash tools/build_progress.sh
set -u
step='^\[([0-9]+)/([0-9]+)\] (.*)$'
last=-1       # the tenth of the work last shown (not on a terminal)
shown=false   # a counting line is on the terminal
while IFS= read -r line; do
    [[ $line =~ $step ]] || continue
    finished=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    case ${BASH_REMATCH[3]} in
        "Re-checking globbed directories"* | "Re-running CMake"*) continue ;;
    esac
    ((total > 0)) || continue
    if [ -t 1 ]; then
        printf '\rdemo: building %d of %d steps ' "$finished" "$total"
        shown=true
    elif ((finished * 10 / total != last)); then
        last=$((finished * 10 / total))
        printf 'demo: building %d of %d steps\n' "$finished" "$total"
    fi
done
if $shown; then printf '\n'; fi
