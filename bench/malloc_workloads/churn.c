/* churn: small-object churn in one thread. A window of 2000 live blocks of
 * 16 to 512 bytes (most small), the oldest released as each new one comes,
 * so that nearly every malloc finds a block a recent free left. */
#include "workloads.h"

#include <stdlib.h>

void churn(long scale)
{
    enum { window = 2000 };
    static char *live[window];
    uint64_t seed = 1;
    const long steps = 12000000L * scale;
    for (long i = 0; i < steps; ++i) {
        const long at = i % window;
        if (live[at] != NULL) {
            sink += (uint64_t)live[at][0];
            free(live[at]);
        }
        const size_t n = small_size(&seed, 512);
        live[at] = malloc(n);
        live[at][0] = (char)n;
        live[at][n - 1] = 1;
    }
    for (long at = 0; at < window; ++at)
        free(live[at]);
}
