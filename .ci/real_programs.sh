#!/usr/bin/env bash
# Real programs from Debian's packages, each run plainly and with
# libkesp_malloc.so preloaded, at the quick sizes: their outputs must match
# byte for byte (tests/real_programs/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/packages.sh
need_build_tools
need python3 command -v python3
need perl command -v perl
need tcl command -v tclsh
need nodejs command -v node
need sqlite3 command -v sqlite3
need git command -v git
need gcc command -v gcc
need make command -v make
need xz-utils command -v xz
need zstd command -v zstd
need bc command -v bc
install_needed

# The plain build of the README's test command, when .ci/run made it already.
cmake --preset default >/dev/null
cmake --build --preset default
tests/real_programs/run.sh --quick --preload build/default/malloc/libkesp_malloc.so
