#!/usr/bin/env bash
# Whether every tracked C++ source and header is laid out as .clang-format
# says; names each file that is not and fails then. Changes nothing
# (`clang-format -i FILE` does the layout).
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null; then
  echo "format-check: $clang_format not found (package clang-format)" >&2
  exit 2
fi

differ=()
while IFS= read -r -d '' file; do
  if ! "$clang_format" --style=file --dry-run -Werror "$file" >/dev/null 2>&1; then
    differ+=("$file")
  fi
done < <(git ls-files -z -- '*.cpp' '*.h')

if [ "${#differ[@]}" -gt 0 ]; then
  echo "format-check: ${#differ[@]} file(s) differ from .clang-format (clang-format -i FILE):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "format-check: every tracked .cpp and .h file is formatted"
