// Little-endian fields read front to back, so that a record is parsed in
// the order its format lists them, with no offsets written by hand.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }

    // Each read takes its bytes from the front; the caller checks size()
    // first, as a record's fixed part is checked once as a whole.
    std::uint8_t U8() { return Take<std::uint8_t>(); }
    std::uint16_t U16() { return Take<std::uint16_t>(); }
    std::uint32_t U32() { return Take<std::uint32_t>(); }
    std::uint64_t U64() { return Take<std::uint64_t>(); }

    // What is left to read.
    std::string_view rest() const { return bytes_; }

    // Splits off the next `count` bytes (fewer at the end) as a reader of their own.
    ByteReader Sub(std::size_t count) {
        const std::string_view part = bytes_.substr(0, count);
        bytes_.remove_prefix(part.size());
        return ByteReader(part);
    }

private:
    // One load each: a directory of a million records is read field by
    // field, and a loop over bytes would be most of the listing's time.
    template <typename Unsigned>
    Unsigned Take() {
        Unsigned value;
        std::memcpy(&value, bytes_.data(), sizeof value);
        bytes_.remove_prefix(sizeof value);
        if constexpr (std::endian::native == std::endian::big) value = ByteSwapped(value);
        return value;
    }

    template <typename Unsigned>
    static Unsigned ByteSwapped(Unsigned value) {
        Unsigned swapped = 0;
        for (std::size_t i = 0; i < sizeof value; ++i, value >>= 8) {
            swapped = static_cast<Unsigned>((swapped << 8) | (value & 0xff));
        }
        return swapped;
    }

    std::string_view bytes_;
};
