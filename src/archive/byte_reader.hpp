// Little-endian fields read front to back, so that a record is parsed in
// the order its format lists them, with no offsets written by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }

    // Each read takes its bytes from the front; the caller checks size()
    // first, as a record's fixed part is checked once as a whole.
    std::uint16_t U16() { return static_cast<std::uint16_t>(Take(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
    std::uint64_t U64() { return Take(8); }

    // Splits off the next `count` bytes (fewer at the end) as a reader of their own.
    ByteReader Sub(std::size_t count) {
        const std::string_view part = bytes_.substr(0, count);
        bytes_.remove_prefix(part.size());
        return ByteReader(part);
    }

private:
    std::uint64_t Take(std::size_t count) {
        std::uint64_t value = 0;
        for (std::size_t i = count; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes_[i]);
        bytes_.remove_prefix(count);
        return value;
    }

    std::string_view bytes_;
};
