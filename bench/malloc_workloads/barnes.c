/* barnes: an n-body simulation by a tree of cells, for its pattern: 32768
 * bodies of 80 bytes each, allocated once and kept for the whole run, and
 * at every step an octree built over them from scratch, one cell of 120
 * bytes (a centre of mass and eight children) for each split, then walked
 * once per body for the forces and released whole. So nearly all of the
 * allocations are of one size and live exactly one step, and the run's
 * time is mostly the walk. */
#include "workloads.h"

#include <math.h>
#include <stdlib.h>

typedef struct {
    double pos[3], vel[3], acc[3], mass;
} body;

typedef struct cell {
    float centre[3], half;
    double com[3], mass;
    struct cell *child[8];
    body *leaf; /* a cell that holds one body and no children */
} cell;

_Static_assert(sizeof(cell) == 120, "a cell is of the size the pattern asks for");

enum { bodies = 32768, deepest = 32 };

static cell *cell_new(const float centre[3], float half)
{
    cell *c = malloc(sizeof *c);
    for (int i = 0; i < 3; ++i) {
        c->centre[i] = centre[i];
        c->com[i] = 0;
    }
    c->half = half;
    c->mass = 0;
    for (int i = 0; i < 8; ++i)
        c->child[i] = NULL;
    c->leaf = NULL;
    return c;
}

static int octant(const cell *c, const double pos[3])
{
    return (pos[0] > c->centre[0]) | (pos[1] > c->centre[1]) << 1 | (pos[2] > c->centre[2]) << 2;
}

static cell *child_of(cell *c, int o)
{
    if (c->child[o] == NULL) {
        const float h = c->half / 2;
        const float centre[3] = {c->centre[0] + (o & 1 ? h : -h), c->centre[1] + (o & 2 ? h : -h),
                                 c->centre[2] + (o & 4 ? h : -h)};
        c->child[o] = cell_new(centre, h);
    }
    return c->child[o];
}

static void insert(cell *c, body *b, int depth)
{
    for (;;) {
        c->mass += b->mass;
        for (int i = 0; i < 3; ++i)
            c->com[i] += b->mass * b->pos[i];
        int has_children = 0;
        for (int i = 0; i < 8; ++i)
            has_children |= c->child[i] != NULL;
        if (!has_children && (c->leaf == NULL || depth >= deepest)) {
            if (c->leaf == NULL)
                c->leaf = b;
            return; /* past the deepest level, bodies merge into one */
        }
        if (c->leaf != NULL) {
            body *old = c->leaf;
            c->leaf = NULL;
            cell *o = child_of(c, octant(c, old->pos));
            o->leaf = old;
            o->mass = old->mass;
            for (int i = 0; i < 3; ++i)
                o->com[i] = old->mass * old->pos[i];
        }
        c = child_of(c, octant(c, b->pos));
        ++depth;
    }
}

static void finish(cell *c)
{
    if (c->mass > 0)
        for (int i = 0; i < 3; ++i)
            c->com[i] /= c->mass;
    for (int i = 0; i < 8; ++i)
        if (c->child[i] != NULL)
            finish(c->child[i]);
}

static void force(const cell *c, body *b)
{
    double d[3], r2 = 1e-4;
    for (int i = 0; i < 3; ++i) {
        d[i] = c->com[i] - b->pos[i];
        r2 += d[i] * d[i];
    }
    const double size = 2.0 * c->half;
    if (c->leaf != NULL || size * size < 0.8 * r2) {
        if (c->leaf == b)
            return;
        const double f = c->mass / (r2 * sqrt(r2));
        for (int i = 0; i < 3; ++i)
            b->acc[i] += f * d[i];
        return;
    }
    for (int i = 0; i < 8; ++i)
        if (c->child[i] != NULL)
            force(c->child[i], b);
}

static void release(cell *c)
{
    for (int i = 0; i < 8; ++i)
        if (c->child[i] != NULL)
            release(c->child[i]);
    free(c);
}

void barnes(long scale)
{
    static body *all[bodies];
    uint64_t seed = 13;
    for (int i = 0; i < bodies; ++i) {
        body *b = malloc(sizeof *b);
        for (int k = 0; k < 3; ++k) {
            /* A cluster: the sum of uniforms leans to the middle. */
            b->pos[k] = ((double)(next(&seed) % 1000000) + (double)(next(&seed) % 1000000)) / 1e6 - 1.0;
            b->vel[k] = 0;
        }
        b->mass = 1.0 / bodies;
        all[i] = b;
    }
    const long steps = 4L * scale;
    for (long s = 0; s < steps; ++s) {
        double lo = 1e30, hi = -1e30;
        for (int i = 0; i < bodies; ++i)
            for (int k = 0; k < 3; ++k) {
                lo = fmin(lo, all[i]->pos[k]);
                hi = fmax(hi, all[i]->pos[k]);
            }
        const float mid = (float)((lo + hi) / 2), centre[3] = {mid, mid, mid};
        cell *root = cell_new(centre, (float)((hi - lo) / 2) * 1.001f);
        for (int i = 0; i < bodies; ++i)
            insert(root, all[i], 0);
        finish(root);
        for (int i = 0; i < bodies; ++i) {
            body *b = all[i];
            b->acc[0] = b->acc[1] = b->acc[2] = 0;
            force(root, b);
            for (int k = 0; k < 3; ++k) {
                b->vel[k] += 1e-3 * b->acc[k];
                b->pos[k] += 1e-3 * b->vel[k];
            }
        }
        release(root);
    }
    for (int i = 0; i < bodies; ++i) {
        sink += (uint64_t)(all[i]->pos[0] * 1e6);
        free(all[i]);
    }
}
