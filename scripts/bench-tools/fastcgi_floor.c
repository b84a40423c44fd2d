/* The FastCGI floor of scripts/bench-http: a trivial FastCGI responder that
 * answers each request with a fixed answer chosen by its QUERY_STRING. The
 * answers lie beside the program: ANSWERS (a file of query strings, one a
 * line) and answer.N for the Nth line, each the whole CGI output; a query
 * not listed gets the first. It starts ZIPCGI_FCGI_WORKERS processes on the
 * listening socket (standard input), as many as zipcgi's FastCGI mode
 * keeps; each runs an epoll loop over its connections, as zipcgi's workers
 * do, reads a request's records until its empty FCGI_STDIN and queues the
 * answer's records, its stream's end and FCGI_END_REQUEST, written in as
 * few writes as the socket takes; then it closes the connection, unless
 * the request asked to keep it (FCGI_KEEP_CONN). The processes it forks end
 * with it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMostAnswers = 16, kIn = 1 << 16 };

struct answer {
    char *query;
    unsigned char *records; /* for request id 1 */
    size_t size;
};
static struct answer answers[kMostAnswers];
static int answer_count;

struct connection {
    int fd;
    unsigned char in[kIn];
    size_t have;
    int id, keep, chosen;
    const unsigned char *out; /* the answer being written */
    unsigned char *patched;   /* its copy for another request id */
    size_t out_size, sent;
};

static void header(unsigned char *h, int type, int id, size_t length) {
    h[0] = 1, h[1] = type, h[2] = id >> 8, h[3] = id, h[4] = length >> 8, h[5] = length, h[6] = 0, h[7] = 0;
}

static unsigned char *read_file(const char *path, size_t *size) {
    FILE *file = fopen(path, "rb");
    if (!file) return NULL;
    unsigned char *data = NULL;
    size_t have = 0, room = 0, got;
    do {
        if (have == room) data = realloc(data, room = room * 2 + 65536);
        got = fread(data + have, 1, room - have, file);
        have += got;
    } while (got > 0);
    fclose(file);
    *size = have;
    return data;
}

/* The answer as records: FCGI_STDOUT of at most 65535 bytes each, its end,
 * and FCGI_END_REQUEST. */
static void load(const char *dir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/ANSWERS", dir);
    FILE *list = fopen(path, "r");
    if (!list) {
        perror(path);
        exit(1);
    }
    char line[4096];
    while (answer_count < kMostAnswers && fgets(line, sizeof line, list)) {
        line[strcspn(line, "\n")] = 0;
        size_t size = 0;
        snprintf(path, sizeof path, "%s/answer.%d", dir, answer_count);
        unsigned char *page = read_file(path, &size);
        if (!page) {
            perror(path);
            exit(1);
        }
        size_t records = (size + 65534) / 65535;
        unsigned char *out = malloc(size + 8 * records + 24), *at = out;
        for (size_t done = 0; done < size;) {
            size_t length = size - done < 65535 ? size - done : 65535;
            header(at, 6, 1, length);
            memcpy(at + 8, page + done, length);
            at += 8 + length, done += length;
        }
        header(at, 6, 1, 0);
        header(at + 8, 3, 1, 8);
        memset(at + 16, 0, 8);
        answers[answer_count].query = strdup(line);
        answers[answer_count].records = out;
        answers[answer_count].size = (size_t)(at + 24 - out);
        free(page);
        ++answer_count;
    }
    fclose(list);
    if (answer_count == 0) exit(1);
}

/* QUERY_STRING's value in a FCGI_PARAMS record's content, if there. */
static void choose(struct connection *c, const unsigned char *p, size_t length) {
    const unsigned char *end = p + length;
    while (p < end) {
        size_t name, value;
        if (*p >> 7) {
            if (end - p < 4) return;
            name = (size_t)(p[0] & 0x7f) << 24 | p[1] << 16 | p[2] << 8 | p[3], p += 4;
        } else {
            name = *p++;
        }
        if (p >= end) return;
        if (*p >> 7) {
            if (end - p < 4) return;
            value = (size_t)(p[0] & 0x7f) << 24 | p[1] << 16 | p[2] << 8 | p[3], p += 4;
        } else {
            value = *p++;
        }
        if ((size_t)(end - p) < name + value) return;
        if (name == 12 && memcmp(p, "QUERY_STRING", 12) == 0) {
            for (int i = 0; i < answer_count; ++i) {
                if (strlen(answers[i].query) == value && memcmp(answers[i].query, p + name, value) == 0) c->chosen = i;
            }
        }
        p += name + value;
    }
}

static void begin_answer(struct connection *c) {
    const struct answer *a = &answers[c->chosen];
    c->out = a->records, c->out_size = a->size, c->sent = 0;
    if (c->id != 1) {
        c->patched = malloc(a->size);
        memcpy(c->patched, a->records, a->size);
        for (size_t at = 0; at + 8 <= a->size; at += 8 + (c->patched[at + 4] << 8 | c->patched[at + 5])) {
            c->patched[at + 2] = c->id >> 8, c->patched[at + 3] = c->id;
        }
        c->out = c->patched;
    }
}

/* Whole records waiting: answered one after the other. 0 to close. */
static int take(struct connection *c) {
    size_t at = 0;
    while (!c->out && c->have - at >= 8) {
        unsigned char *h = c->in + at;
        size_t length = h[4] << 8 | h[5], whole = 8 + length + h[6];
        if (c->have - at < whole) break;
        if (h[1] == 1 && length >= 3) c->id = h[2] << 8 | h[3], c->keep = h[10] & 1, c->chosen = 0;
        if (h[1] == 4 && length > 0) choose(c, h + 8, length);
        if (h[1] == 5 && length == 0) begin_answer(c);
        at += whole;
    }
    memmove(c->in, c->in + at, c->have - at);
    c->have -= at;
    return c->have < sizeof c->in;
}

/* Writes what it can of the answer; 0 to close. */
static int flush(struct connection *c) {
    while (c->out && c->sent < c->out_size) {
        ssize_t wrote = write(c->fd, c->out + c->sent, c->out_size - c->sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN) return 1;
        if (wrote <= 0) return 0;
        c->sent += (size_t)wrote;
    }
    if (!c->out) return 1;
    free(c->patched);
    c->patched = NULL, c->out = NULL;
    return c->keep;
}

static void end(int epoll, struct connection *c) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c->patched);
    free(c);
}

/* Reads, answers and writes until the socket has no more to give or take. */
static void serve(int epoll, struct connection *c) {
    for (;;) {
        if (!flush(c)) return end(epoll, c);
        if (c->out) break; /* waiting for room */
        if (!take(c)) return end(epoll, c);
        if (c->out) continue;
        ssize_t got = read(c->fd, c->in + c->have, sizeof c->in - c->have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) return end(epoll, c);
        c->have += (size_t)got;
    }
    struct epoll_event event = {.events = c->out ? EPOLLOUT : EPOLLIN, .data.ptr = c};
    epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &event);
}

int main(int argc, char **argv) {
    (void)argc;
    load(dirname(strdup(argv[0])));
    signal(SIGPIPE, SIG_IGN);
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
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
    int epoll = epoll_create1(0);
    struct epoll_event listen_event = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
    epoll_ctl(epoll, EPOLL_CTL_ADD, 0, &listen_event);
    struct epoll_event events[256];
    for (;;) {
        int ready = epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < ready; ++i) {
            struct connection *c = events[i].data.ptr;
            if (c) {
                serve(epoll, c);
                continue;
            }
            for (int taken = 0; taken < 64; ++taken) {
                int fd = accept4(0, NULL, NULL, SOCK_NONBLOCK);
                if (fd < 0) break;
                c = calloc(1, sizeof *c);
                c->fd = fd;
                struct epoll_event event = {.events = EPOLLIN, .data.ptr = c};
                epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
                serve(epoll, c);
            }
        }
    }
}
