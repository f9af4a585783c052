cc -std=c11 examples/clients.c -Iinclude -Lbuild/default -Lbuild/default/os_dep \
   -Wl,-rpath,$PWD/build/default:$PWD/build/default/os_dep \
   -lkesp -lkesp_host -o build/clients
build/clients
