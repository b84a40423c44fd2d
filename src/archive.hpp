// The open archive, and the one way its entries' records are read.
#pragma once

#include <memory>
#include <span>
#include <type_traits>

#include <unzip.h>

#include "archive_reader.hpp"

// One owner at a time; closed exactly once by unzClose.
using ArchiveHandle = std::unique_ptr<std::remove_pointer_t<unzFile>, decltype(&unzClose)>;

// An archive as the responders get it: minizip's handle and, for a regular
// file, the reader it reads through, which the entry data is also read from.
// The reader is declared first so that it outlives the handle.
struct Archive {
    std::unique_ptr<ArchiveReader> reader;  // absent when minizip uses stdio
    ArchiveHandle zip{nullptr, &unzClose};

    explicit operator bool() const { return zip != nullptr; }

    // Closes minizip's handle, then the file it was reading.
    void Close() {
        zip.reset();
        reader.reset();
    }
};

// Opens the archive with minizip; a regular file through an ArchiveReader,
// anything else through minizip's own stdio functions. Empty when minizip
// refuses the file.
Archive OpenArchive(const char* path);

// Reads the current entry's central record. With a name buffer, the name is
// cut to the buffer's size less one and always terminated. Sizes stored in a
// zip64 extra field replace their 32-bit placeholders.
bool ReadCurrentEntry(unzFile zip, unz_file_info64& entry, std::span<char> name = {});
