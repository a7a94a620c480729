#!/usr/bin/env bash
# Builds the fuzz targets with AFL++'s GCC plugin (g++ and its C++23 library,
# AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each for a
# bounded time on its corpus.
#
# Usage: scripts/fuzz.sh [--seconds N] [--jobs N] [--fast] [--build-only | --save-corpus] [target...]
#   --seconds N     time per target (default 300)
#   --jobs N        afl-fuzz instances per target side by side (default 1)
#   --fast          UndefinedBehaviorSanitizer only, for long campaigns: several
#                   times the executions per second (build-fuzz/fast)
#   --build-only    build the targets and stop
#   --save-corpus   fuzz nothing: minimise what the runs learnt together with
#                   fuzz/corpus/<target>/ (afl-cmin) and add the inputs that
#                   bring new coverage to fuzz/corpus/<target>/ as learnt-<hash>
#   target          names from fuzz/*_fuzz.cpp without the suffix (default: all)
# Environment: VB_FUZZ_BUILD (default build-fuzz), VB_JOBS (default 2).
#
# Each run starts from the corpus plus everything earlier runs learnt
# (build-fuzz/seeds/<target>/). Crashing inputs are kept in
# build-fuzz/crashes/<target>/. Every run is appended to
# build-fuzz/executions.tsv (date, target, seconds, executions, crashes,
# hangs, build) and the totals per target are printed at the end. A crash
# makes the script fail; a hang is listed for a look (a loaded machine makes
# them up).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=300
build_only=0
save_corpus=0
instances=1
fast=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) instances=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    --save-corpus) save_corpus=1; shift ;;
    --fast) fast=1; shift ;;
    -h|--help) sed -n "2,23p" "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n%_fuzz}")
  done
fi

variant=asan
sanitize=(-DVB_SANITIZE=address -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS=)
if [ "$fast" -eq 1 ]; then
  variant=fast
  ub="-fsanitize=undefined -fno-sanitize-recover=undefined"
  sanitize=(-DVB_SANITIZE= "-DCMAKE_CXX_FLAGS=$ub" "-DCMAKE_EXE_LINKER_FLAGS=$ub")
fi
if [ -n "${VB_FUZZ_BUILD:-}" ]; then
  build=$VB_FUZZ_BUILD
elif [ "$fast" -eq 1 ]; then
  build=build-fuzz/fast
else
  build=build-fuzz
fi
case "$build" in /*) ;; *) build=$root/$build ;; esac
jobs=${VB_JOBS:-2}

for tool in afl-fuzz afl-g++-fast afl-gcc-fast; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool missing; run scripts/setup.sh" >&2; exit 1; }
done
mkdir -p "$build"

# AFL++'s GCC plugin refuses a compiler whose configure line differs from the
# one it was built with, even for the same GCC release rebuilt by the
# distribution. If that is the only difference, load it through our shim.
probe=$build/probe
mkdir -p "$probe"
printf 'int main() { return 0; }\n' > "$probe/p.cpp"
if ! AFL_QUIET=1 afl-g++-fast "$probe/p.cpp" -o "$probe/p" >"$probe/err" 2>&1; then
  if ! grep -q "incompatible versions" "$probe/err"; then
    cat "$probe/err" >&2
    exit 1
  fi
  afl_lib=$(dirname "$(readlink -f "$(command -v afl-fuzz)")")/../lib/afl
  afl_lib=$(readlink -f "$afl_lib")
  shim=$build/afl-path
  mkdir -p "$shim"
  for f in "$afl_lib"/*; do
    [ "$(basename "$f")" = afl-gcc-pass.so ] || ln -sf "$f" "$shim/"
  done
  g++ -std=c++23 -O2 -shared -fPIC fuzz/afl/gcc_pass_shim.cpp -o "$shim/afl-gcc-pass.so" -ldl
  export AFL_PATH=$shim VB_AFL_GCC_PASS=$afl_lib/afl-gcc-pass.so
  AFL_QUIET=1 afl-g++-fast "$probe/p.cpp" -o "$probe/p"
  echo "fuzz: AFL++'s GCC plugin loaded through the shim (same GCC release, other configure line)"
fi

export AFL_QUIET=1
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=afl-g++-fast \
  "${sanitize[@]}" -DVB_FUZZ=ON -DVB_FUZZ_ENGINE=afl \
  -DVB_BUILD_TESTS=OFF -DVB_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j"$jobs" "${targets[@]/%/_fuzz}"
[ "$build_only" -eq 1 ] && exit 0

if [ "$save_corpus" -eq 1 ]; then
  for t in "${targets[@]}"; do
    learnt=$root/build-fuzz/seeds/$t
    compgen -G "$learnt/*" >/dev/null || { echo "fuzz: nothing learnt yet for $t"; continue; }
    # afl-cmin refuses to work under /tmp; keep its folders in the build.
    pool=$build/cmin/$t-in kept=$build/cmin/$t-out
    rm -rf "$pool" "$kept" && mkdir -p "$pool"
    cp "fuzz/corpus/$t"/* "$pool/"
    known=$(sha256sum "fuzz/corpus/$t"/* | cut -c1-16)
    for f in "$learnt"/*; do
      h=$(sha256sum <"$f" | cut -c1-16)
      grep -qx "$h" <<<"$known" || cp "$f" "$pool/learnt-$h"
    done
    afl-cmin -i "$pool" -o "$kept" -- "$build/fuzz/${t}_fuzz" - >"$build/cmin/$t.log" 2>&1 || {
      tail -20 "$build/cmin/$t.log" >&2
      exit 1
    }
    added=0
    for f in "$kept"/learnt-*; do
      [ -e "$f" ] || continue
      [ -e "fuzz/corpus/$t/$(basename "$f")" ] && continue
      cp "$f" "fuzz/corpus/$t/" && added=$((added + 1))
    done
    echo "fuzz: $t: $added inputs added to fuzz/corpus/$t ($(ls "$kept" | wc -l) of $(ls "$pool" | wc -l) kept by afl-cmin)"
  done
  exit 0
fi

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 \
  AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_FAST_CAL=1
stat_of() { sed -n "s/^$2 *: *//p" "$1" | head -1; }
mkdir -p "$root/build-fuzz"
log=$root/build-fuzz/executions.tsv
failed=0
for t in "${targets[@]}"; do
  out=$build/findings/$t
  seeds=$root/build-fuzz/seeds/$t
  rm -rf "$out"
  mkdir -p "$out" "$seeds"
  cp -n "fuzz/corpus/$t"/* "$seeds/"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-x "fuzz/dict/$t.dict")
  echo "fuzz: $t for ${seconds}s"
  # One instance writes to $out/default; several share $out as main + s1...
  role=()
  [ "$instances" -gt 1 ] && role=(-M main)
  secondaries=()
  for k in $(seq 1 $((instances - 1))); do
    afl-fuzz -S "s$k" -i "$seeds" -o "$out" -V "$seconds" -t 2000 "${dict[@]}" \
      -- "$build/fuzz/${t}_fuzz" >"$out/afl-s$k.log" 2>&1 &
    secondaries+=($!)
  done
  status=0
  afl-fuzz "${role[@]}" -i "$seeds" -o "$out" -V "$seconds" -t 2000 "${dict[@]}" \
    -- "$build/fuzz/${t}_fuzz" >"$out/afl.log" 2>&1 || status=$?
  for pid in "${secondaries[@]}"; do wait "$pid" || status=$?; done
  if [ "$status" -ne 0 ]; then
    echo "fuzz: afl-fuzz stopped with an error for $t:" >&2
    tail -20 "$out"/afl*.log >&2
    failed=1
    continue
  fi
  # The engine target keeps its ledger in /dev/shm, named by its process id;
  # a stopped run leaves it. Remove those whose process is gone (another
  # campaign may be running).
  if [ "$t" = server_message ]; then
    for f in /dev/shm/vb-fuzz-ledger-* /tmp/vb-fuzz-ledger-*; do
      [ -e "$f" ] || continue
      pid=${f##*/vb-fuzz-ledger-}
      pid=${pid%%.*}
      kill -0 "$pid" 2>/dev/null || rm -f "$f"
    done
  fi
  execs=0 rate=0 corpus=0
  for stats in "$out"/*/fuzzer_stats; do
    execs=$((execs + $(stat_of "$stats" execs_done)))
    rate=$(awk -v a="$rate" -v b="$(stat_of "$stats" execs_per_sec)" 'BEGIN { print a + b }')
    corpus=$((corpus + $(stat_of "$stats" corpus_count)))
  done
  crashes=$(find "$out"/*/crashes -name 'id:*' 2>/dev/null | wc -l)
  hangs=$(find "$out"/*/hangs -name 'id:*' 2>/dev/null | wc -l)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$t" "$seconds" "$execs" "$crashes" "$hangs" "$variant" >>"$log"
  echo "fuzz: $t: $execs executions, $rate/s, $corpus corpus entries, $crashes crashes, $hangs hangs"
  # The queues hold the seeds they were given plus what this run learnt.
  if compgen -G "$out/*/queue/id:*" >/dev/null; then
    rm -rf "$seeds" && mkdir -p "$seeds"
    for q in "$out"/*/queue/id:*; do
      inst=$(basename "$(dirname "$(dirname "$q")")")
      cp "$q" "$seeds/q$(basename "$q" | cut -d, -f1 | tr -d 'id:')-$inst"
    done
  fi
  if [ "$crashes" -gt 0 ]; then
    failed=1
    mkdir -p "$root/build-fuzz/crashes/$t"
    for c in "$out"/*/crashes/id:*; do
      inst=$(basename "$(dirname "$(dirname "$c")")")
      kept=$root/build-fuzz/crashes/$t/$(date +%s)-$inst-$(basename "$c" | cut -d, -f1 | tr ':' '-')
      cp "$c" "$kept"
      echo "  crash: $kept" >&2
    done
  fi
  if [ "$hangs" -gt 0 ]; then find "$out"/*/hangs -name 'id:*' | sed 's/^/  hang: /'; fi
done

echo "fuzz: executions so far (all runs in $log):"
awk -F'\t' '{ total[$2] += $4; crashes[$2] += $5; v = ($7 == "" ? "asan" : $7); by[$2 "\t" v] += $4 }
  END { for (t in total) printf "  %-16s %12d executions (asan %d, fast %d), %d crash findings\n",
                                t, total[t], by[t "\tasan"], by[t "\tfast"], crashes[t] }' "$log" | sort
exit "$failed"
