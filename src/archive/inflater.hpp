// The program's own decoder of Deflate (zip method 8) and of Deflate64
// ("enhanced deflate", method 9), which zlib does not read. Deflate64 is
// Deflate's format with a 64 KiB window, length code 285 carrying 16 extra
// bits (lengths 3 to 65,538) and distance codes 30 and 31 (bases 32,769 and
// 49,153, 14 extra bits each). Deflate itself is its subset (code 285 is
// 258, no codes 30 and 31), read by the same code with the other tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "archive/seek_points.hpp"

// Decodes one Deflate or Deflate64 stream (raw, no zlib/gzip wrapper).
//
// It decodes ahead into a buffer of its own (the 64 KiB window and up to
// 192 KiB of decoded bytes not yet handed out) and copies from there, so it
// never reads the caller's output back and its memory is that one buffer
// and its code tables, whatever the stream holds.
class Inflater {
public:
    enum class Status { Progress, End, Error };
    enum class Format { Deflate, Deflate64 };

    // Allocates the 256 KiB buffer (std::bad_alloc when there is none).
    explicit Inflater(Format format = Format::Deflate64);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Consumes bytes from the front of `input` and writes decoded bytes to
    // the front of `output`, advancing both spans past what it used. Returns
    // End once the final block is complete and all of it has been written,
    // Error for a malformed stream once every byte decoded before the fault
    // has been written, Progress otherwise. It stops when input is exhausted
    // or output is full, and always makes progress when both spans are
    // non-empty. It consumes no byte past the end of the stream. Truncated
    // input shows as Progress with `input` empty.
    Status Step(std::span<const unsigned char>& input, std::span<char>& output);

    // Bytes decoded so far, handed out or not, from the stream's start.
    std::uint64_t decoded() const { return base_ + end_; }

    // The place decoding has reached (after every byte decoded so far), as
    // a point to start again from, when it is one: at a block's start,
    // inside a stored block, or between two symbols of a coded block. It
    // keeps the block's code lengths and the window (32 KiB for Deflate,
    // 64 KiB for Deflate64, less at the stream's start). Its CRC-32 is the
    // caller's to fill in.
    std::optional<SeekPoint> Mark() const;

    // Makes this decoder, not yet used, go on from `point`, one that Mark
    // gave for the same stream and format: the input then fed to it starts
    // at byte point.inputBit / 8 of the stream. False for a point that is
    // not one.
    bool Resume(const SeekPoint& point);

private:
    // Code tables: a primary table indexed by the next bits of the stream,
    // followed by the subtables that codes longer than it need.
    static constexpr unsigned kLitLenBits = 10;
    static constexpr unsigned kDistanceBits = 8;
    static constexpr unsigned kCodeLengthBits = 7;
    // Largest sizes a code the builder accepts can need: a subtable of s
    // bits takes at least s + 1 of the code's symbols.
    static constexpr std::size_t kLitLenTableSize = (1u << kLitLenBits) + 47 * 32 + 8;
    static constexpr std::size_t kDistanceTableSize = (1u << kDistanceBits) + 4 * 128;
    static constexpr std::size_t kCodeLengthTableSize = 1u << kCodeLengthBits;

    enum class State {
        BlockHeader,
        StoredHeader,
        Stored,
        TableHeader,
        CodeLengthCodes,
        CodeLengths,
        Symbols,
        Distance,
        Done,
        Failed,
    };
    // Why Decode returned: Continue only between DecodeSymbols and Decode.
    enum class Stop { Continue, NeedInput, Full, Finished };

    Status Run(std::span<const unsigned char>& input, std::span<char>& output);
    Stop Decode(std::span<const unsigned char>& input);
    Stop DecodeSymbols(std::span<const unsigned char>& input);
    void FastSymbols(std::span<const unsigned char>& input);
    bool Pull(std::span<const unsigned char>& input);
    bool Need(std::span<const unsigned char>& input, unsigned count);
    std::uint32_t Take(unsigned count);
    bool Next(std::span<const unsigned char>& input, const std::uint32_t* table, unsigned primaryBits,
              std::uint32_t& entry, unsigned& used);
    void EndBlock() { state_ = finalBlock_ ? State::Done : State::BlockHeader; }
    void UseFixedTables();
    bool BuildDynamicTables();
    void Fail() { state_ = State::Failed; }

    std::unique_ptr<unsigned char[]> buffer_;
    Format format_;
    std::size_t end_ = 0;      // decoded bytes in buffer_ end here
    std::size_t flushed_ = 0;  // and were handed out up to here
    std::uint64_t base_ = 0;     // decoded bytes before the buffer's start
    std::uint64_t consumed_ = 0; // input bytes taken, into bits_ or further
    unsigned skipBits_ = 0;      // bits of the first byte after a resumed point that precede it

    std::uint64_t bits_ = 0;   // the stream's next bits, first bit lowest
    unsigned bitCount_ = 0;    // valid bits in bits_; the others are zero outside the fast loop

    State state_ = State::BlockHeader;
    bool finalBlock_ = false;
    std::uint32_t storedLeft_ = 0;
    std::uint32_t matchLength_ = 0;
    unsigned litLenCount_ = 0, distanceCount_ = 0, codeLengthCount_ = 0, lengthsRead_ = 0;
    std::uint8_t lengths_[286 + 32] = {};
    std::uint8_t codeLengthLengths_[19] = {};

    const std::uint32_t* litLen_ = nullptr;
    const std::uint32_t* distance_ = nullptr;
    std::uint32_t litLenTable_[kLitLenTableSize] = {};
    std::uint32_t distanceTable_[kDistanceTableSize] = {};
    std::uint32_t codeLengthTable_[kCodeLengthTableSize] = {};
};
