#!/usr/bin/env bash
# Checks that no folder includes one above it. The table below lists each
# folder's layer from the bottom up and the folders it builds on; a folder
# may include itself, those folders and, through them, everything below them.
# Every other #include "folder/..." of a source or header fails the check.
#
#   bash scripts/check_layers.sh          check; prints each include that runs up
#   bash scripts/check_layers.sh --graph  prints the folder graph: from, to, includes
#
# A file belongs to the longest folder of the table that holds it, so the
# subfolders of a listed folder belong to it until they get a line of their
# own (give a subfolder a line to set the order among its siblings). A file
# under a tests/ folder is a test of the folder above it: the line
# "<folder>/tests" lists what its tests build on besides their folder (the
# host stand-in, other folders' test support); production code never includes
# a tests/ folder. The folders that build on one another must not form a
# cycle; test support (tests/ folders and the support folders below) is
# checked include by include only. Text after # on a line of the table says
# why an edge is there where that is not plain.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder                 builds on                    # why, where not plain
layers='
platform/text
platform/os              platform/text
platform/maker/kvlalloc  platform/os
platform/maker/kvlcrypt
platform/maker/kvlxml
platform/maker/kvlutil   platform/maker/kvlalloc platform/os platform/text
platform/maker/kvxolag
platform/maker/kvztlp    platform/os
platform/maker/zrk       platform/os

framework                platform/maker/kvlalloc platform/os
hostapi                  framework
managers                 hostapi framework
host                     hostapi platform/maker/kvxolag platform/maker/kvztlp

controller/util          managers platform/maker/kvlcrypt platform/maker/kvlutil platform/maker/kvlxml
controller/events        controller/util
controller/rules         controller/util
controller/operations    controller/events controller/rules platform/maker/kvxolag
controller/log           controller/operations
controller/core/shared   controller/log  # the library state holds the log object, the behaviour object, the managers
controller/core/queues   controller/core/shared
controller/core/records  controller/core/shared
controller/core/monitors controller/core/records
controller/core/analysis controller/core/monitors
controller/core/dispatch controller/core/analysis controller/core/queues
controller/core/services controller/core/dispatch
controller/core/library  controller/core/services

ioa/engine               controller/util
ioa/controller           ioa/engine controller/rules  # hook documents, detection settings
monitor/configurable     hostapi
monitor                  monitor/configurable managers platform/maker/kvztlp
decoy                    monitor/configurable controller/util platform/maker/kvztlp
tracking                 host platform/maker/zrk  # its stand-in environment builds the machine of a scenario

examples/tools           ioa/engine/tests host/tests  # the "OLEvent" writer
bench                    controller/core/library/tests ioa/controller/tests examples/tools

managers/tests host
host/tests               examples/tools ioa/engine/tests
controller/util/tests    host platform/os/tests
controller/events/tests  host/tests controller/util/tests
controller/rules/tests   host controller/util/tests
controller/operations/tests host/tests controller/util/tests
controller/log/tests     controller/operations/tests
controller/core/shared/tests   controller/log/tests
controller/core/queues/tests   controller/log/tests
controller/core/records/tests  controller/log/tests controller/core/services  # records through the controller object and the installed adapters
controller/core/monitors/tests controller/log/tests
controller/core/analysis/tests controller/log/tests
controller/core/dispatch/tests controller/log/tests controller/core/services  # the process identity under the installed adapters
controller/core/services/tests controller/log/tests
controller/core/library/tests  controller/log/tests
ioa/controller/tests     host ioa/engine/tests
monitor/configurable/tests host
monitor/tests            host
decoy/tests              host
'
# Folders built only for tests and measurements, never linked into a
# deliverable.
support='examples/tools bench'

mode=${1:-check}
[[ $mode == check || $mode == --graph ]] || { echo "usage: $0 [--graph]" >&2; exit 2; }
for folder in $(printf '%s\n' "$layers" | sed 's/#.*//' | tr -s ' ' '\n' | sort -u); do
  # "<folder>/tests" stands for the tests of <folder> and its subfolders.
  [[ -d ${folder%/tests} ]] || { echo "check_layers: the table names $folder, which does not exist" >&2; exit 1; }
done

# The tree's sources and headers (outside a git checkout: all but build/).
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' '*.inc'
  else
    find . -path ./build -prune -o -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \
      -o -name '*.cpp' -o -name '*.inc' \) -printf '%P\n'
  fi
}

sources |
  xargs -r grep -H -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/[^"]+"' |
  awk -v layers="$layers" -v support="$support" -v mode="$mode" '
    function dir_of(path) { sub(/\/[^\/]*$/, "", path); return path }
    # The node of a folder: its longest listed folder, with "/tests" for a
    # folder under tests/; "" when the table holds no folder of it.
    function node_of(folder,    code, is_test, unit, best) {
      code = folder; is_test = 0
      if (code ~ /(^|\/)tests(\/|$)/) { is_test = 1; sub(/\/?tests(\/.*)?$/, "", code) }
      best = ""
      for (unit in listed)
        if (!(unit ~ /\/tests$/) && (code == unit || index(code, unit "/") == 1) && length(unit) > length(best))
          best = unit
      if (best == "") return ""
      return is_test ? best "/tests" : best
    }
    function is_support(node) { return node ~ /\/tests$/ || node in support_folder }
    # What a node builds on, directly and through the folders it builds on.
    function reach(node,    stack, top, cur, n, i, next_nodes) {
      if (node in reached) return
      reached[node] = 1
      top = 0
      stack[++top] = node
      while (top > 0) {
        cur = stack[top--]
        n = split(builds_on[cur], next_nodes, " ")
        if (cur ~ /\/tests$/) next_nodes[++n] = substr(cur, 1, length(cur) - 6)
        for (i = 1; i <= n; i++)
          if (!((node SUBSEP next_nodes[i]) in below)) {
            below[node, next_nodes[i]] = 1
            stack[++top] = next_nodes[i]
          }
      }
    }
    BEGIN {
      n = split(layers, rows, "\n")
      for (r = 1; r <= n; r++) {
        sub(/#.*/, "", rows[r])
        m = split(rows[r], cells, " ")
        if (m == 0) continue
        listed[cells[1]] = 1
        deps = ""
        for (c = 2; c <= m; c++) deps = deps " " cells[c]
        builds_on[cells[1]] = deps
      }
      split(support, kept, " ")
      for (k in kept) support_folder[kept[k]] = 1
      failed = 0
      # Production code builds on no test support.
      for (node in listed) {
        if (is_support(node)) continue
        m = split(builds_on[node], cells, " ")
        for (c = 1; c <= m; c++)
          if (is_support(cells[c])) {
            printf "check_layers: the table makes %s build on the test support %s\n", node, cells[c] > "/dev/stderr"
            failed = 1
          }
      }
      # The folders that build on one another form no cycle.
      for (node in listed) {
        if (is_support(node)) continue
        reach(node)
        if ((node SUBSEP node) in below) {
          printf "check_layers: the table makes %s build on itself\n", node > "/dev/stderr"
          failed = 1
        }
      }
    }
    {
      # file:line:#include "path"
      split($0, parts, ":")
      file = parts[1]; line = parts[2]
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      from = node_of(dir_of(file))
      if (from == "") {
        printf "%s: folder %s is not in the table of scripts/check_layers.sh\n", file, dir_of(file)
        failed = 1; next
      }
      if ((getline ignored < target) < 0) next   # not a file of this tree
      close(target)
      to = node_of(dir_of(target))
      if (to == "") {
        printf "%s:%s: includes %s, whose folder is not in the table of scripts/check_layers.sh\n", file, line, target
        failed = 1; next
      }
      if (from == to) next
      count[from " -> " to]++
      if (mode == "--graph") next
      reach(from)
      if (!((from SUBSEP to) in below)) {
        printf "%s:%s: %s includes %s, which is not below it\n", file, line, from, target
        failed = 1
      }
    }
    END {
      if (mode == "--graph") {
        for (edge in count) printf "%s %d\n", edge, count[edge] | "sort"
        close("sort")
      } else if (!failed) {
        print "check_layers: no folder includes one above it"
      }
      exit failed
    }'
