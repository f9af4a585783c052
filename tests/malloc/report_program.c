/* Allocates on two threads and exits with blocks still live, for the exit
 * report's test (environment set by the test). */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static void *work(void *arg)
{
    (void)arg;
    for (int i = 0; i < 100; ++i)
        memset(malloc(1000), 1, 1000);
    return NULL;
}

int main(void)
{
    pthread_t t;
    if (pthread_create(&t, NULL, work, NULL) != 0 || pthread_join(t, NULL) != 0)
        return 1;
    work(NULL);
    return 0;
}
