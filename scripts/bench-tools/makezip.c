/* Writes the benchmark's archives, quickly and always with the same bytes.
 *
 *   makezip many   OUT COUNT      COUNT small stored entries (zip64 end
 *                                 records once COUNT needs them)
 *   makezip escaped OUT COUNT     the same, the first entry named
 *                                 "d0000/first #1 50%.txt", whose link
 *                                 holds escapes
 *   makezip flat   OUT COUNT      the same entries, all in the top folder
 *   makezip utf8   OUT COUNT      the same, named in UTF-8 (the flag set)
 *                                 four folders deep, 94 bytes a name:
 *                                 "Projekt Übersicht/quellen/modul_NNN/
 *                                 unterordner_N/datei_NNNNNNN_mit_einem_
 *                                 längeren_Namen.txt", 1,000 to a folder
 *   makezip text   OUT BYTES      one deflated entry of generated text
 *   makezip random OUT BYTES      one stored entry of random bytes
 *   makezip prose OUT BYTES       one deflated entry of prose-like text: a
 *                                 vocabulary of 4,096 words drawn by Zipf's
 *                                 law, in sentences (about 2.5:1, near
 *                                 English prose)
 *   makezip random-like OUT BYTES one deflated entry of random letters from
 *                                 a 64-letter alphabet: literals, hardly any
 *                                 match (about 1.3:1, as encoded data)
 *   makezip repetitive OUT BYTES  one deflated entry of one log line over and
 *                                 over with a counter: long matches (about
 *                                 25:1)
 *
 * Only what the benchmark needs: one disk, no data descriptors, fixed dates.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

/* Hours take the top five bits, minutes the next six and half the seconds the low five: 14, 5 and
   4. */
#define DOS_TIME 0x70a4u /* 14:05:08 */
/* The top seven bits count years from 1980, then come four for the month and five for the day: 28,
   6 and 3. */
#define DOS_DATE 0x38c3u /* 2008-06-03 */

static FILE *out;
/* Bytes put so far, which serves as the file offset of the next one. That holds only while all
   output goes through put(). */
static uint64_t written;

static void die(const char *what) {
    perror(what);
    exit(1);
}

/* Ends the program on a short write, so callers need no checks of their own. As the stream is
   buffered, an error may show only in a later call or at fclose. */
static void put(const void *bytes, size_t size) {
    if (fwrite(bytes, 1, size, out) != size) die("write");
    written += size;
}

/* ZIP fields are little-endian; shifting writes the low byte first on any host, so 0x1234 goes out
   as 34 12. put32 and put64 build on this, low half first. */
static void put16(unsigned value) {
    const unsigned char b[2] = {(unsigned char)value, (unsigned char)(value >> 8)};
    put(b, 2);
}

static void put32(uint32_t value) {
    put16(value & 0xffffu);
    put16(value >> 16);
}

static void put64(uint64_t value) {
    put32((uint32_t)value);
    put32((uint32_t)(value >> 32));
}

struct record {
    char name[128];
    uint16_t flags;
    uint16_t method;
    uint32_t crc;
    uint64_t compressed, uncompressed, offset;
};

static void local_header(const struct record *r) {
    put32(0x04034b50);
    put16(20);
    put16(r->flags);
    put16(r->method);
    put16(DOS_TIME);
    put16(DOS_DATE);
    put32(r->crc);
    put32((uint32_t)r->compressed);
    put32((uint32_t)r->uncompressed);
    put16((unsigned)strlen(r->name));
    put16(0);
    put(r->name, strlen(r->name));
}

static void central_header(const struct record *r) {
    put32(0x02014b50);
    put16(0x031e);
    put16(20);
    put16(r->flags);
    put16(r->method);
    put16(DOS_TIME);
    put16(DOS_DATE);
    put32(r->crc);
    put32((uint32_t)r->compressed);
    put32((uint32_t)r->uncompressed);
    put16((unsigned)strlen(r->name));
    put16(0);
    put16(0);
    put16(0);
    put16(0);
    put32(0100644u << 16);
    put32((uint32_t)r->offset);
    put(r->name, strlen(r->name));
}

static void end_records(uint64_t count, uint64_t dir_offset, uint64_t dir_size) {
    /* 0xffff in the 16-bit count means "see the zip64 record", so 65,535 entries already need one,
       while 65,534 still fit the plain record. */
    if (count >= 0xffff) {
        const uint64_t zip64_end = written;
        put32(0x06064b50);
        /* The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44. */
        put64(44);
        put16(0x031e);
        put16(45);
        put32(0);
        put32(0);
        put64(count);
        put64(count);
        put64(dir_size);
        put64(dir_offset);
        /* The locator, which must follow the zip64 record: a reader finds the plain end record
           first, steps back to the locator and takes the zip64 record's offset from it. */
        put32(0x07064b50);
        put32(0);
        put64(zip64_end);
        put32(1);
    }
    put32(0x06054b50);
    put16(0);
    put16(0);
    put16(count >= 0xffff ? 0xffff : (unsigned)count);
    put16(count >= 0xffff ? 0xffff : (unsigned)count);
    put32((uint32_t)dir_size);
    put32((uint32_t)dir_offset);
    put16(0);
}

enum layout { TREE, FLAT, UTF8_TREE };

/* COUNT entries of a few dozen bytes each: the shape of a large source tree,
 * with `FLAT` one folder of them all, with `UTF8_TREE` a deeper tree of long
 * UTF-8 names. With `first_name`, the first entry is named so. */
static void many(uint64_t count, const char *first_name, enum layout layout) {
    struct record *records = calloc(count, sizeof *records);
    if (!records) die("calloc");
    for (uint64_t i = 0; i < count; ++i) {
        struct record *r = &records[i];
        char data[64];
        const int size = snprintf(data, sizeof data, "entry %llu of the benchmark archive\n",
                                  (unsigned long long)i);
        if (layout == FLAT) {
            snprintf(r->name, sizeof r->name, "f%07llu.txt", (unsigned long long)i);
        } else if (layout == UTF8_TREE) {
            snprintf(r->name, sizeof r->name,
                     "Projekt \xc3\x9c" "bersicht/quellen/modul_%03llu/unterordner_%llu/datei_%07llu_mit_einem_"
                     "l\xc3\xa4ngeren_Namen.txt",
                     (unsigned long long)(i / 10000), (unsigned long long)(i / 1000 % 10), (unsigned long long)i);
            r->flags = 0x0800; /* the name is UTF-8 */
        } else {
            snprintf(r->name, sizeof r->name, "d%04llu/f%07llu.txt", (unsigned long long)(i / 1000),
                     (unsigned long long)i);
        }
        if (i == 0 && first_name) snprintf(r->name, sizeof r->name, "%s", first_name);
        r->crc = (uint32_t)crc32(0, (const Bytef *)data, (uInt)size);
        r->compressed = r->uncompressed = (uint64_t)size;
        r->offset = written;
        local_header(r);
        put(data, (size_t)size);
    }
    const uint64_t dir_offset = written;
    for (uint64_t i = 0; i < count; ++i) central_header(&records[i]);
    end_records(count, dir_offset, written - dir_offset);
    free(records);
}

/* A fixed start gives the same sequence in each run. It must not be zero, as the shifts and XORs
   below would then yield zero forever. */
static uint64_t rng_state = 0x9e3779b97f4a7c15ull;

static uint64_t next_random(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

/* Lines of words drawn from a small vocabulary, with numbers in between:
 * it deflates to about a third, as log files and source text do. */
static size_t text_chunk(char *buffer, size_t size) {
    static const char *const words[] = {
        "the", "archive", "entry", "request", "server", "listing", "deflate", "byte", "stream",
        "central", "directory", "header", "length", "offset", "window", "buffer", "visitor",
        "page", "table", "name", "size", "date", "zip", "file", "data", "error", "memory",
        "output", "input", "record", "method", "level", "time", "value", "field", "block"};
    size_t at = 0;
    /* 32 bytes of room cover the longest step: a 24-bit number takes at most 8 digits, a space and
       the NUL, and "directory" with its separator takes 10. The chunk therefore ends a little
       short of size, and callers must use the returned length. */
    while (at + 32 < size) {
        const uint64_t r = next_random();
        /* One draw in 16 gives a number; of the words, about one in 64 ends its line. */
        if ((r & 15) == 0) {
            at += (size_t)snprintf(buffer + at, size - at, "%llu ", (unsigned long long)(r >> 40));
        } else {
            const char *word = words[(r >> 8) % (sizeof words / sizeof *words)];
            const size_t length = strlen(word);
            memcpy(buffer + at, word, length);
            at += length;
            buffer[at++] = (r & 0x3f0) == 0 ? '\n' : ' ';
        }
    }
    return at;
}

static size_t random_chunk(char *buffer, size_t size) {
    for (size_t at = 0; at + 8 <= size; at += 8) {
        const uint64_t r = next_random();
        memcpy(buffer + at, &r, 8);
    }
    /* Only whole 8-byte draws are written, so the count is rounded down: 13 becomes 8. */
    return size & ~(size_t)7;
}

/* Prose-like text: words of 2 to 11 letters, the n-th most common drawn
 * with a weight of 1/n (Zipf), in sentences of 6 to 25 words with commas,
 * capitals and paragraphs. */
enum { kVocabulary = 4096 };
static char vocabulary[kVocabulary][12];
static double zipf_total[kVocabulary];

static void make_vocabulary(void) {
    static const char letters[] = "etaoinshrdlcumwfgypbvkjxqz";
    double total = 0;
    for (int i = 0; i < kVocabulary; ++i) {
        /* The common words short, the rare ones long, as in English. */
        const int length = 2 + (int)((i * 6 / kVocabulary + next_random() % 5) % 10);
        for (int k = 0; k < length; ++k) {
            /* Common letters more often, as in English. */
            const uint64_t r = next_random();
            vocabulary[i][k] = letters[(r % 26) * ((r >> 8) % 26) / 26];
        }
        vocabulary[i][length] = '\0';
        total += 1.0 / (i + 1);
        zipf_total[i] = total;
    }
}

static const char *zipf_word(void) {
    const double target = (double)(next_random() >> 11) / (double)(1ull << 53) * zipf_total[kVocabulary - 1];
    int low = 0, high = kVocabulary - 1;
    while (low < high) {
        const int middle = (low + high) / 2;
        if (zipf_total[middle] < target) low = middle + 1; else high = middle;
    }
    return vocabulary[low];
}

static size_t prose_chunk(char *buffer, size_t size) {
    static int left_in_sentence = 0, sentences_in_paragraph = 0;
    if (vocabulary[0][0] == '\0') make_vocabulary();
    size_t at = 0;
    while (at + 16 < size) {
        const char *word = zipf_word();
        const size_t length = strlen(word);
        memcpy(buffer + at, word, length);
        if (left_in_sentence == 0) {
            buffer[at] = (char)(buffer[at] - 'a' + 'A');
            left_in_sentence = 6 + (int)(next_random() % 20);
        }
        at += length;
        if (--left_in_sentence == 0) {
            buffer[at++] = '.';
            if (++sentences_in_paragraph == 5) {
                buffer[at++] = '\n';
                sentences_in_paragraph = 0;
            }
            buffer[at++] = sentences_in_paragraph == 0 ? '\n' : ' ';
        } else {
            if (next_random() % 9 == 0) buffer[at++] = ',';
            buffer[at++] = ' ';
        }
    }
    return at;
}

static size_t random_like_chunk(char *buffer, size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t at = 0; at + 8 <= size; at += 8) {
        const uint64_t r = next_random();
        for (int k = 0; k < 8; ++k) buffer[at + k] = alphabet[(r >> (6 * k)) & 63];
    }
    return size & ~(size_t)7;
}

static size_t repetitive_chunk(char *buffer, size_t size) {
    static unsigned long long line = 0;
    size_t at = 0;
    while (at + 96 < size) {
        at += (size_t)snprintf(buffer + at, size - at, "2026-12-26 03:14:02 zipcgi[1234]: request %llu answered, 200 OK\n",
                               line++);
    }
    return at;
}

/* One entry of `size` bytes from `fill`, deflated or stored; the local header
 * is written first with zero sizes and patched at the end. */
static void single(uint64_t size, int deflated, size_t (*fill)(char *, size_t)) {
    /* Members not named here start as zero, including offset, which is right for an entry at the
       start of the file. */
    struct record r = {.method = deflated ? 8 : 0};
    snprintf(r.name, sizeof r.name, deflated ? "big/text.txt" : "big/random.bin");
    local_header(&r);

    enum { kChunk = 1 << 20 };
    char *in = malloc(kChunk + 64), *packed = malloc(2 * kChunk);
    if (!in || !packed) die("malloc");
    z_stream z = {0};
    /* Negative window bits give raw deflate without zlib's header and checksum, the form a ZIP
       entry holds. */
    if (deflated && deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        die("deflateInit2");
    uint32_t crc = 0;
    for (uint64_t done = 0; done < size;) {
        size_t got = fill(in, kChunk);
        /* fill produces a full chunk even when less is wanted; the surplus of the last one is
           dropped so that exactly size bytes go in. */
        if (got > size - done) got = (size_t)(size - done);
        crc = (uint32_t)crc32(crc, (const Bytef *)in, (uInt)got);
        done += got;
        if (!deflated) {
            put(in, got);
            continue;
        }
        z.next_in = (Bytef *)in;
        z.avail_in = (uInt)got;
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        /* A full output buffer may mean that more is waiting, so deflate is called until it leaves
           room. Only then is the input used up, or the stream complete after Z_FINISH. */
        do {
            z.next_out = (Bytef *)packed;
            z.avail_out = 2 * kChunk;
            deflate(&z, flush);
            put(packed, 2 * kChunk - z.avail_out);
        } while (z.avail_out == 0);
    }
    if (deflated) deflateEnd(&z);
    free(in);
    free(packed);

    r.crc = crc;
    r.uncompressed = size;
    /* What was written less the local header: for big/text.txt that is 30 + 12 = 42 bytes. */
    r.compressed = written - 30 - strlen(r.name);
    /* 0xffffffff is the zip64 marker, so 0xfffffffe is the largest size these 32-bit fields can
       state. The compressed size is known only now, after the data has been written. */
    if (r.compressed > 0xfffffffeu || size > 0xfffffffeu) {
        fprintf(stderr, "makezip: entries stay below 4 GiB\n");
        exit(1);
    }
    const uint64_t dir_offset = written;
    central_header(&r);
    end_records(1, dir_offset, written - dir_offset);
    /* The name has not changed, so the second header has the same length and covers exactly the
       first, this time with the checksum and sizes. */
    if (fseek(out, 0, SEEK_SET) != 0) die("fseek");
    written = 0;
    local_header(&r);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: makezip many|flat|utf8|escaped|text|random|prose|random-like|repetitive OUT NUMBER\n");
        return 2;
    }
    const uint64_t number = strtoull(argv[3], NULL, 10);
    out = fopen(argv[2], "wb");
    if (!out) die(argv[2]);
    static char buffer[1 << 20];
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    if (strcmp(argv[1], "many") == 0) {
        many(number, NULL, TREE);
    } else if (strcmp(argv[1], "flat") == 0) {
        many(number, NULL, FLAT);
    } else if (strcmp(argv[1], "utf8") == 0) {
        many(number, NULL, UTF8_TREE);
    } else if (strcmp(argv[1], "escaped") == 0) {
        many(number, "d0000/first #1 50%.txt", TREE);
    } else if (strcmp(argv[1], "text") == 0) {
        single(number, 1, text_chunk);
    } else if (strcmp(argv[1], "random") == 0) {
        single(number, 0, random_chunk);
    } else if (strcmp(argv[1], "prose") == 0) {
        single(number, 1, prose_chunk);
    } else if (strcmp(argv[1], "random-like") == 0) {
        single(number, 1, random_like_chunk);
    } else if (strcmp(argv[1], "repetitive") == 0) {
        single(number, 1, repetitive_chunk);
    } else {
        fprintf(stderr, "makezip: unknown kind %s\n", argv[1]);
        return 2;
    }
    if (fclose(out) != 0) die("close");
    return 0;
}
