#!/usr/bin/env bash
# Set up, build and run every test. Usage: scripts/test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# Reliability: the suite again under sanitizers (ASan+UBSan everything, TSan
# the threaded tests), a short fuzzing pass over every target's corpus, and a
# short crash-consistency run against the server built above.
bash scripts/sanitize.sh
bash scripts/fuzz.sh --seconds "${VB_FUZZ_SECONDS:-15}"
bash scripts/crash_consistency.sh --kills "${VB_CRASH_KILLS:-5}" --build "$build"
