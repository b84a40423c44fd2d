#include "archive/zip_writer.hpp"

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t kLocalFixed = 30, kCentralFixed = 46, kEndFixed = 22, kZip64EndFixed = 56,
                        kZip64LocatorSize = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// A 32-bit field at this value says "see the zip64 extra field"; a 16-bit
// count at 0xffff, "see the zip64 end record".
constexpr std::uint64_t kMost32 = 0xffffffff;
constexpr std::uint64_t kMost16 = 0xffff;
// The compression options (bits 1 and 2, also LZMA's end marker) and the
// UTF-8 name: what still holds of the copied data and name. The data
// descriptor's bit is not kept, as the sizes stand in the local header.
constexpr std::uint16_t kKeptFlags = 0x0006 | 0x0800;
// Made by: MS-DOS attributes (none but the folder bit), version 6.3.
constexpr std::uint16_t kMadeBy = 63;
constexpr std::uint32_t kFolderAttribute = 0x10;

bool SizesNeedZip64(const WrittenEntry& entry) {
    return entry.compressedSize >= kMost32 || entry.uncompressedSize >= kMost32;
}

bool OffsetNeedsZip64(const WrittenEntry& entry) { return entry.localHeaderOffset >= kMost32; }

// What a reader must know to extract it: 2.0 at the least (folders,
// deflate), 4.5 for zip64, 4.6 for bzip2, 6.3 for LZMA, PPMd, XZ, Zstandard.
std::uint16_t VersionNeeded(const WrittenEntry& entry, bool zip64) {
    std::uint16_t version = zip64 ? 45 : 20;
    if (entry.method == 12) version = 46;
    if (entry.method == 14 || entry.method == 93 || entry.method == 95 || entry.method == 98) version = 63;
    return version;
}

void Put16(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 2; ++i, value >>= 8) out += static_cast<char>(value & 0xff);
}
void Put32(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i, value >>= 8) out += static_cast<char>(value & 0xff);
}
void Put64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i, value >>= 8) out += static_cast<char>(value & 0xff);
}

std::uint64_t Capped32(std::uint64_t value, bool zip64) { return zip64 ? kMost32 : value; }

}  // namespace

std::uint64_t LocalHeaderSize(const WrittenEntry& entry) {
    return kLocalFixed + entry.name.size() + (SizesNeedZip64(entry) ? 20 : 0);
}

std::string LocalHeader(const WrittenEntry& entry) {
    const bool zip64 = SizesNeedZip64(entry);
    std::string out;
    out.reserve(static_cast<std::size_t>(LocalHeaderSize(entry)));
    Put32(out, kLocalSignature);
    Put16(out, VersionNeeded(entry, zip64));
    Put16(out, entry.flags & kKeptFlags);
    Put16(out, entry.method);
    Put32(out, entry.dosDateTime);
    Put32(out, entry.crc);
    // Both sizes go to the extra field together, as a local header's zip64
    // field holds both or none.
    Put32(out, Capped32(entry.compressedSize, zip64));
    Put32(out, Capped32(entry.uncompressedSize, zip64));
    Put16(out, entry.name.size());
    Put16(out, zip64 ? 20 : 0);
    out += entry.name;
    if (zip64) {
        Put16(out, kZip64ExtraId);
        Put16(out, 16);
        Put64(out, entry.uncompressedSize);
        Put64(out, entry.compressedSize);
    }
    return out;
}

std::uint64_t CentralRecordSize(const WrittenEntry& entry) {
    const std::uint64_t fields = (SizesNeedZip64(entry) ? 2 : 0) + (OffsetNeedsZip64(entry) ? 1 : 0);
    return kCentralFixed + entry.name.size() + (fields > 0 ? 4 + 8 * fields : 0);
}

std::string CentralRecord(const WrittenEntry& entry) {
    const bool sizes64 = SizesNeedZip64(entry), offset64 = OffsetNeedsZip64(entry);
    const std::uint64_t extra = CentralRecordSize(entry) - kCentralFixed - entry.name.size();
    std::string out;
    out.reserve(static_cast<std::size_t>(CentralRecordSize(entry)));
    Put32(out, kCentralSignature);
    Put16(out, kMadeBy);
    Put16(out, VersionNeeded(entry, sizes64 || offset64));
    Put16(out, entry.flags & kKeptFlags);
    Put16(out, entry.method);
    Put32(out, entry.dosDateTime);
    Put32(out, entry.crc);
    Put32(out, Capped32(entry.compressedSize, sizes64));
    Put32(out, Capped32(entry.uncompressedSize, sizes64));
    Put16(out, entry.name.size());
    Put16(out, extra);
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, entry.name.ends_with('/') ? kFolderAttribute : 0);
    Put32(out, Capped32(entry.localHeaderOffset, offset64));
    out += entry.name;
    if (extra > 0) {
        // The fields in their fixed order, each only when its own field says so.
        Put16(out, kZip64ExtraId);
        Put16(out, extra - 4);
        if (sizes64) {
            Put64(out, entry.uncompressedSize);
            Put64(out, entry.compressedSize);
        }
        if (offset64) Put64(out, entry.localHeaderOffset);
    }
    return out;
}

namespace {

bool EndNeedsZip64(std::uint64_t count, std::uint64_t directoryStart, std::uint64_t directorySize) {
    return count >= kMost16 || directoryStart >= kMost32 || directorySize >= kMost32;
}

}  // namespace

std::uint64_t EndRecordsSize(std::uint64_t count, std::uint64_t directoryStart, std::uint64_t directorySize) {
    return kEndFixed + (EndNeedsZip64(count, directoryStart, directorySize) ? kZip64EndFixed + kZip64LocatorSize : 0);
}

std::string EndRecords(std::uint64_t count, std::uint64_t directoryStart, std::uint64_t directorySize) {
    const bool zip64 = EndNeedsZip64(count, directoryStart, directorySize);
    std::string out;
    if (zip64) {
        const std::uint64_t zip64End = directoryStart + directorySize;
        Put32(out, kZip64EndSignature);
        Put64(out, kZip64EndFixed - 12);  // the record's size after this field
        Put16(out, kMadeBy);
        Put16(out, 45);
        Put32(out, 0);  // this disk
        Put32(out, 0);  // the directory's disk
        Put64(out, count);
        Put64(out, count);
        Put64(out, directorySize);
        Put64(out, directoryStart);
        Put32(out, kZip64LocatorSignature);
        Put32(out, 0);  // the zip64 end record's disk
        Put64(out, zip64End);
        Put32(out, 1);  // disks in all
    }
    Put32(out, kEndSignature);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, zip64 ? kMost16 : count);
    Put16(out, zip64 ? kMost16 : count);
    Put32(out, zip64 ? kMost32 : directorySize);
    Put32(out, zip64 ? kMost32 : directoryStart);
    Put16(out, 0);  // comment
    return out;
}
