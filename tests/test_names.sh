#!/usr/bin/env bash
# The suite's test names as ctest shows them: each case of a table is named
# by its row, so no name carries a parameter's printed value (a byte dump for
# a struct) or a bare row index, and every name fits a line of a terminal.
set -euo pipefail
build=$1
names=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
fail=0
bad=$(grep -E 'GetParam|byte object|/[0-9]+$' <<<"$names" || true)
if [ -n "$bad" ]; then
    echo "test names with a printed parameter or a bare index:"
    echo "$bad"
    fail=1
fi
wide=$(awk 'length($0) > 120' <<<"$names")
if [ -n "$wide" ]; then
    echo "test names wider than 120 columns:"
    echo "$wide"
    fail=1
fi
[ "$fail" -eq 0 ] && echo "test names: $(wc -l <<<"$names") named by their cases, none above 120 columns"
exit "$fail"
