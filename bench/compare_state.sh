#!/usr/bin/env bash
# Shows that the working tree's library leaves caller memory exactly as an
# older revision's does (default HEAD): builds both libraries in Release,
# replays bench/state_digest.cpp against each and compares every line.
#
#   bash bench/compare_state.sh [REVISION [CMAKE_OPTION...]]
#
# Options after the revision configure the working tree's library only, e.g.
# -DKESP_HARDENED=OFF to compare the build without hardening.
# Reads the repository only (git archive); builds under build/bench/state.
set -euo pipefail
cd "$(dirname "$0")/.."
rev="${1:-HEAD}"
shift || true
dir=build/bench/state
rm -rf "$dir"
mkdir -p "$dir/src"
git archive "$rev" | tar -x -C "$dir/src"

build_library() { # source dir, build dir, options...
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESP_BUILD_TESTS=OFF \
        -DKESP_BUILD_EXAMPLES=OFF "${@:3}" >/dev/null
    cmake --build "$2" --target kesp >/dev/null
}
build_library "$dir/src" "$dir/ref"
build_library . "$dir/new" "$@"

# side, library build, extra flags: "options" replays the same sequences
# with every context made through the options record (seed flags only),
# which must leave what the older library's seed function leaves.
digest() {
    local lib
    lib="$(cd "$dir/$2" && pwd)"
    c++ -std=c++20 -O2 -Iinclude $3 bench/state_digest.cpp -o "$dir/digest.$1" -L"$lib" -lkesp \
        -Wl,-rpath,"$lib"
    "$dir/digest.$1" >"$dir/$1.txt"
}
digest ref ref ""
digest new new ""
if grep -q kesp_create_context_with include/kesp.h; then
    digest options new -DDIGEST_OPTIONS
    sides="new options"
else
    sides=new
fi
for side in $sides; do
    if cmp -s "$dir/ref.txt" "$dir/$side.txt"; then
        echo "$side: same state at every step as $rev ($(wc -l <"$dir/$side.txt") lines)"
    else
        echo "$side: the state differs from $rev:" >&2
        diff "$dir/ref.txt" "$dir/$side.txt" | head -5 >&2
        exit 1
    fi
done
