// The CRC-32 that zip records and gzip trailers carry, continued over more
// bytes: libdeflate's where the build has it, else zlib's.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>

#if ZIPCGI_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

inline std::uint32_t UpdateCrc(std::uint32_t crc, std::span<const char> bytes) {
    // libdeflate answers 0, its initial value, for a null buffer.
    if (bytes.empty()) return crc;
#if ZIPCGI_LIBDEFLATE
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
#else
    while (!bytes.empty()) {
        const std::size_t turn = std::min<std::size_t>(bytes.size(), UINT_MAX);
        crc = static_cast<std::uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(turn)));
        bytes = bytes.subspan(turn);
    }
    return crc;
#endif
}
