#include "archive/entry_data.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "archive/byte_reader.hpp"
#include "archive/compressed_input.hpp"
#include "archive/decoders.hpp"
#include "platform/page_buffer.hpp"

#if ZIPCGI_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

enum Method : std::uint16_t {
    kStored = 0,
    kDeflated = 8,
    kDeflate64 = 9,
    kBzip2 = 12,
    kLzma = 14,
    kZstd = 93,
    kXz = 95,
};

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
    const std::optional<std::uint64_t> start = EntryDataStart(archive, entry);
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

// For now the whole entry is decoded into memory at the start.
struct EntryReader::State {
    explicit State(const EntryRecord& record) : entry(record), buffer(record.uncompressedSize) {}
    EntryRecord entry;
    PageBuffer buffer;
    std::uint64_t position = 0;
    Ending ending = Ending::Whole;
};

EntryReader::EntryReader(const ZipArchive& archive, const EntryRecord& entry)
    : state_(std::make_unique<State>(entry)) {
    if (!state_->buffer.IsValid()) {
        state_->ending = Ending::NoMemory;
    } else if (entry.IsEncrypted() || (entry.method != kStored && entry.method != kDeflated &&
                                       entry.method != kDeflate64 && entry.method != kBzip2 &&
                                       entry.method != kLzma && entry.method != kZstd && entry.method != kXz)) {
        state_->ending = Ending::Unsupported;
    } else {
        ReadEntryData(archive, entry, state_->buffer);
    }
}

EntryReader::~EntryReader() = default;

std::uint64_t EntryReader::length() const { return state_->entry.uncompressedSize; }

std::size_t EntryReader::Read(std::span<char> out) {
    if (state_->ending != Ending::Whole) return 0;
    const std::span<char> all = state_->buffer.bytes();
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), all.size() - state_->position));
    std::copy_n(all.data() + state_->position, count, out.data());
    state_->position += count;
    return count;
}

bool EntryReader::Skip(std::uint64_t count) {
    if (state_->ending != Ending::Whole || count > length() - state_->position) return false;
    state_->position += count;
    return true;
}

EntryReader::Ending EntryReader::ending() const { return state_->ending; }

std::optional<std::uint64_t> EntryReader::StoredDataStart() const { return std::nullopt; }
