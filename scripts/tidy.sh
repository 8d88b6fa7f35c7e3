#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy's checks over our own sources (every file
# of the compile commands, tests and benchmarks included), through the compile
# commands of a Clang configuration in build/tidy (configured here; nothing is
# built). Prints each finding once (a header's findings come once, not once
# per file that includes it), then the count by check, and fails when there
# is any. Arguments, when given, are regular expressions: only the files whose
# path matches one are checked (e.g. scripts/tidy.sh controller/log/).
# Needs clang++, clang-tidy and run-clang-tidy (Debian's clang, clang-tidy
# packages).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
build=build/tidy

for tool in clang++ clang-tidy run-clang-tidy; do
  if ! command -v "$tool" >/dev/null; then
    echo "tidy: $tool not found; it comes with Debian's clang and clang-tidy packages" >&2
    exit 1
  fi
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVEXO_UNITY_BUILD=OFF -DVEXO_SANITIZE= >/dev/null

files=$(grep -o '"file": "[^"]*"' "$build/compile_commands.json" | sed 's/"file": "//; s/"$//' | LC_ALL=C sort -u |
  grep "^$root/" | grep -v "^$root/build/")
if (($# > 0)); then
  selected=""
  for pattern in "$@"; do
    selected+=$(printf '%s\n' "$files" | grep -E "$pattern" || true)$'\n'
  done
  files=$(printf '%s' "$selected" | sed '/^$/d' | LC_ALL=C sort -u)
fi
if [ -z "$files" ]; then
  echo "tidy: no file to check" >&2
  exit 1
fi

# run-clang-tidy takes regular expressions: one per file, matching only it.
mapfile -t patterns < <(printf '%s\n' "$files" | sed 's/[][\.*^$+?(){}|]/\\&/g; s/^/^/; s/$/$/')
output=$(run-clang-tidy -j "$(nproc)" -p "$build" -quiet -header-filter="^$root/" "${patterns[@]}" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' || true)

findings=$(printf '%s\n' "$output" | grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error): ' | sed "s|^$root/||" |
  LC_ALL=C sort -u || true)
if [ -z "$findings" ]; then
  echo "tidy: no findings in $(printf '%s\n' "$files" | wc -l) files"
  exit 0
fi
printf '%s\n' "$findings"
echo
echo "tidy: $(printf '%s\n' "$findings" | wc -l) findings, by check:"
printf '%s\n' "$findings" | grep -oE '\[[^]]+\]$' | LC_ALL=C sort | uniq -c | sort -rn
exit 1
