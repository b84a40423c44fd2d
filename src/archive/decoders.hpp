// One streaming decoder for each compression method beyond stored data,
// behind one interface, each with its memory held to a budget: a stream
// that needs more says so (NoMemory) rather than giving anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "archive/seek_points.hpp"

class StreamDecoder {
public:
    enum class Status {
        Progress,  // more input, or more room for output, is wanted
        End,       // the stream ended, and all of it was written
        Error,     // the data is bad: nothing more comes
        NoMemory,  // the stream needs more memory than the budget, or an allocation failed
    };

    virtual ~StreamDecoder() = default;

    // Consumes bytes from the front of `input` and writes decoded bytes to
    // the front of `output`, advancing both spans past what it used. Bytes
    // decoded before a failure are written before it is answered; a call
    // with both spans non-empty makes progress or ends.
    virtual Status Decode(std::span<const unsigned char>& input, std::span<char>& output) = 0;

    // The place decoding has reached, as a point to start again from, when
    // it is one and lies at or past `least` decoded bytes; for the methods
    // HasSeekPoints takes. Its CRC-32 is the caller's to fill in.
    virtual std::optional<SeekPoint> Mark(std::uint64_t least) {
        (void)least;
        return std::nullopt;
    }

    // Makes this decoder, not yet used, go on from `point`, which Mark gave
    // for the same stream: the input then fed to it starts at byte
    // point.inputBit / 8 of the compressed data. False when it cannot.
    virtual bool Resume(const SeekPoint& point) {
        (void)point;
        return false;
    }
};

// Whether the decoder of `method` marks seek points: Deflate and Deflate64
// anywhere between symbols, zstd at the start of each frame after the
// first, xz at the start of each block after the first. (bzip2's library
// tells no block's place in the stream.)
bool HasSeekPoints(std::uint16_t method);

// How much memory one answer's decoder may take for its dictionary or
// window: a quarter of the address space the process may have
// (RLIMIT_AS, as AddressSpaceLimit() read it before the sandbox's filter
// went on), so that the program, its libraries and its buffers keep the
// rest; 4 GiB when there is no limit (1 GiB in a 32-bit build); and no
// more than the bound all decoders share (archive/decoder_memory.hpp),
// where one is set. Every decoder's allocations count against that bound.
std::uint64_t DecoderMemoryBudget();

// Whether this build decodes zip method `method` (8 Deflate, 9 Deflate64,
// 12 bzip2, 14 LZMA, 93 zstd, 95 xz; each library but zlib is optional).
bool CanDecode(std::uint16_t method);

// A decoder for a method CanDecode takes, of an entry stated to be
// `length` bytes long, within `budget` bytes; null when not even its
// first allocation can be had. `seekable`: one that marks seek points
// (xz then has a decoder of its own that walks the stream block by block).
std::unique_ptr<StreamDecoder> MakeDecoder(std::uint16_t method, std::uint64_t length, std::uint64_t budget,
                                           bool seekable = false);

// How deep into an entry of `method` a range may start, in decoded bytes,
// for the decoding up to it to cost about `milliseconds` of CPU at the
// slowest rate measured for the method (docs/speed.md). No bound for stored
// data or a method this build does not decode, nor when `milliseconds` is
// the largest value.
std::uint64_t RangeDecodeLimit(std::uint16_t method, std::uint64_t milliseconds);
