/* Allocates on two threads and exits with blocks still live, for the exit
 * report's test (environment set by the test). */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Kept where the compiler must assume someone reads them, so that no
 * allocation is optimised away. */
void *volatile kept[200];

static void *work(void *arg)
{
    const int first = arg != NULL ? 100 : 0;
    for (int i = 0; i < 100; ++i)
        kept[first + i] = memset(malloc(1000), 1, 1000);
    return NULL;
}

int main(void)
{
    pthread_t t;
    if (pthread_create(&t, NULL, work, NULL) != 0 || pthread_join(t, NULL) != 0)
        return 1;
    work(&t);
    return 0;
}
