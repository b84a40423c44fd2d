#include "archive/inflater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archives.hpp"
#include "deflate64_streams.hpp"

namespace {

using Status = Inflater::Status;
using fixture::Deflate64Writer;

// How a stream is handed to the decoder: all at once, one input byte per
// call, one output byte per call, or pieces of random sizes.
enum class Chunking { Whole, InputBytes, OutputBytes, Random };
constexpr Chunking kChunkings[] = {Chunking::Whole, Chunking::InputBytes, Chunking::OutputBytes, Chunking::Random};

const char* Name(Chunking chunking) {
    switch (chunking) {
    case Chunking::Whole: return "whole";
    case Chunking::InputBytes: return "1-byte input";
    case Chunking::OutputBytes: return "1-byte output";
    case Chunking::Random: return "random pieces";
    }
    return "?";
}

const char* Name(Status status) {
    return status == Status::End ? "End" : status == Status::Error ? "Error" : "Progress";
}

struct Decoded {
    Status status = Status::Progress;
    std::string output;
    std::size_t consumed = 0;  // input bytes the decoder took
    bool capped = false;       // stopped at the limit
};

// Runs the decoder over `stream` until it ends, fails, or wants input that
// is not there, or has produced more than `limit` bytes. Every call must
// stay inside its spans (guard bytes behind the output must survive) and
// make progress when both are non-empty.
Decoded Decode(const std::string& stream, Chunking chunking, std::size_t limit, unsigned seed = 1) {
    constexpr std::size_t kGuard = 64;
    constexpr char kGuardByte = '\x5a';
    std::mt19937 random(seed);
    const auto piece = [&](std::size_t left) -> std::size_t {
        // Mostly small pieces, some large ones.
        const std::size_t size = random() % 4 == 0 ? 1 + random() % 100'000 : 1 + random() % 40;
        return std::min(size, left);
    };
    Inflater decoder;
    Decoded result;
    std::vector<char> buffer(limit + 1 + kGuard);
    for (;;) {
        const std::size_t left = stream.size() - result.consumed;
        const std::size_t room = limit + 1 - result.output.size();
        std::size_t inSize = left, outSize = room;
        if (chunking == Chunking::InputBytes) inSize = std::min<std::size_t>(left, 1);
        if (chunking == Chunking::OutputBytes) outSize = 1;
        if (chunking == Chunking::Random) inSize = piece(left), outSize = piece(room);
        std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(outSize), kGuard, kGuardByte);
        std::span<const unsigned char> input(reinterpret_cast<const unsigned char*>(stream.data()) + result.consumed,
                                             inSize);
        std::span<char> output(buffer.data(), outSize);
        result.status = decoder.Step(input, output);

        EXPECT_EQ(input.data() + input.size(),
                  reinterpret_cast<const unsigned char*>(stream.data()) + result.consumed + inSize);
        EXPECT_EQ(output.data() + output.size(), buffer.data() + outSize);
        const std::size_t used = inSize - input.size(), produced = outSize - output.size();
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(outSize),
                                buffer.begin() + static_cast<std::ptrdiff_t>(outSize + kGuard),
                                [&](char c) { return c == kGuardByte; }))
            << "wrote past the output span";
        result.consumed += used;
        result.output.append(buffer.data(), produced);
        if (result.output.size() > limit) {
            result.capped = true;
            return result;
        }
        if (result.status != Status::Progress) break;
        if (used == 0 && produced == 0) {
            EXPECT_EQ(inSize, 0u) << "no progress with both spans non-empty";
            return result;
        }
    }
    // Once it has ended or failed it stays so, taking and writing nothing.
    char spare[16];
    std::span<const unsigned char> more(reinterpret_cast<const unsigned char*>(stream.data()) + result.consumed,
                                        stream.size() - result.consumed);
    std::span<char> output(spare, sizeof spare);
    EXPECT_EQ(Name(decoder.Step(more, output)), Name(result.status));
    EXPECT_EQ(more.size(), stream.size() - result.consumed);
    EXPECT_EQ(output.size(), sizeof spare);
    return result;
}

// Scratch folder for 7z, removed with the test.
struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("zipcgi-deflate64-" + std::to_string(getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() { std::filesystem::remove_all(path); }
};

// A valid stream must decode to exactly `expected`, consume exactly its own
// bytes (so junk is appended behind it) and end, in every chunking.
void ExpectDecodes(const std::string& stream, const std::string& expected) {
    const std::string junk = "trailing junk";
    for (Chunking chunking : kChunkings) {
        SCOPED_TRACE(Name(chunking));
        const Decoded decoded = Decode(stream + junk, chunking, expected.size() + 1000);
        EXPECT_STREQ(Name(decoded.status), "End");
        EXPECT_EQ(decoded.consumed, stream.size());
        ASSERT_EQ(decoded.output.size(), expected.size());
        EXPECT_TRUE(decoded.output == expected) << "first difference at "
                                                << std::mismatch(expected.begin(), expected.end(),
                                                                 decoded.output.begin())
                                                           .first -
                                                       expected.begin();
    }
}

TEST(Deflate64, DecodesWhat7ZipWrites) {
    Folder folder;
    const auto samples = fixture::Deflate64Samples();
    const auto entries = fixture::SevenZipDeflate64(folder.path, samples);
    ASSERT_EQ(entries.size(), samples.size());
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        ASSERT_EQ(entry.method, 9) << "7z did not use Deflate64";
        const auto sample =
            std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.first == entry.name; });
        ASSERT_NE(sample, samples.end());
        ASSERT_TRUE(entry.extracted == sample->second) << "7z x -so does not give the file back";
        ExpectDecodes(entry.stream, entry.extracted);
    }
}

// Long matches (length code 285), and distances and codes 7-Zip's encoder
// does not write; 7-Zip reads them as they were built.
TEST(Deflate64, DecodesHandMadeStreamsAs7ZipDoes) {
    Folder folder;
    for (const auto& made : fixture::HandMadeDeflate64()) {
        SCOPED_TRACE(made.name);
        ASSERT_TRUE(fixture::SevenZipDecode(folder.path, made.stream, made.expected) == made.expected);
        ExpectDecodes(made.stream, made.expected);
    }
}

// Cut short anywhere, a stream gives a prefix of its data and asks for more;
// it is never taken for a broken one.
TEST(Deflate64, TruncatedStreamsGiveAPrefixAndWantMore) {
    Folder folder;
    std::vector<std::pair<std::string, std::string>> streams;
    for (const auto& entry : fixture::SevenZipDeflate64(
             folder.path, {{"text.txt", fixture::Deflate64Samples().front().second.substr(0, 100'000)},
                           {"mixed.bin", "head " + fixture::RandomBytes(2000, 3) + std::string(5000, 'z')}}))
        streams.emplace_back(entry.stream, entry.extracted);
    for (const auto& made : fixture::HandMadeDeflate64()) streams.emplace_back(made.stream, made.expected);

    for (const auto& [stream, full] : streams) {
        std::vector<std::size_t> cuts;
        for (std::size_t cut = 0; cut < std::min<std::size_t>(stream.size(), 300); ++cut) cuts.push_back(cut);
        for (std::size_t cut = 300; cut < stream.size(); cut += 1 + cut / 7) cuts.push_back(cut);
        cuts.push_back(stream.size() - 1);
        for (std::size_t cut : cuts) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(stream.size()));
            for (Chunking chunking : {Chunking::Whole, Chunking::Random}) {
                SCOPED_TRACE(Name(chunking));
                const Decoded decoded = Decode(stream.substr(0, cut), chunking, full.size());
                ASSERT_STREQ(Name(decoded.status), "Progress");
                ASSERT_EQ(decoded.consumed, cut);
                ASSERT_TRUE(full.compare(0, decoded.output.size(), decoded.output) == 0) << "not a prefix";
            }
        }
    }
}

// Broken streams end in Error once everything decoded before the fault has
// been written, the same in every chunking.
TEST(Deflate64, BrokenStreamsEndInError) {
    struct Case {
        std::string name;
        std::string stream;
        std::string before;  // written before the fault
    };
    std::vector<Case> cases;
    const auto add = [&](std::string name, Deflate64Writer& writer, std::string before = "") {
        cases.push_back({std::move(name), writer.Finish(), std::move(before)});
    };
    const std::string window = fixture::RandomBytes(65'535, 5);
    // Code lengths of a complete code: 'a' 1 bit, end of block 2, length 3 (257) 2.
    std::vector<std::uint8_t> litLen(258, 0);
    litLen['a'] = 1, litLen[256] = 2, litLen[257] = 2;
    {
        Deflate64Writer w;
        w.BlockHeader(true, 3);
        add("block type 3", w);
    }
    {
        Deflate64Writer w;
        w.Stored(false, "ok");
        w.BlockHeader(true, 3);
        w.Bits(0, 16);
        add("block type 3 after a stored block", w, "ok");
    }
    {
        Deflate64Writer w;
        w.BlockHeader(true, 0);
        w.Bits(0, 5);
        w.Bits(5, 16), w.Bits(5, 16);
        w.FixedLiterals("hello");
        add("stored length and its complement disagree", w);
    }
    for (unsigned symbol : {286u, 287u}) {
        Deflate64Writer w;
        w.BlockHeader(true, 1);
        w.FixedLiterals("a");
        w.FixedSymbol(symbol);
        w.FixedSymbol(256);
        add("fixed code " + std::to_string(symbol), w, "a");
    }
    {
        Deflate64Writer w;
        w.BlockHeader(true, 1);
        w.FixedMatch(3, 1);
        w.FixedSymbol(256);
        add("match before any byte", w);
    }
    {
        Deflate64Writer w;
        w.BlockHeader(true, 1);
        w.FixedLiterals("ab");
        w.FixedMatch(3, 2);
        w.FixedMatch(3, 6);
        w.FixedSymbol(256);
        add("distance one past the start", w, "ababa");
    }
    {
        Deflate64Writer w;
        w.Stored(false, window);
        w.BlockHeader(true, 1);
        w.FixedMatch(65538, 65536);
        w.FixedSymbol(256);
        add("distance 65,536 after 65,535 bytes", w, window);
    }
    {
        Deflate64Writer w;
        w.BlockHeader(false, 1);
        w.FixedLiterals("x");
        w.FixedSymbol(256);
        w.BlockHeader(true, 1);
        w.FixedMatch(258, 1);
        w.FixedMatch(258, 300);
        add("distance past the start in a later block", w, "x" + std::string(258, 'x'));
    }
    {
        std::vector<std::uint8_t> tooMany(litLen);
        tooMany.resize(287);
        Deflate64Writer w;
        const auto [lit, dist] = w.DynamicBlock(true, tooMany, {1});
        w.Symbol(lit, 'a'), w.Symbol(lit, 256);
        add("287 literal/length codes", w);
    }
    {
        Deflate64Writer w;
        w.DynamicHeader(true, 257, 1, std::vector<std::uint8_t>(19, 1));
        add("oversubscribed code-length code", w);
    }
    {
        std::vector<std::uint8_t> lengths(19, 0);
        lengths[0] = 1, lengths[8] = 2;
        Deflate64Writer w;
        const auto code = w.DynamicHeader(true, 257, 1, lengths);
        for (int i = 0; i < 258; ++i) w.Symbol(code, 8);
        add("incomplete code-length code", w);
    }
    {
        // zlib refuses it too, though a one-bit distance code is fine.
        std::vector<std::uint8_t> lengths(19, 0);
        lengths[8] = 1;
        Deflate64Writer w;
        const auto code = w.DynamicHeader(true, 257, 1, lengths);
        for (int i = 0; i < 258; ++i) w.Symbol(code, 8);
        add("code-length code of a single one-bit code", w);
    }
    {
        Deflate64Writer w;
        w.DynamicHeader(true, 257, 1, std::vector<std::uint8_t>(19, 0));
        // Read as zlib reads it: every length 0, one bit each; the missing
        // end-of-block code shows once all 258 are there.
        for (int i = 0; i < 9; ++i) w.Bits(0, 32);
        add("empty code-length code", w);
    }
    // Code lengths sent with every length and repeat code, 4 or 5 bits each.
    std::vector<std::uint8_t> lengthLengths(19, 4);
    std::fill(lengthLengths.begin() + 13, lengthLengths.end(), 5);
    {
        Deflate64Writer w;
        const auto code = w.DynamicHeader(true, 257, 1, lengthLengths);
        w.Symbol(code, 16);
        w.Bits(0, 2);
        add("repeat with no length before it", w);
    }
    {
        Deflate64Writer w;
        const auto code = w.DynamicHeader(true, 258, 1, lengthLengths);
        w.Symbol(code, 18), w.Bits(127, 7);  // 138 zeros
        w.Symbol(code, 18), w.Bits(108, 7);  // 119: 257 in all
        w.Symbol(code, 17), w.Bits(0, 3);    // 3 more, with 2 left
        add("zeros past the last code length", w);
    }
    {
        std::vector<std::uint8_t> noEnd(257, 0);
        std::fill(noEnd.begin(), noEnd.begin() + 256, 8);
        Deflate64Writer w;
        w.DynamicBlock(true, noEnd, {1});
        add("no end-of-block code", w);
    }
    {
        std::vector<std::uint8_t> over(litLen);
        over['b'] = 3;
        Deflate64Writer w;
        w.DynamicBlock(true, over, {1});
        add("oversubscribed literal/length code", w);
    }
    {
        std::vector<std::uint8_t> incomplete(litLen);
        incomplete[257] = 3;
        Deflate64Writer w;
        w.DynamicBlock(true, incomplete, {1});
        add("incomplete literal/length code", w);
    }
    {
        Deflate64Writer w;
        w.DynamicBlock(true, litLen, {2, 1, 2, 1});
        add("oversubscribed distance code", w);
    }
    {
        Deflate64Writer w;
        const auto [lit, dist] = w.DynamicBlock(false, litLen, {0});
        w.Symbol(lit, 'a'), w.Symbol(lit, 'a'), w.Symbol(lit, 257);
        w.Bits(0, 8);
        add("match with no distance code", w, "aa");
    }
    {
        // One distance code of one bit is allowed (as zlib allows it); the
        // other bit is no code.
        Deflate64Writer w;
        const auto [lit, dist] = w.DynamicBlock(true, litLen, {1});
        w.Symbol(lit, 'a'), w.Symbol(lit, 257), w.Symbol(dist, 0);
        w.Symbol(lit, 257), w.Bits(1, 1);
        w.Bits(0, 8);  // the decoder takes a whole table index before it calls a code invalid
        add("the missing half of a one-code distance code", w, "aaaa");
    }
    {
        Deflate64Writer w;
        const auto [lit, dist] = w.DynamicBlock(true, litLen, {0, 0, 0, 1});
        w.Symbol(lit, 'a'), w.Symbol(lit, 'a'), w.Symbol(lit, 'a');
        w.Symbol(lit, 257), w.Symbol(dist, 3);
        w.Symbol(lit, 256);
        w.Bits(0, 1);
        add("distance past the start through a one-code distance code", w, "aaa");
    }

    for (const Case& broken : cases) {
        SCOPED_TRACE(broken.name);
        for (Chunking chunking : kChunkings) {
            SCOPED_TRACE(Name(chunking));
            const Decoded decoded = Decode(broken.stream, chunking, broken.before.size() + 1000);
            EXPECT_STREQ(Name(decoded.status), "Error");
            EXPECT_TRUE(decoded.output == broken.before) << decoded.output.size() << " bytes";
        }
    }
}

// A one-bit distance code for one distance decodes, as zlib allows it.
TEST(Deflate64, AcceptsASingleOneBitDistanceCode) {
    std::vector<std::uint8_t> litLen(258, 0);
    litLen['a'] = 1, litLen[256] = 2, litLen[257] = 2;
    Deflate64Writer w;
    const auto [lit, dist] = w.DynamicBlock(true, litLen, {0, 0, 0, 1});
    w.Symbol(lit, 'a'), w.Symbol(lit, 'a'), w.Symbol(lit, 'a'), w.Symbol(lit, 'a');
    w.Symbol(lit, 257), w.Symbol(dist, 3);
    w.Symbol(lit, 256);
    ExpectDecodes(w.Finish(), "aaaaaaa");
}

// Damaged streams (bytes changed at random) decode the same, bytes and
// status, however they are cut into pieces.
TEST(Deflate64, DamagedStreamsDecodeAlikeInAnyChunking) {
    Folder folder;
    std::vector<std::string> streams;
    for (const auto& entry : fixture::SevenZipDeflate64(
             folder.path, {{"text.txt", fixture::Deflate64Samples().front().second.substr(0, 50'000)}}))
        streams.push_back(entry.stream);
    for (const auto& made : fixture::HandMadeDeflate64()) streams.push_back(made.stream.substr(0, 4000));
    std::mt19937 random(9);
    for (const std::string& sound : streams) {
        for (int round = 0; round < 60; ++round) {
            std::string stream = sound;
            for (int flips = 1 + round % 3; flips > 0; --flips)
                stream[random() % std::min<std::size_t>(stream.size(), 2000)] ^= static_cast<char>(1 + random() % 255);
            SCOPED_TRACE("round " + std::to_string(round));
            constexpr std::size_t kLimit = 4u << 20;
            const Decoded whole = Decode(stream, Chunking::Whole, kLimit);
            for (Chunking chunking : {Chunking::InputBytes, Chunking::Random}) {
                SCOPED_TRACE(Name(chunking));
                const Decoded pieces = Decode(stream, chunking, kLimit, static_cast<unsigned>(round));
                ASSERT_EQ(pieces.capped, whole.capped);
                if (whole.capped) {
                    // How much input it took by then depends on the pieces.
                    ASSERT_TRUE(pieces.output == whole.output);
                    continue;
                }
                ASSERT_STREQ(Name(pieces.status), Name(whole.status));
                ASSERT_EQ(pieces.consumed, whole.consumed);
                ASSERT_TRUE(pieces.output == whole.output);
            }
        }
    }
}

}  // namespace
