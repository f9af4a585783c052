// f with a single lock alone, built twice: against this tree's library and,
// when bench/run.sh is given --landed REV, against that revision's, so that
// the two builds of one source compare the libraries and nothing else.

#include "contended.h"

#ifndef BENCH_LIBRARY
#error "BENCH_LIBRARY names the library this binary is linked with"
#endif

int main(int argc, char **argv)
{
    bench::register_contended<bench::SharedClient<KESP_FLAG_LOCKING, 0>>(BENCH_LIBRARY, nullptr, "f_single_lock");
    return bench::bench_main(argc, argv);
}
