c++ -std=c++20 examples/cpp_tour.cpp -Iinclude -Lbuild/default -Lbuild/default/os_dep \
    -Wl,-rpath,$PWD/build/default:$PWD/build/default/os_dep \
    -lkesp -Wl,--no-as-needed -lkesp_host -o build/cpp_tour
build/cpp_tour
