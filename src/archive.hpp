// The open archive, and the one way its entries' records are read.
#pragma once

#include <memory>
#include <span>
#include <type_traits>

#include <unzip.h>

// One owner at a time; closed exactly once by unzClose.
using ArchiveHandle = std::unique_ptr<std::remove_pointer_t<unzFile>, decltype(&unzClose)>;

// Reads the current entry's central record. With a name buffer, the name is
// cut to the buffer's size less one and always terminated. Sizes stored in a
// zip64 extra field replace their 32-bit placeholders.
bool ReadCurrentEntry(unzFile zip, unz_file_info64& entry, std::span<char> name = {});
