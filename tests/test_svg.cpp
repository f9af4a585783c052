// The heap map: a well-formed SVG that draws every entry of the walk in its
// kind (checked by svg_check.py), with the figures and names it was given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

    // Writes the map and the walk's classes, then has the checker compare them.
    void expect_map_agrees(const kesp_svg_options *options, const std::string &name)
    {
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
    const kesp_svg_options options{"map & figures", 0, 800, 1, names};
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
    const kesp_svg_options fine{nullptr, 3000, 0, 0, nullptr}; // rounds up to 4 KiB rows
    expect_map_agrees(&fine, "fine");
    EXPECT_NE(read_file(dir + "fine.svg").find("one row per 4 KiB"), std::string::npos);
    kesp_delete_client(a);
}

TEST_F(SvgMap, ReportsAFileThatCannotBeWritten)
{
    EXPECT_EQ(kesp_svg_write_file(context, "/nonexistent-dir/map.svg", nullptr), -1);
}

} // namespace
