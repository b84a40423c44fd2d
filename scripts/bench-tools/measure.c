/* Runs two commands alternately and prints, for each, the median wall time,
 * the peak resident memory and the bytes it wrote.
 *
 *   measure RUNS -- [VAR=VALUE...] PROGRAM [ARG...] -- [VAR=VALUE...] PROGRAM [ARG...]
 *
 * Each command gets exactly the listed variables as its environment (as a
 * web server hands a CGI program its own), /dev/null as standard input and a
 * pipe as standard output. MEASURE_OUTPUT in measure's own environment says
 * what reads it:
 *   copy    (the default) read() into a 64 KiB buffer, as a web server reads
 *           a CGI program's answer: every byte is copied out of the pipe once
 *   splice  spliced into /dev/null: the reader costs next to nothing, and
 *           pages the writer handed to the pipe are never copied
 *   null    no pipe: standard output is /dev/null itself (the bytes written
 *           are not counted)
 *   first   as copy, but the time is that of the first byte read: how long
 *           a client waits before anything arrives
 * One untimed run of each warms the page cache first.
 *
 * Output, one line: A_SECONDS A_MAXRSS_KIB A_BYTES B_SECONDS B_MAXRSS_KIB B_BYTES
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct command {
    char **env;  /* NULL-terminated */
    char **argv; /* NULL-terminated */
};

struct result {
    double seconds;
    long maxrss_kib;
    uint64_t bytes;
};

static void die(const char *what) {
    perror(what);
    exit(1);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Splits argv at "--" into a command whose leading NAME=VALUE words are its
 * environment. Terminates each part in place. */
static char **parse(char **args, struct command *command) {
    int count = 0;
    while (args[count] && strcmp(args[count], "--") != 0) ++count;
    char **next = args[count] ? args + count + 1 : args + count;
    args[count] = NULL;
    int vars = 0;
    while (vars < count && strchr(args[vars], '=') && args[vars][0] != '/') ++vars;
    command->env = calloc((size_t)vars + 1, sizeof(char *));
    if (!command->env) die("calloc");
    memcpy(command->env, args, (size_t)vars * sizeof(char *));
    command->argv = args + vars;
    if (!command->argv[0]) {
        fprintf(stderr, "measure: a command has no program\n");
        exit(2);
    }
    return next;
}

enum output { OUTPUT_COPY, OUTPUT_SPLICE, OUTPUT_NULL, OUTPUT_FIRST };

static enum output output_mode(void) {
    const char *output = getenv("MEASURE_OUTPUT");
    if (output == NULL || strcmp(output, "copy") == 0) return OUTPUT_COPY;
    if (strcmp(output, "splice") == 0) return OUTPUT_SPLICE;
    if (strcmp(output, "null") == 0) return OUTPUT_NULL;
    if (strcmp(output, "first") == 0) return OUTPUT_FIRST;
    fprintf(stderr, "measure: MEASURE_OUTPUT must be copy, splice, null or first, not '%s'\n", output);
    exit(2);
}

static double now(void);

/* Reads and discards: each byte copied once into user memory. When `first`
 * is given, it gets the time the first byte arrived. */
static uint64_t drain_by_copying(int from, double *first) {
    static char buffer[64 * 1024];
    uint64_t total = 0;
    ssize_t got;
    while ((got = read(from, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) die("read");
        if (total == 0 && first != NULL) *first = now();
        total += (uint64_t)got;
    }
    return total;
}

static uint64_t drain_by_splicing(int from) {
    static int null = -1;
    if (null < 0 && (null = open("/dev/null", O_WRONLY)) < 0) die("/dev/null");
    uint64_t total = 0;
    for (;;) {
        const ssize_t moved = splice(from, NULL, null, NULL, 1 << 20, SPLICE_F_MOVE);
        if (moved > 0) {
            total += (uint64_t)moved;
            continue;
        }
        if (moved == 0) return total;
        if (errno == EINTR) continue;
        /* No splice here: read and discard. */
        return total + drain_by_copying(from, NULL);
    }
}

static struct result run(const struct command *command) {
    int pipefd[2];
    const enum output mode = output_mode();
    if (mode == OUTPUT_NULL) {
        pipefd[0] = -1;
        pipefd[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (pipefd[1] < 0) die("/dev/null");
    } else if (pipe2(pipefd, O_CLOEXEC) != 0) {
        die("pipe");
    }
    const double start = now();
    const pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(pipefd[1], 1) < 0) _exit(126);
        execve(command->argv[0], command->argv, command->env);
        _exit(127);
    }
    close(pipefd[1]);
    struct result result = {0};
    double first = 0;
    if (pipefd[0] >= 0) {
        result.bytes = mode == OUTPUT_SPLICE ? drain_by_splicing(pipefd[0])
                                             : drain_by_copying(pipefd[0], mode == OUTPUT_FIRST ? &first : NULL);
        close(pipefd[0]);
    }
    int status;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) die("wait4");
    }
    result.seconds = (mode == OUTPUT_FIRST && first > 0 ? first : now()) - start;
    result.maxrss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "measure: %s ended with status %d\n", command->argv[0], status);
        exit(1);
    }
    return result;
}

static int by_seconds(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int count) {
    qsort(values, (size_t)count, sizeof *values, by_seconds);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char **argv) {
    if (argc < 5 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: measure RUNS -- [VAR=VALUE...] PROGRAM [ARG...] -- ...\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    if (runs < 1) return 2;
    struct command a, b;
    char **rest = parse(argv + 3, &a);
    parse(rest, &b);

    double *times_a = calloc((size_t)runs, sizeof(double));
    double *times_b = calloc((size_t)runs, sizeof(double));
    if (!times_a || !times_b) die("calloc");
    struct result ra = run(&a), rb = run(&b); /* warm-up */
    long rss_a = 0, rss_b = 0;
    for (int i = 0; i < runs; ++i) {
        ra = run(&a);
        rb = run(&b);
        times_a[i] = ra.seconds;
        times_b[i] = rb.seconds;
        if (ra.maxrss_kib > rss_a) rss_a = ra.maxrss_kib;
        if (rb.maxrss_kib > rss_b) rss_b = rb.maxrss_kib;
    }
    printf("%.6f %ld %llu %.6f %ld %llu\n", median(times_a, runs), rss_a,
           (unsigned long long)ra.bytes, median(times_b, runs), rss_b,
           (unsigned long long)rb.bytes);
    return 0;
}
