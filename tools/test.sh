#!/usr/bin/env bash
# Builds everything and runs every test.
#
#   bash tools/test.sh              # preset `default` (build/default)
#   bash tools/test.sh ci-tsan      # another configure preset (build/<preset>)
#
# Each test program is one ctest entry, or one entry per test suite when it is
# long (see kit_add_tests in CMakeLists.txt). TEST_JOBS sets ctest's parallelism
# (default: the number of cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
jobs=${TEST_JOBS:-$(nproc)}
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j"$jobs"
ctest --test-dir "build/$preset" -j"$jobs" --output-on-failure --timeout 300
