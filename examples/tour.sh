cc -std=c11 examples/tour.c -Iinclude -Lbuild/default -Wl,-rpath,$PWD/build/default -lkesp -o build/tour
build/tour
