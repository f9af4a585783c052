// The process heap's reservation as the system sees it, in a program that
// the drop-in malloc serves (linked, as in test_malloc_family.cpp): kept
// out of huge pages unless KESP_MALLOC_HUGE_PAGES=1 asks for them, whichever
// way the running kernel is told (a flag of the mapping itself from 6.7 on,
// an advice after it before).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <unistd.h>

#include "kesp_malloc.h"

namespace {

// The VmFlags line of the mapping of this process that holds `address`
// ("" when none does).
std::string vm_flags_of(const void *address)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    FILE *f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr)
        return "";
    std::string flags;
    bool inside = false;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long start = 0, end = 0;
        char dash = 0;
        if (std::sscanf(line, "%lx%c%lx ", &start, &dash, &end) == 3 && dash == '-') {
            inside = a >= start && a < end;
            continue;
        }
        if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    std::fclose(f);
    return flags;
}

bool has_flag(const std::string &flags, const std::string &flag)
{
    std::istringstream words(flags);
    for (std::string word; words >> word;)
        if (word == flag)
            return true;
    return false;
}

bool huge_pages_asked()
{
    const char *v = std::getenv("KESP_MALLOC_HUGE_PAGES");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

TEST(MallocStart, TheReservationTakesNoHugePagesUnlessAsked)
{
    if (access("/sys/kernel/mm/transparent_hugepage", F_OK) != 0)
        GTEST_SKIP() << "the kernel has no transparent huge pages";
    void *p = std::malloc(16);
    ASSERT_NE(p, nullptr);
    kesp_malloc_stats s{};
    ASSERT_EQ(kesp_malloc_get_stats(&s), 0);
    const std::string flags = vm_flags_of(s.area);
    ASSERT_NE(flags, "");
    EXPECT_EQ(has_flag(flags, "nh"), !huge_pages_asked()) << flags;
    // The whole area is one mapping, advised alike.
    EXPECT_EQ(vm_flags_of(p), flags);
    EXPECT_EQ(vm_flags_of(static_cast<char *>(s.area) + s.area_bytes - 1), flags);
    std::free(p);
}

// The same, in a process of its own that asks for huge pages (the setting is
// read once, when the heap is built).
TEST(MallocStart, HugePagesWhenAsked)
{
    if (huge_pages_asked())
        GTEST_SKIP() << "asked already";
    const std::string command =
        "KESP_MALLOC_HUGE_PAGES=1 /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=MallocStart.TheReservationTakesNoHugePagesUnlessAsked 2>&1";
    FILE *f = popen(command.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        output.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << output;
    EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
}

} // namespace
