// An entry's data, decompressed into memory the caller owns.
#pragma once

#include <span>

#include "archive.hpp"

// Fills `buffer` with the current entry's data, exactly as reading it with
// unzReadCurrentFile until the buffer is full or the data ends would: the
// sizes and data of an archive can lie, and whatever is not produced stays
// as the buffer was (the caller's zeros). An encrypted entry is left alone:
// without a password minizip would hand out the encrypted bytes as if they
// were the entry.
//
// Stored data and, with libdeflate, deflated data are read straight from
// the file in one go; everything else goes through minizip.
void ReadEntryData(Archive& archive, const unz_file_info64& entry, std::span<char> buffer);
