/*
 * SVG map of a context (see kesp_svg.h). The walk's entries are copied out
 * under the lock and everything else happens after it: the figures are sums
 * over those entries, so they and the picture describe the same state.
 */
#include "kesp_svg.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

/* Geometry, in pixels. */
enum {
    MARGIN = 16,
    LABEL_WIDTH = 84,  /* row offsets left of the rows */
    BAND_HEIGHT = 8,   /* the context's blocks */
    MAIN_HEIGHT = 24,  /* the pieces inside client blocks */
    COLLAPSED_HEIGHT = 14, /* a run of rows inside one free block */
    ROW_GAP = 6,
    LINE = 17,         /* one line of text */
    MIN_CLIENT_WIDTH = 3, /* a client's own block, however small its share of a row */
    DEFAULT_WIDTH = 1024,
    DEFAULT_ROWS = 32,
    MIN_DEFAULT_ROW = 256 /* bytes */
};

struct entries {
    struct kesp_walk_entry *items;
    size_t count, capacity;
    int out_of_memory;
};

/* What the figures need per client, summed from the walk, or in the client
 * modes read from the client after it (`read` 0 when that failed). */
struct client_sums {
    uint64_t working, usage, overhead, expansions;
    uint64_t held; /* bytes of the context's blocks the client holds */
    kesp_client *client;
    int read;
};

static int keep_entry(void *ctx, const struct kesp_walk_entry *entry)
{
    struct entries *list = ctx;
    if (list->count == list->capacity) {
        const size_t capacity = list->capacity ? 2 * list->capacity : 256;
        struct kesp_walk_entry *grown = realloc(list->items, capacity * sizeof *grown);
        if (grown == NULL) {
            list->out_of_memory = 1;
            return 1;
        }
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->count++] = *entry;
    return 0;
}

static int is_context_block(uint32_t kind)
{
    return kind <= KESP_WALK_UNOWNED;
}

static const char *kind_class(uint32_t kind)
{
    switch (kind) {
    case KESP_WALK_FREE: return "free";
    case KESP_WALK_CLIENT: return "client";
    case KESP_WALK_EXPANSION: return "expansion";
    case KESP_WALK_UNOWNED: return "unowned";
    case KESP_WALK_OVERHEAD: return "overhead";
    case KESP_WALK_HEAP_FREE: return "heap-free";
    default: return "heap-used";
    }
}

/* Hues 137.5 degrees apart (the golden angle), so neighbours in creation
 * order never look alike however many clients there are. */
static unsigned client_hue(uint32_t index)
{
    return (unsigned)((uint64_t)index * 1375 / 10 % 360);
}

/* A byte count as the figures show it: 3.5 MiB, 12 KiB, 640 B. */
static const char *human(char *buf, size_t n, uint64_t bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    unsigned u = 0;
    uint64_t whole = bytes, tenths = 0;
    while (whole >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        tenths = (whole % 1024) * 10 / 1024;
        whole /= 1024;
        ++u;
    }
    if (u == 0 || tenths == 0)
        snprintf(buf, n, "%" PRIu64 " %s", whole, units[u]);
    else
        snprintf(buf, n, "%" PRIu64 ".%" PRIu64 " %s", whole, tenths, units[u]);
    return buf;
}

/* A row's label: the offset from the area's start of the row's first byte
 * of the area (so the first row, which may begin before the area, reads
 * +0), to a thousandth of its unit (truncated), since rows sit at multiples
 * of the row size while the area need not: "+1.996 MiB" says where a row
 * starts where the figures' tenths would say "+1.9 MiB". */
static const char *offset_label(char *buf, size_t n, uintptr_t row, uintptr_t area)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    const uint64_t bytes = row > area ? row - area : 0;
    unsigned u = 0;
    uint64_t unit = 1;
    while (bytes / unit >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        unit *= 1024;
        ++u;
    }
    /* unit <= 2^40, so the remainder times 1000 stays below 2^50. */
    uint64_t thousandths = bytes % unit * 1000 / unit, digits = 3;
    while (digits > 0 && thousandths % 10 == 0) {
        thousandths /= 10;
        --digits;
    }
    if (digits == 0)
        snprintf(buf, n, "+%" PRIu64 " %s", bytes / unit, units[u]);
    else
        snprintf(buf, n, "+%" PRIu64 ".%0*" PRIu64 " %s", bytes / unit, (int)digits, thousandths, units[u]);
    return buf;
}

static void put_escaped(FILE *out, const char *text)
{
    for (; *text != '\0'; ++text) {
        switch (*text) {
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        case '"': fputs("&quot;", out); break;
        default: fputc(*text, out);
        }
    }
}

static void put_client_name(FILE *out, const struct kesp_svg_options *o, uint32_t index)
{
    if (index < o->client_name_count && o->client_names != NULL && o->client_names[index] != NULL)
        put_escaped(out, o->client_names[index]);
    else
        fprintf(out, "client %" PRIu32, index);
}

/* The fill of an entry: client colours by hue, fixed greys for the rest. */
static void put_fill(FILE *out, const struct kesp_walk_entry *e)
{
    const unsigned h = client_hue(e->client_index);
    switch (e->kind) {
    case KESP_WALK_FREE: fputs("#ffffff", out); break;
    case KESP_WALK_UNOWNED: fputs("#000000", out); break;
    case KESP_WALK_OVERHEAD: fputs("#7f7f7f", out); break;
    case KESP_WALK_CLIENT: fprintf(out, "hsl(%u,55%%,28%%)", h); break;
    case KESP_WALK_EXPANSION: fprintf(out, "url(#stripes%" PRIu32 ")", e->client_index); break;
    case KESP_WALK_HEAP_FREE: fprintf(out, "hsl(%u,70%%,90%%)", h); break;
    default: fprintf(out, "hsl(%u,65%%,48%%)", h); break;
    }
}

/* A row of the picture: one stretch of row_bytes, or a run of stretches that
 * one free block of the context covers whole, drawn as one thin row. */
struct row {
    uintptr_t start;
    uint64_t bytes;
    unsigned y;
    int collapsed;
};

struct layout {
    struct row *rows;
    size_t count;
    uint64_t row_bytes;  /* a power of two; rows start at its multiples */
    unsigned width;      /* pixels per row */
    uintptr_t end;       /* one past the context's last block */
};

static unsigned row_height(const struct row *r)
{
    return r->collapsed ? (unsigned)COLLAPSED_HEIGHT : (unsigned)(BAND_HEIGHT + MAIN_HEIGHT);
}

/* The row that holds address a: rows ascend and touch, so a binary search. */
static const struct row *row_of(const struct layout *l, uintptr_t a)
{
    size_t lo = 0, hi = l->count;
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (l->rows[mid].start <= a)
            lo = mid;
        else
            hi = mid;
    }
    return &l->rows[lo];
}

static int add_row(struct layout *l, size_t *capacity, struct row r)
{
    if (l->count == *capacity) {
        struct row *grown = realloc(l->rows, 2 * *capacity * sizeof *grown);
        if (grown == NULL)
            return -1;
        l->rows = grown;
        *capacity *= 2;
    }
    l->rows[l->count++] = r;
    return 0;
}

/* Rows from the stretch that holds `lo` to the one that holds `hi - 1`; runs
 * of two or more stretches inside free blocks become one row. The entries
 * are in address order, so one pass over the context blocks finds them, and
 * a free block is passed in one step however many stretches it covers: a
 * picture costs its rows and blocks, not the size of the area. Adds the
 * rows to l when `capacity` is given; without it, counts the plain rows
 * only, giving up past `limit`. Returns the plain rows, SIZE_MAX when the
 * C heap has no room for the rows. */
static size_t walk_rows(struct layout *l, size_t *capacity, const struct entries *list, uintptr_t lo, uintptr_t hi,
                        size_t limit)
{
    size_t plain = 0;
    size_t j = 0; /* the first context block that ends after the stretch starts */
    uintptr_t s = lo & ~(uintptr_t)(l->row_bytes - 1);
    while (s < hi) {
        /* The whole stretches from s that free blocks cover. */
        uint64_t run = 0;
        uintptr_t t = s;
        while (t < hi && t >= lo) {
            while (j < list->count && (!is_context_block(list->items[j].kind) ||
                                       (uintptr_t)list->items[j].address + list->items[j].size <= t))
                ++j;
            const struct kesp_walk_entry *e = j < list->count ? &list->items[j] : NULL;
            if (e == NULL || e->kind != KESP_WALK_FREE || (uintptr_t)e->address > t ||
                (uintptr_t)e->address + e->size - t < l->row_bytes)
                break;
            const uint64_t n = ((uintptr_t)e->address + e->size - t) / l->row_bytes;
            run += n;
            t += n * l->row_bytes;
        }
        const struct row r = run >= 2 ? (struct row){s, run * l->row_bytes, 0, 1} : (struct row){s, l->row_bytes, 0, 0};
        plain += !r.collapsed;
        if (capacity == NULL && plain > limit)
            return plain;
        if (capacity != NULL && add_row(l, capacity, r) != 0)
            return SIZE_MAX;
        s = run != 0 ? t : s + l->row_bytes;
    }
    return plain;
}

static int lay_out(struct layout *l, const struct entries *list, uintptr_t lo, uintptr_t hi, unsigned top)
{
    size_t capacity = 64;
    l->rows = malloc(capacity * sizeof *l->rows);
    if (l->rows == NULL)
        return -1;
    l->count = 0;
    if (walk_rows(l, &capacity, list, lo, hi, 0) == SIZE_MAX) {
        free(l->rows);
        return -1;
    }
    unsigned y = top;
    for (size_t i = 0; i < l->count; ++i) {
        l->rows[i].y = y;
        y += row_height(&l->rows[i]) + ROW_GAP;
    }
    return 0;
}

/* Which part of a plain row a span takes: the context's blocks and its own
 * bookkeeping the top band, the pieces inside client blocks the main band,
 * and what lies outside the area both. A collapsed row gives all its height. */
enum band { TOP_BAND, MAIN_BAND, WHOLE_ROW };

/* Where the last widened span ended, so that the next one in the same row
 * stands beside it rather than under it. */
struct marks {
    const struct row *row;
    double end; /* pixels */
};

/* What a span is drawn as: a walk entry (its class, fill and index), or,
 * with `entry` null, bytes no entry covers, in `cls` and `fill`. */
struct look {
    const char *cls;
    const struct kesp_walk_entry *entry;
    size_t index;
    const char *fill;
    enum band band;
    double min_width; /* pixels per piece, 0 for to scale */
    struct marks *marks; /* with min_width */
};

/* Draws [a, end) cut at row boundaries. A piece widened to min_width grows
 * to the right, starting no earlier than the widened piece before it in the
 * row, so that neighbours a pixel apart still show as two; or it ends where
 * its row or the context's last block ends: it stays in its row, and inside
 * the context's blocks wherever the row holds min_width pixels of them. */
static void put_span(FILE *out, const struct layout *l, uintptr_t a, uintptr_t end, const struct look *k)
{
    const struct kesp_walk_entry *e = k->entry;
    while (a < end) {
        const struct row *r = row_of(l, a);
        const uintptr_t piece_end = end - r->start < r->bytes ? end : r->start + r->bytes;
        const double scale = (double)l->width / (double)r->bytes;
        const double left = MARGIN + LABEL_WIDTH;
        double x = left + (double)(a - r->start) * scale, w = (double)(piece_end - a) * scale;
        if (w < k->min_width) {
            const uintptr_t stop = l->end - r->start < r->bytes ? l->end : r->start + r->bytes;
            const double right = left + (double)(stop - r->start) * scale;
            w = k->min_width < (double)l->width ? k->min_width : (double)l->width;
            if (k->marks->row == r && x < k->marks->end)
                x = k->marks->end;
            if (x + w > right)
                x = right - w > left ? right - w : left;
        }
        if (k->min_width > 0)
            *k->marks = (struct marks){r, x + w};
        unsigned y = r->y, h = row_height(r);
        if (!r->collapsed && k->band != WHOLE_ROW) {
            y = k->band == TOP_BAND ? r->y : r->y + BAND_HEIGHT;
            h = k->band == TOP_BAND ? (unsigned)BAND_HEIGHT : (unsigned)MAIN_HEIGHT;
        }
        fprintf(out, "<rect class=\"%s\"", k->cls);
        if (e != NULL)
            fprintf(out, " data-entry=\"%zu\"", k->index);
        if (e != NULL && e->client != NULL)
            fprintf(out, " data-client=\"%" PRIu32 "\"", e->client_index);
        fprintf(out, " x=\"%.3f\" y=\"%u\" width=\"%.3f\" height=\"%u\" fill=\"", x, y, w, h);
        if (e != NULL)
            put_fill(out, e);
        else
            fputs(k->fill, out);
        fputs(k->band == TOP_BAND ? "\" stroke=\"#999\" stroke-width=\"0.4\"/>\n" : "\"/>\n", out);
        a = piece_end;
    }
}

/* One walk entry. A client's own block holds its record, the one mark of a
 * client a map of gigabytes would otherwise lose below a pixel. */
static void put_entry(FILE *out, const struct layout *l, const struct kesp_walk_entry *e, size_t index,
                      struct marks *marks)
{
    const struct look k = {kind_class(e->kind), e, index, NULL, is_context_block(e->kind) ? TOP_BAND : MAIN_BAND,
                           e->kind == KESP_WALK_CLIENT ? (double)MIN_CLIENT_WIDTH : 0.0, marks};
    put_span(out, l, (uintptr_t)e->address, (uintptr_t)e->address + e->size, &k);
}

static void put_swatch(FILE *out, unsigned x, unsigned y, const char *fill, const char *label)
{
    fprintf(out,
            "<rect x=\"%u\" y=\"%u\" width=\"14\" height=\"12\" fill=\"%s\" stroke=\"#999\" stroke-width=\"0.4\"/>"
            "<text x=\"%u\" y=\"%u\">%s</text>\n",
            x, y - 10, fill, x + 19, y, label);
}

/* `area` is the context's start: its record, at the first multiple of 64 of
 * the memory it was built in, and what the row labels count from. */
/* In the client modes the walk does not look inside the heaps: each
 * client's figures come from the client itself, one at a time. */
static void read_client_figures(struct client_sums *sums, uint32_t clients)
{
    for (uint32_t c = 0; c < clients; ++c) {
        struct client_sums *s = &sums[c];
        if (s->client == NULL)
            continue;
        buddy_stats stats;
        memset(&stats, 0, sizeof stats);
        stats.size = sizeof stats;
        s->read = kesp_get_client_stats(s->client, &stats) != 0;
        if (!s->read)
            continue;
        s->working = stats.total_bytes;
        s->usage = stats.live_bytes;
        s->overhead = s->held > stats.total_bytes ? s->held - stats.total_bytes : 0;
    }
}

static int write_svg(FILE *out, const struct entries *list, kesp_context *context, uint64_t total,
                     const struct kesp_svg_options *o)
{
    const uintptr_t area = (uintptr_t)context;
    const int client_modes = (kesp_get_accepted_flags(context) & (KESP_FLAG_CLIENT_LOCKS | KESP_FLAG_OWNED_CLIENTS)) != 0;
    char b1[32], b2[32], b3[32], b4[32];
    uint32_t clients = 0;
    uint64_t context_free = 0, heap_free = 0, blocks = 0;
    for (size_t i = 0; i < list->count; ++i) {
        const struct kesp_walk_entry *e = &list->items[i];
        if (e->client != NULL && e->client_index + 1 > clients)
            clients = e->client_index + 1;
        context_free += e->kind == KESP_WALK_FREE ? e->size : 0;
        heap_free += e->kind == KESP_WALK_HEAP_FREE ? e->size : 0;
        blocks += is_context_block(e->kind);
    }
    struct client_sums *sums = calloc(clients ? clients : 1, sizeof *sums);
    if (sums == NULL)
        return -1;
    for (size_t i = 0; i < list->count; ++i) {
        const struct kesp_walk_entry *e = &list->items[i];
        if (e->client == NULL)
            continue;
        struct client_sums *s = &sums[e->client_index];
        s->client = e->client;
        s->read = 1;
        s->working += e->kind == KESP_WALK_HEAP_USED || e->kind == KESP_WALK_HEAP_FREE ? e->size : 0;
        s->usage += e->kind == KESP_WALK_HEAP_USED ? e->size : 0;
        s->overhead += e->kind == KESP_WALK_OVERHEAD ? e->size : 0;
        s->expansions += e->kind == KESP_WALK_EXPANSION;
        s->held += is_context_block(e->kind) ? e->size : 0;
    }
    if (client_modes && o->skip_client_figures)
        for (uint32_t c = 0; c < clients; ++c)
            sums[c].read = 0;
    else if (client_modes)
        read_client_figures(sums, clients);

    struct layout l;
    /* The drawing starts at the record, not at the first block, so that the
     * context's bookkeeping in between shows too. */
    const uintptr_t lo = area;
    const uintptr_t first_block = list->count ? (uintptr_t)list->items[0].address : lo;
    uintptr_t hi = lo;
    for (size_t i = 0; i < list->count; ++i)
        if (is_context_block(list->items[i].kind))
            hi = (uintptr_t)list->items[i].address + list->items[i].size;
    const uint64_t wanted = o->row_bytes ? o->row_bytes : (hi - lo + DEFAULT_ROWS - 1) / DEFAULT_ROWS;
    l.row_bytes = 1;
    while (l.row_bytes < wanted && l.row_bytes < (UINT64_C(1) << 62))
        l.row_bytes <<= 1;
    /* By default, rows for the part in use: runs of rows inside free blocks
     * fold, so smaller rows cost rows only where something is in use. They
     * halve while the plain rows stay about DEFAULT_ROWS, down to
     * MIN_DEFAULT_ROW bytes. */
    if (o->row_bytes == 0)
        while (l.row_bytes > MIN_DEFAULT_ROW) {
            l.row_bytes >>= 1;
            if (walk_rows(&l, NULL, list, lo, hi, DEFAULT_ROWS + DEFAULT_ROWS / 4) > DEFAULT_ROWS + DEFAULT_ROWS / 4) {
                l.row_bytes <<= 1;
                break;
            }
        }
    l.width = o->width ? o->width : DEFAULT_WIDTH;
    l.end = hi;
    const unsigned top = MARGIN + 4 * LINE + (unsigned)clients * LINE + 8;
    if (lay_out(&l, list, lo, hi, top) != 0) {
        free(sums);
        return -1;
    }
    const unsigned legend =
        l.count ? l.rows[l.count - 1].y + row_height(&l.rows[l.count - 1]) + LINE : top + LINE;
    const unsigned width = 2 * MARGIN + LABEL_WIDTH + l.width;
    const unsigned height = legend + 4 * LINE + MARGIN;

    fprintf(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" viewBox=\"0 0 %u %u\" "
            "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n",
            width, height, width, height);
    fputs("<defs>\n", out);
    for (uint32_t c = 0; c < (clients ? clients : 1); ++c)
        fprintf(out,
                "<pattern id=\"stripes%" PRIu32 "\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
                "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"hsl(%u,65%%,75%%)\"/>"
                "<rect width=\"3\" height=\"6\" fill=\"hsl(%u,55%%,40%%)\"/></pattern>\n",
                c, client_hue(c), client_hue(c));
    fputs("<pattern id=\"outside\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\" "
          "patternTransform=\"rotate(-45)\"><rect width=\"4\" height=\"4\" fill=\"#ececec\"/>"
          "<rect width=\"1\" height=\"4\" fill=\"#b4b4b4\"/></pattern>\n",
          out);
    fputs("</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>\n", out);

    unsigned y = MARGIN + 12;
    fprintf(out, "<text x=\"%u\" y=\"%u\" font-size=\"15\" font-weight=\"bold\">", MARGIN, y);
    put_escaped(out, o->title ? o->title : "kesp context");
    fputs("</text>\n", out);
    y += LINE;
    fprintf(out,
            "<text x=\"%u\" y=\"%u\">total %s in %" PRIu64 " blocks; free in the context %s; "
            "free with the clients' free blocks %s</text>\n",
            MARGIN, y, human(b1, sizeof b1, total), blocks, human(b2, sizeof b2, context_free),
            human(b3, sizeof b3, context_free + heap_free));
    y += LINE;
    fprintf(out,
            "<text x=\"%u\" y=\"%u\">one row per %s, drawn %u pixels wide, labelled with its offset from the "
            "area's start; %" PRIu32 " client%s</text>\n",
            MARGIN, y, human(b1, sizeof b1, l.row_bytes), l.width, clients, clients == 1 ? "" : "s");
    y += LINE;
    for (uint32_t c = 0; c < clients; ++c) {
        y += LINE;
        fprintf(out, "<rect x=\"%u\" y=\"%u\" width=\"14\" height=\"12\" fill=\"hsl(%u,65%%,48%%)\"/>",
                MARGIN, y - 10, client_hue(c));
        fprintf(out, "<text x=\"%u\" y=\"%u\">", MARGIN + 19, y);
        put_client_name(out, o, c);
        const struct client_sums *s = &sums[c];
        if (!s->read) {
            fprintf(out, ": %s of the context's blocks, %" PRIu64 " expansion region%s; its heap's figures "
                    "could not be read</text>\n",
                    human(b1, sizeof b1, s->held), s->expansions, s->expansions == 1 ? "" : "s");
            continue;
        }
        fprintf(out, ": working size %s, usage %s (%" PRIu64 "%%), bookkeeping %s, %" PRIu64
                " expansion region%s%s</text>\n",
                human(b1, sizeof b1, s->working), human(b2, sizeof b2, s->usage),
                s->working ? s->usage * 100 / s->working : 0, human(b3, sizeof b3, s->overhead),
                s->expansions, s->expansions == 1 ? "" : "s", client_modes ? " (read from the client after the map)" : "");
    }

    for (size_t i = 0; i < l.count; ++i) {
        const struct row *r = &l.rows[i];
        fprintf(out, "<text x=\"%u\" y=\"%u\" text-anchor=\"end\" font-size=\"10\" fill=\"#555\">%s</text>\n",
                MARGIN + LABEL_WIDTH - 6, r->y + row_height(r) / 2 + 4, offset_label(b4, sizeof b4, r->start, area));
        fprintf(out, "<rect x=\"%u\" y=\"%u\" width=\"%u\" height=\"%u\" fill=\"none\" stroke=\"#ccc\"/>\n",
                MARGIN + LABEL_WIDTH, r->y, l.width, row_height(r));
    }
    if (l.count) {
        /* Rows start at multiples of the row size, the area need not: what
         * the first and last rows hold beyond it is no memory of the context. */
        const struct look outside = {"outside", NULL, 0, "url(#outside)", WHOLE_ROW, 0.0, NULL};
        const struct look bookkeeping = {"bookkeeping", NULL, 0, "#7f7f7f", TOP_BAND, 0.0, NULL};
        put_span(out, &l, l.rows[0].start, lo, &outside);
        put_span(out, &l, lo, first_block, &bookkeeping);
        put_span(out, &l, hi, l.rows[l.count - 1].start + l.rows[l.count - 1].bytes, &outside);
    }
    /* Client blocks last, in address order: one widened to be seen lies
     * over its neighbours. */
    struct marks marks = {NULL, 0.0};
    for (size_t i = 0; i < list->count; ++i)
        if (list->items[i].kind != KESP_WALK_CLIENT)
            put_entry(out, &l, &list->items[i], i, &marks);
    for (size_t i = 0; i < list->count; ++i)
        if (list->items[i].kind == KESP_WALK_CLIENT)
            put_entry(out, &l, &list->items[i], i, &marks);
    for (size_t i = 0; i < l.count; ++i)
        if (l.rows[i].collapsed)
            fprintf(out,
                    "<text x=\"%u\" y=\"%u\" text-anchor=\"middle\" font-size=\"10\" fill=\"#555\">"
                    "%s free: %" PRIu64 " rows of %s</text>\n",
                    MARGIN + LABEL_WIDTH + l.width / 2, l.rows[i].y + COLLAPSED_HEIGHT - 3,
                    human(b1, sizeof b1, l.rows[i].bytes), l.rows[i].bytes / l.row_bytes,
                    human(b2, sizeof b2, l.row_bytes));

    /* The kinds, in client 0's colours for those a client's colour marks. */
    const unsigned row1 = legend + LINE, row2 = legend + 2 * LINE, row3 = legend + 3 * LINE;
    put_swatch(out, MARGIN, row1, "#ffffff", "free");
    put_swatch(out, MARGIN + 90, row1, "hsl(0,55%,28%)", "a client's own block (top band)");
    put_swatch(out, MARGIN + 330, row1, "url(#stripes0)", "expansion region (top band)");
    put_swatch(out, MARGIN + 550, row1, "#000000", "held by no client");
    put_swatch(out, MARGIN, row2, "hsl(0,65%,48%)", "allocated heap block");
    put_swatch(out, MARGIN + 170, row2, "hsl(0,70%,90%)", "free heap block");
    put_swatch(out, MARGIN + 330, row2, "#7f7f7f", "records, tables, block maps, slack");
    put_swatch(out, MARGIN, row3, "url(#outside)", "outside the area: before its start, after its last block");
    fputs("</svg>\n", out);
    free(l.rows);
    free(sums);
    return ferror(out) ? -1 : 0;
}

int kesp_svg_write(kesp_context *context, FILE *out, const struct kesp_svg_options *options)
{
    static const struct kesp_svg_options defaults = {NULL, 0, 0, 0, NULL, 0};
    struct entries list = {NULL, 0, 0, 0};
    const int walked = kesp_walk_context(context, keep_entry, &list);
    int rc = -1;
    if (walked == 0 && !list.out_of_memory)
        rc = write_svg(out, &list, context, kesp_get_total_size(context), options ? options : &defaults);
    free(list.items);
    return rc;
}

int kesp_svg_write_file(kesp_context *context, const char *path, const struct kesp_svg_options *options)
{
    FILE *out = fopen(path, "w");
    if (out == NULL)
        return -1;
    const int rc = kesp_svg_write(context, out, options);
    return fclose(out) != 0 ? -1 : rc;
}
