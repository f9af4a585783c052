// What the process heap looked like at exit, when the environment asks for
// it: statistics (KESP_MALLOC_STATS) and an SVG map (KESP_MALLOC_SVG).
//
// It runs as a destructor of the layer, so after the program's own: late,
// with other threads possibly still running. In owned mode a client that a
// running thread holds is not read (its figures say so). The map is drawn
// by the SVG library, which uses stdio and the C heap inside its walk of
// the context, under the context lock; the process heap needs that lock to
// grow, so this thread allocates from a private heap while it draws.

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "kesp_svg.h"
#include "layer.h"

namespace {

// Text goes out with write(2) through one stack buffer: no stdio, so no
// allocation and nothing buffered that exit might drop.
struct writer {
    int fd;
    char line[256];

    void put(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (n > 0) {
            const ssize_t ignored = write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
            (void)ignored;
        }
    }
};

void put_client(void *ctx, const layer::client_figures &f)
{
    writer *w = static_cast<writer *>(ctx);
    if (f.readable)
        w->put("kesp_malloc: client %" PRIu32 "%s: usage %" PRIu64 " bytes, working size %" PRIu64 " bytes\n",
               f.index, f.running ? " (running)" : "", f.usage, f.working);
    else
        w->put("kesp_malloc: client %" PRIu32 " (running): held by its thread, not read\n", f.index);
}

// The statistics path with "%p" replaced by this process's id and "%%" by
// "%"; false when it does not fit.
bool expand_path(const char *pattern, char *out, size_t room)
{
    size_t n = 0;
    for (const char *at = pattern; *at != '\0'; ++at) {
        char piece[24];
        const char *text = piece;
        if (at[0] == '%' && at[1] == 'p') {
            (void)snprintf(piece, sizeof piece, "%ld", static_cast<long>(getpid()));
            ++at;
        } else if (at[0] == '%' && at[1] == '%') {
            piece[0] = '%', piece[1] = '\0';
            ++at;
        } else {
            piece[0] = *at, piece[1] = '\0';
        }
        const size_t len = strlen(text);
        if (n + len >= room)
            return false;
        memcpy(out + n, text, len);
        n += len;
    }
    out[n] = '\0';
    return true;
}

void write_stats(const char *destination, kesp_context *context)
{
    writer w{layer::stats_descriptor(), {}};
    if (*destination != '\0') {
        char path[4096];
        if (!expand_path(destination, path, sizeof path))
            return;
        w.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (w.fd < 0)
        return;
    w.put("kesp_malloc: reserved %" PRIu64 " bytes, context %" PRIu64 " bytes, free in the context %" PRIu64
          " bytes\n",
          layer::reserved_bytes(), kesp_get_total_size(context), kesp_get_free_size(context));
    const uint32_t clients = layer::visit_clients(put_client, &w);
    w.put("kesp_malloc: %" PRIu32 " clients\n", clients);
    if (*destination != '\0')
        close(w.fd);
}

__attribute__((destructor)) void report_at_exit()
{
    kesp_context *context = layer::context();
    if (context == nullptr)
        return;
    if (const char *stats = layer::stats_destination())
        write_stats(stats, context);
    if (const char *svg = layer::svg_destination()) {
        layer::set_side_heap(true);
        // Owned clients' owners may still be running: their heaps are theirs
        // to read, so the map shows each client's blocks of the context only.
        const uint32_t owned = (kesp_get_accepted_flags(context) & KESP_FLAG_OWNED_CLIENTS) != 0;
        const kesp_svg_options options = {"process heap (kesp_malloc)", 0, 0, 0, nullptr, owned};
        (void)kesp_svg_write_file(context, svg, &options);
        layer::set_side_heap(false);
    }
}

} // namespace
