/* pagecache: a database's page cache, for its pattern. Each cached page is
 * one block of 4096 + 136 bytes (the page and its header), with one to
 * four records of 100 to 700 bytes decoded from it; the cache holds 8000
 * pages (about 40 MiB live) of a file of 40000, and a lookup goes to the
 * hot fifth of the file four times in five. A hit moves the page to the
 * front of the LRU list; a miss releases the page at its back with its
 * records and reads the new one in (its 4096 bytes written, then the
 * header). Each lookup also makes and drops a scratch block of 64 to 512
 * bytes, as a statement's evaluation does. */
#include "workloads.h"

#include <stdlib.h>
#include <string.h>

enum { cached = 8000, file_pages = 40000, page_bytes = 4096, header_bytes = 136, most_records = 4 };

typedef struct {
    char *page;
    char *record[most_records];
    int records;
    int key;
    int newer, older; /* the LRU list, by index; -1 ends it */
} entry;

static entry slots[cached];
static int where[file_pages]; /* the slot of a page plus one, 0 if not cached */
static int newest = -1, oldest = -1;

static void unlink_slot(int s)
{
    if (slots[s].newer >= 0)
        slots[slots[s].newer].older = slots[s].older;
    else
        newest = slots[s].older;
    if (slots[s].older >= 0)
        slots[slots[s].older].newer = slots[s].newer;
    else
        oldest = slots[s].newer;
}

static void push_front(int s)
{
    slots[s].newer = -1;
    slots[s].older = newest;
    if (newest >= 0)
        slots[newest].newer = s;
    newest = s;
    if (oldest < 0)
        oldest = s;
}

static void read_in(int s, int key, uint64_t *seed)
{
    entry *e = &slots[s];
    e->key = key;
    e->page = malloc(page_bytes + header_bytes);
    memset(e->page, (char)key, page_bytes);
    memset(e->page + page_bytes, 0, header_bytes);
    e->records = 1 + (int)(next(seed) % most_records);
    for (int r = 0; r < e->records; ++r) {
        const size_t n = 100 + next(seed) % 601;
        e->record[r] = malloc(n);
        memcpy(e->record[r], e->page + r * 700, n);
    }
    where[key] = s + 1;
}

static void evict(int s)
{
    entry *e = &slots[s];
    sink += (uint64_t)e->page[page_bytes - 1];
    free(e->page);
    for (int r = 0; r < e->records; ++r)
        free(e->record[r]);
    where[e->key] = 0;
}

void pagecache(long scale)
{
    uint64_t seed = 17;
    int used = 0;
    const long lookups = 1100000L * scale;
    for (long i = 0; i < lookups; ++i) {
        const uint64_t r = next(&seed);
        const int key = (r % 5) ? (int)((r >> 3) % (file_pages / 5)) : (int)((r >> 3) % file_pages);
        int s = where[key] - 1;
        if (s >= 0) {
            unlink_slot(s);
        } else {
            if (used < cached) {
                s = used++;
            } else {
                s = oldest;
                unlink_slot(s);
                evict(s);
            }
            read_in(s, key, &seed);
        }
        push_front(s);
        const size_t n = 64 + next(&seed) % 449;
        char *scratch = malloc(n);
        memcpy(scratch, slots[s].record[0], n < 100 ? n : 100);
        sink += (uint64_t)scratch[n / 2 < 100 ? n / 2 : 0];
        free(scratch);
    }
    for (int s = 0; s < used; ++s)
        evict(s);
    newest = oldest = -1;
}
