#!/usr/bin/env bash
# Checks the shape of the host platform layer: it exports the platform's four
# semaphore functions and nothing else, and needs nothing but libc.
set -euo pipefail
lib=$1
fail=0

expected=$(printf '%s\n' _SL_CreateSemaphore _SL_DeleteObject _SL_SignalSemaphore _SL_WaitSemaphore)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort)
if [ "$exported" != "$expected" ]; then
    echo "exported symbols differ from the platform service:"
    diff <(echo "$expected") <(echo "$exported") || true
    fail=1
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$needed" != "libc.so.6 " ]; then
    echo "run-time dependencies are not libc alone: $needed"
    fail=1
fi

[ "$fail" -eq 0 ] && echo "host library shape: the four platform functions, libc alone"
exit "$fail"
