#!/usr/bin/env bash
# The built client and server carry the hardening they were compiled with:
# position-independent executables, full RELRO with immediate binding, the
# stack protector and (outside sanitizer builds) FORTIFY's checked libc calls,
# read from the binaries with readelf; control-flow protection is read from
# our own object files, since the system's start-up objects (crt1.o, crti.o)
# carry no such note and so the linker leaves it off the whole program.
#
#   build folder: $1, else $VB_BUILD_DIR, else build
set -euo pipefail
build=${1:-${VB_BUILD_DIR:-build}}
command -v readelf >/dev/null || { echo "cannot run: readelf is missing" >&2; exit 77; }
sanitized=$(sed -n 's/^VB_SANITIZE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)

failures=0
check() {  # program description command...
  local program=$1 what=$2
  shift 2
  if "$@" >/dev/null; then
    echo "ok: $program: $what"
  else
    echo "FAIL: $program: $what" >&2
    failures=$((failures + 1))
  fi
}

for program in client server; do
  bin=$build/$program
  [ -x "$bin" ] || { echo "FAIL: $bin missing" >&2; exit 1; }
  check $program "position-independent executable" \
    bash -c "readelf -h '$bin' | grep -E 'Type:[[:space:]]+DYN'"
  check $program "RELRO segment" bash -c "readelf -lW '$bin' | grep -q GNU_RELRO"
  check $program "immediate binding (BIND_NOW)" \
    bash -c "readelf -dW '$bin' | grep -E '\\((FLAGS|FLAGS_1)\\).*(BIND_NOW|NOW)'"
  check $program "stack protector" bash -c "readelf -sW --dyn-syms '$bin' | grep -q __stack_chk_fail"
  if [ -z "$sanitized" ]; then
    check $program "FORTIFY checked calls" bash -c "readelf -sW --dyn-syms '$bin' | grep -qE '__[a-z_]+_chk@'"
  fi
done
objects=$(find "$build/CMakeFiles" -name '*.o' \( -path '*/vb_*' -o -path '*/client*' -o -path '*/server*' \) \
  -not -path '*/test_*' | sort)
[ -n "$objects" ] || { echo "FAIL: no object files under $build/CMakeFiles" >&2; exit 1; }
unprotected=$(for o in $objects; do
  readelf -nW "$o" | grep -qE 'x86 feature: .*IBT.*SHSTK' || echo "$o"
done)
if [ -z "$unprotected" ]; then
  echo "ok: $(echo "$objects" | wc -l) objects: control-flow protection (IBT and SHSTK)"
else
  echo "FAIL: objects without control-flow protection:" $unprotected >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
