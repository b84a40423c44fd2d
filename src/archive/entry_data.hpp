// An entry's data, decoded into memory the caller owns.
#pragma once

#include "archive/zip_archive.hpp"
#include "platform/page_buffer.hpp"

// Fills `buffer` with the entry's data, up to the buffer's size: the sizes
// and data of an archive can lie, and whatever is not produced stays zero.
// Nothing is produced for an encrypted entry (without a password its bytes
// are not the entry), for a method this build cannot decode, or when the
// local header disagrees with the entry's record.
void ReadEntryData(const ZipArchive& archive, const EntryRecord& entry, PageBuffer& buffer);
