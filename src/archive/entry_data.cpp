#include "archive/entry_data.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "archive/compressed_input.hpp"
#include "archive/crc32.hpp"
#include "archive/decoder_memory.hpp"
#include "archive/decoders.hpp"
#include "archive/seek_points.hpp"

#if ZIPCGI_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

// The first piece, decoded when the reader is made. Small: most of what it
// tells (a decoder's memory, a broken start) shows in the first few bytes.
constexpr std::size_t kAhead = std::size_t{64} << 10;
// A stored entry of at most this many bytes is read with its local header.
constexpr std::uint64_t kReadWithHeader = std::uint64_t{16} << 10;

#if ZIPCGI_LIBDEFLATE
// Deflate that fits this is decoded in one call by libdeflate, about 1.5
// times as fast as the streaming decoder on small entries (scripts/bench);
// larger entries stream, where the program's own decoder is the faster.
constexpr std::uint64_t kWholeDeflate = std::uint64_t{1} << 20;

struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};
#endif

}  // namespace

struct EntryReader::State {
    const ZipArchive& archive;
    std::uint32_t statedCrc;
    std::uint64_t length;
    std::uint64_t given = 0;     // bytes handed out or skipped
    std::uint64_t produced = 0;  // bytes read or decoded, given or waiting in `ahead`
    // What the reader tells (ending()): how the source failed is told only
    // once the bytes it produced before that have been handed out.
    Ending ending = Ending::Whole;
    Ending sourceEnding = Ending::Whole;
    std::uint32_t crc = 0;  // of the first `produced` bytes

    // Stored data: where it starts.
    std::optional<std::uint64_t> storedStart;

    // Compressed data.
    std::optional<CompressedInput> input;
    std::span<const unsigned char> pending;  // of the input's current piece
    std::unique_ptr<StreamDecoder> decoder;

    // Seek points (the resident mode's): the entry's, where decoding can
    // start again; the next offset from which one is wanted; one marked
    // by the decoder ahead of what it wrote, whose CRC-32 is not known yet.
    std::shared_ptr<EntrySeekPoints> seekPoints;
    std::uint64_t nextMark = 0;
    std::optional<SeekPoint> marked;
    std::uint16_t method = 0;
    std::uint64_t dataStart = 0, dataSize = 0, memoryBudget = 0;

    // Decoded bytes not yet handed out, and afterwards room for skipped ones.
    std::unique_ptr<char[]> ahead;
    std::size_t aheadStart = 0, aheadEnd = 0;
    // An entry decoded whole holds its bytes against the decoders' bound.
    decoder_memory::Charge wholeCharge;

    State(const ZipArchive& zip, const EntryRecord& entry)
        : archive(zip),
          statedCrc(entry.crc),
          length(entry.method == kStored && !entry.IsEncrypted() ? entry.compressedSize : entry.uncompressedSize) {}

    // Fills the front of `out` from the source, up to the stated length;
    // answers how many bytes came, and fewer than asked only with
    // `sourceEnding` set.
    std::size_t Produce(std::span<char> out);
    std::size_t ProduceStored(std::span<char> out);
    std::size_t ProduceDecoded(std::span<char> out);

    // Hands out up to `out.size()` bytes into `out`, or drops up to `size`
    // (decoded into `ahead`, whose bytes were handed out already); the last
    // byte of the entry only once the CRC-32 matched.
    std::size_t Give(std::span<char> out);
    std::size_t Drop(std::size_t size);
    // Takes what is waiting in `ahead` into `out` (or drops it), up to `want`.
    std::size_t TakeAhead(char* out, std::size_t want);
    // Counts `count` bytes as handed out, holding the last one back when
    // the CRC-32 does not match; answers how many count.
    std::size_t Settle(std::size_t count);

    // Decodes a small deflated entry whole, into `ahead`. Its result counts
    // only when it is all of the entry and its CRC-32 matches: libdeflate
    // takes a few codes that zlib refuses, and what it leaves after a
    // fault is not zlib's, so any other stream is decoded in a stream.
    bool DecodeWhole(std::uint64_t offset, std::uint64_t size);

    // The CRC-32 of `out`, the next bytes produced, and a marked point's
    // once its bytes have all come (it is then kept).
    void Checksum(std::span<const char> out);
    // Asks the decoder for a point once decoding has passed the next
    // offset that wants one.
    void MarkPoint();
    // Goes on from the last seek point at or before `target` when that is
    // past what was produced: the bytes before it are taken as given.
    void JumpTowards(std::uint64_t target);
};

void EntryReader::State::Checksum(std::span<const char> out) {
    if (marked && marked->output <= produced + out.size()) {
        const auto split = static_cast<std::size_t>(marked->output - produced);
        crc = UpdateCrc(crc, out.first(split));
        marked->crc = crc;
        crc = UpdateCrc(crc, out.subspan(split));
        const std::uint64_t at = marked->output;
        // A point is worth no failed answer: one that cannot be kept is not.
        try {
            SeekPointCache::OfProcess().Add(*seekPoints, std::move(*marked));
        } catch (const std::bad_alloc&) {
        }
        marked.reset();
        nextMark = seekPoints->NextWanted(at + 1);
        return;
    }
    crc = UpdateCrc(crc, out);
}

void EntryReader::State::MarkPoint() {
    if (!seekPoints || marked) return;
    try {
        marked = decoder->Mark(nextMark);
    } catch (const std::bad_alloc&) {
        marked.reset();
    }
}

void EntryReader::State::JumpTowards(std::uint64_t target) {
    if (!seekPoints || !decoder || ending != Ending::Whole || sourceEnding != Ending::Whole) return;
    const auto usable = [&](const SeekPoint* point) {
        return point != nullptr && point->output > produced && point->inputBit / 8 <= dataSize;
    };
    if (!usable(seekPoints->Before(target))) return;
    std::unique_ptr<StreamDecoder> resumed = MakeDecoder(method, length, memoryBudget, true);
    if (!resumed) return;
    // The decoder may have waited for memory on this answer's fiber while
    // others added points to this entry: the one found before may have moved.
    const SeekPoint* point = seekPoints->Before(target);
    if (!usable(point) || !resumed->Resume(*point)) return;
    const std::uint64_t skipped = point->inputBit / 8;
    input.emplace(archive.file(), dataStart + skipped, dataSize - skipped);
    if (!input->IsValid()) {
        sourceEnding = Ending::NoMemory;
        return;
    }
    decoder = std::move(resumed);
    pending = {};
    produced = given = point->output;
    crc = point->crc;
    aheadStart = aheadEnd = 0;
    marked.reset();
    nextMark = seekPoints->NextWanted(produced + 1);
}

bool EntryReader::State::DecodeWhole(std::uint64_t offset, std::uint64_t size) {
#if ZIPCGI_LIBDEFLATE
    if (length > kWholeDeflate || size > kWholeDeflate) return false;
    // Where the bound has no room for both at once, the entry streams
    // (a window and a buffer) instead of waiting for it.
    decoder_memory::Charge compressedCharge;
    if (!wholeCharge.Take(length, false) || !compressedCharge.Take(size, false)) return false;
    const std::unique_ptr<char[]> compressed(new (std::nothrow) char[size]);
    std::unique_ptr<char[]> whole(new (std::nothrow) char[length]);
    const std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
    if (!compressed || !whole || !decompressor) return false;
    const auto inSize = static_cast<std::size_t>(size), outSize = static_cast<std::size_t>(length);
    if (archive.file().ReadAt(offset, {compressed.get(), inSize}) != inSize) return false;
    std::size_t out = 0;
    if (libdeflate_deflate_decompress(decompressor.get(), compressed.get(), inSize, whole.get(), outSize, &out) !=
            LIBDEFLATE_SUCCESS ||
        out != outSize || UpdateCrc(0, {whole.get(), outSize}) != statedCrc) {
        return false;
    }
    crc = statedCrc;
    produced = length;
    ahead = std::move(whole);
    aheadEnd = outSize;
    return true;
#else
    (void)offset;
    (void)size;
    return false;
#endif
}

std::size_t EntryReader::State::Produce(std::span<char> out) {
    if (sourceEnding != Ending::Whole) return 0;
    out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length - produced)));
    const std::size_t count = storedStart ? ProduceStored(out) : ProduceDecoded(out);
    Checksum(out.first(count));
    produced += count;
    if (count < out.size() && sourceEnding == Ending::Whole) sourceEnding = Ending::Short;
    return count;
}

std::size_t EntryReader::State::ProduceStored(std::span<char> out) {
    return archive.file().ReadAt(*storedStart + produced, out);
}

std::size_t EntryReader::State::ProduceDecoded(std::span<char> out) {
    std::span<char> rest = out;
    while (!rest.empty()) {
        const std::size_t inBefore = pending.size(), outBefore = rest.size();
        const StreamDecoder::Status status = decoder->Decode(pending, rest);
        if (status == StreamDecoder::Status::Progress || status == StreamDecoder::Status::End) MarkPoint();
        if (status == StreamDecoder::Status::NoMemory) {
            sourceEnding = Ending::NoMemory;
            break;
        }
        // A stream that ended (or broke off) before the stated length.
        if (status != StreamDecoder::Status::Progress) break;
        if (pending.size() == inBefore && rest.size() == outBefore) {
            // A decoder that takes nothing it is offered will not take it later.
            if (!pending.empty()) break;
            pending = input->Next();
            if (pending.empty()) break;  // the input has ended
        }
    }
    return out.size() - rest.size();
}

std::size_t EntryReader::State::TakeAhead(char* out, std::size_t want) {
    const std::size_t count = std::min(want, aheadEnd - aheadStart);
    if (out != nullptr && count > 0) std::memcpy(out, ahead.get() + aheadStart, count);
    aheadStart += count;
    return count;
}

std::size_t EntryReader::State::Give(std::span<char> out) {
    if (ending != Ending::Whole) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length - given));
    std::size_t count = TakeAhead(out.data(), want);
    if (count < want) count += Produce(out.subspan(count, want - count));
    return Settle(count);
}

std::size_t EntryReader::State::Drop(std::size_t size) {
    if (ending != Ending::Whole) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - given));
    std::size_t count = TakeAhead(nullptr, want);
    while (count < want && sourceEnding == Ending::Whole) {
        count += Produce({ahead.get(), std::min(want - count, kAhead)});
    }
    return Settle(count);
}

std::size_t EntryReader::State::Settle(std::size_t count) {
    if (count > 0 && given + count == length && crc != statedCrc) {
        --count;  // the last byte is held back: the data is not the entry's
        ending = Ending::BadCrc;
    }
    given += count;
    if (ending == Ending::Whole && aheadStart == aheadEnd) ending = sourceEnding;
    return count;
}

EntryReader::EntryReader(const ZipArchive& archive, const EntryRecord& entry)
    : EntryReader(archive, entry, DecoderMemoryBudget()) {}

EntryReader::EntryReader(const ZipArchive& archive, const EntryRecord& entry, std::uint64_t memoryBudget)
    : state_(std::make_unique<State>(archive, entry)) {
    State& state = *state_;
    if (entry.IsEncrypted() || (entry.method != kStored && !CanDecode(entry.method))) {
        state.ending = Ending::Unsupported;
        return;
    }
    if (state.length == 0) return;
    // A small stored entry's bytes are read with its local header, in one
    // call, and wait in `ahead`.
    std::unique_ptr<char[]> small;
    if (entry.method == kStored && state.length <= kReadWithHeader) small.reset(new (std::nothrow) char[state.length]);
    std::size_t smallGot = 0;
    const std::optional<std::uint64_t> start =
        EntryDataStart(archive, entry, small ? std::span<char>(small.get(), state.length) : std::span<char>(), smallGot);
    if (!start || *start > archive.fileSize()) {
        state.ending = Ending::Short;
        return;
    }
    if (entry.method == kStored) {
        // Stored bytes carry no end of their own: a record whose bytes
        // overrun the file is not believed at all, since what follows its
        // data there is other records.
        if (entry.compressedSize > archive.fileSize() - *start) {
            state.ending = Ending::Short;
            return;
        }
        state.storedStart = *start;
        if (small && smallGot == state.length) {
            state.ahead = std::move(small);
            state.aheadEnd = smallGot;
            state.Checksum({state.ahead.get(), smallGot});
            state.produced = smallGot;
        }
        return;
    }
    // Compressed data that runs past the end of the file is decoded as far
    // as it goes: a stream ends or breaks off by itself.
    const std::uint64_t size = std::min(entry.compressedSize, archive.fileSize() - *start);
    if (entry.method == kDeflated && state.DecodeWhole(*start, size)) return;
    state.wholeCharge.Drop();
    state.input.emplace(archive.file(), *start, size);
    state.ahead.reset(new (std::nothrow) char[kAhead]);
    if (!state.input->IsValid() || !state.ahead) {
        state.ending = Ending::NoMemory;
        return;
    }
    SeekPointCache& cache = SeekPointCache::OfProcess();
    if (cache.budget() > 0 && HasSeekPoints(entry.method) && state.length > SeekPointSpacing(state.length)) {
        if (const std::optional<SeekPointKey> key = SeekPointCache::KeyOf(archive.file(), archive.LocalHeaderAt(entry))) {
            try {
                state.seekPoints = cache.Find(*key, state.length);
            } catch (const std::bad_alloc&) {
                state.seekPoints = nullptr;
            }
            state.method = entry.method;
            state.dataStart = *start;
            state.dataSize = size;
            state.memoryBudget = memoryBudget;
            if (state.seekPoints) state.nextMark = state.seekPoints->NextWanted(0);
        }
    }
    state.decoder = MakeDecoder(entry.method, state.length, memoryBudget, state.seekPoints != nullptr);
    if (!state.decoder) {
        state.ending = Ending::NoMemory;
        return;
    }
    state.aheadEnd = state.Produce({state.ahead.get(), kAhead});
    if (state.aheadEnd == 0) state.ending = state.sourceEnding;
}

EntryReader::~EntryReader() = default;

std::uint64_t EntryReader::length() const { return state_->length; }

std::size_t EntryReader::Read(std::span<char> out) { return out.empty() ? 0 : state_->Give(out); }

std::string_view EntryReader::ReadHeld(std::size_t limit) {
    State& state = *state_;
    if (state.ending != Ending::Whole || state.aheadStart == state.aheadEnd) return {};
    const char* held = state.ahead.get() + state.aheadStart;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, state.length - state.given));
    // As Give takes them, and held back as it holds them back.
    return {held, state.Settle(state.TakeAhead(nullptr, want))};
}

bool EntryReader::Skip(std::uint64_t count) {
    State& state = *state_;
    if (state.ending != Ending::Whole) return count == 0;
    // Stored bytes are read and dropped as decoded ones are, not jumped
    // over: the CRC-32 is of the whole entry, so that a part that reaches
    // its end is checked as the whole entry is.
    if (state.storedStart && !state.ahead) {
        state.ahead.reset(new (std::nothrow) char[kAhead]);
        if (!state.ahead) {
            state.ending = Ending::NoMemory;
            return count == 0;
        }
    }
    const std::uint64_t target = state.given + count;
    state.JumpTowards(target);
    count = target - state.given;
    while (count > 0) {
        const std::size_t step = state.Drop(static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX)));
        if (step == 0) return false;
        count -= step;
    }
    return true;
}

EntryReader::Ending EntryReader::ending() const { return state_->ending; }

EntryReader::Ending EntryReader::Foreseen() const {
    const State& state = *state_;
    if (state.ending != Ending::Whole) return state.ending;
    if (state.sourceEnding != Ending::Whole) return state.sourceEnding;
    if (state.produced == state.length && state.crc != state.statedCrc) return Ending::BadCrc;
    return Ending::Whole;
}

std::uint64_t EntryReader::RangesUpTo(std::uint64_t limit) const {
    if (state_->storedStart || limit == std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return state_->seekPoints ? state_->seekPoints->ReachUpTo(limit) : limit;
}

std::optional<std::uint64_t> EntryReader::StoredDataStart() const { return state_->storedStart; }
