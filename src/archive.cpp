#include "archive.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace {

constexpr std::uint64_t kPlaceholder32 = 0xffffffff;

std::uint64_t LittleEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// The zip64 field holds, in this order, only the values whose 32-bit field
// reads 0xffffffff.
void ApplyZip64Sizes(const std::vector<unsigned char>& extra, unz_file_info64& entry) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const auto id = LittleEndian(&extra[at], 2);
        const auto size = static_cast<std::size_t>(LittleEndian(&extra[at + 2], 2));
        const std::size_t end = std::min(at + 4 + size, extra.size());
        if (id == 0x0001) {
            std::size_t field = at + 4;
            for (ZPOS64_T* value : {&entry.uncompressed_size, &entry.compressed_size}) {
                if (*value != kPlaceholder32) continue;
                if (field + 8 > end) return;
                *value = LittleEndian(&extra[field], 8);
                field += 8;
            }
            return;
        }
        at = end;
    }
}

}  // namespace

bool ReadCurrentEntry(unzFile zip, unz_file_info64& entry, std::span<char> name) {
    const auto nameSize = static_cast<uLong>(name.empty() ? 0 : name.size() - 1);
    if (unzGetCurrentFileInfo64(zip, &entry, name.empty() ? nullptr : name.data(), nameSize, nullptr,
                                0, nullptr, 0) != UNZ_OK) {
        return false;
    }
    if (!name.empty()) name[std::min<std::uint64_t>(entry.size_filename, nameSize)] = '\0';

    // Debian's minizip never takes zip64 sizes from the extra field on a
    // 64-bit system, so they are read here. Only such entries pay for it.
    if ((entry.uncompressed_size == kPlaceholder32 || entry.compressed_size == kPlaceholder32) &&
        entry.size_file_extra > 0) {
        std::vector<unsigned char> extra(entry.size_file_extra);
        unz_file_info64 again{};
        if (unzGetCurrentFileInfo64(zip, &again, nullptr, 0, extra.data(),
                                    static_cast<uLong>(extra.size()), nullptr, 0) == UNZ_OK) {
            ApplyZip64Sizes(extra, entry);
        }
    }
    return true;
}

Archive OpenArchive(const char* path) {
    Archive archive;
    std::unique_ptr<ArchiveReader> reader(new (std::nothrow) ArchiveReader(path));
    if (reader && reader->IsUsable()) {
        zlib_filefunc64_def functions = reader->Functions();
        archive.zip.reset(unzOpen2_64(path, &functions));
        if (archive.zip) archive.reader = std::move(reader);
        return archive;
    }
    // A directory, a device, a FIFO, a file that does not open: minizip
    // decides about it with stdio, as it always has.
    reader.reset();
    archive.zip.reset(unzOpen64(path));
    return archive;
}
