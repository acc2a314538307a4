#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build/default -j"$(nproc)"
ctest --test-dir build/default -j"$(nproc)" --output-on-failure --timeout 300
