cmake --preset default && cmake --build --preset default --target kesp_malloc   # build/default/malloc/libkesp_malloc.so
LD_PRELOAD=$PWD/build/default/malloc/libkesp_malloc.so python3 -c 'print(sum(range(10**6)))'
seq 100000 | KESP_MALLOC_STATS=build/heap.txt KESP_MALLOC_SVG=build/heap.svg LD_PRELOAD=$PWD/build/default/malloc/libkesp_malloc.so sort -rn | tail -1
