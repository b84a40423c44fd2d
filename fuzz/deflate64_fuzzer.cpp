// The input is a Deflate64 stream. It is decoded whole and again in pieces
// of sizes drawn from the input itself: no call may write past its output
// span, every call with both spans non-empty must make progress, and both
// ways must give the same bytes, the same status and take the same input.
//
// A seek point marked on the way (Inflater::Mark) is decoded from again:
// from there it must give the rest of the same bytes, the same status, and
// take the same input.
//
// With ZIPCGI_DEFLATE64_SEEDS naming the folder that
// zipcgi_fuzz_deflate64_seeds wrote, every seed is first checked against
// what 7-Zip extracted from it, and an input that is the start of a seed
// must decode to the start of that output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "archive/inflater.hpp"

namespace {

// A stream can claim gigabytes (65,538 bytes for every 2 bytes of input);
// what comes after this much shows nothing new.
constexpr std::size_t kLimit = 2u << 20;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "\n==== check failed: %s\n", what.c_str());
    std::abort();
}

const char* Name(Inflater::Status status) {
    switch (status) {
    case Inflater::Status::Progress: return "Progress";
    case Inflater::Status::End: return "End";
    case Inflater::Status::Error: return "Error";
    }
    return "?";
}

struct Decoded {
    Inflater::Status status = Inflater::Status::Progress;
    std::string output;
    std::size_t consumed = 0;
    bool capped = false;  // stopped at kLimit
};

// Decodes `stream`; `seed` 0 hands over everything at once, any other
// value pieces of input and output of random sizes. From `from` when given
// (the output then starts there); with `mark`, the first point the decoder
// can mark once `markAt` bytes are decoded goes there.
Decoded Decode(std::span<const unsigned char> stream, std::uint32_t seed, const SeekPoint* from = nullptr,
               std::optional<SeekPoint>* mark = nullptr, std::uint64_t markAt = 0) {
    constexpr std::size_t kGuard = 32;
    std::mt19937 random(seed);
    const auto piece = [&](std::size_t left) {
        const std::size_t size = random() % 8 == 0 ? 1 + random() % 70'000 : 1 + random() % 64;
        return std::min(size, left);
    };
    static std::vector<char> buffer(kLimit + 1 + kGuard);  // once: a fresh one costs more than the decoding
    Inflater decoder;
    Decoded result;
    std::size_t skipped = 0;  // output before `from`
    if (from != nullptr) {
        if (!decoder.Resume(*from)) Fail("a point the decoder marked is not taken back");
        result.consumed = static_cast<std::size_t>(from->inputBit / 8);
        skipped = static_cast<std::size_t>(from->output);
    }
    for (;;) {
        const std::size_t left = stream.size() - result.consumed, room = kLimit + 1 - skipped - result.output.size();
        const std::size_t inSize = seed == 0 ? left : piece(left), outSize = seed == 0 ? room : piece(room);
        std::memset(buffer.data() + outSize, 0x5a, kGuard);
        std::span<const unsigned char> input = stream.subspan(result.consumed, inSize);
        std::span<char> output(buffer.data(), outSize);
        result.status = decoder.Step(input, output);
        if (input.data() + input.size() != stream.data() + result.consumed + inSize ||
            output.data() + output.size() != buffer.data() + outSize)
            Fail("the spans were not advanced from their front");
        for (std::size_t i = 0; i < kGuard; ++i)
            if (buffer[outSize + i] != 0x5a) Fail("wrote past the output span");
        const std::size_t used = inSize - input.size(), produced = outSize - output.size();
        result.consumed += used;
        result.output.append(buffer.data(), produced);
        if (mark != nullptr && !*mark && decoder.decoded() >= markAt) *mark = decoder.Mark();
        if (skipped + result.output.size() > kLimit) {
            result.capped = true;
            return result;
        }
        if (result.status != Inflater::Status::Progress) return result;
        if (used == 0 && produced == 0) {
            if (inSize != 0) Fail("no progress with both spans non-empty");
            return result;
        }
    }
}

struct Seed {
    std::string name, stream, expected;
};
std::vector<Seed> seeds;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* folder = std::getenv("ZIPCGI_DEFLATE64_SEEDS");
    if (folder == nullptr) return 0;
    const std::filesystem::path streams = std::filesystem::path(folder) / "deflate64";
    const std::filesystem::path expected = std::filesystem::path(folder) / "deflate64-expected";
    for (const auto& file : std::filesystem::directory_iterator(streams)) {
        Seed seed{file.path().filename().string(), ReadFile(file.path()), ReadFile(expected / file.path().filename())};
        for (std::uint32_t chunking : {0u, 1u, 2u}) {
            const Decoded decoded = Decode(Bytes(seed.stream), chunking);
            if (decoded.status != Inflater::Status::End || decoded.consumed != seed.stream.size() ||
                decoded.output != seed.expected)
                Fail("seed " + seed.name + " does not decode to what 7-Zip extracts");
        }
        seeds.push_back(std::move(seed));
    }
    std::fprintf(stderr, "deflate64 fuzzer: %zu seeds decode as 7-Zip extracts them\n", seeds.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> stream(data, size);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;

    const Decoded whole = Decode(stream, 0);
    const Decoded pieces = Decode(stream, hash | 1);
    if (whole.capped != pieces.capped) Fail("only one of the two stopped at the limit");
    if (whole.capped) {
        // The input taken by then depends on the pieces.
        if (whole.output != pieces.output) Fail("whole and in pieces give different bytes");
    } else if (whole.status != pieces.status || whole.consumed != pieces.consumed || whole.output != pieces.output) {
        Fail(std::string("whole: ") + Name(whole.status) + ", " + std::to_string(whole.output.size()) + " bytes, " +
             std::to_string(whole.consumed) + " taken; in pieces: " + Name(pieces.status) + ", " +
             std::to_string(pieces.output.size()) + " bytes, " + std::to_string(pieces.consumed) + " taken");
    }

    // From a point marked about halfway (by the bytes decoded), the rest.
    std::optional<SeekPoint> point;
    Decode(stream, hash | 1, nullptr, &point, whole.output.size() / 2);
    if (point) {
        const Decoded rest = Decode(stream, hash >> 1 | 1, &*point);
        const auto at = static_cast<std::size_t>(point->output);
        if (at > whole.output.size() || whole.output.compare(at, rest.output.size(), rest.output) != 0 ||
            (!whole.capped && (at + rest.output.size() != whole.output.size() || rest.status != whole.status ||
                               rest.consumed != whole.consumed)))
            Fail("from the point at " + std::to_string(at) + ": " + Name(rest.status) + ", " +
                 std::to_string(rest.output.size()) + " bytes, " + std::to_string(rest.consumed) + " taken");
    }

    // The start of a seed is a stream cut short: the start of its output,
    // and a wish for more.
    for (const Seed& seed : seeds) {
        if (size > seed.stream.size() || std::memcmp(seed.stream.data(), data, size) != 0) continue;
        if (size < seed.stream.size() && (whole.status != Inflater::Status::Progress || whole.consumed != size))
            Fail("the start of seed " + seed.name + " is not taken as cut short");
        if (seed.expected.compare(0, whole.output.size(), whole.output) != 0)
            Fail("the start of seed " + seed.name + " decodes to something else than 7-Zip extracts");
    }
    return 0;
}
