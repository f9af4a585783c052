/* cfrac: bignum arithmetic as a factoring program by continued fractions
 * does it, for its allocation pattern: numbers are blocks of 1 to 18 limbs
 * (8 to 76 bytes), each operation returns a new one, and the temporaries
 * of an expression are released as soon as the next is made, in nested
 * order. Each step takes the next convergent (a product and a sum), squares
 * it into a residue and divides that by a small factor base, prime after
 * prime, every quotient a new number that replaces the old or is dropped;
 * about one residue in 64 is kept as a relation, up to 400 of them, the
 * oldest replaced, so a few numbers live long among the many that do not.
 * The arithmetic is real but truncated to a random width, so that the
 * sizes keep varying instead of settling at one. */
#include "workloads.h"

#include <stdlib.h>
#include <string.h>

typedef struct {
    uint32_t len;
    uint32_t limb[];
} bn;

enum { widest = 17 };

static bn *bn_new(uint32_t len)
{
    bn *r = malloc(sizeof(bn) + len * sizeof(uint32_t));
    r->len = len;
    return r;
}

static bn *bn_trim(bn *r)
{
    while (r->len > 1 && r->limb[r->len - 1] == 0)
        --r->len;
    return r;
}

static bn *bn_from(uint64_t v)
{
    bn *r = bn_new(2);
    r->limb[0] = (uint32_t)v;
    r->limb[1] = (uint32_t)(v >> 32);
    return bn_trim(r);
}

static bn *bn_add(const bn *a, const bn *b)
{
    if (a->len < b->len) {
        const bn *t = a;
        a = b;
        b = t;
    }
    bn *r = bn_new(a->len + 1);
    uint64_t carry = 0;
    for (uint32_t i = 0; i < a->len; ++i) {
        carry += (uint64_t)a->limb[i] + (i < b->len ? b->limb[i] : 0);
        r->limb[i] = (uint32_t)carry;
        carry >>= 32;
    }
    r->limb[a->len] = (uint32_t)carry;
    return bn_trim(r);
}

/* The low `width` limbs of a * b. */
static bn *bn_mul(const bn *a, const bn *b, uint32_t width)
{
    uint32_t len = a->len + b->len;
    if (len > width)
        len = width;
    bn *r = bn_new(len);
    memset(r->limb, 0, len * sizeof(uint32_t));
    for (uint32_t i = 0; i < a->len && i < len; ++i) {
        uint64_t carry = 0;
        for (uint32_t j = 0; j < b->len && i + j < len; ++j) {
            carry += (uint64_t)a->limb[i] * b->limb[j] + r->limb[i + j];
            r->limb[i + j] = (uint32_t)carry;
            carry >>= 32;
        }
        if (i + b->len < len)
            r->limb[i + b->len] = (uint32_t)carry;
    }
    return bn_trim(r);
}

/* A new quotient of a / d; the remainder in *rem. */
static bn *bn_div_small(const bn *a, uint32_t d, uint32_t *rem)
{
    bn *q = bn_new(a->len);
    uint64_t r = 0;
    for (uint32_t i = a->len; i-- > 0;) {
        r = (r << 32) | a->limb[i];
        q->limb[i] = (uint32_t)(r / d);
        r %= d;
    }
    *rem = (uint32_t)r;
    return bn_trim(q);
}

void cfrac(long scale)
{
    static const uint32_t primes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53};
    enum { kept = 400 };
    bn *relations[kept] = {0};
    uint64_t seed = 11;
    bn *n = bn_from(0x9e3779b97f4a7c15u);
    bn *p = bn_from(1), *q = bn_from(3), *a = bn_from(7);
    const long steps = 1000000L * scale;
    for (long s = 0; s < steps; ++s) {
        const uint32_t width = 2 + (uint32_t)(next(&seed) % (widest - 1));
        bn *t = bn_mul(a, q, width);
        bn *np = bn_add(t, p);
        free(t);
        bn *sq = bn_mul(np, np, width);
        bn *residue = bn_add(sq, n);
        free(sq);
        for (size_t i = 0; i < sizeof primes / sizeof primes[0]; ++i) {
            for (;;) {
                uint32_t rem;
                bn *quot = bn_div_small(residue, primes[i], &rem);
                if (rem != 0) {
                    free(quot);
                    break;
                }
                free(residue);
                residue = quot;
            }
        }
        if ((next(&seed) & 63) == 0) {
            bn **slot = &relations[next(&seed) % kept];
            free(*slot);
            *slot = residue;
        } else {
            sink += residue->limb[0];
            free(residue);
        }
        /* The next convergent: a from the residue's low limb, so that it
         * stays small, as partial quotients do. */
        free(p);
        p = q;
        q = np;
        bn *na = bn_from(1 + (q->limb[0] ^ (uint32_t)s) % 1000);
        free(a);
        a = na;
    }
    for (int i = 0; i < kept; ++i)
        free(relations[i]);
    free(n);
    free(p);
    free(q);
    free(a);
}
