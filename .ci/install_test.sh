#!/usr/bin/env bash
# Installs kesp into a temporary prefix, then builds tiny C and C++ consumers
# against the installed tree, once through its CMake package and once through
# pkg-config, and runs them. The consumers link with --as-needed first, as
# some toolchains do by default, so they only get a locking context when the
# host layer's --no-as-needed travels with the installed package; the host
# layer alone must bring libkesp; and a consumer of the static library (with
# the picture library) must need no shared library of kesp's.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/packages.sh
need_build_tools
need pkg-config command -v pkg-config
install_needed

build=build/r7-install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
passed=0
failed=0
check() { # check NAME COMMAND...: runs one check and counts it
    local name=$1
    shift
    if "$@"; then
        echo "ok: $name"
        passed=$((passed + 1))
    else
        echo "FAILED: $name"
        failed=$((failed + 1))
    fi
}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESP_BUILD_TESTS=OFF \
    -DKESP_BUILD_EXAMPLES=OFF -DKESP_BUILD_STATIC=ON >/dev/null
cmake --build "$build"
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name libkesp.so -print -quit)")
soname_of() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
check "libkesp.so carries SONAME libkesp.so.0" test "$(soname_of "$libdir/libkesp.so")" = libkesp.so.0
check "libkesp_host.so carries SONAME libkesp_host.so.0" \
    test "$(soname_of "$libdir/libkesp_host.so")" = libkesp_host.so.0
check "versioned files and links installed" test -f "$libdir/libkesp.so.0.1.0" -a -L "$libdir/libkesp.so.0" \
    -a -f "$libdir/libkesp.a" -a -f "$libdir/libkesp_svg.a"
check "headers installed" test -f "$prefix/include/kesp.h" -a -f "$prefix/include/kesp.hpp" \
    -a -f "$prefix/include/kesp_svg.h" -a -f "$prefix/include/kesp_host.h"

# The exported targets: each names an include directory once.
dup_includes() { # prints the exported targets whose include directories repeat
    sed -n 's/^ *INTERFACE_INCLUDE_DIRECTORIES "\(.*\)"$/\1/p' "$1" |
        while IFS= read -r dirs; do
            [ "$(tr ';' '\n' <<<"$dirs" | sort | uniq -d)" ] && echo "$dirs"
        done
}
targets_file=$(find "$prefix" -name kespTargets.cmake -print -quit)
check "exported targets name each include directory once" test -z "$(dup_includes "$targets_file")"

needs_host() { readelf -d "$1" | grep -q 'NEEDED.*libkesp_host\.so\.0'; }
needs_kesp() { readelf -d "$1" | grep -q 'NEEDED.*libkesp\.so\.0'; }
needs_no_kesp_library() { ! readelf -d "$1" | grep -q 'NEEDED.*libkesp'; }

# Through the CMake package.
cmake -S tests/install -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
c=$work/cmake-consumer
check "find_package: C consumer runs" "$c/consumer_c" "$work/map.svg"
check "find_package: the C consumer's heap map is written" test -s "$work/map.svg"
check "find_package: the host layer stays needed" needs_host "$c/consumer_c"
check "find_package: kesp::host alone links and runs a locking context" "$c/consumer_host_alone"
check "find_package: kesp::host alone needs libkesp and the host layer" \
    eval 'needs_kesp "$c/consumer_host_alone" && needs_host "$c/consumer_host_alone"'
check "find_package: C++ consumer runs" "$c/consumer_cpp"
check "find_package: static consumer with the heap map runs" "$c/consumer_static" "$work/map_static.svg"
check "find_package: the static consumer's heap map is written" test -s "$work/map_static.svg"
check "find_package: the static consumer needs no shared kesp library" needs_no_kesp_library "$c/consumer_static"
check "find_package: a program linked with the drop-in malloc allocates from it" "$c/consumer_malloc"
check "the installed drop-in malloc preloads" env LD_PRELOAD="$libdir/libkesp_malloc.so" /bin/true

# Through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
check "pkg-config knows kesp $(pkg-config --modversion kesp)" \
    pkg-config --exists kesp kesp-host kesp-svg kesp-malloc kesp-static
check "pkg-config: --no-as-needed applies to the host layer alone" \
    grep -q -- '-Wl,--push-state,--no-as-needed -lkesp_host -Wl,--pop-state' <<<"$(pkg-config --libs kesp-host)"
gcc -std=c11 -Wl,--as-needed tests/install/consumer.c $(pkg-config --cflags --libs kesp-svg kesp-host) \
    -o "$work/pc_consumer_c"
gcc -std=c11 -Wl,--as-needed -DCONSUMER_NO_SVG tests/install/consumer.c $(pkg-config --cflags --libs kesp-host) \
    -o "$work/pc_consumer_host_alone"
g++ -std=c++20 -Wl,--as-needed tests/install/consumer.cpp $(pkg-config --cflags --libs kesp-host) \
    -o "$work/pc_consumer_cpp"
gcc -std=c11 -Wl,--as-needed -DCONSUMER_NO_HOST tests/install/consumer.c \
    $(pkg-config --cflags --libs kesp-svg kesp-static) -o "$work/pc_consumer_static"
check "pkg-config: C consumer runs" env LD_LIBRARY_PATH="$libdir" "$work/pc_consumer_c"
check "pkg-config: the host layer stays needed" needs_host "$work/pc_consumer_c"
check "pkg-config: kesp-host alone links and runs a locking context" \
    env LD_LIBRARY_PATH="$libdir" "$work/pc_consumer_host_alone"
check "pkg-config: C++ consumer runs" env LD_LIBRARY_PATH="$libdir" "$work/pc_consumer_cpp"
check "pkg-config: static consumer with the heap map runs" "$work/pc_consumer_static" "$work/pc_map_static.svg"
check "pkg-config: the static consumer's heap map is written" test -s "$work/pc_map_static.svg"
check "pkg-config: the static consumer needs no shared kesp library" \
    needs_no_kesp_library "$work/pc_consumer_static"
gcc -std=c11 tests/install/consumer_malloc.c $(pkg-config --cflags --libs kesp-malloc kesp) -o "$work/pc_consumer_malloc"
check "pkg-config: a program linked with the drop-in malloc allocates from it" \
    env LD_LIBRARY_PATH="$libdir" "$work/pc_consumer_malloc"

# The plain link line: kesp_host.h keeps the host layer under --as-needed.
gcc -std=c11 -Wall -Werror -Wl,--as-needed tests/host_header.c -I"$prefix/include" -L"$libdir" -lkesp -lkesp_host \
    -o "$work/plain_line"
check "plain link line: kesp_host.h keeps the host layer and locks" env LD_LIBRARY_PATH="$libdir" "$work/plain_line"
check "plain link line: the host layer stays needed" needs_host "$work/plain_line"

echo "install test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
