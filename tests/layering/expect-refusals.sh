#!/usr/bin/env bash
# Runs the include check on a tree that breaks the layering on purpose; passes only when the
# check fails and reports exactly the expected refusals, so a rule that stops being enforced
# (or one that starts refusing what is allowed) shows up as a difference.
#   expect-refusals.sh <check script> <tree> <expected output>
set -euo pipefail
check=$1
tree=$2
expected=$3
if output=$(bash "$check" "$tree"); then
  echo "the include check passed $tree, which breaks the layering"
  exit 1
fi
diff -u "$expected" <(printf '%s\n' "$output")
