#!/usr/bin/env bash
# Lays out our own C++ sources (*.cpp and *.h; the generated *.inc tables are
# left alone) as .clang-format says, in place. With --check nothing changes:
# the files whose layout differs are listed, and the script fails when there
# is any. The layout was set with clang-format 14 (Debian's clang-format
# package); CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format not found (Debian package clang-format)" >&2
  exit 1
fi

sources() {
  find . \( -path ./build -o -path ./.git \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | LC_ALL=C sort
}

jobs=$(nproc)
if ((check == 0)); then
  sources | xargs -P "$jobs" -n 50 "$clang_format" -i
  exit 0
fi

# One line per file that differs (each file is asked on its own, so that the
# parallel runs' lines do not mix).
unformatted=$(sources | xargs -P "$jobs" -n 50 sh -c \
  'for file; do "$0" --dry-run --Werror "$file" >/dev/null 2>&1 || echo "$file"; done' "$clang_format" |
  LC_ALL=C sort)
if [ -n "$unformatted" ]; then
  printf '%s\n' "$unformatted"
  echo "format: $(printf '%s\n' "$unformatted" | wc -l) files differ from .clang-format's layout" >&2
  exit 1
fi
echo "format: every source follows .clang-format"
