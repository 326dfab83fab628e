#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over the shipped sources (Platform/, Source/, app/,
# examples/), one process per core; fails on any warning. It reads the compile commands of
# build/release, so build that flavour first (scripts/build.sh release).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build/release/compile_commands.json ]]; then
  echo "tidy: build/release/compile_commands.json is missing; run scripts/build.sh release" >&2
  exit 2
fi
mapfile -t files < <(git ls-files 'Platform/*.cpp' 'Source/*.cpp' 'app/*.cpp' 'examples/*.cpp')
# clang-tidy's count of the warnings it suppressed in system headers goes to stderr; dropped.
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p build/release --quiet --warnings-as-errors='*' \
    2> >(grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
