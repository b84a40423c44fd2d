/* The FastCGI floor of scripts/bench-http: a trivial FastCGI responder that
 * answers each request with one of two fixed answers (PAGE_LISTING, or
 * PAGE_VIEW when QUERY_STRING begins with '0'), given at compile time as
 * string literals with their lengths. It starts ZIPCGI_FCGI_WORKERS
 * processes on the listening socket (standard input), as many as zipcgi's
 * FastCGI mode keeps; each reads a request's records until its empty
 * FCGI_STDIN and writes the page, its stream's end and FCGI_END_REQUEST in
 * one write, then closes the connection. The processes it forks end with
 * it. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

static const char listing[] = PAGE_LISTING;
static const char view[] = PAGE_VIEW;
static unsigned char in[1 << 17], out[1 << 17];

static void header(unsigned char *h, int type, int id, int length) {
    h[0] = 1, h[1] = type, h[2] = id >> 8, h[3] = id, h[4] = length >> 8, h[5] = length, h[6] = 0, h[7] = 0;
}

static void serve(int fd) {
    size_t have = 0, at = 0;
    int id = 1, is_view = 0;
    for (;;) {
        while (have - at >= 8 && have - at >= 8u + (in[at + 4] << 8 | in[at + 5]) + in[at + 6]) {
            unsigned char *h = in + at;
            size_t length = h[4] << 8 | h[5];
            if (h[1] == 1) id = h[2] << 8 | h[3];
            const unsigned char *q = h[1] == 4 && length ? memmem(h + 8, length, "QUERY_STRING", 12) : NULL;
            if (q) is_view = q[-1] > 0 && q + 12 < h + 8 + length && q[12] == '0';
            if (h[1] == 5 && length == 0) {
                const char *page = is_view ? view : listing;
                int n = is_view ? (int)sizeof view - 1 : (int)sizeof listing - 1;
                header(out, 6, id, n);
                memcpy(out + 8, page, n);
                header(out + 8 + n, 6, id, 0);
                header(out + 16 + n, 3, id, 8);
                memset(out + 24 + n, 0, 8);
                (void)!write(fd, out, 32 + n);
                return;
            }
            at += 8 + length + h[6];
        }
        if (at > 0) {
            memmove(in, in + at, have - at);
            have -= at;
            at = 0;
        }
        ssize_t got = read(fd, in + have, sizeof in - have);
        if (got <= 0) return;
        have += got;
    }
}

int main(void) {
    const char *workers = getenv("ZIPCGI_FCGI_WORKERS");
    int n = workers ? atoi(workers) : 1;
    const pid_t first = getpid();
    for (int i = 1; i < n; ++i) {
        if (fork() == 0) {
            /* The bench ends the first process only (spawn-fcgi's pid
             * file): the others end with it. */
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != first) _exit(0);
            break;
        }
    }
    for (;;) {
        int fd = accept(0, 0, 0);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}
