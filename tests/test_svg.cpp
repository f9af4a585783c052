// The heap map: a well-formed SVG that draws every entry of the walk in its
// kind (checked by svg_check.py), with the figures and names it was given.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "creation.h"
#include "kesp_svg.h"
#include "test_kesp_support.h"

namespace {

const char *class_of(uint32_t kind)
{
    static const char *const names[] = {"free",     "client",    "expansion", "unowned",
                                        "overhead", "heap-free", "heap-used"};
    return names[kind];
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a viewer sees of a map: the rectangles in drawing order (later ones
// on top) and the rows with their labels.
struct Rect {
    std::string cls;
    int entry; // -1 for none
    double x, y, width, height;
    std::string fill;
};
struct Row {
    std::string label;
    double y, height;
};
struct Picture {
    std::vector<Rect> rects; // with a class: entries, bookkeeping, outside
    std::vector<Row> rows;
    std::vector<Rect> of(const std::string &cls) const
    {
        std::vector<Rect> out;
        for (const Rect &r : rects)
            if (r.cls == cls)
                out.push_back(r);
        return out;
    }
};

// The value of attribute `name` in one element, or "" when it has none.
std::string attribute(const std::string &element, const std::string &name)
{
    const std::string key = " " + name + "=\"";
    const size_t at = element.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    return element.substr(from, element.find('"', from) - from);
}

// The writer puts one element a line (a swatch and its text share one).
Picture parse(const std::string &svg)
{
    Picture p;
    std::istringstream in(svg);
    std::string line, pending;
    while (std::getline(in, line)) {
        if (line.rfind("<rect class=", 0) == 0) {
            const std::string entry = attribute(line, "data-entry");
            p.rects.push_back({attribute(line, "class"), entry.empty() ? -1 : std::stoi(entry),
                               std::stod(attribute(line, "x")), std::stod(attribute(line, "y")),
                               std::stod(attribute(line, "width")), std::stod(attribute(line, "height")),
                               attribute(line, "fill")});
        } else if (line.rfind("<text ", 0) == 0 && attribute(line, "text-anchor") == "end") {
            const size_t from = line.find('>') + 1;
            pending = line.substr(from, line.find("</text>") - from);
        } else if (line.rfind("<rect x=", 0) == 0 && attribute(line, "stroke") == "#ccc") {
            p.rows.push_back({pending, std::stod(attribute(line, "y")), std::stod(attribute(line, "height"))});
        }
    }
    return p;
}

// The rows' left edge, in pixels: the margin and the label column.
constexpr double row_left = 16 + 84;

// Writes the map and the walk's classes, then has the checker compare them.
void expect_map_agrees(kesp_context *context, const kesp_svg_options *options, const std::string &name)
{
    const std::string dir = testing::TempDir();
    const std::string svg = dir + name + ".svg", expected = dir + name + ".txt";
    ASSERT_EQ(kesp_svg_write_file(context, svg.c_str(), options), 0);
    std::vector<kesp_walk_entry> entries;
    ASSERT_EQ(kesp_walk_context(
                  context,
                  [](void *ctx, const kesp_walk_entry *e) {
                      static_cast<std::vector<kesp_walk_entry> *>(ctx)->push_back(*e);
                      return 0;
                  },
                  &entries),
              0);
    std::ofstream out(expected);
    for (const kesp_walk_entry &e : entries)
        out << class_of(e.kind) << '\n';
    out.close();
    const std::string command = std::string(KESP_PYTHON3) + " " + KESP_SVG_CHECK + " " + svg + " " + expected;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

class SvgMap : public testing::Test {
protected:
    Arena arena{32 << 20, 0x40};
    kesp_context *context = nullptr;
    std::string dir = testing::TempDir();

    void SetUp() override
    {
        context = kesp_create_context(arena.data(), arena.size(), 32, 4096, 0);
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override { kesp_delete_context(context); }

    void expect_map_agrees(const kesp_svg_options *options, const std::string &name)
    {
        ::expect_map_agrees(context, options, name);
    }
};

TEST_F(SvgMap, DrawsEveryEntryOfABusyContext)
{
    kesp_client *a = kesp_create_client(context);
    kesp_client *b = kesp_create_client(context);
    kesp_client *c = kesp_create_client(context);
    ASSERT_TRUE(a && b && c);
    std::vector<void *> blocks;
    for (int i = 0; i < 120; ++i)
        for (kesp_client *k : {a, b, c})
            blocks.push_back(kesp_alloc(k, 16u << (i % 12)));
    EXPECT_NE(blocks.back(), nullptr);
    void *stray = buddy_alloc(context->static_buddy, 8192);
    kesp_delete_client(b);
    // Names that need escaping, and fewer names than clients.
    const char *const names[] = {"<audio & \"video\">"};
    const kesp_svg_options options{"map & figures", 0, 800, 1, names, 0};
    expect_map_agrees(&options, "busy");
    const std::string text = read_file(dir + "busy.svg");
    EXPECT_NE(text.find("&lt;audio &amp; &quot;video&quot;&gt;: working size"), std::string::npos);
    EXPECT_NE(text.find("client 1: working size"), std::string::npos) << "unnamed clients get numbers";
    EXPECT_NE(text.find("map &amp; figures"), std::string::npos);
    EXPECT_NE(text.find("rows of"), std::string::npos) << "the free tail collapses into one row";
    buddy_free(context->static_buddy, stray);
    kesp_delete_client(a);
    kesp_delete_client(c);
}

// Small rows cut large blocks into many pieces; an empty context is one free
// run; the defaults apply with null options.
TEST_F(SvgMap, DrawsSmallRowsAndEmptyContexts)
{
    expect_map_agrees(nullptr, "empty");
    kesp_client *a = kesp_create_client(context);
    ASSERT_NE(kesp_alloc(a, 100000), nullptr);
    const kesp_svg_options fine{nullptr, 3000, 0, 0, nullptr, 0}; // rounds up to 4 KiB rows
    expect_map_agrees(&fine, "fine");
    EXPECT_NE(read_file(dir + "fine.svg").find("one row per 4 KiB"), std::string::npos);
    kesp_delete_client(a);
}

// A context over the whole of an arena that starts `low_bits` above an
// `alignment` boundary, so its blocks and rows fall at known places.
struct PlacedContext {
    Arena arena;
    kesp_context *context;
    PlacedContext(size_t size, uintptr_t low_bits, size_t alignment, uint32_t flags = 0)
        : arena(size, low_bits, alignment), context(context_with(arena.data(), size, 32, 4096, flags))
    {
    }
    ~PlacedContext() { kesp_delete_context(context); }
    PlacedContext(const PlacedContext &) = delete;
    PlacedContext &operator=(const PlacedContext &) = delete;

    Picture draw(const kesp_svg_options *options = nullptr) const
    {
        char *text = nullptr;
        size_t length = 0;
        FILE *out = open_memstream(&text, &length);
        EXPECT_EQ(kesp_svg_write(context, out, options), 0);
        std::fclose(out);
        svg.assign(text, length);
        std::free(text);
        return parse(svg);
    }
    uintptr_t first_block() const { return walk().front().address; }
    struct Entry {
        uint32_t kind;
        uintptr_t address;
        uint64_t size;
    };
    std::vector<Entry> walk() const
    {
        std::vector<Entry> out;
        EXPECT_EQ(kesp_walk_context(
                      context,
                      [](void *ctx, const kesp_walk_entry *e) {
                          static_cast<std::vector<Entry> *>(ctx)->push_back(
                              {e->kind, reinterpret_cast<uintptr_t>(e->address), e->size});
                          return 0;
                      },
                      &out),
                  0);
        return out;
    }
    mutable std::string svg;
};

// 32 MiB contexts with one client, drawn in rows of 1 MiB 1024 pixels wide:
// a pixel per KiB. The first row starts at the 1 MiB boundary at or below
// the context's record; the last one holds the context's last block.
struct PlacedCase {
    uintptr_t low_bits;     // of the memory handed over, above a 1 MiB boundary
    const char *labels[2];  // of the first two rows
    const char *last_label; // of the last row
    double before, after;   // pixels outside the area in the first and the last row
};
const PlacedCase placed_cases[] = {
    // Rows 2 to 32 lie inside one free block and fold into one.
    {0, {"+0 B", "+1 MiB"}, "+1 MiB", 0, 0},
    {0x40000, {"+0 B", "+768 KiB"}, "+31.75 MiB", 256, 768},
    // The record sits at the first multiple of 64, 0x1240: the labels count
    // from there, not from the address handed over. The last block ends 4 KiB
    // past the last row's start.
    {0x1234, {"+0 B", "+1019.437 KiB"}, "+31.995 MiB", 4.5625, 1020},
};
const kesp_svg_options megabyte_rows{nullptr, 1 << 20, 0, 0, nullptr, 0};

// The first row, which may begin before the area, reads +0; the next rows
// count on from the area's start, to a thousandth of a unit (truncated).
TEST(SvgRows, LabelsCountFromTheContextsStart)
{
    for (const PlacedCase &c : placed_cases) {
        SCOPED_TRACE(testing::Message() << "low bits " << std::hex << c.low_bits);
        PlacedContext placed(32 << 20, c.low_bits, 1 << 20);
        ASSERT_NE(placed.context, nullptr);
        ASSERT_NE(kesp_create_client(placed.context), nullptr);
        const Picture p = placed.draw(&megabyte_rows);
        ASSERT_GE(p.rows.size(), 2u);
        EXPECT_EQ(p.rows[0].label, c.labels[0]);
        EXPECT_EQ(p.rows[1].label, c.labels[1]);
        EXPECT_EQ(p.rows.back().label, c.last_label);
        EXPECT_NE(placed.svg.find("labelled with its offset from the area's start"), std::string::npos);
    }
}

// What the first and last rows hold beyond the area is hatched across the
// whole row, and the context's own bookkeeping in front of its first block
// is grey in the top band: neither looks like a free block.
TEST(SvgRows, SpaceOutsideTheAreaIsHatchedAndBookkeepingGrey)
{
    for (const PlacedCase &c : placed_cases) {
        SCOPED_TRACE(testing::Message() << "low bits " << std::hex << c.low_bits);
        PlacedContext placed(32 << 20, c.low_bits, 1 << 20);
        ASSERT_NE(placed.context, nullptr);
        ASSERT_NE(kesp_create_client(placed.context), nullptr);
        const Picture p = placed.draw(&megabyte_rows);
        ASSERT_GE(p.rows.size(), 2u);
        const Row &first = p.rows.front(), &last = p.rows.back();

        std::vector<Rect> outside = p.of("outside");
        ASSERT_EQ(outside.size(), (c.before > 0) + (c.after > 0));
        if (c.before > 0) {
            const Rect &r = outside.front();
            EXPECT_DOUBLE_EQ(r.x, row_left);
            EXPECT_NEAR(r.width, c.before, 0.001);
            EXPECT_EQ(r.y, first.y);
            EXPECT_EQ(r.height, first.height);
        }
        if (c.after > 0) {
            const Rect &r = outside.back();
            EXPECT_NEAR(r.x, row_left + 1024 - c.after, 0.001);
            EXPECT_NEAR(r.width, c.after, 0.001);
            EXPECT_EQ(r.y, last.y);
            EXPECT_EQ(r.height, last.height);
        }
        for (const Rect &r : outside)
            EXPECT_EQ(r.fill, "url(#outside)");

        const std::vector<Rect> bookkeeping = p.of("bookkeeping");
        ASSERT_EQ(bookkeeping.size(), 1u);
        const Rect &b = bookkeeping.front();
        const double bookkeeping_kib =
            static_cast<double>(placed.first_block() - reinterpret_cast<uintptr_t>(placed.context)) / 1024;
        EXPECT_NEAR(b.x, row_left + c.before, 0.001);
        EXPECT_NEAR(b.width, bookkeeping_kib, 0.001);
        EXPECT_EQ(b.y, first.y);
        EXPECT_EQ(b.height, 8) << "the top band";
        EXPECT_EQ(b.fill, "#7f7f7f");
        // The first block (the client's own, or a free one) starts where the
        // bookkeeping ends, and free blocks are the white ones.
        for (const Rect &r : p.rects) {
            if (r.entry == 0) {
                EXPECT_NEAR(r.x, b.x + b.width, 0.002);
            }
        }
        for (const Rect &r : p.of("free"))
            EXPECT_EQ(r.fill, "#ffffff");
        // And the legend names the hatching.
        EXPECT_NE(placed.svg.find("fill=\"url(#outside)\" stroke=\"#999\" stroke-width=\"0.4\"/><text x=\"35\" "),
                  std::string::npos);
        EXPECT_NE(placed.svg.find(">outside the area: before its start, after its last block</text>"),
                  std::string::npos);
        expect_map_agrees(placed.context, &megabyte_rows, "placed" + std::to_string(c.low_bits));
    }
}

// A 1 GiB context (32 KiB a pixel in rows of 32 MiB) with three clients,
// whose own blocks of 4 KiB take the granules right after the 260 KiB of
// bookkeeping: each shows, 3 pixels wide, beside its neighbour rather than
// under it, and nothing drawn later covers it. Drawn 4 pixels wide in rows of
// 8 KiB, a widened block still ends by its row's end.
TEST(SvgClients, OwnBlocksStayVisibleInAMapOfGigabytes)
{
    const struct {
        uint64_t row_bytes;
        uint32_t width;
        double x[3]; // of the three clients' blocks
    } cases[] = {
        {32 << 20, 1024, {row_left + 260.0 / 32, row_left + 260.0 / 32 + 3, row_left + 260.0 / 32 + 6}},
        {8192, 4, {row_left + 1, row_left, row_left + 1}},
    };
    PlacedContext placed(size_t{1} << 30, 0, size_t{1} << 30, KESP_FLAG_ZEROED_AREA);
    ASSERT_NE(placed.context, nullptr);
    kesp_client *clients[3];
    for (kesp_client *&c : clients) {
        c = kesp_create_client(placed.context);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(kesp_alloc(c, 100), nullptr);
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(placed.context);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(reinterpret_cast<uintptr_t>(clients[i]), base + 0x41000 + 0x1000 * i) << "the layout moved";
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rows of " << c.row_bytes << ", " << c.width << " pixels");
        const kesp_svg_options options{nullptr, c.row_bytes, c.width, 0, nullptr, 0};
        const Picture p = placed.draw(&options);
        const std::vector<Rect> own = p.of("client");
        ASSERT_EQ(own.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(own[i].x, c.x[i], 0.001) << "client " << i;
            EXPECT_DOUBLE_EQ(own[i].width, 3);
            EXPECT_EQ(own[i].height, 8) << "the top band";
            EXPECT_LE(own[i].x + own[i].width, row_left + c.width);
        }
        const auto first_client =
            std::find_if(p.rects.begin(), p.rects.end(), [](const Rect &r) { return r.cls == "client"; });
        const auto over = std::find_if(first_client, p.rects.end(), [](const Rect &r) { return r.cls != "client"; });
        EXPECT_TRUE(over == p.rects.end()) << over->cls << " entry " << over->entry << " drawn over a client";
        expect_map_agrees(placed.context, &options, "gigabyte" + std::to_string(c.width));
    }
}

// A 64 GiB reservation with a few clients near its start: the default rows
// are sized for the part in use (the bookkeeping and the client blocks, not
// the whole area), so the clients show at a readable scale and the free
// rest folds into a few thin rows; no label is negative.
TEST(SvgRows, DefaultRowsShowThePartInUse)
{
    constexpr size_t size = size_t{64} << 30;
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        GTEST_SKIP() << "no 64 GiB reservation to be had here (valgrind grants less)";
    kesp_context *context = kesp_create_context(memory, size, 32, 4096, 0);
    ASSERT_NE(context, nullptr);
    for (int i = 0; i < 3; ++i) {
        kesp_client *c = kesp_create_client(context);
        ASSERT_NE(c, nullptr);
        void *p = kesp_alloc(c, 1000);
        ASSERT_NE(p, nullptr);
    }
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    ASSERT_EQ(kesp_svg_write(context, out, nullptr), 0);
    std::fclose(out);
    const std::string svg(text, length);
    std::free(text);
    const Picture p = parse(svg);
    size_t plain = 0;
    for (const Row &r : p.rows) {
        EXPECT_EQ(r.label.rfind('-', 0), std::string::npos) << r.label;
        plain += r.height > 20;
    }
    EXPECT_LE(plain, 34u) << "about 32 rows for the part in use";
    EXPECT_LE(p.rows.size(), plain + 40) << "the free rest in thin rows, about one per free block";
    // The bookkeeping (16 MiB of block map) and three 4 KiB blocks: rows of
    // 512 KiB, where the whole area would have given rows of 2 GiB.
    EXPECT_NE(svg.find("one row per 512 KiB,"), std::string::npos);
    const std::vector<Rect> own = p.of("client");
    ASSERT_EQ(own.size(), 3u);
    for (const Rect &r : own)
        EXPECT_DOUBLE_EQ(r.width, 8) << "to scale, not only widened to be seen";
    kesp_delete_context(context);
    munmap(memory, size);
}

// In the client modes the walk leaves the heaps to their holders; the map's
// figures come from each client (under its lock, or as its holder), so a
// client that holds blocks shows its usage, and one that released all shows
// none.
TEST(SvgClients, FiguresInTheClientModes)
{
    for (const uint32_t flags : {uint32_t{KESP_FLAG_CLIENT_LOCKS}, uint32_t{KESP_FLAG_OWNED_CLIENTS}}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        PlacedContext placed(32 << 20, 0, 1 << 20, flags);
        ASSERT_NE(placed.context, nullptr);
        kesp_client *keeps = kesp_create_client(placed.context);
        kesp_client *released = kesp_create_client(placed.context);
        ASSERT_TRUE(keeps && released);
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(kesp_alloc(keeps, 1000), nullptr);
        kesp_free(released, kesp_alloc(released, 1000));
        placed.draw();
        EXPECT_NE(placed.svg.find("client 0: working size 3 KiB, usage 3 KiB (96%)"), std::string::npos)
            << "working size " << kesp_get_client_working_size(keeps);
        EXPECT_NE(placed.svg.find("client 1: working size 3 KiB, usage 0 B (0%)"), std::string::npos);
        EXPECT_NE(placed.svg.find("(read from the client after the map)"), std::string::npos);
        // A caller whose owners may still run asks for no client's figures.
        const kesp_svg_options blocks_only{nullptr, 0, 0, 0, nullptr, 1};
        placed.draw(&blocks_only);
        EXPECT_EQ(placed.svg.find("working size"), std::string::npos);
        EXPECT_NE(placed.svg.find("client 0: 4 KiB of the context's blocks, 0 expansion regions; its heap's figures "
                                  "could not be read"),
                  std::string::npos);
    }
}

TEST_F(SvgMap, ReportsAFileThatCannotBeWritten)
{
    EXPECT_EQ(kesp_svg_write_file(context, "/nonexistent-dir/map.svg", nullptr), -1);
}

} // namespace
