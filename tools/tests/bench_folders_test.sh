#!/usr/bin/env bash
# Runs of the benchmarks on one machine leave each other alone: a benchmark
# whose device folder had a fixed name under $TMPDIR (a second run deleted the
# first one's folder, and the first never ended) finds a folder of that name
# there, as another run would leave it, and must keep it, end without an
# error and leave nothing of its own behind. Short runs; nothing is measured.
# Usage: bench_folders_test.sh BIN_DIR
set -u
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

# check PROGRAM FOLDER FILTER: runs PROGRAM's benchmarks FILTER (briefly,
# bounded in time) with $TMPDIR holding another run's FOLDER.
check() {
    local program=$1 folder=$2 filter=$3
    local tmp=$work/$program
    mkdir -p "$tmp/$folder"
    echo "another run's file" >"$tmp/$folder/other-run"
    local out status
    out=$(cd "$work" && TMPDIR=$tmp timeout 120 "$bin/$program" --benchmark_filter="$filter" \
        --benchmark_min_time=0.01 </dev/null 2>&1)
    status=$?
    local left
    left=$(cd "$tmp" && find . -mindepth 1 -maxdepth 1 ! -name "$folder" | head -3)
    if [ "$status" -eq 0 ] && [ -f "$tmp/$folder/other-run" ] && [ -z "$left" ] &&
        ! grep -q "ERROR OCCURRED" <<<"$out" && grep -q "^BM_" <<<"$out"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $program: exit $status, the other run's $folder $([ -f "$tmp/$folder/other-run" ] && echo kept || echo DELETED), left behind: ${left:-nothing}"
        sed 's/^/  | /' <<<"$out" | tail -8
    fi
}

check bench_bootpipe_download bootpipebench 'BM_BootpipeDownload/0|BM_FileReadAndCopy'
check bench_zeq_throughput zeqbench 'BM_ZeqRead'
check bench_toolbox_log tbdbench 'BM_AnchorAlterEventPoll'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
