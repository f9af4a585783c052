cc -std=c11 examples/diagnostics.c -Iinclude -Lbuild/default -Wl,-rpath,$PWD/build/default -lkesp -o build/diagnostics
build/diagnostics
