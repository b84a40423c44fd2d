// Deflate64 streams for the decoder's tests and fuzz seeds: made by 7-Zip,
// which writes and reads that method, or written bit by bit where 7-Zip's
// encoder never goes (it makes no match longer than 257 bytes), each with
// what 7-Zip itself extracts from it: the independent reader the decoder is
// checked against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// Files whose Deflate64 form covers the format: text (dynamic blocks),
// random bytes (stored blocks), a few bytes (a fixed block), repeats
// further back than Deflate's 32 KiB, up to the whole 64 KiB window, and
// long runs.
std::vector<std::pair<std::string, std::string>> Deflate64Samples();

struct SevenZipEntry {
    std::string name;
    std::uint16_t method = 0;
    std::string stream;     // the entry's compressed bytes as the archive holds them
    std::string extracted;  // what `7z x -so` gives for it
};

// Archives `files` with `7z a -tzip -mm=Deflate64` in `folder` (which must
// exist) and reads every entry back, in the archive's order. Throws when 7z
// is missing or fails.
std::vector<SevenZipEntry> SevenZipDeflate64(const std::filesystem::path& folder,
                                             const std::vector<std::pair<std::string, std::string>>& files);

// What `7z x -so` extracts from `name` in `archive`, whatever its exit
// status (7-Zip writes what it decoded before a fault).
std::string SevenZipExtract(const std::filesystem::path& archive, const std::string& name);

// What 7-Zip extracts from `stream` as a Deflate64 entry: it is put in an
// archive in `folder` (which must exist), with `expected`'s size and CRC.
std::string SevenZipDecode(const std::filesystem::path& folder, const std::string& stream,
                           const std::string& expected);

// A canonical Huffman code, from its code lengths as a dynamic block sends
// them (0: the symbol has no code).
struct HuffmanCode {
    std::vector<std::uint8_t> lengths;
    std::vector<std::uint32_t> codes;
};
HuffmanCode Canonical(const std::vector<std::uint8_t>& lengths);

// Writes Deflate64 streams bit by bit: raw fields, and the fixed code's
// literals, lengths and distances (any length 3-65,538, any distance 1-65,536).
class Deflate64Writer {
public:
    void Bits(std::uint32_t value, unsigned count);        // first bit lowest
    void Code(std::uint32_t code, unsigned length);        // a Huffman code, first bit highest
    void BlockHeader(bool final, unsigned type) { Bits(final ? 1 : 0, 1), Bits(type, 2); }
    void Stored(bool final, const std::string& data);      // the whole block (at most 65,535 bytes)
    void FixedSymbol(unsigned symbol);                     // 0-287 in the fixed literal/length code
    void FixedLength(unsigned length);                     // the shortest code for it
    void FixedLength285(unsigned length);                  // through code 285, which takes 3-65,538
    void FixedDistance(unsigned distance);
    void FixedMatch(unsigned length, unsigned distance) { FixedLength(length), FixedDistance(distance); }
    void FixedLiterals(const std::string& text);
    void Symbol(const HuffmanCode& code, unsigned symbol) { Code(code.codes.at(symbol), code.lengths.at(symbol)); }
    // A dynamic block's header up to the code lengths: the counts and all 19
    // lengths of the code-length code, whose code it returns.
    HuffmanCode DynamicHeader(bool final, unsigned litLenCount, unsigned distanceCount,
                              const std::vector<std::uint8_t>& codeLengthLengths);
    // A whole dynamic block header whose code lengths are sent one symbol
    // each; returns the literal/length and the distance code.
    std::pair<HuffmanCode, HuffmanCode> DynamicBlock(bool final, const std::vector<std::uint8_t>& litLen,
                                                     const std::vector<std::uint8_t>& distance);
    std::string Finish();                                  // pads the last byte with zeros

private:
    std::string bytes_;
    std::uint32_t pending_ = 0;
    unsigned pendingBits_ = 0;
};

struct HandMadeStream {
    std::string name;
    std::string stream;
    std::string expected;  // what the stream holds, by construction
};

// Valid streams 7-Zip's encoder does not write: matches of 259 to 65,538
// bytes (length code 285), code 285 for short lengths, distances up to the
// full window in fixed blocks, empty and stored blocks between the others,
// and a dynamic block with 15-bit codes.
std::vector<HandMadeStream> HandMadeDeflate64();

}  // namespace fixture
