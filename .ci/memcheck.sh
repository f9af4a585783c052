#!/usr/bin/env bash
# The preset memcheck: an ASan + UBSan build with KESP_MEMCHECK, whose death
# tests show AddressSanitizer reporting a user's access to bytes of an area
# that are not handed out; the rest of the suite runs there as well.
set -euo pipefail
cd "$(dirname "$0")/.."

# KESP_MEMCHECK builds against Valgrind's client-request headers.
if [ ! -f /usr/include/valgrind/memcheck.h ]; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind
fi
cmake --workflow --preset memcheck
