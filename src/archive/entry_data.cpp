#include "archive/entry_data.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "archive/byte_reader.hpp"
#include "archive/compressed_input.hpp"
#include "archive/decoders.hpp"

#if ZIPCGI_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kLocalFixed = 30;
constexpr std::uint16_t kDataDescriptor = 1u << 3;  // sizes and CRC follow the data instead

enum Method : std::uint16_t {
    kStored = 0,
    kDeflated = 8,
    kDeflate64 = 9,
    kBzip2 = 12,
    kLzma = 14,
    kZstd = 93,
    kXz = 95,
};

// A value of the local header agrees with the record's when they are equal,
// or when the local header leaves it to a data descriptor or to zip64.
bool Agrees(std::uint32_t local, std::uint64_t central, std::uint16_t localFlags, bool placeholderAllowed) {
    if ((localFlags & kDataDescriptor) != 0) return true;
    if (placeholderAllowed && local == 0xffffffff) return true;
    return local == central;
}

// Where the entry's data begins, from the local header's own name and extra
// lengths; absent when the header is missing or disagrees with the record.
std::optional<std::uint64_t> LocateData(const ZipArchive& archive, const EntryRecord& entry) {
    const std::uint64_t at = archive.LocalHeaderAt(entry);
    std::string bytes(kLocalFixed, '\0');
    if (archive.file().ReadAt(at, bytes) != kLocalFixed) return std::nullopt;
    ByteReader header(bytes);
    if (header.U32() != kLocalSignature) return std::nullopt;
    header.U16();  // version needed
    const std::uint16_t flags = header.U16();
    const std::uint16_t method = header.U16();
    header.U32();  // date and time
    const std::uint32_t crc = header.U32();
    const std::uint32_t compressed = header.U32();
    const std::uint32_t uncompressed = header.U32();
    const std::uint16_t nameLength = header.U16();
    const std::uint16_t extraLength = header.U16();
    if (method != entry.method || !Agrees(crc, entry.crc, flags, false) ||
        !Agrees(compressed, entry.compressedSize, flags, true) ||
        !Agrees(uncompressed, entry.uncompressedSize, flags, true) || nameLength != entry.nameLength) {
        return std::nullopt;
    }
    return at + kLocalFixed + nameLength + extraLength;
}

#if ZIPCGI_LIBDEFLATE
struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// The whole deflate stream in one call over the mapped compressed bytes:
// about twice as fast as zlib. libdeflate accepts a few codes that zlib
// refuses, and after an error it leaves bytes that zlib would not have
// produced, so its result counts only when the stream ended well and the
// data matches the recorded CRC.
bool InflateWhole(std::span<const unsigned char> compressed, const EntryRecord& entry, std::span<char> out) {
    const std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return false;
    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        decompressor.get(), compressed.data(), compressed.size(), out.data(), out.size(), &produced);
    return result == LIBDEFLATE_SUCCESS && libdeflate_crc32(0, out.data(), produced) == entry.crc;
}

// A few compressed bytes are read onto the heap: mapping them would cost
// more calls (and a page fault) than copying them.
constexpr std::uint64_t kMappedFrom = std::uint64_t{64} << 10;

bool InflateWhole(const InputFile& file, std::uint64_t offset, std::uint64_t size, const EntryRecord& entry,
                  std::span<char> out) {
    if (size < kMappedFrom) {
        std::string compressed(static_cast<std::size_t>(size), '\0');
        compressed.resize(file.ReadAt(offset, compressed));
        return InflateWhole({reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()}, entry, out);
    }
    const FileMapping compressed(file, offset, size);
    return compressed.IsValid() && InflateWhole(compressed.bytes(), entry, out);
}
#endif

void Inflate(const InputFile& file, std::uint64_t offset, std::uint64_t size, const EntryRecord& entry,
             PageBuffer& buffer) {
#if ZIPCGI_LIBDEFLATE
    if (InflateWhole(file, offset, size, entry, buffer.bytes())) return;
    buffer.Clear();
#else
    (void)entry;
#endif
    CompressedInput input(file, offset, size);
    if (input.IsValid()) InflateStream(input, buffer.bytes());
}

void Decode(void (*decoder)(CompressedInput&, std::span<char>), const InputFile& file, std::uint64_t offset,
            std::uint64_t size, std::span<char> out) {
    CompressedInput input(file, offset, size);
    if (input.IsValid()) decoder(input, out);
}

}  // namespace

void ReadEntryData(const ZipArchive& archive, const EntryRecord& entry, PageBuffer& buffer) {
    const std::span<char> out = buffer.bytes();
    if (entry.IsEncrypted() || out.empty()) return;
    const std::optional<std::uint64_t> start = LocateData(archive, entry);
    if (!start || *start > archive.fileSize()) return;
    const InputFile& file = archive.file();
    const bool wholeInFile = entry.compressedSize <= archive.fileSize() - *start;
    // Compressed data that runs past the end of the file is decoded as far
    // as it goes: a stream ends or breaks off by itself. Stored bytes carry
    // no such end, so a record whose stored bytes overrun the file is not
    // believed at all: what follows its data is other records.
    const std::uint64_t size = std::min(entry.compressedSize, archive.fileSize() - *start);
    switch (entry.method) {
        case kStored:
            if (wholeInFile) {
                file.ReadAt(*start, out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size))));
            }
            return;
        case kDeflated: return Inflate(file, *start, size, entry, buffer);
        case kDeflate64: return Decode(InflateDeflate64, file, *start, size, out);
        case kBzip2: return Decode(DecodeBzip2, file, *start, size, out);
        case kLzma: return Decode(DecodeLzma, file, *start, size, out);
        case kZstd: return Decode(DecodeZstd, file, *start, size, out);
        case kXz: return Decode(DecodeXz, file, *start, size, out);
        default: return;  // a method this program does not know
    }
}
