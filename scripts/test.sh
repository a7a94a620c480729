#!/usr/bin/env bash
# Set up, build and run the tests.
#
#   scripts/test.sh [build-dir]          the normal suite (what a person runs)
#   scripts/test.sh --full [build-dir]   the normal suite, then the crash-
#                                        consistency run (on a ledger file and
#                                        on PostgreSQL), then the suite under
#                                        ASan+UBSan (every stored fuzz input
#                                        replayed) and the threaded tests under
#                                        TSan (what CI runs)
#
# Environment: VB_JOBS (default: nproc), VB_CRASH_KILLS (default 5),
# VB_SANITIZE_STAGES (asan, tsan, all or none; default all).
set -euo pipefail
cd "$(dirname "$0")/.."

full=0
build=build
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "test: unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
jobs=${VB_JOBS:-$(nproc)}
started=$SECONDS
stage() { echo "test: $* (at $((SECONDS - started)) s)"; }

bash scripts/setup.sh
stage "building the normal configuration in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
stage "running the normal suite"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs"

if [ "$full" -eq 1 ]; then
  # Needs only the normal build, so it runs first and fails early.
  stage "crash consistency"
  bash scripts/crash_consistency.sh --kills "${VB_CRASH_KILLS:-5}" --build "$build"
  stage "crash consistency on a PostgreSQL ledger"
  bash scripts/crash_consistency.sh --kills "${VB_CRASH_KILLS:-5}" --build "$build" --ledger postgres
  case "${VB_SANITIZE_STAGES:-all}" in
    none) stage "sanitizers left out (VB_SANITIZE_STAGES=none)" ;;
    *) stage "sanitizers: ${VB_SANITIZE_STAGES:-all}"
       bash scripts/sanitize.sh "${VB_SANITIZE_STAGES:-all}" ;;
  esac
fi
stage "done"
