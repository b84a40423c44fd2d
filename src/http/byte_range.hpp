// The Range header field of a request (RFC 9110 section 14.2), as this
// program honours it: a set of byte ranges, or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

struct RangeAsked {
    enum class Kind {
        Whole,          // no Range, another unit, a malformed one, too many parts, or an empty body: the whole body
        Parts,          // satisfiable ranges: `parts`
        Unsatisfiable,  // every range lies wholly past the end
    };
    Kind kind = Kind::Whole;
    // Ascending, and apart: overlapping and adjacent ranges merged, those
    // past the end left out. One part or several.
    std::vector<ByteRange> parts;
};

// More parts than this after merging, or more ranges than kMostRangesRead
// in the field: the whole body, as Apache does past its MaxRanges. No
// client asks for so many; each part costs its own header lines.
inline constexpr std::size_t kMostRangeParts = 16;
inline constexpr std::size_t kMostRangesRead = 256;

// Reads `field` against a body of `size` bytes: a list of "a-b", "a-" and
// "-n", with optional whitespace around each; a last position past the end
// is cut to it, numbers too large for 64 bits saturate. A body of no bytes
// is always answered whole, as nginx and Apache answer "bytes=0-" there.
RangeAsked ParseRange(std::string_view field, std::uint64_t size);
