#!/usr/bin/env bash
# The test suite once more under sanitizers:
#   asan  every test under AddressSanitizer + UndefinedBehaviorSanitizer
#         (build-asan), with every stored fuzz input replayed as a test;
#   tsan  the tests labelled "threads" (client connection worker and TLS
#         session, server program, the engine) under ThreadSanitizer
#         (build-tsan), each test its own process with a time-out.
# Usage: scripts/sanitize.sh [asan|tsan|all]   (default all)
# Environment: VB_JOBS (default: nproc).
#
# Any sanitizer report fails the run, also one from a child process (the real
# server or client started by a test): reports go to files under
# <build>/sanitizer-logs/, which must stay empty.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
what=${1:-all}
jobs=${VB_JOBS:-$(nproc)}

configure() {  # build-dir sanitizer extra-args...
  local dir=$1 kind=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVB_SANITIZE="$kind" \
    -DVB_BUILD_BENCH=OFF "$@" >/dev/null
}

# Fails when any process wrote a sanitizer report, and shows the reports.
check_logs() {
  local logs=$1
  if compgen -G "$logs/*" >/dev/null; then
    echo "sanitize: sanitizer reports:" >&2
    for f in "$logs"/*; do
      echo "--- $f" >&2
      cat "$f" >&2
    done
    return 1
  fi
}

run_asan() {
  local dir=$root/build-asan logs=$root/build-asan/sanitizer-logs
  configure "$dir" address -DVB_FUZZ=ON -DVB_FUZZ_ENGINE=replay
  cmake --build "$dir" -j"$jobs"
  rm -rf "$logs" && mkdir -p "$logs"
  local status=0
  ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:abort_on_error=0" \
  UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="log_path=$logs/lsan" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" || status=$?
  check_logs "$logs" || status=1
  return "$status"
}

run_tsan() {
  local dir=$root/build-tsan logs=$root/build-tsan/sanitizer-logs
  configure "$dir" thread
  # The tests labelled "threads" (client connection worker and TLS session,
  # server program, the engine's cores used from several threads), and the
  # programs too: those tests start the real server and client.
  cmake --build "$dir" -j"$jobs" --target test_client_program test_server_program test_server server client
  rm -rf "$logs" && mkdir -p "$logs"
  local status=0
  TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -L threads -j"$jobs" --timeout 600 \
    || status=$?
  check_logs "$logs" || status=1
  return "$status"
}

case "$what" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  # Each stage as a command of its own, so that set -e stops the run at a
  # failed configure or build (inside `a && b` it would not).
  all) run_asan; run_tsan ;;
  *) echo "usage: scripts/sanitize.sh [asan|tsan|all]" >&2; exit 2 ;;
esac
