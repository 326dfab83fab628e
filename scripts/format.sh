#!/usr/bin/env bash
# clang-format over every C++ file of the project: "check" (default) fails on any difference,
# "fix" rewrites the files in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-check}"
mapfile -t files < <(git ls-files '*.h' '*.cpp')
((${#files[@]})) || exit 0
if [[ "$mode" == "fix" ]]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
