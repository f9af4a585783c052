// Linked into every test program of the regular suite in a KESP_MEMCHECK
// build under AddressSanitizer. Those tests look at the allocators' areas
// byte by byte on purpose (snapshots of a whole area, walks of the free lists,
// patterns over whole blocks), which is exactly what the memory-checker
// support reports; so they run with manual poisoning off and check the
// allocators as the plain ASan build does. The memcheck tests proper do not
// link this and keep poisoning on.

extern "C" const char *__asan_default_options(void)
{
    return "allow_user_poisoning=0";
}
