#include "entry_data.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#if ZIPCGI_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// One unzReadCurrentFile call takes an unsigned and answers an int.
constexpr std::uint64_t kMaxReadChunk = 1u << 30;

// Where the entry's bytes lie in the file and what minizip would make of
// them.
struct DataPlace {
    std::uint64_t offset;      // of the first data byte in the file
    std::uint64_t compressed;  // bytes minizip would read from there
    std::size_t limit;         // bytes minizip would produce at most
    uLong method;
    uLong crc;
};

// minizip reads the record again for itself (before any zip64 size is
// applied) and takes the amounts to read and produce from it; its raw open
// checks the local header and tells where the data starts. Absent for
// anything minizip would not read as stored or deflated data, or whose data
// runs past the end of the file: there minizip stops at its last whole
// 16 KiB read, which is left to minizip to do.
std::optional<DataPlace> LocateData(unzFile zip, InputFile& file, std::size_t bufferSize) {
    unz_file_info64 record{};
    if (unzGetCurrentFileInfo64(zip, &record, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
    if (record.compression_method != 0 && record.compression_method != Z_DEFLATED) return std::nullopt;
    if (unzOpenCurrentFile2(zip, nullptr, nullptr, 1) != UNZ_OK) return std::nullopt;
    const std::uint64_t offset = unzGetCurrentFileZStreamPos64(zip);
    unzCloseCurrentFile(zip);

    const std::optional<std::uint64_t> end = file.Size();
    if (!end || offset > *end || record.compressed_size > *end - offset) return std::nullopt;
    return DataPlace{offset, record.compressed_size,
                     static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, record.uncompressed_size)),
                     record.compression_method, record.crc};
}

// minizip copies stored bytes until the record's compressed or
// uncompressed size runs out, whichever is first.
void CopyStored(InputFile& file, const DataPlace& place, std::span<char> buffer) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(place.limit, place.compressed));
    file.ReadAt(place.offset, buffer.first(size));
}

#if ZIPCGI_LIBDEFLATE
struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// The whole deflate stream in one call, from one read of the compressed
// bytes. libdeflate accepts a few codes that zlib refuses, and what it
// leaves behind after an error is not what zlib would have produced; so its
// result counts only when the stream ended well and the data matches the
// recorded CRC. Otherwise the buffer is cleared again for zlib.
bool InflateWhole(InputFile& file, const DataPlace& place, std::span<char> buffer) {
    if (place.compressed > SIZE_MAX) return false;
    const auto compressed = static_cast<std::size_t>(place.compressed);
    const std::unique_ptr<char[]> input(new (std::nothrow) char[std::max<std::size_t>(compressed, 1)]);
    const std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        input ? libdeflate_alloc_decompressor() : nullptr);
    if (!decompressor || file.ReadAt(place.offset, {input.get(), compressed}) != compressed) return false;

    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        decompressor.get(), input.get(), compressed, buffer.data(), place.limit, &produced);
    if (result == LIBDEFLATE_SUCCESS && libdeflate_crc32(0, buffer.data(), produced) == place.crc) return true;
    std::memset(buffer.data(), 0, place.limit);
    return false;
}
#endif

bool ReadDirectly(InputFile& file, unzFile zip, std::span<char> buffer) {
    const std::optional<DataPlace> place = LocateData(zip, file, buffer.size());
    if (!place) return false;
    if (place->method == 0) {
        CopyStored(file, *place, buffer);
        return true;
    }
#if ZIPCGI_LIBDEFLATE
    return InflateWhole(file, *place, buffer);
#else
    return false;
#endif
}

void ReadThroughMinizip(unzFile zip, std::span<char> buffer) {
    if (unzOpenCurrentFile(zip) != UNZ_OK) return;
    for (std::size_t done = 0; done < buffer.size();) {
        const auto chunk = static_cast<unsigned>(std::min<std::uint64_t>(buffer.size() - done, kMaxReadChunk));
        const int got = unzReadCurrentFile(zip, buffer.data() + done, chunk);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    // A CRC mismatch is reported here; the entry is sent all the same.
    unzCloseCurrentFile(zip);
}

}  // namespace

void ReadEntryData(Archive& archive, const unz_file_info64& entry, std::span<char> buffer) {
    if ((entry.flag & 1u) != 0 || buffer.empty()) return;
    if (archive.reader && ReadDirectly(archive.reader->file(), archive.zip.get(), buffer)) return;
    ReadThroughMinizip(archive.zip.get(), buffer);
}
