// The directory indexes that one resident worker keeps between requests:
// the archives asked for last, as many as fit in a number of bytes. The
// CGI mode never turns it on, and keeps nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "archive/directory_index.hpp"
#include "platform/input_file.hpp"

struct IndexCacheSettings {
    // All the indexes of this process together, their every block counted;
    // 0 keeps none.
    std::uint64_t mostBytes = 0;
    // A line in the error log for each index kept or refused, and for each
    // request answered from one (ZIPCGI_INDEX_LOG, for tests and tuning).
    bool log = false;
};

// Turns the kept indexes on for this process (a resident worker), or off.
void KeepDirectoryIndexes(const IndexCacheSettings& settings);
bool DirectoryIndexesKept();

// What is kept for the file of `identity` as it stands: its index, or that
// it was too large to keep (then `tooLarge`). Both empty when nothing is
// kept for it, or something is kept for an earlier version of it (which is
// dropped).
struct KeptIndex {
    std::shared_ptr<const DirectoryIndex> index;
    bool tooLarge = false;
};
KeptIndex FindKeptIndex(const FileIdentity& identity);

// Drops what is kept for the file of `identity`: an origin's object found
// replaced, whose new version is kept (if at all) under another key.
void ForgetKeptIndex(const FileIdentity& identity);

// The index kept for the file of `identity`, when it was built from a file
// opened by this very `path`: a request that names the file so may be
// answered from the index without opening it (the open was allowed once,
// and a file of the same identity is that file unchanged). Null otherwise.
std::shared_ptr<const DirectoryIndex> FindKeptIndexOpenedAs(const FileIdentity& identity, std::string_view path);

// Builds the index of `archive`, whose file had `identity` when it was
// opened, and keeps it when it fits; null when it is not kept. `path` is
// for the log line.
std::shared_ptr<const DirectoryIndex> BuildKeptIndex(const ZipArchive& archive, const FileIdentity& identity,
                                                     std::string_view path);

// The log line (with ZIPCGI_INDEX_LOG) of a request whose archive was
// opened by its kept index.
void LogAnsweredFromIndex(std::string_view path);

// The bytes held by the kept indexes now, and how many archives they are.
std::uint64_t KeptIndexBytes();
std::size_t KeptIndexCount();
