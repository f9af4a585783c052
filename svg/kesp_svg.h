/*
 * kesp_svg: an SVG map of a context's area, for looking at a heap.
 *
 * The picture has one row per stretch of the area (a power of two of bytes,
 * rows starting at multiples of it, so no block smaller than a row is cut),
 * and every block drawn to scale at its place. By default the rows are sized
 * for the part in use, from the area's start to the end of its last
 * allocated block, in about 32 rows, so that a large reservation with little
 * in use still shows its clients; the free blocks after it fold into thin
 * rows. Each row is labelled with the offset from the area's start, which is
 * the context's record (the handle: the first multiple of 64 of the memory it
 * was built in), of its first byte of the area: the first row, which may
 * begin before the area, reads +0. Each row has two bands:
 *
 *   top band    the context's blocks: a client's own block (its record, heap
 *               bookkeeping and embedded region) dark in the client's colour
 *               and at least 3 pixels wide, so that every client shows
 *               however large the map (drawn over its neighbours' first
 *               pixels; own blocks closer than that stand side by side, in
 *               address order, as far as the row's end and the context's
 *               allow), a block its heap grew by striped in that colour,
 *               free blocks blank (white), a block no client holds black, and
 *               the context's own bookkeeping in front of its first block
 *               (its record, its buddy's header, free lists and block map)
 *               grey;
 *   main band   inside the client blocks: the client's allocated blocks in
 *               its colour, its free blocks in a pale tint of it, and the
 *               bytes that are no heap block (records, tables, block maps,
 *               slack) grey.
 *
 * What a row holds outside the area, before its start in the first row and
 * after the context's last block in the last one, is hatched grey over both
 * bands. Runs of rows inside one free block fold into one thin row, blank.
 *
 * Above the rows stand the figures: total, free in the context, free with the
 * clients' free blocks, and for each client its working size and usage; below
 * them a legend. Every figure and block comes from one kesp_walk_context, so
 * the picture shows one state of the context, even while other threads use
 * it, except in the two client modes (KESP_FLAG_CLIENT_LOCKS,
 * KESP_FLAG_OWNED_CLIENTS), where the walk does not look inside the heaps:
 * there the main band stays empty and each client's figures are read after
 * the walk, one client at a time, with kesp_get_client_stats: under the
 * client's own lock with client locks; with owned clients as the client's
 * holder, so the caller must hold them all (no owner uses its client
 * meanwhile). No client may be deleted while a picture of a context in a
 * client mode is drawn. Each rectangle that draws a walk entry carries class="<kind>" and
 * data-entry="<n>", the entry's position in the walk (a block longer than a
 * row is drawn once per row); the bytes outside the area carry
 * class="outside" and the context's bookkeeping class="bookkeeping", with no
 * data-entry.
 *
 * This is a separate library (libkesp_svg) on top of libkesp: it uses stdio
 * and the C heap, which libkesp never does.
 */
#ifndef KESP_SVG_H
#define KESP_SVG_H

#include <stdint.h>
#include <stdio.h>

#include "kesp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kesp_svg_options {
    const char *title;               /* heading; null for "kesp context" */
    uint64_t row_bytes;              /* bytes per row, rounded up to a power of two; 0 for about 32 rows */
    uint32_t width;                  /* pixels per row; 0 for 1024 */
    uint32_t client_name_count;      /* entries of client_names */
    const char *const *client_names; /* labels by client position (oldest 0); null or short: "client N" */
    uint32_t skip_client_figures;    /* non-zero: in the client modes, read no client's own figures (for a
                                        caller that cannot rule out an owner using its client meanwhile);
                                        those clients are drawn as "could not be read" */
};

/*
 * Writes the SVG document of `context` to `out`. `options` may be null for
 * the defaults. Returns 0, or -1 when the context's lock cannot be taken, the
 * C heap has no room for the walk's entries or writing fails. Takes the
 * context lock once, for the walk; writes after releasing it.
 */
int kesp_svg_write(kesp_context *context, FILE *out, const struct kesp_svg_options *options);

/* As kesp_svg_write, into the file at `path` (created or truncated). */
int kesp_svg_write_file(kesp_context *context, const char *path, const struct kesp_svg_options *options);

#ifdef __cplusplus
}
#endif

#endif /* KESP_SVG_H */
