// The C++ header built with -fno-exceptions -fno-rtti: the non-throwing
// factories, their empty owners, and pmr containers on the resource. A plain
// program (exit status 0 when every check holds) rather than a gtest one, so
// that nothing built with exceptions shares its inline code.
#if defined(__cpp_exceptions)
#error "this file is meant to be compiled with -fno-exceptions"
#endif

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <memory_resource>
#include <type_traits>
#include <vector>

#include "kesp.hpp"
#include "live_blocks.h"

namespace {

int failures = 0;

void check(bool ok, const char *what, int line)
{
    if (!ok) {
        std::fprintf(stderr, "test_cpp_noexcept.cpp:%d: check failed: %s\n", line, what);
        ++failures;
    }
}
#define CHECK(cond) check((cond), #cond, __LINE__)

alignas(4096) unsigned char area[32 << 20]; // default clients grow by large steps
alignas(64) unsigned char spare[1 << 20];

// Without exceptions the constructors that would have to throw are gone.
static_assert(!std::is_constructible_v<kesp::context, void *, uint64_t, uint64_t, uint64_t>);
static_assert(!std::is_constructible_v<kesp::client, const kesp::context &>);

void context_and_clients()
{
    CHECK(!kesp::context::create(area, sizeof area, 16, 1000)); // granule not a power of two
    kesp::context ctx = kesp::context::create(area, sizeof area, 16, 4096);
    CHECK(ctx.valid());
    if (!ctx)
        return;
    kesp::client plain = kesp::client::create(ctx);
    CHECK(plain.valid());

    kesp_client_options options{};
    options.size = sizeof options;
    options.region_cap = 64 << 10;
    kesp::client capped = kesp::client::create(ctx, options);
    CHECK(capped.valid());
    CHECK(capped.allocate(32 << 10) != nullptr);
    CHECK(capped.allocate(200 << 10) == nullptr); // no region above the cap
    options.reserved = 1;
    CHECK(!kesp::client::create(ctx, options));

    kesp::memory_resource res(plain);
    {
        struct alignas(128) Line {
            uint64_t n;
        };
        std::pmr::vector<Line> lines(&res);
        for (uint64_t i = 0; i < 5000; ++i)
            lines.push_back(Line{i});
        CHECK(addr_of(lines.data()) % 128 == 0);
        CHECK(lines[4999].n == 4999);
        CHECK(plain.size_of(lines.data()) >= 5000 * sizeof(Line));
    }
    CHECK(plain.usage() == 0);
    // Without RTTI only the resource itself is known to be equal.
    kesp::memory_resource same_client(plain.get());
    CHECK(res == res);
    CHECK(!(res == same_client));
}

void buddies()
{
    CHECK(!kesp::static_buddy::create(spare, 64, 16));
    kesp::static_buddy heap = kesp::static_buddy::create(spare, sizeof spare, 16);
    CHECK(heap.valid());
    if (!heap)
        return;
    auto *p = static_cast<unsigned char *>(heap.allocate(16));
    CHECK(p != nullptr);
    if (p == nullptr)
        return;
    p[0] = 0x5a;
    p = static_cast<unsigned char *>(heap.reallocate(p, 4000));
    CHECK(p != nullptr && p[0] == 0x5a && heap.size_of(p) >= 4000);
    heap.deallocate(p);
    CHECK(heap.total_free() == heap.total_size());

    int grown = 0, given_back = 0;
    auto grow = [&](uint64_t size) -> void * {
        ++grown;
        return std::malloc(size);
    };
    auto give_back = [&](void *region) {
        ++given_back;
        std::free(region);
    };
    {
        auto ext = kesp::create_extendable_buddy(spare, 8192, 16, 4, BUDDY_EXPAND_FALLBACK, grow, give_back);
        CHECK(ext.valid());
        CHECK(!kesp::create_extendable_buddy(spare, 8192, 16, 0, 0, grow, give_back));
        if (ext)
            CHECK(ext.allocate(100 << 10) != nullptr);
        CHECK(grown >= 1);
    }
    CHECK(grown == given_back);
}

// A resource that cannot serve ends the program, as a throw would have,
// but says why first: a child process asks for more than the context has,
// and its stderr carries the refusal.
void exhaustion_says_why()
{
    int pipe_ends[2];
    CHECK(pipe(pipe_ends) == 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    CHECK(child != -1);
    if (child == 0) {
        dup2(pipe_ends[1], 2);
        kesp::context ctx = kesp::context::create(area, sizeof area, 16, 4096);
        kesp::client c = kesp::client::create(ctx);
        kesp::memory_resource res(c);
        (void)res.allocate(std::size_t{1} << 40);
        _exit(0);
    }
    close(pipe_ends[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    CHECK(said.rfind("kesp::memory_resource: kesp_alloc_aligned: the heap's regions cannot serve the request and "
                     "its growth was refused (a growth of ",
                     0) == 0);
}

} // namespace

int main()
{
    context_and_clients();
    buddies();
    exhaustion_says_why();
    std::printf("C++ header without exceptions: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
