/* A library that a test loads with dlopen: its constructor and its one
 * function allocate, from whatever heap the process has. */
#include <stdlib.h>
#include <string.h>

static char *made_at_load;

__attribute__((constructor)) static void at_load(void)
{
    made_at_load = malloc(1000);
}

__attribute__((destructor)) static void at_unload(void)
{
    free(made_at_load);
}

__attribute__((visibility("default"))) char *plugin_make(size_t n)
{
    char *p = malloc(n);
    if (p != NULL)
        memset(p, 'p', n);
    return p;
}
