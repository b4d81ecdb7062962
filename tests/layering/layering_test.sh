#!/usr/bin/env bash
# The layering check against the tree as it is (it must pass), and against copies
# of it with one fault each (it must fail and name the fault): an include that
# climbs a floor, an include across floors the table does not connect, and a
# source file that no floor names.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

check() {  # tree; prints the check's output, returns its status
  cmake -DSOURCE_DIR="$1" -P "$root/cmake/check_layers.cmake" 2>&1
}

fail=0
if ! out="$(check "$root")"; then
  echo "FAIL: the layering check refuses the tree:"
  echo "$out"
  fail=1
fi

# name | file to change | line appended ("" to create the file) | text the check must print
cases=(
  "climbs a floor|service/utils/src/multipart.cpp|#include \"server.h\"|service/utils/src/multipart.cpp (base) includes server.h (local_api)"
  "store reaches the network|service/utils/src/queries.cpp|#include \"restclient.h\"|service/utils/src/queries.cpp (store) includes restclient.h (net)"
  "tasks reach the cloud client|service/src/task_handler_provider_files.cpp|#include \"monitoring.h\"|service/src/task_handler_provider_files.cpp (tasks) includes monitoring.h (cloud)"
  "file without a floor|service/src/orphan_unit.cpp||service/src/orphan_unit.cpp has no floor"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name file line expected <<<"$entry"
  tree="$work/$RANDOM$RANDOM"
  mkdir -p "$tree"
  cp -r "$root/service" "$root/cmake" "$tree/"
  if [[ -n "$line" ]]; then
    printf '%s\n' "$line" >>"$tree/$file"
  else
    printf '// nothing yet\n' >"$tree/$file"
  fi
  if out="$(check "$tree")"; then
    echo "FAIL ($name): the check passed a tree it must refuse"
    fail=1
  elif [[ "$out" != *"$expected"* ]]; then
    echo "FAIL ($name): the check failed without naming the fault; expected \"$expected\" in:"
    echo "$out"
    fail=1
  else
    echo "ok ($name): $expected"
  fi
done
exit "$fail"
