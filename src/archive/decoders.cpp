#include "archive/decoders.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>

#include "archive/decoder_memory.hpp"
#include "archive/inflater.hpp"
#include "platform/sandbox.hpp"
#if ZIPCGI_BZIP2
#include <bzlib.h>
#endif
#if ZIPCGI_LZMA
#include <lzma.h>
#endif
#if ZIPCGI_ZSTD
// For ZSTD_createDCtx_advanced, whose allocation functions count the
// window against the decoders' bound.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace {

enum Method : std::uint16_t {
    kDeflated = 8,
    kDeflate64 = 9,
    kBzip2 = 12,
    kLzma = 14,
    kZstd = 93,
    kXz = 95,
};

// The libraries count in 32-bit units; larger spans are offered in turns.
constexpr std::size_t kMaxTurn = UINT_MAX;

// One call into a library that counts in 32-bit units: how much of each
// side it is offered, and how the spans move on by what it left.
struct Turn {
    std::size_t in, out;

    Turn(std::span<const unsigned char> input, std::span<char> output)
        : in(std::min(input.size(), kMaxTurn)), out(std::min(output.size(), kMaxTurn)) {}

    void Advance(std::span<const unsigned char>& input, std::span<char>& output, std::size_t inLeft,
                 std::size_t outLeft) const {
        input = input.subspan(in - inLeft);
        output = output.subspan(out - outLeft);
    }
};

// Deflate and Deflate64 with the program's own decoder: faster in a stream
// than zlib on text and repetitive data, a little slower on data that is
// nearly all literals (scripts/bench), and what it does with a damaged
// stream is its own to test.
class DeflateOrDeflate64Decoder final : public StreamDecoder {
public:
    explicit DeflateOrDeflate64Decoder(Inflater::Format format) : decoder_(format) {}

    // What the decoder holds: its object and its 256 KiB buffer.
    static constexpr std::uint64_t kMemory = sizeof(Inflater) + (std::uint64_t{256} << 10);

    Status Decode(std::span<const unsigned char>& input, std::span<char>& output) override {
        switch (decoder_.Step(input, output)) {
        case Inflater::Status::Progress: return Status::Progress;
        case Inflater::Status::End: return Status::End;
        case Inflater::Status::Error: return Status::Error;
        }
        return Status::Error;
    }

    decoder_memory::Charge charge;

private:
    Inflater decoder_;
};

// The libraries' allocations, counted against the decoders' bound.
[[maybe_unused]] void* AllocateCounted(void* /*opaque*/, std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return decoder_memory::Allocate(count * size);
}
[[maybe_unused]] void FreeCounted(void* /*opaque*/, void* memory) { decoder_memory::Free(memory); }

#if ZIPCGI_BZIP2
// bzip2 takes at most about 3.6 MiB (its largest block), whatever the budget.
class Bzip2Decoder final : public StreamDecoder {
public:
    Bzip2Decoder() {
        stream_.bzalloc = [](void* opaque, int count, int size) -> void* {
            return count < 0 || size < 0 ? nullptr
                                         : AllocateCounted(opaque, static_cast<std::size_t>(count),
                                                           static_cast<std::size_t>(size));
        };
        stream_.bzfree = &FreeCounted;
        ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&stream_);
    }
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    Status Decode(std::span<const unsigned char>& input, std::span<char>& output) override {
        if (!ready_) return Status::NoMemory;
        const Turn turn(input, output);
        stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
        stream_.avail_in = static_cast<unsigned>(turn.in);
        stream_.next_out = output.data();
        stream_.avail_out = static_cast<unsigned>(turn.out);
        const int result = BZ2_bzDecompress(&stream_);
        turn.Advance(input, output, stream_.avail_in, stream_.avail_out);
        switch (result) {
        case BZ_OK: return Status::Progress;
        case BZ_STREAM_END: return Status::End;
        case BZ_MEM_ERROR: return Status::NoMemory;
        default: return Status::Error;
        }
    }

private:
    bz_stream stream_{};
    bool ready_ = false;
};
#endif

#if ZIPCGI_LZMA
// liblzma's decoders: xz's own container, and zip's LZMA (a small header,
// then raw LZMA1), which is set up once its header has come.
class LzmaDecoder final : public StreamDecoder {
public:
    enum class Kind { Xz, ZipLzma };

    LzmaDecoder(Kind kind, std::uint64_t length, std::uint64_t budget) : length_(length), budget_(budget) {
        stream_.allocator = &kAllocator;
        if (kind == Kind::Xz) ready_ = Result(lzma_stream_decoder(&stream_, budget, 0));
    }
    ~LzmaDecoder() override { lzma_end(&stream_); }
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    Status Decode(std::span<const unsigned char>& input, std::span<char>& output) override {
        if (failed_) return *failed_;
        if (!ready_ && !TakeHeader(input)) return failed_ ? *failed_ : Status::Progress;
        const Turn turn(input, output);
        stream_.next_in = input.data();
        stream_.avail_in = turn.in;
        stream_.next_out = reinterpret_cast<std::uint8_t*>(output.data());
        stream_.avail_out = turn.out;
        const lzma_ret result = lzma_code(&stream_, LZMA_RUN);
        turn.Advance(input, output, stream_.avail_in, stream_.avail_out);
        if (result == LZMA_OK || result == LZMA_BUF_ERROR) return Status::Progress;
        if (result == LZMA_STREAM_END) return Status::End;
        Fail(result);
        return *failed_;
    }

private:
    // Zip's LZMA header: the encoder's version (2 bytes), the length of the
    // properties (2 bytes), then the properties themselves.
    static constexpr std::size_t kHeader = 4;
    static constexpr std::size_t kMaxProperties = 16;
    static constexpr lzma_allocator kAllocator{&AllocateCounted, &FreeCounted, nullptr};

    void Fail(lzma_ret result) {
        failed_ = result == LZMA_MEM_ERROR || result == LZMA_MEMLIMIT_ERROR ? Status::NoMemory : Status::Error;
    }
    bool Result(lzma_ret result) {
        if (result != LZMA_OK) Fail(result);
        return result == LZMA_OK;
    }

    // Gathers the header and sets the decoder up; true once it is.
    bool TakeHeader(std::span<const unsigned char>& input) {
        while (!input.empty() && (headerSize_ < kHeader || headerSize_ < kHeader + PropertiesSize())) {
            header_[headerSize_++] = input.front();
            input = input.subspan(1);
            if (headerSize_ == kHeader && PropertiesSize() > kMaxProperties) {
                failed_ = Status::Error;
                return false;
            }
        }
        if (headerSize_ < kHeader || headerSize_ < kHeader + PropertiesSize()) return false;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (!Result(lzma_properties_decode(&filters[0], &kAllocator, header_ + kHeader, PropertiesSize()))) {
            return false;
        }
        const std::unique_ptr<lzma_options_lzma, decltype(&decoder_memory::Free)> options(
            static_cast<lzma_options_lzma*>(filters[0].options), &decoder_memory::Free);
        // Data can only refer back into what was already produced, and no
        // more than the entry's length is ever asked for, so a dictionary
        // larger than that is never needed.
        options->dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(
            LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(options->dict_size, length_)));
        if (lzma_raw_decoder_memusage(filters) > budget_) {
            failed_ = Status::NoMemory;
            return false;
        }
        ready_ = Result(lzma_raw_decoder(&stream_, filters));
        return ready_;
    }
    std::size_t PropertiesSize() const { return header_[2] | std::size_t{header_[3]} << 8; }

    std::uint64_t length_, budget_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    std::optional<Status> failed_;
    std::uint8_t header_[kHeader + kMaxProperties] = {};
    std::size_t headerSize_ = 0;
};
#endif

#if ZIPCGI_ZSTD
// Frames follow one another until the input ends, as the zstd tool reads
// them; the window a frame asks for is held to the budget.
class ZstdDecoder final : public StreamDecoder {
public:
    explicit ZstdDecoder(std::uint64_t budget)
        : context_(ZSTD_createDCtx_advanced(
                       {[](void* /*opaque*/, std::size_t size) { return decoder_memory::Allocate(size); },
                        &FreeCounted, nullptr}),
                   &ZSTD_freeDCtx) {
        const auto largest = static_cast<int>(std::bit_width(std::max<std::uint64_t>(budget, 1))) - 1;
        const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
        if (context_) {
            ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax,
                                   std::clamp(largest, bounds.lowerBound, bounds.upperBound));
        }
    }

    Status Decode(std::span<const unsigned char>& input, std::span<char>& output) override {
        if (!context_) return Status::NoMemory;
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        const std::size_t result = ZSTD_decompressStream(context_.get(), &out, &in);
        if (!ZSTD_isError(result)) {
            input = input.subspan(in.pos);
            output = output.subspan(out.pos);
            return Status::Progress;
        }
        // What the failing call reports as written need not have been (a
        // block that claims more than its frame's limits moves the output's
        // position over bytes never written): none of it counts.
        const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
        return code == ZSTD_error_memory_allocation || code == ZSTD_error_frameParameter_windowTooLarge
                   ? Status::NoMemory
                   : Status::Error;
    }

private:
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context_;
};
#endif

}  // namespace

std::uint64_t DecoderMemoryBudget() {
    constexpr std::uint64_t kUnlimited = sizeof(void*) >= 8 ? std::uint64_t{4} << 30 : std::uint64_t{1} << 30;
    // Read before the sandbox's filter went on, which refuses the call.
    std::uint64_t budget = kUnlimited;
    if (const std::optional<std::uint64_t> limit = AddressSpaceLimit()) budget = std::min(budget, *limit / 4);
    // No more than all answers together may have.
    if (const std::optional<std::uint64_t> shared = decoder_memory::Limit()) budget = std::min(budget, *shared);
    return budget;
}

bool CanDecode(std::uint16_t method) {
    switch (method) {
    case kDeflated:
    case kDeflate64:
#if ZIPCGI_BZIP2
    case kBzip2:
#endif
#if ZIPCGI_LZMA
    case kLzma:
    case kXz:
#endif
#if ZIPCGI_ZSTD
    case kZstd:
#endif
        return true;
    default: return false;
    }
}

std::unique_ptr<StreamDecoder> MakeDecoder(std::uint16_t method, std::uint64_t length, std::uint64_t budget) {
    (void)length;
    (void)budget;
    try {
        switch (method) {
        case kDeflated:
        case kDeflate64: {
            auto decoder = std::make_unique<DeflateOrDeflate64Decoder>(
                method == kDeflated ? Inflater::Format::Deflate : Inflater::Format::Deflate64);
            if (!decoder->charge.Take(DeflateOrDeflate64Decoder::kMemory, true)) return nullptr;
            return decoder;
        }
#if ZIPCGI_BZIP2
        case kBzip2: return std::make_unique<Bzip2Decoder>();
#endif
#if ZIPCGI_LZMA
        case kLzma: return std::make_unique<LzmaDecoder>(LzmaDecoder::Kind::ZipLzma, length, budget);
        case kXz: return std::make_unique<LzmaDecoder>(LzmaDecoder::Kind::Xz, length, budget);
#endif
#if ZIPCGI_ZSTD
        case kZstd: return std::make_unique<ZstdDecoder>(budget);
#endif
        default: return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::uint64_t RangeDecodeLimit(std::uint16_t method, std::uint64_t milliseconds) {
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    // Decoded bytes a second, the slowest of zeros, text, a tar of headers
    // and libraries, random bytes, random hex digits, random bytes below
    // 200 and random 3-byte words, each 32 or 128 MiB, on an AMD EPYC core
    // of the build machine (under load).
    std::uint64_t rate = 0;
    switch (method) {
    case kDeflated: rate = 230'000'000; break;   // random 3-byte words: 235 MB/s
    case kDeflate64: rate = 230'000'000; break;  // bytes below 200: 259 MB/s
    case kBzip2: rate = 19'000'000; break;       // bytes below 200: 19.4 MB/s
    case kLzma: rate = 17'000'000; break;        // random bytes: 17.7 MB/s
    case kZstd: rate = 750'000'000; break;       // hex digits: 784 MB/s
    case kXz: rate = 18'000'000; break;          // bytes below 200: 18.8 MB/s
    default: return kNone;
    }
    if (milliseconds == kNone) return kNone;
    return milliseconds > kNone / rate ? kNone : rate * milliseconds / 1000;
}
