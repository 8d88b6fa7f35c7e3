#!/usr/bin/env bash
# Fails when two trace messages of one provider share a number.
#
# A module declares its message numbers as an enum in its *_trace.h; a trace
# header that includes another one adds messages to that header's provider
# (the controller's dispatch_trace.h to core_trace.h, for instance), so the
# two are checked as one. A module that writes its numbers where it sends
# them (Message(flag, level, 12, "text", ...)) is checked by folder: one
# number, one message text; the same message may be sent from several places.
# Tests are left out: they make providers of their own.
set -euo pipefail
cd "$(dirname "$0")/.."

sources() {
  find . \( -path ./build -o -path ./.git -o -name tests \) -prune -o \
    -type f \( -name "$1" \) -print | sed 's|^\./||' | LC_ALL=C sort
}

failed=0

# ---- messages declared in enums --------------------------------------------

# The trace header whose provider `header`'s messages go to.
provider_header() {
  local header=$1 included
  while included=$(grep -oE '^#include "[^"]*_trace\.h"' "$header" | head -n 1 |
    sed -E 's/#include "(.*)"/\1/'); [ -n "$included" ]; do
    header=$included
  done
  printf '%s\n' "$header"
}

# Prints "<number> <name> <header>" for every enumerator of the header's
# enums; an enumerator without a value follows the previous one.
enum_messages() {
  local header=$1 in_enum=0 next=0 line name value
  while IFS= read -r line; do
    line=${line%%//*}
    if ((in_enum == 0)); then
      if [[ $line =~ ^[[:space:]]*enum[[:space:]] && $line == *"{"* ]]; then
        in_enum=1
        next=0
      fi
      continue
    fi
    if [[ $line == *"}"* ]]; then
      in_enum=0
      continue
    fi
    if [[ $line =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*=[[:space:]]*(0[xX][0-9A-Fa-f]+|[0-9]+)[[:space:]]*,? ]]; then
      name=${BASH_REMATCH[1]}
      value=$((BASH_REMATCH[2]))
    elif [[ $line =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*,?[[:space:]]*$ ]]; then
      name=${BASH_REMATCH[1]}
      value=$next
    else
      continue
    fi
    next=$((value + 1))
    printf '%s %s %s\n' "$value" "$name" "$header"
  done <"$header"
}

declare -A messages_of
while IFS= read -r header; do
  root=$(provider_header "$header")
  messages_of[$root]+=$(enum_messages "$header")$'\n'
done < <(sources '*_trace.h')

for root in "${!messages_of[@]}"; do
  duplicates=$(printf '%s' "${messages_of[$root]}" | sed '/^$/d' | sort -n |
    awk '{ if (NR > 1 && $1 == number) print "  " number ": " name " (" file ") and " $2 " (" $3 ")"
           number = $1; name = $2; file = $3 }')
  if [ -n "$duplicates" ]; then
    echo "trace messages of the provider of $root share a number:"
    printf '%s\n' "$duplicates"
    failed=1
  fi
done

# ---- numbers written where the message is sent -----------------------------

# "<folder> <number> <format text>" for every Message(flag, level, <number>,
# "<text>" of the sources; a call may run over several lines.
literal_messages() {
  xargs grep -l 'Message(' | xargs -r perl -0777 -ne '
    (my $folder = $ARGV) =~ s|/[^/]*$||;
    while (/Message\(\s*[^,()]+,\s*[^,()]+,\s*(\d+),\s*("(?:[^"\\]|\\.)*")/g) {
      print "$folder $1 $2\n";
    }'
}

duplicates=$(
  { sources '*.cpp'; sources '*.h'; } | literal_messages | sort -u |
    awk '{ key = $1 " " $2; text = substr($0, length(key) + 2)
           if (key in seen) print "  " $1 ": " $2 " is both " seen[key] " and " text
           else seen[key] = text }'
)
if [ -n "$duplicates" ]; then
  echo "trace messages sent with the same number and different texts:"
  printf '%s\n' "$duplicates"
  failed=1
fi

if ((failed == 0)); then
  echo "trace message numbers unique in every provider"
fi
exit "$failed"
