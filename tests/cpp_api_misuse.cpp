// What the compiler says when kesp.hpp is misused, compiled as a test:
// KESP_MISUSE 1, a throwing constructor under -fno-exceptions (it must name
// the factory to use); 2, the header under C++17 (it must say that it needs
// C++20); 0, the factory under -fno-exceptions, which must compile, so that
// a broken command line cannot pass for a refusal.
#include "kesp.hpp"

static unsigned char area[1 << 20];

int main()
{
#if KESP_MISUSE == 1
    kesp::context ctx(area, sizeof area, 16, 4096);
#elif KESP_MISUSE == 0
    kesp::context ctx = kesp::context::create(area, sizeof area, 16, 4096);
#endif
#if KESP_MISUSE != 2
    return ctx ? 0 : 1;
#else
    return area[0];
#endif
}
