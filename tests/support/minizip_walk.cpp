/*
 * Reads an archive's central directory twice, once through minizip and once through the program's
 * ZipArchive, and turns both readings into the same Walk form so that they can be compared.
 * MinizipWalk loads the file into a MemoryFile and gives minizip callbacks over it, while
 * ReaderWalk copies the records DirectoryWalk yields. WalkDifference takes minizip's walk first
 * and the reader's second, an order that matters because some of its rules apply to one side.
 * MinizipReadsAlike looks at the raw bytes alone and tells beforehand whether the two walks are
 * comparable.
 */
#include "minizip_walk.hpp"

#include <algorithm>
#include <cstring>

#include <unzip.h>

#include "archive/zip_archive.hpp"
#include "archives.hpp"

namespace fixture {

namespace {

// minizip's file functions over the archive in memory. minizip takes a read
// past the end of the file for a success (its UNZ_EOF equals UNZ_OK) and
// goes on with made-up bytes; here such a read is reported as an error, so
// that a record cut short is refused instead of invented.
struct MemoryFile {
    std::string bytes;
    std::uint64_t position = 0;
    // Stays set until the next Seek: a full read after a short one does not clear it, so Error
    // still reports the short one.
    bool failed = false;

    // The opaque pointer is the MemoryFile itself; returned here as the stream, it is what the
    // other callbacks cast back.
    static voidpf ZCALLBACK Open(voidpf opaque, const void*, int) { return opaque; }
    static uLong ZCALLBACK Read(voidpf, voidpf stream, void* out, uLong size) {
        auto& file = *static_cast<MemoryFile*>(stream);
        // Seek may leave the position past the end, where a plain subtraction would wrap to a huge
        // count; nothing is left to read there.
        const std::uint64_t left = file.position < file.bytes.size() ? file.bytes.size() - file.position : 0;
        const auto got = static_cast<uLong>(std::min<std::uint64_t>(size, left));
        if (got > 0) std::memcpy(out, file.bytes.data() + file.position, got);
        file.position += got;
        file.failed = file.failed || got < size;
        return got;
    }
    static uLong ZCALLBACK Write(voidpf, voidpf, const void*, uLong) { return 0; }
    static ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->position; }
    static long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto& file = *static_cast<MemoryFile*>(stream);
        const std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                                   : origin == ZLIB_FILEFUNC_SEEK_CUR ? file.position
                                                                      : file.bytes.size();
        file.position = base + offset;
        file.failed = false;
        return 0;
    }
    static int ZCALLBACK Close(voidpf, voidpf) { return 0; }
    static int ZCALLBACK Error(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->failed ? 1 : 0; }
};

}  // namespace

std::optional<Walk> MinizipWalk(const std::filesystem::path& path) {
    // minizip's callbacks work on this object through a pointer, so it must stay in place until
    // unzClose.
    MemoryFile file{ReadFile(path)};
    zlib_filefunc64_def functions{MemoryFile::Open, MemoryFile::Read,  MemoryFile::Write, MemoryFile::Tell,
                                  MemoryFile::Seek, MemoryFile::Close, MemoryFile::Error, &file};
    unzFile zip = unzOpen2_64("archive", &functions);
    if (zip == nullptr) return std::nullopt;
    Walk walk;
    int step = unzGoToFirstFile(zip);
    for (; step == UNZ_OK; step = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, name, 255, nullptr, 0, nullptr, 0) != UNZ_OK) {
            // The record is left out of the entries but the walk goes on; the flag then stays
            // false whatever the last step gives.
            walk.clean = false;
            continue;
        }
        // minizip does not terminate a name that fills the space it was given: a 300-byte name is
        // ended here at index 255, the buffer's last byte.
        name[std::min<std::uint64_t>(info.size_filename, 255)] = '\0';
        walk.entries.push_back({name, info.size_filename, static_cast<std::uint32_t>(info.dosDate), static_cast<std::uint32_t>(info.crc),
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
        // Differing data pointers mean that the reader's name is not the header's own bytes, which
        // is how a replaced name is noticed.
        walk.entries.push_back({std::string(ListedName(entry->headerName)), entry->headerName.size(), entry->dosDateTime,
                                entry->crc, entry->method, entry->flags, entry->compressedSize, entry->uncompressedSize,
                                entry->name.data() != entry->headerName.data()});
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
        // The exception holds for minizip's side alone: 0xffffffff there matches whatever the
        // reader found, but not the other way round.
        const auto sizeAgrees = [](std::uint64_t fromMinizip, std::uint64_t fromReader) {
            return fromMinizip == 0xffffffff || fromMinizip == fromReader;
        };
        // 0xf7ff clears bit 11: flags 0x0808 and 0x0008 both become 0x0008 and agree.
        const std::uint16_t flagsCompared = r.unicodePath ? 0xf7ff : 0xffff;  // but the UTF-8 bit
        if (m.name != r.name || m.storedNameLength != r.storedNameLength || m.dosDateTime != r.dosDateTime || m.crc != r.crc || m.method != r.method ||
            (m.flags & flagsCompared) != (r.flags & flagsCompared) || !sizeAgrees(m.compressedSize, r.compressedSize) ||
            !sizeAgrees(m.uncompressedSize, r.uncompressedSize)) {
            return "record " + std::to_string(i) + " differs: minizip reads '" + m.name + "', the reader '" + r.name +
                   "'";
        }
    }
    return {};
}

bool MinizipReadsAlike(const std::string& bytes) {
    constexpr std::size_t kMinizipSearch = 0xffff;
    const std::string_view signature("PK\x05\x06", 4);
    const std::size_t last = bytes.rfind(signature);
    if (last == std::string::npos || last == 0 || bytes.size() - last > kMinizipSearch) return false;
    // Reaches back over the longest comment plus the 22 fixed bytes of an end record, and stops at
    // offset 0 for a smaller file.
    const std::size_t searched = bytes.size() - std::min(bytes.size(), kMinizipSearch + 22);
    const std::size_t before = bytes.rfind(signature, last - 1);
    if (before != std::string::npos && before >= searched) return false;
    // minizip looks for the zip64 locator anywhere, the reader right before the end record.
    const std::size_t locator = bytes.rfind(std::string_view("PK\x06\x07", 4));
    // A locator is 20 bytes long, so one at offset 1000 needs the end record at exactly 1020.
    return locator == std::string::npos || locator + 20 == last;
}

}  // namespace fixture
