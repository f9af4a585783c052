// Compiled, never run: a memory_resource that refers to a temporary client
// would dangle as soon as the statement ends, so binding one must not
// compile. KESP_BIND is 0 for the control (an lvalue, which must compile),
// 1 for a temporary, 2 for a const temporary.
#include "kesp.hpp"

kesp::client make_client();
const kesp::client make_const_client();

int bind(kesp::client &owner)
{
#if KESP_BIND == 1
    kesp::memory_resource res{make_client()};
#elif KESP_BIND == 2
    kesp::memory_resource res{make_const_client()};
#else
    kesp::memory_resource res{owner};
#endif
    return res.get() == owner.get();
}
