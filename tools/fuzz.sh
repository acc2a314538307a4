#!/usr/bin/env bash
# Builds the `fuzz` preset and runs every fuzz target (or the ones named) on
# its seeds (fuzz/seeds/<target>/) for a bounded time. Inputs the fuzzer finds
# go to build/fuzz/corpus/<target>/ (kept between runs, not in the repo),
# crashes and broken properties to build/fuzz/artifacts/, logs to build/fuzz/logs/.
# FUZZ_PRESET names another preset that builds the fuzz targets (CI:
# ci-asan-fuzz, whose tree also holds the sanitizer tests); its folder
# build/<preset>/ takes the place of build/fuzz/.
#
#   bash tools/fuzz.sh                      # CI: 10 s or 200000 runs per target
#   bash tools/fuzz.sh registry_text        # one target
#   FUZZ_SECONDS=3600 FUZZ_RUNS=-1 FUZZ_JOBS=4 bash tools/fuzz.sh   # long run, 4 targets at a time
#   FUZZ_PRESET=ci-asan-fuzz bash tools/fuzz.sh   # the CI tree
#   build/fuzz/bin/fuzz_<target> <input>    # replay one input
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-10}
runs=${FUZZ_RUNS:-200000}
parallel=${FUZZ_JOBS:-1}
preset=${FUZZ_PRESET:-fuzz}
b=build/$preset

cmake --preset "$preset" >/dev/null
cmake --build "$b" -j"$(nproc)" --target fuzz_all

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in fuzz/seeds/*/; do targets+=("$(basename "$d")"); done
fi

mkdir -p "$b/corpus" "$b/artifacts" "$b/logs"

run_one() {
  local t=$1
  local bin=$b/bin/fuzz_$t
  [ -x "$bin" ] || { echo "fuzz: no program for target '$t'" >&2; return 1; }
  mkdir -p "$b/corpus/$t"
  if "$bin" -max_total_time="$seconds" -runs="$runs" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$b/artifacts/$t-" "$b/corpus/$t" "fuzz/seeds/$t" \
      >"$b/logs/$t.log" 2>&1; then
    echo "fuzz $t: $(grep -E '^#[0-9]+' "$b/logs/$t.log" | tail -1 | awk '{print $1, $3, $4, $5, $6}') ok"
  else
    echo "fuzz $t: FAILED (input in $b/artifacts/$t-*; log $b/logs/$t.log)"
    tail -n 40 "$b/logs/$t.log"
    return 1
  fi
}

status=0
pids=()
for t in "${targets[@]}"; do
  if [ "$parallel" -gt 1 ]; then
    run_one "$t" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$parallel" ]; then
      wait "${pids[0]}" || status=1
      pids=("${pids[@]:1}")
    fi
  else
    run_one "$t" || status=1
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
