// The records of an archive this program writes: entries whose compressed
// bytes are copied from another archive as they lie, with their local
// headers, central records and end records made new. Each record's length
// is known from the entry alone, so a whole archive's length and any
// entry's place in it are summed before a byte of it is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// An entry as it stands in the written archive.
struct WrittenEntry {
    std::string_view name;
    std::uint16_t flags = 0;  // the source's; only what describes the name and the data is kept
    std::uint16_t method = 0;
    std::uint32_t dosDateTime = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;  // in the written archive
};

// The local header, with the sizes and CRC-32 in it (no data descriptor
// follows), and a zip64 extra field when a size needs one.
std::uint64_t LocalHeaderSize(const WrittenEntry& entry);
std::string LocalHeader(const WrittenEntry& entry);

// The central directory record, with a zip64 extra field when a size or
// the header's offset needs one.
std::uint64_t CentralRecordSize(const WrittenEntry& entry);
std::string CentralRecord(const WrittenEntry& entry);

// The end of the archive: the zip64 end record and its locator when the
// count, the directory's size or its offset need them, then the classic
// end record.
std::uint64_t EndRecordsSize(std::uint64_t count, std::uint64_t directoryStart, std::uint64_t directorySize);
std::string EndRecords(std::uint64_t count, std::uint64_t directoryStart, std::uint64_t directorySize);
