// The input is a raw Deflate stream, decoded by the program's own decoder
// (Inflater in its Deflate form), whole and in pieces of sizes
// drawn from the input, and by zlib's inflate, the reference: both must
// give the same bytes, and agree whether the stream ended, is bad, or was
// cut short; at the end they must have taken the same input.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "archive/inflater.hpp"

namespace {

// A stream can claim gigabytes (258 bytes for every 2 bits of input); what
// comes after this much shows nothing new.
constexpr std::size_t kLimit = 2u << 20;

// Cut is what remains when the input runs out before the stream ends or proves bad.
enum class Outcome { End, Error, Cut };

const char* Name(Outcome outcome) {
    switch (outcome) {
    case Outcome::End: return "End";
    case Outcome::Error: return "Error";
    case Outcome::Cut: return "Cut";
    }
    return "?";
}

// The outcome starts as Cut and is replaced only by an end or an error. Where capped is set, the
// outcome says nothing about the rest of the stream.
struct Decoded {
    Outcome outcome = Outcome::Cut;
    std::string output;
    std::size_t consumed = 0;
    bool capped = false;  // stopped at kLimit
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "\n==== check failed: %s\n", what.c_str());
    std::abort();
}

// Seed 0 hands over all the input and room at once; any other seed draws the piece sizes, the same
// ones each time for the same seed.
Decoded Own(std::span<const unsigned char> stream, std::uint32_t seed) {
    std::mt19937 random(seed);
    // About one draw in eight may reach 70,000 bytes, the others at most 64. The result is 0 only
    // when nothing is left.
    const auto piece = [&](std::size_t left) {
        const std::size_t size = random() % 8 == 0 ? 1 + random() % 70'000 : 1 + random() % 64;
        return std::min(size, left);
    };
    // One byte more than kLimit, so that output past the limit can be told from output that just
    // fills it.
    static std::vector<char> buffer(kLimit + 1);
    Inflater decoder(Inflater::Format::Deflate);
    Decoded result;
    for (;;) {
        // The room is at least 1, since the loop returns once the output is larger than kLimit.
        const std::size_t left = stream.size() - result.consumed, room = kLimit + 1 - result.output.size();
        const std::size_t inSize = seed == 0 ? left : piece(left), outSize = seed == 0 ? room : piece(room);
        std::span<const unsigned char> input = stream.subspan(result.consumed, inSize);
        std::span<char> output(buffer.data(), outSize);
        const Inflater::Status status = decoder.Step(input, output);
        // Step shortens both spans from the front: of 64 bytes given with 10 left over, 54 were
        // used, and the next round offers those 10 again.
        const std::size_t used = inSize - input.size(), produced = outSize - output.size();
        result.consumed += used;
        result.output.append(buffer.data(), produced);
        // Tested before the status, so a stream that ends on the byte past the limit still counts
        // as capped.
        if (result.output.size() > kLimit) {
            result.capped = true;
            return result;
        }
        if (status == Inflater::Status::End) result.outcome = Outcome::End;
        if (status == Inflater::Status::Error) result.outcome = Outcome::Error;
        if (status != Inflater::Status::Progress) return result;
        // A standstill is right only once all input is taken; the outcome then stays Cut.
        if (used == 0 && produced == 0) {
            if (result.consumed < stream.size()) Fail("no progress with both spans non-empty");
            return result;
        }
    }
}

Decoded Zlib(std::span<const unsigned char> stream) {
    static std::vector<unsigned char> buffer(kLimit + 1);
    z_stream z{};
    // Negative window bits make zlib expect raw Deflate, without its header and checksum.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) Fail("inflateInit2");
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    // One call is enough: it stops at the stream's end, at an error, or when input or room runs
    // out.
    const int result = inflate(&z, Z_SYNC_FLUSH);
    Decoded decoded;
    decoded.output.assign(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    decoded.consumed = stream.size() - z.avail_in;
    decoded.capped = decoded.output.size() > kLimit;
    decoded.outcome = result == Z_STREAM_END ? Outcome::End : result == Z_DATA_ERROR ? Outcome::Error : Outcome::Cut;
    inflateEnd(&z);
    return decoded;
}

void Compare(const Decoded& own, const Decoded& zlib, const char* how) {
    const std::string what = std::string(how) + ": own " + Name(own.outcome) + ", " +
                             std::to_string(own.output.size()) + " bytes, " + std::to_string(own.consumed) +
                             " taken; zlib " + Name(zlib.outcome) + ", " + std::to_string(zlib.output.size()) +
                             " bytes, " + std::to_string(zlib.consumed) + " taken";
    // A capped decode stopped early, so outcomes and input taken are not compared, only the bytes
    // both have.
    if (own.capped || zlib.capped) {
        const std::size_t common = std::min(own.output.size(), zlib.output.size());
        if (own.output.compare(0, common, zlib.output, 0, common) != 0) Fail("different bytes; " + what);
        if (own.capped != zlib.capped && std::max(own.output.size(), zlib.output.size()) <= kLimit) {
            Fail("only one reached the limit; " + what);
        }
        return;
    }
    if (own.outcome != zlib.outcome || own.output != zlib.output) Fail(what);
    // The input taken must match only at a proper end; otherwise it just appears in the message.
    if (own.outcome == Outcome::End && own.consumed != zlib.consumed) Fail("the stream ends elsewhere; " + what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> stream(data, size);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    const Decoded zlib = Zlib(stream);
    Compare(Own(stream, 0), zlib, "whole");
    // The low bit keeps the seed from being 0, which would mean whole: a hash of 6 gives 7. As the
    // hash comes from the input alone, a failing input fails again with the same pieces.
    Compare(Own(stream, hash | 1), zlib, "in pieces");
    return 0;
}
