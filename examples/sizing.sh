cc -std=c11 examples/sizing.c -Iinclude -Lbuild/default -Wl,-rpath,$PWD/build/default -lkesp -o build/sizing
build/sizing
