#!/usr/bin/env bash
# The preset memcheck: an ASan + UBSan build with KESP_MEMCHECK, whose death
# tests show AddressSanitizer reporting a user's access to bytes of an area
# that are not handed out; the rest of the suite runs there as well.
set -euo pipefail
cd "$(dirname "$0")/.."

# KESP_MEMCHECK builds against Valgrind's client-request headers.
source .ci/packages.sh
need valgrind test -f /usr/include/valgrind/memcheck.h
install_needed
cmake --workflow --preset memcheck
