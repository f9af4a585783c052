/* Allocates on two threads and exits with blocks still live, for the exit
 * report's tests (environment set by the test). With "close-stderr" it
 * closes its stderr before it exits; with "fork" a child process allocates
 * and exits too, and both print "pid N" first. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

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

int main(int argc, char **argv)
{
    const char *how = argc > 1 ? argv[1] : "";
    pthread_t t;
    if (pthread_create(&t, NULL, work, NULL) != 0 || pthread_join(t, NULL) != 0)
        return 1;
    work(&t);
    if (strcmp(how, "fork") == 0) {
        fflush(stdout);
        const pid_t child = fork();
        if (child < 0)
            return 1;
        kept[0] = malloc(5000);
        printf("pid %ld\n", (long)getpid());
        fflush(stdout);
        if (child == 0)
            exit(0);
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 1;
    }
    if (strcmp(how, "close-stderr") == 0)
        close(2);
    return 0;
}
