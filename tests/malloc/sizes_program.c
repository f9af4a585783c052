/* Prints the usable bytes of blocks of 100 and 4232 bytes (a page and a
 * header), asked for once the thread's heap has taken a region of eight
 * granules (for a block of 200 KiB), from where runs serve small blocks, for
 * the test of the size classes and their setting. */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    void *grown = malloc(200 * 1024);
    void *small = malloc(100), *page = malloc(4232);
    if (grown == NULL || small == NULL || page == NULL)
        return 1;
    printf("%zu %zu\n", malloc_usable_size(small), malloc_usable_size(page));
    free(page);
    free(small);
    free(grown);
    return 0;
}
