#include "minizip_walk.hpp"

#include <unzip.h>

#include "archive/zip_archive.hpp"

namespace fixture {

std::optional<Walk> MinizipWalk(const std::filesystem::path& path) {
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) return std::nullopt;
    Walk walk;
    int step = unzGoToFirstFile(zip);
    for (; step == UNZ_OK; step = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, name, 255, nullptr, 0, nullptr, 0) != UNZ_OK) {
            walk.clean = false;
            continue;
        }
        name[std::min<std::uint64_t>(info.size_filename, 255)] = '\0';
        walk.entries.push_back({name, static_cast<std::uint32_t>(info.dosDate), static_cast<std::uint32_t>(info.crc),
                                static_cast<std::uint16_t>(info.compression_method),
                                static_cast<std::uint16_t>(info.flag), info.compressed_size, info.uncompressed_size});
    }
    // An archive without records fails its first step like a damaged one,
    // so only a walk that reached the end of the list counts as clean.
    walk.clean = walk.clean && step == UNZ_END_OF_LIST_OF_FILE;
    unzClose(zip);
    return walk;
}

std::optional<Walk> ReaderWalk(const std::filesystem::path& path) {
    const std::optional<ZipArchive> archive = ZipArchive::Open(path.c_str());
    if (!archive) return std::nullopt;
    Walk walk;
    DirectoryWalk records(*archive);
    while (const EntryRecord* entry = records.Next()) {
        walk.entries.push_back({std::string(ListedName(entry->name)), entry->dosDateTime, entry->crc, entry->method,
                                entry->flags, entry->compressedSize, entry->uncompressedSize});
    }
    return walk;
}

std::string WalkDifference(const Walk& minizip, const Walk& reader) {
    if (minizip.entries.size() != reader.entries.size()) {
        return "minizip walks " + std::to_string(minizip.entries.size()) + " records, the reader " +
               std::to_string(reader.entries.size());
    }
    for (std::size_t i = 0; i < minizip.entries.size(); ++i) {
        const WalkedEntry& m = minizip.entries[i];
        const WalkedEntry& r = reader.entries[i];
        const auto sizeAgrees = [](std::uint64_t fromMinizip, std::uint64_t fromReader) {
            return fromMinizip == 0xffffffff || fromMinizip == fromReader;
        };
        if (m.name != r.name || m.dosDateTime != r.dosDateTime || m.crc != r.crc || m.method != r.method ||
            m.flags != r.flags || !sizeAgrees(m.compressedSize, r.compressedSize) ||
            !sizeAgrees(m.uncompressedSize, r.uncompressedSize)) {
            return "record " + std::to_string(i) + " differs: minizip reads '" + m.name + "', the reader '" + r.name +
                   "'";
        }
    }
    return {};
}

}  // namespace fixture
