#include <cassert>
#include <memory_resource>
#include <vector>
#include "kesp.hpp"

static unsigned char area[16 << 20];

int main()
{
    kesp::context ctx(area, sizeof area, 64, 4096, KESP_FLAG_LOCKING);
    kesp::client audio(ctx);                 // deleted before ctx, by scope
    kesp::memory_resource res(audio);
    std::pmr::vector<float> samples(&res);   // served by the client's heap
    samples.resize(48000);
    assert(kesp_test_address(audio.get(), samples.data()) != nullptr);
}
