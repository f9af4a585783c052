c++ -std=c++20 examples/vector.cpp -Iinclude -Lbuild/default -Wl,-rpath,$PWD/build/default -lkesp -o build/vector
build/vector
