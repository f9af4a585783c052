#include <assert.h>
#include <stdio.h>
#include "kesp.h"

static unsigned char area[1 << 20];          /* memory the program owns */

int main(void)
{
    /* Blocks of 64 bytes and up; the header goes at the start of `area`. */
    buddy_allocator *heap = buddy_init(area, sizeof area, 64);
    if (heap == NULL)
        return 1;

    char *text = buddy_alloc(heap, 100);     /* served from a 128-byte block */
    assert(text != NULL && buddy_msize(heap, text + 50) == 128);
    buddy_free(heap, text);

    printf("free %llu of %llu bytes\n",
           (unsigned long long)buddy_get_total_free(heap),
           (unsigned long long)buddy_get_total_size(heap));
    return buddy_check(heap);                /* 0: every invariant holds */
}
