/* large: large blocks in one thread. Up to 8 live blocks of 5 to 25 MB,
 * one page in four written, a random one replaced each step, so a malloc
 * that keeps freed pages serves the next buffer without new page faults. */
#include "workloads.h"

#include <stdlib.h>

void large(long scale)
{
    enum { live_blocks = 8 };
    char *live[live_blocks] = {0};
    uint64_t seed = 3;
    const long steps = 2000L * scale;
    for (long i = 0; i < steps; ++i) {
        const long at = (long)(next(&seed) % live_blocks);
        free(live[at]);
        const size_t n = (5 + next(&seed) % 21) * 1000000u;
        live[at] = malloc(n);
        for (size_t b = 0; b < n; b += 4 * 4096)
            live[at][b] = 1;
    }
    for (int at = 0; at < live_blocks; ++at)
        free(live[at]);
}
