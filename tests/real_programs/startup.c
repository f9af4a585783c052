/* Started a thousand times by run.sh --measure beside /bin/true: the layer
   sets up its heap only at a process's first allocation, which /bin/true
   never makes, so this one makes exactly one. */
#include <stdlib.h>

int main(void)
{
    void *volatile p = malloc(1);
    free(p);
    return p == NULL;
}
