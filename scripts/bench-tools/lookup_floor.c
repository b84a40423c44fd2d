/* The lookup floor of scripts/bench: the least a program must do to send
 * one entry of an archive by its name. It finds the end record (and the
 * zip64 one), reads the central directory with pread() in 256 KiB windows,
 * as zipcgi does, takes only each record's three lengths, compares the name
 * (length, then memcmp: exact bytes, no case folding), and writes the data
 * of the first stored entry that matches to standard output.
 *
 *   lookup_floor ARCHIVE NAME
 *
 * Only what the benchmark's archives need: one disk, stored entries, no
 * record cut by a window's end beyond what one more pread mends.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define WINDOW (256 * 1024)

static unsigned u16(const unsigned char *p) { return p[0] | (unsigned)p[1] << 8; }
static uint32_t u32(const unsigned char *p) { return u16(p) | (uint32_t)u16(p + 2) << 16; }
static uint64_t u64(const unsigned char *p) { return u32(p) | (uint64_t)u32(p + 4) << 32; }

static void die(const char *what) {
    fprintf(stderr, "lookup_floor: %s\n", what);
    exit(1);
}

static unsigned char window[WINDOW];

int main(int argc, char **argv) {
    if (argc != 3) die("usage: lookup_floor ARCHIVE NAME");
    const char *name = argv[2];
    const size_t name_length = strlen(name);
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) die("cannot open the archive");
    const uint64_t size = (uint64_t)st.st_size;

    /* The end record, from the back of the last 64 KiB + 22 bytes. */
    const uint64_t tail_start = size > 65557 ? size - 65557 : 0;
    const ssize_t tail = pread(fd, window, (size_t)(size - tail_start), (off_t)tail_start);
    if (tail < 22) die("no end record");
    ssize_t end = tail - 22;
    while (end >= 0 && u32(window + end) != 0x06054b50) --end;
    if (end < 0) die("no end record");
    uint64_t count = u16(window + end + 10);
    uint64_t dir_offset = u32(window + end + 16);
    if (end >= 20 && u32(window + end - 20) == 0x07064b50) {
        unsigned char zip64[56];
        if (pread(fd, zip64, sizeof zip64, (off_t)u64(window + end - 12)) != sizeof zip64) die("no zip64 end");
        count = u64(zip64 + 32);
        dir_offset = u64(zip64 + 48);
    }

    uint64_t start = dir_offset, at = dir_offset;
    size_t have = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (at + 46 > start + have || at + 46 + u16(window + (at - start) + 28) > start + have) {
            const ssize_t got = pread(fd, window, WINDOW, (off_t)at);
            if (got < 46) die("the directory ends early");
            start = at, have = (size_t)got;
        }
        const unsigned char *record = window + (at - start);
        if (u32(record) != 0x02014b50) die("a damaged record");
        const unsigned length = u16(record + 28);
        if (length == name_length && memcmp(record + 46, name, length) == 0) {
            const uint64_t data_size = u32(record + 20);
            unsigned char local[30];
            const uint64_t local_at = u32(record + 42);
            if (pread(fd, local, 30, (off_t)local_at) != 30) die("no local header");
            static char data[1 << 16];
            if (data_size > sizeof data) die("the entry is too large for the floor");
            const uint64_t data_at = local_at + 30 + u16(local + 26) + u16(local + 28);
            if (pread(fd, data, (size_t)data_size, (off_t)data_at) != (ssize_t)data_size) die("the data ends early");
            if (write(1, data, (size_t)data_size) != (ssize_t)data_size) die("cannot write");
            return 0;
        }
        at += 46 + length + u16(record + 30) + u16(record + 32);
    }
    die("no such entry");
}
