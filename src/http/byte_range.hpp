// The Range header field of a request (RFC 9110 section 14.2), as this
// program honours it: one range of bytes, or none.
#pragma once

#include <cstdint>
#include <string_view>

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

struct RangeAsked {
    enum class Kind {
        Whole,          // no Range, another unit, several ranges or a malformed one: the whole body
        Part,           // one satisfiable range: `part`
        Unsatisfiable,  // one range that lies wholly past the end
    };
    Kind kind = Kind::Whole;
    ByteRange part;
};

// Reads `field` against a body of `size` bytes: "bytes=a-b", "bytes=a-" and
// "bytes=-n", with optional whitespace around the range; a last position
// past the end is cut to it, numbers too large for 64 bits saturate.
RangeAsked ParseRange(std::string_view field, std::uint64_t size);
