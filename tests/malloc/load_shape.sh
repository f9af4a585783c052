#!/usr/bin/env bash
# What loading the drop-in malloc costs a process before its first
# allocation: two mappings of the file (code and read-only data in one,
# writable data in the other) and none of zeroed memory, the writable
# segment's zeroed part ending in its last page. Every process that
# preloads it pays for each mapping at load and again at each fork.
set -euo pipefail
lib=$1
loads=$(readelf -lW "$lib" | awk '$1 == "LOAD"')
count=$(wc -l <<<"$loads")
fail=0
if [ "$count" -ne 2 ]; then
    echo "the layer loads in $count segments, not 2:"
    echo "$loads"
    fail=1
fi
# The writable segment: its file bytes end in the page where its memory ends.
read -r vaddr filesz memsz < <(awk '$7 ~ /W/ {print $3, $5, $6}' <<<"$loads" | tail -1)
file_end=$(( (vaddr + filesz + 4095) / 4096 ))
memory_end=$(( (vaddr + memsz + 4095) / 4096 ))
if [ "$memory_end" -ne "$file_end" ]; then
    echo "zeroed data beyond the writable segment's last page: $((memsz - filesz)) bytes past $filesz"
    fail=1
fi
[ "$fail" -eq 0 ] && echo "load shape: two segments, no zeroed mapping"
exit "$fail"
