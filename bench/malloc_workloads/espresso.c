/* espresso: a two-level logic minimiser's pattern. A problem's cubes are
 * bit sets of 2 to 24 words (8 to 96 bytes, one size per problem); covers,
 * lists of cubes, live in a pool of 24 for the whole problem, and each
 * step makes a new cover from two of them: every pair of cubes intersected
 * into a temporary set (allocated and released at once, as such programs
 * do for each set they compute), the non-empty ones appended to the new
 * cover's array, which grows by realloc by half again each time it is
 * full; an index array of the result is made and dropped, and the new
 * cover replaces one of the pool. Every 200 steps a new problem starts
 * with another width: the whole pool released and built again. */
#include "workloads.h"

#include <stdlib.h>
#include <string.h>

typedef struct {
    uint32_t count, capacity, words;
    uint32_t *cubes;
} cover;

enum { pool_size = 24, most_cubes = 160 };

static cover *cover_new(uint32_t words)
{
    cover *c = malloc(sizeof *c);
    c->count = 0;
    c->capacity = 4;
    c->words = words;
    c->cubes = malloc(c->capacity * words * sizeof(uint32_t));
    return c;
}

static void cover_append(cover *c, const uint32_t *cube)
{
    if (c->count == c->capacity) {
        c->capacity += c->capacity / 2;
        c->cubes = realloc(c->cubes, c->capacity * c->words * sizeof(uint32_t));
    }
    memcpy(c->cubes + c->count++ * c->words, cube, c->words * sizeof(uint32_t));
}

static void cover_free(cover *c)
{
    if (c == NULL)
        return;
    free(c->cubes);
    free(c);
}

/* A cover of random cubes, each bit set with probability 3/4, so that
 * intersections are often but not always empty in some word. */
static cover *cover_random(uint32_t words, uint32_t count, uint64_t *seed)
{
    cover *c = cover_new(words);
    uint32_t *cube = malloc(words * sizeof(uint32_t));
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t w = 0; w < words; ++w)
            cube[w] = (uint32_t)(next(seed) | next(seed));
        cover_append(c, cube);
    }
    free(cube);
    return c;
}

static cover *intersect(const cover *a, const cover *b, uint64_t *seed)
{
    const uint32_t words = a->words;
    cover *r = cover_new(words);
    for (uint32_t i = 0; i < a->count && r->count < most_cubes; ++i) {
        for (uint32_t j = 0; j < b->count && r->count < most_cubes; ++j) {
            uint32_t *t = malloc(words * sizeof(uint32_t));
            uint32_t empty = 0;
            for (uint32_t w = 0; w < words; ++w) {
                t[w] = a->cubes[i * words + w] & b->cubes[j * words + w];
                empty |= t[w] == 0;
            }
            /* Keep a random few of the non-empty ones, as a minimiser
             * keeps only the cubes that cover something new. */
            if (!empty && (next(seed) & 7) == 0)
                cover_append(r, t);
            free(t);
        }
    }
    /* Cubes a step produced that are all ones again, so that covers do
     * not only shrink. */
    uint32_t *full = malloc(words * sizeof(uint32_t));
    for (uint32_t k = 0; k < 8 + next(seed) % 24; ++k) {
        for (uint32_t w = 0; w < words; ++w)
            full[w] = (uint32_t)(next(seed) | next(seed));
        cover_append(r, full);
    }
    free(full);
    return r;
}

void espresso(long scale)
{
    cover *pool[pool_size] = {0};
    uint64_t seed = 5;
    const long steps = 1800L * scale;
    uint32_t words = 0;
    for (long s = 0; s < steps; ++s) {
        if (s % 200 == 0) {
            words = 2 + (uint32_t)(next(&seed) % 23);
            for (int i = 0; i < pool_size; ++i) {
                cover_free(pool[i]);
                pool[i] = cover_random(words, 8 + (uint32_t)(next(&seed) % 64), &seed);
            }
        }
        const cover *a = pool[next(&seed) % pool_size];
        const cover *b = pool[next(&seed) % pool_size];
        cover *r = intersect(a, b, &seed);
        const uint32_t **index = malloc(r->count * sizeof *index);
        for (uint32_t i = 0; i < r->count; ++i)
            index[i] = r->cubes + i * words;
        sink += index[r->count / 2][0];
        free(index);
        const size_t at = next(&seed) % pool_size;
        cover_free(pool[at]);
        pool[at] = r;
    }
    for (int i = 0; i < pool_size; ++i)
        cover_free(pool[i]);
}
