// The resident mode's own settings, read once from the process's
// environment (a request's variables are not read here).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "origin/origin.hpp"

namespace fastcgi {

struct Settings {
    unsigned workers = 1;
    unsigned requestsPerWorker = 10000;
    std::chrono::milliseconds requestTimeout{10000};  // for a request's records to arrive
    std::chrono::milliseconds sendTimeout{30000};     // for an answer to make progress
    // Bytes a second that an answer's connection must take on average once
    // the send time limit has passed since the answer began.
    unsigned long minRate = 1024;
    unsigned maxConnections = 4096;           // held by one worker at once
    unsigned maxAnswers = 256;                // under way in one worker at once
    std::size_t connectionBuffer = 256 << 10;  // output held for one connection
    // Bytes of seek points into compressed entries one worker keeps
    // (ZIPCGI_SEEK_POINT_BYTES); 0 keeps none.
    std::uint64_t seekPointBytes = std::uint64_t{32} << 20;
    // Memory all of a worker's decoders hold together (their windows,
    // tables and buffers); an answer whose decoder does not fit waits up
    // to `decoderWait` for others to give some back, then gets the page
    // for an entry there is no memory for.
    std::uint64_t decoderMemory = std::uint64_t{4} << 30;
    std::chrono::milliseconds decoderWait{5000};
    std::vector<std::string> roots;           // beneath which archives are read
    bool rootsGiven = false;                  // ZIPCGI_ARCHIVE_ROOTS is set, even to nothing
    // Bytes of directory indexes one worker keeps (0: none), and whether
    // it says in the error log what it keeps and answers from them.
    std::uint64_t indexBytes = std::uint64_t{128} << 20;
    bool indexLog = false;
    // ZIPCGI_FCGI_ORIGIN (empty: none), the files its requests need, and
    // ZIPCGI_ORIGIN_REVALIDATE_SECONDS.
    origin_events::Settings origin;
};

// The ZIPCGI_FCGI_* variables, ZIPCGI_ARCHIVE_ROOTS, ZIPCGI_INDEX_* and the
// origin's (ZIPCGI_ORIGIN_CA_FILE, _KEYS_FILE, _REVALIDATE_SECONDS); a value that is no
// number in its range keeps its default, said on standard error.
Settings ReadSettings();

}  // namespace fastcgi
