#!/usr/bin/env bash
# clang-format (.clang-format) over the project's C++ files: those git tracks and new ones it does
# not ignore, so a file not yet added is checked too.
#   check  (default) lists every file that differs from its formatted form and fails
#   fix    rewrites the files in place
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-check}"
files=()
while IFS= read -r file; do
  [[ -f "$file" ]] && files+=("$file")  # a tracked file deleted in the worktree is skipped
done < <(git ls-files --cached --others --exclude-standard '*.h' '*.cpp' | sort -u)
((${#files[@]})) || exit 0
if [[ "$mode" == "fix" ]]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
