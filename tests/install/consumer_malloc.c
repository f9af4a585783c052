/* A program linked against the installed drop-in malloc: its C heap is the
 * layer's, so a block it allocates lies inside the layer's reservation. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "kesp_malloc.h"

int main(void)
{
    char *p = malloc(100);
    struct kesp_malloc_stats s;
    if (p == NULL || kesp_malloc_get_stats(&s) != 0)
        return 1;
    const int inside = (uintptr_t)p - (uintptr_t)s.area < s.area_bytes;
    printf("block %s the reservation of %llu bytes\n", inside ? "inside" : "outside",
           (unsigned long long)s.area_bytes);
    free(p);
    return inside ? 0 : 1;
}
