/* Run with a reservation smaller than its requests (KESP_MALLOC_SIZE=64M):
 * blocks beyond what the reservation holds come from mappings of their own,
 * and behave as any block: written, measured, resized with their bytes,
 * released. Exits 0 when they do, else the number of the failed check. */
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kesp_malloc.h"

static int in_reservation(const void *p)
{
    struct kesp_malloc_stats s;
    if (kesp_malloc_get_stats(&s) != 0)
        return -1;
    return (uintptr_t)p - (uintptr_t)s.area < s.area_bytes;
}

int main(void)
{
    const size_t mib = 1 << 20;
    unsigned char *p = malloc(100 * mib);
    if (p == NULL)
        return 1;
    if (in_reservation(p) != 0)
        return 2;
    memset(p, 'p', 100 * mib);
    if (malloc_usable_size(p) < 100 * mib)
        return 3;
    unsigned char *q = realloc(p, 150 * mib);
    if (q == NULL || q[0] != 'p' || q[100 * mib - 1] != 'p')
        return 4;
    unsigned char *z = calloc(80, mib);
    if (z == NULL || z[0] != 0 || z[80 * mib - 1] != 0)
        return 5;
    free(q);
    free(z);
    /* What the reservation holds still comes from it. */
    void *small = malloc(4 * mib);
    if (small == NULL || in_reservation(small) != 1)
        return 6;
    free(small);
    return 0;
}
