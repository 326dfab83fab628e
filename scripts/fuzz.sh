#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz on its seed corpus.
#   smoke    (default) a bounded run per target, as the test suite does
#   long N   N seconds per target, for a session of fuzzing by hand
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-smoke}"
seconds=20
[[ "$mode" == "long" ]] && seconds="${2:-600}"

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
  dict=()
  [[ -f "fuzz/${name}.dict" ]] && dict=(-dict="fuzz/${name}.dict")
  echo "== fuzz $name (${seconds}s)"
  if ! "$target" "$work" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="$work/" 2>"$work/log"; then
    tail -n 60 "$work/log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
