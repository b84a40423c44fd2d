#include "archive/decoders.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <zlib.h>

#include "archive/deflate64.hpp"
#if ZIPCGI_BZIP2
#include <bzlib.h>
#endif
#if ZIPCGI_LZMA
#include <lzma.h>
#endif
#if ZIPCGI_ZSTD
#include <zstd.h>
#endif

namespace {

// The libraries count in 32-bit units; larger outputs are fed in turns.
constexpr std::size_t kMaxTurn = UINT_MAX;

// What a decoder still has to do: the unread rest of the current input
// piece and the unfilled rest of the output.
struct Pending {
    std::span<const unsigned char> in;
    std::span<char> out;
    // The last turn filled all the output it was offered while more is
    // wanted: the decoder may hold output of input it has already taken.
    bool capped = false;

    bool MayGoOn(CompressedInput& input) { return !out.empty() && (Refill(input) || capped); }

    // Refills `in` once it is used up; false when the input has ended.
    bool Refill(CompressedInput& input) {
        if (in.empty()) in = input.Next();
        return !in.empty();
    }
};

// One call into a library that counts in 32-bit units: how much of each
// side it is offered, and how the pending spans move on by what it left.
struct Turn {
    std::size_t in, out;

    explicit Turn(const Pending& pending)
        : in(std::min(pending.in.size(), kMaxTurn)), out(std::min(pending.out.size(), kMaxTurn)) {}

    void Advance(Pending& pending, std::size_t inLeft, std::size_t outLeft) const {
        pending.in = pending.in.subspan(in - inLeft);
        pending.out = pending.out.subspan(out - outLeft);
        pending.capped = outLeft == 0 && !pending.out.empty();
    }
};

}  // namespace

void InflateStream(CompressedInput& input, std::span<char> out) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return;
    for (Pending pending{{}, out}; pending.MayGoOn(input);) {
        const Turn turn(pending);
        stream.next_in = const_cast<unsigned char*>(pending.in.data());
        stream.avail_in = static_cast<uInt>(turn.in);
        stream.next_out = reinterpret_cast<unsigned char*>(pending.out.data());
        stream.avail_out = static_cast<uInt>(turn.out);
        const int result = inflate(&stream, Z_SYNC_FLUSH);
        turn.Advance(pending, stream.avail_in, stream.avail_out);
        if (result != Z_OK) break;  // the end of the stream, or bad data
    }
    inflateEnd(&stream);
}

void InflateDeflate64(CompressedInput& input, std::span<char> out) {
    std::unique_ptr<Deflate64Decoder> decoder;
    try {
        decoder = std::make_unique<Deflate64Decoder>();
    } catch (const std::bad_alloc&) {
        return;  // no memory for its window: nothing is produced
    }
    for (Pending pending{{}, out}; !pending.out.empty() && pending.Refill(input);) {
        if (decoder->Step(pending.in, pending.out) != Deflate64Decoder::Status::Progress) break;
    }
}

#if ZIPCGI_BZIP2
void DecodeBzip2(CompressedInput& input, std::span<char> out) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return;
    for (Pending pending{{}, out}; pending.MayGoOn(input);) {
        const Turn turn(pending);
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(pending.in.data()));
        stream.avail_in = static_cast<unsigned>(turn.in);
        stream.next_out = pending.out.data();
        stream.avail_out = static_cast<unsigned>(turn.out);
        const int result = BZ2_bzDecompress(&stream);
        turn.Advance(pending, stream.avail_in, stream.avail_out);
        if (result != BZ_OK) break;
    }
    BZ2_bzDecompressEnd(&stream);
}
#else
void DecodeBzip2(CompressedInput&, std::span<char>) {}
#endif

#if ZIPCGI_LZMA
namespace {

// Runs a liblzma decoder, already set up, over the rest of the input.
void RunLzma(lzma_stream& stream, CompressedInput& input, Pending pending) {
    while (pending.MayGoOn(input)) {
        const Turn turn(pending);
        stream.next_in = pending.in.data();
        stream.avail_in = turn.in;
        stream.next_out = reinterpret_cast<std::uint8_t*>(pending.out.data());
        stream.avail_out = turn.out;
        const lzma_ret result = lzma_code(&stream, LZMA_RUN);
        turn.Advance(pending, stream.avail_in, stream.avail_out);
        if (result != LZMA_OK) break;
    }
    lzma_end(&stream);
}

// Zip's LZMA header: the encoder's version (2 bytes), the length of the
// properties (2 bytes), then the properties themselves.
constexpr std::size_t kLzmaHeader = 4;

}  // namespace

void DecodeLzma(CompressedInput& input, std::span<char> out) {
    Pending pending{{}, out};
    std::vector<std::uint8_t> header;
    while (header.size() < kLzmaHeader || header.size() < kLzmaHeader + (header[2] | header[3] << 8)) {
        if (!pending.Refill(input)) return;
        header.push_back(pending.in.front());
        pending.in = pending.in.subspan(1);
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header.data() + kLzmaHeader, header.size() - kLzmaHeader) !=
        LZMA_OK) {
        return;
    }
    // Data can only refer back into what was already produced, so a
    // dictionary larger than the entry is never needed; a hostile header
    // would otherwise have it reserve gigabytes.
    const std::unique_ptr<lzma_options_lzma, decltype(&free)> options(
        static_cast<lzma_options_lzma*>(filters[0].options), &free);
    options->dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(
        LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(options->dict_size, out.size())));
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return;
    RunLzma(stream, input, pending);
}

void DecodeXz(CompressedInput& input, std::span<char> out) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return;
    RunLzma(stream, input, {{}, out});
}
#else
void DecodeLzma(CompressedInput&, std::span<char>) {}
void DecodeXz(CompressedInput&, std::span<char>) {}
#endif

#if ZIPCGI_ZSTD
void DecodeZstd(CompressedInput& input, std::span<char> out) {
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context) return;
    // Frames follow one another until the input ends, as the zstd tool reads them.
    for (Pending pending{{}, out}; pending.MayGoOn(input);) {
        ZSTD_inBuffer in{pending.in.data(), pending.in.size(), 0};
        ZSTD_outBuffer produced{pending.out.data(), pending.out.size(), 0};
        const std::size_t result = ZSTD_decompressStream(context.get(), &produced, &in);
        if (ZSTD_isError(result)) break;
        pending.in = pending.in.subspan(in.pos);
        pending.out = pending.out.subspan(produced.pos);
    }
}
#else
void DecodeZstd(CompressedInput&, std::span<char>) {}
#endif
