// The suite in the checked build (KESP_CHECKED): there every public call
// checks its allocator, context or client and reports a broken invariant
// through the diagnostic hook, ending the process unless the hook says go
// on. The tests that damage memory on purpose rely on that going on, so the
// suite's own hook says it, and fails any other test that meets a broken
// invariant. In other builds this file holds only the hook's installer.

#include "reports.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace {

#ifdef KESP_TEST_CHECKED
// Suites whose tests write into bookkeeping on purpose, and then call the
// library on what they damaged.
bool damages_on_purpose(const char *suite, const char *name)
{
    static const char *const suites[] = {"Check", "Corruptions", "Walk", "HeapFixture", "SvgMap"};
    for (const char *s : suites)
        if (std::strstr(suite, s) != nullptr)
            return true;
    return std::strstr(name, "Damaged") != nullptr || std::strstr(name, "Corrupt") != nullptr;
}

int suite_hook(void *, const kesp_diagnostic *d)
{
    if (d->reason != KESP_REASON_CORRUPTION)
        return 0;
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    if (t == nullptr || !damages_on_purpose(t->test_suite_name(), t->name()))
        ADD_FAILURE() << d->function << " met a broken invariant (check code " << d->check << ")";
    return 1;
}

const bool installed = (install_suite_hook(), true);
#endif

} // namespace

void install_suite_hook()
{
#ifdef KESP_TEST_CHECKED
    kesp_set_diagnostic_hook(suite_hook, nullptr);
#else
    kesp_set_diagnostic_hook(nullptr, nullptr);
#endif
}
