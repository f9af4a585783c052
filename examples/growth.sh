cc -std=c11 examples/growth.c -Iinclude -Lbuild/default -Wl,-rpath,$PWD/build/default -lkesp -o build/growth
build/growth
