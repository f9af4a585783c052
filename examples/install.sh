# Installs kesp into a prefix (/opt/kesp unless KESP_PREFIX names another),
# then builds and runs the programs of examples/consumer/ against it through
# the CMake package and through pkg-config.
prefix=${KESP_PREFIX:-/opt/kesp}
# example-begin install
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESP_BUILD_TESTS=OFF \
      -DKESP_BUILD_STATIC=ON          # optional: libkesp.a as well
cmake --build build/release
cmake --install build/release --prefix "$prefix"
# example-end install

# example-begin cmake
cmake -S examples/consumer -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build/consumer && build/consumer/app
# example-end cmake

# example-begin pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cd examples/consumer
cc app.c $(pkg-config --cflags --libs kesp) -o ../../build/app-unlocked       # unlocked contexts only
cc app.c $(pkg-config --cflags --libs kesp-host) -o ../../build/app-locking   # with locking: kesp and the host layer
cc map.c $(pkg-config --cflags --libs kesp-svg kesp-host) -o ../../build/map
cd ../..
# The programs find the libraries in a prefix outside the loader's path
# through LD_LIBRARY_PATH (or link them with -Wl,-rpath,$prefix/lib):
export LD_LIBRARY_PATH=$prefix/lib
build/app-unlocked && build/app-locking && build/map build/map.svg
# example-end pkg-config
test -s build/map.svg
