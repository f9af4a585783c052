cc -std=c11 examples/fill.c -Iinclude -Lbuild/default -Wl,-rpath,$PWD/build/default -lkesp -o build/fill
build/fill
