#!/usr/bin/env bash
# The whole test suite, as CI runs it (.ci/run):
#   1. installs what is missing (scripts/setup.sh --test);
#   2. checks the formatting (scripts/format.sh) and runs clang-tidy over the shipped sources
#      (Platform/, Source/, app/, examples/; the checks in .clang-tidy);
#   3. builds the release, ASan+UBSan and TSan flavours (scripts/build.sh) and runs every ctest
#      test of each: unit, loopback integration and end-to-end tests with real peers, and in
#      release also the headless-browser tests;
#   4. builds the libFuzzer targets and runs each for a bounded time (scripts/fuzz.sh smoke).
# A failed build ends the run at once; failing tests and checks are counted and the run goes on.
# At the end it prints the counts and the time of every stage; the status is 0 only when nothing
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_names=()
stage_seconds=()
stage_start=$SECONDS
begin() {
  echo "== $1"
  stage_names+=("$1")
  stage_start=$SECONDS
}
end() {
  stage_seconds+=($((SECONDS - stage_start)))
}
print_times() {
  local i
  # A failed build ends the run inside its stage.
  ((${#stage_seconds[@]} == ${#stage_names[@]})) || end
  echo "stage times:"
  for i in "${!stage_seconds[@]}"; do
    printf '  %-20s %4d:%02d\n' "${stage_names[$i]}" $((stage_seconds[i] / 60)) \
      $((stage_seconds[i] % 60))
  done
  printf '  %-20s %4d:%02d\n' total $((SECONDS / 60)) $((SECONDS % 60))
}
trap print_times EXIT

begin setup
bash scripts/setup.sh --test
end

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

passed=0
failed=0
failures=()  # named again at the end, where a log's tail shows them
check() {  # check <command...>: one pass or one failure
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$*")
  fi
}
run_ctest() {
  local flavour="$1"
  local log="build/$flavour/ctest.log"
  ctest --test-dir "build/$flavour" --output-on-failure -j "$(nproc)" | tee "$log" || true
  local line
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
  if [[ -z "$line" ]]; then
    echo "test: no ctest summary for $flavour" >&2
    failed=$((failed + 1))
    failures+=("$flavour: no ctest summary")
    return
  fi
  local total fails
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  local name
  while IFS= read -r name; do
    failures+=("$flavour: $name")
  done < <(sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' \
    | sed -E 's/^[[:space:]]+[0-9]+ - //')
}

begin format
check bash scripts/format.sh check
end

for flavour in release asan tsan; do
  begin "build ($flavour)"
  bash scripts/build.sh "$flavour"
  end
  if [[ "$flavour" == release ]]; then
    # clang-tidy reads release's compile_commands.json.
    begin clang-tidy
    check bash scripts/tidy.sh
    end
  fi
done
for flavour in release asan tsan; do
  begin "tests ($flavour)"
  run_ctest "$flavour"
  end
done

begin "build (fuzz)"
bash scripts/build.sh fuzz
end
begin fuzz
check bash scripts/fuzz.sh smoke
end

echo "tests: $passed passed, $failed failed"
for name in "${failures[@]}"; do
  echo "  failed: $name"
done
[[ $failed -eq 0 ]]
