#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz on its seed corpus.
#   smoke    (default) what the test suite runs, with the same verdict on every run of a tree:
#            each target replays its whole corpus (seeds and every past finding), then fuzzes
#            a fixed number of inputs from a fixed seed
#   long N   N seconds of open-ended random fuzzing per target, for a session by hand; keep
#            what it finds in fuzz/corpus/<target>/ once the fault is fixed
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-smoke}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
# Targets come from the sources, so a stale binary of a removed target is never run.
for source in fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  target="build/fuzz/fuzz/$name"
  if [[ ! -x "$target" ]]; then
    echo "fuzz: $target is missing; build it with scripts/build.sh fuzz" >&2
    status=1
    continue
  fi
  corpus="fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  common=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="$work/")
  [[ -f "fuzz/${name}.dict" ]] && common+=(-dict="fuzz/${name}.dict")
  if [[ "$mode" == long ]]; then
    echo "== fuzz $name (${2:-600}s, random)"
    run=("$target" "$work" "$corpus" "${common[@]}" -max_total_time="${2:-600}")
  else
    # The time bound only guards against a target that became very slow; the fixed run
    # count is what makes the verdict repeatable.
    echo "== fuzz $name (corpus replay, then 30000 inputs from seed 1)"
    if ! "$target" "${common[@]}" -runs=0 "$corpus" 2>"$work/log"; then
      tail -n 60 "$work/log"
      status=1
      rm -rf "$work"
      continue
    fi
    run=("$target" "$work" "$corpus" "${common[@]}" -seed=1 -runs=30000 -max_total_time=120)
  fi
  if ! "${run[@]}" 2>"$work/log"; then
    tail -n 60 "$work/log"
    mkdir -p build/fuzz-findings
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* build/fuzz-findings/ 2>/dev/null || true
    echo "fuzz: $name failed; its input is in build/fuzz-findings/" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
