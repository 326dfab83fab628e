#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite: plain, under ASan+UBSan, under
# TSan, and every fuzz target for a bounded time. Fails on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

passed=0
failed=0
run_ctest() {
  local flavour="$1"
  shift
  local log="build/$flavour/ctest.log"
  echo "== tests ($flavour)"
  if ctest --test-dir "build/$flavour" --output-on-failure -j "$(nproc)" "$@" | tee "$log"; then
    :
  fi
  local line
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
  local total fails
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  if [[ -z "$line" ]]; then
    echo "test: no ctest summary for $flavour" >&2
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + total - fails))
  failed=$((failed + fails))
}

echo "== format"
bash scripts/format.sh check && passed=$((passed + 1)) || failed=$((failed + 1))

for flavour in release asan tsan; do
  echo "== build ($flavour)"
  bash scripts/build.sh "$flavour"
done
run_ctest release
run_ctest asan
run_ctest tsan

echo "== build (fuzz)"
bash scripts/build.sh fuzz
bash scripts/fuzz.sh smoke && passed=$((passed + 1)) || failed=$((failed + 1))

echo "tests: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
