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

    std::optional<SeekPoint> Mark(std::uint64_t least) override {
        return decoder_.decoded() < least ? std::nullopt : decoder_.Mark();
    }

    bool Resume(const SeekPoint& point) override { return decoder_.Resume(point); }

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
constexpr lzma_allocator kCountedLzmaAllocator{&AllocateCounted, &FreeCounted, nullptr};

// liblzma's decoders: xz's own container, and zip's LZMA (a small header,
// then raw LZMA1), which is set up once its header has come.
class LzmaDecoder final : public StreamDecoder {
public:
    enum class Kind { Xz, ZipLzma };

    LzmaDecoder(Kind kind, std::uint64_t length, std::uint64_t budget) : length_(length), budget_(budget) {
        stream_.allocator = &kCountedLzmaAllocator;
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
        if (!Result(lzma_properties_decode(&filters[0], &kCountedLzmaAllocator, header_ + kHeader, PropertiesSize()))) {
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

#if ZIPCGI_LZMA
// xz walked block by block, as liblzma's stream decoder walks it (the
// stream header, each block, the index checked against the blocks, the
// footer), so that each block's start is a place to start again from: a
// block needs nothing of what came before it but the stream's check type.
// Used where seek points are kept. From a resumed block on, the index is
// not checked (it also covers the blocks before): the entry's CRC-32 is.
class XzBlocksDecoder final : public StreamDecoder {
public:
    explicit XzBlocksDecoder(std::uint64_t budget) : budget_(budget), hash_(lzma_index_hash_init(nullptr, nullptr)) {
        // Its blocks' dictionaries count against the worker's bound as the
        // stream decoder's do.
        block_stream_.allocator = &kCountedLzmaAllocator;
        for (lzma_filter& filter : filters_) filter = {LZMA_VLI_UNKNOWN, nullptr};
    }
    ~XzBlocksDecoder() override {
        lzma_end(&block_stream_);
        if (hash_ != nullptr) lzma_index_hash_end(hash_, nullptr);
    }
    XzBlocksDecoder(const XzBlocksDecoder&) = delete;
    XzBlocksDecoder& operator=(const XzBlocksDecoder&) = delete;

    Status Decode(std::span<const unsigned char>& input, std::span<char>& output) override {
        const std::size_t before = input.size();
        const Status status = Walk(input, output);
        consumed_ += before - input.size();
        return status;
    }

    std::optional<SeekPoint> Mark(std::uint64_t least) override {
        if (phase_ != Phase::BlockStart || written_ < least || written_ == 0) return std::nullopt;
        SeekPoint point;
        point.output = written_;
        point.inputBit = consumed_ * 8;
        point.state.push_back(static_cast<unsigned char>(flags_.check));
        return point;
    }

    bool Resume(const SeekPoint& point) override {
        if (point.inputBit % 8 != 0 || point.state.size() != 1 || point.state[0] > LZMA_CHECK_ID_MAX) return false;
        flags_.version = 0;
        flags_.check = static_cast<lzma_check>(point.state[0]);
        consumed_ = point.inputBit / 8;
        written_ = point.output;
        phase_ = Phase::BlockStart;
        resumed_ = true;
        return true;
    }

private:
    enum class Phase { StreamHeader, BlockStart, BlockHeader, Block, Index, Footer, Done };

    Status Fail(Status status) {
        failed_ = status;
        return status;
    }

    // Gathers the next `size` bytes of a header; true once all are there.
    bool Gather(std::span<const unsigned char>& input, std::size_t size) {
        const std::size_t take = std::min(size - gathered_, input.size());
        std::copy_n(input.data(), take, header_ + gathered_);
        gathered_ += take;
        input = input.subspan(take);
        if (gathered_ < size) return false;
        gathered_ = 0;
        return true;
    }

    Status StartBlock() {
        block_ = lzma_block{};
        block_.version = 1;
        block_.check = flags_.check;
        block_.header_size = headerSize_;
        block_.filters = filters_;
        const lzma_ret header = lzma_block_header_decode(&block_, nullptr, header_);
        if (header != LZMA_OK) return Fail(header == LZMA_MEM_ERROR ? Status::NoMemory : Status::Error);
        const std::uint64_t memory = lzma_raw_decoder_memusage(filters_);
        const lzma_ret started = memory > budget_ ? LZMA_MEMLIMIT_ERROR : lzma_block_decoder(&block_stream_, &block_);
        // The decoder took what it needs of the filters' options.
        for (lzma_filter& filter : filters_) {
            free(filter.options);
            filter = {LZMA_VLI_UNKNOWN, nullptr};
        }
        if (started == LZMA_OK) return Status::Progress;
        return Fail(started == LZMA_MEM_ERROR || started == LZMA_MEMLIMIT_ERROR ? Status::NoMemory : Status::Error);
    }

    Status Walk(std::span<const unsigned char>& input, std::span<char>& output) {
        if (failed_) return *failed_;
        if (hash_ == nullptr) return Fail(Status::NoMemory);
        const std::size_t inputAtStart = input.size(), outputAtStart = output.size();
        for (;;) {
            switch (phase_) {
            case Phase::StreamHeader:
                if (!Gather(input, LZMA_STREAM_HEADER_SIZE)) return Status::Progress;
                if (lzma_stream_header_decode(&flags_, header_) != LZMA_OK) return Fail(Status::Error);
                phase_ = Phase::BlockStart;
                break;
            case Phase::BlockStart:
                if (input.empty()) return Status::Progress;
                if (input.front() == 0) {
                    // The index: after a resumed block it would not match.
                    if (resumed_) {
                        phase_ = Phase::Done;
                        return Status::End;
                    }
                    phase_ = Phase::Index;
                    break;
                }
                headerSize_ = lzma_block_header_size_decode(input.front());
                phase_ = Phase::BlockHeader;
                break;
            case Phase::BlockHeader:
                if (!Gather(input, headerSize_)) return Status::Progress;
                if (StartBlock() != Status::Progress) return *failed_;
                phase_ = Phase::Block;
                break;
            case Phase::Block: {
                const Turn turn(input, output);
                block_stream_.next_in = input.data();
                block_stream_.avail_in = turn.in;
                block_stream_.next_out = reinterpret_cast<std::uint8_t*>(output.data());
                block_stream_.avail_out = turn.out;
                const lzma_ret result = lzma_code(&block_stream_, LZMA_RUN);
                turn.Advance(input, output, block_stream_.avail_in, block_stream_.avail_out);
                written_ += turn.out - block_stream_.avail_out;
                if (result == LZMA_STREAM_END) {
                    if (!resumed_ && lzma_index_hash_append(hash_, lzma_block_unpadded_size(&block_),
                                                            block_.uncompressed_size) != LZMA_OK) {
                        return Fail(Status::Error);
                    }
                    // Back to the caller, who may mark the next block's start
                    // (once this call has moved: a call without progress
                    // would look to the caller as if no more could come).
                    phase_ = Phase::BlockStart;
                    if (input.size() == inputAtStart && output.size() == outputAtStart) break;
                    return Status::Progress;
                }
                if (result == LZMA_OK || result == LZMA_BUF_ERROR) return Status::Progress;
                return Fail(result == LZMA_MEM_ERROR ? Status::NoMemory : Status::Error);
            }
            case Phase::Index: {
                std::size_t used = 0;
                const lzma_ret result = lzma_index_hash_decode(hash_, input.data(), &used, input.size());
                input = input.subspan(used);
                if (result == LZMA_STREAM_END) {
                    phase_ = Phase::Footer;
                    break;
                }
                if (result == LZMA_OK || result == LZMA_BUF_ERROR) return Status::Progress;
                return Fail(Status::Error);
            }
            case Phase::Footer: {
                if (!Gather(input, LZMA_STREAM_HEADER_SIZE)) return Status::Progress;
                lzma_stream_flags footer{};
                if (lzma_stream_footer_decode(&footer, header_) != LZMA_OK ||
                    lzma_stream_flags_compare(&flags_, &footer) != LZMA_OK ||
                    footer.backward_size != lzma_index_hash_size(hash_)) {
                    return Fail(Status::Error);
                }
                phase_ = Phase::Done;
                return Status::End;
            }
            case Phase::Done: return Status::End;
            }
        }
    }

    std::uint64_t budget_;
    lzma_index_hash* hash_;
    lzma_stream block_stream_ = LZMA_STREAM_INIT;
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1];
    lzma_stream_flags flags_{};
    Phase phase_ = Phase::StreamHeader;
    std::optional<Status> failed_;
    std::uint8_t header_[1024] = {};
    std::size_t gathered_ = 0;
    std::uint32_t headerSize_ = 0;
    std::uint64_t consumed_ = 0, written_ = 0;
    bool resumed_ = false;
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
            consumed_ += in.pos;
            written_ += out.pos;
            // 0: a frame ended here, and all of it was written.
            frameEnded_ = result == 0;
            return Status::Progress;
        }
        frameEnded_ = false;
        // What the failing call reports as written need not have been (a
        // block that claims more than its frame's limits moves the output's
        // position over bytes never written): none of it counts.
        const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
        return code == ZSTD_error_memory_allocation || code == ZSTD_error_frameParameter_windowTooLarge
                   ? Status::NoMemory
                   : Status::Error;
    }

    // A frame's start needs nothing of what came before it.
    std::optional<SeekPoint> Mark(std::uint64_t least) override {
        if (!frameEnded_ || written_ < least) return std::nullopt;
        SeekPoint point;
        point.output = written_;
        point.inputBit = consumed_ * 8;
        return point;
    }

    bool Resume(const SeekPoint& point) override {
        if (point.inputBit % 8 != 0 || !point.state.empty()) return false;
        consumed_ = point.inputBit / 8;
        written_ = point.output;
        return true;
    }

private:
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context_;
    std::uint64_t consumed_ = 0, written_ = 0;
    bool frameEnded_ = false;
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

bool HasSeekPoints(std::uint16_t method) {
    switch (method) {
    case kDeflated:
    case kDeflate64:
#if ZIPCGI_LZMA
    case kXz:
#endif
#if ZIPCGI_ZSTD
    case kZstd:
#endif
        return true;
    default: return false;
    }
}

std::unique_ptr<StreamDecoder> MakeDecoder(std::uint16_t method, std::uint64_t length, std::uint64_t budget,
                                           bool seekable) {
    (void)seekable;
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
        case kXz:
            if (seekable) return std::make_unique<XzBlocksDecoder>(budget);
            return std::make_unique<LzmaDecoder>(LzmaDecoder::Kind::Xz, length, budget);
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
