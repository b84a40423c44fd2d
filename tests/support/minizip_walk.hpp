// The central directory as minizip walks it: the independent reader that
// the program's own reader is compared with, in the tests and the fuzzer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

struct WalkedEntry {
    std::string name;  // as a 256-byte buffer holds it: cut at 255 bytes and at a NUL
    std::uint64_t storedNameLength = 0;
    std::uint32_t dosDateTime = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint64_t compressedSize = 0;    // the 32-bit field: minizip on 64-bit Linux
    std::uint64_t uncompressedSize = 0;  // never takes zip64 values
};

struct Walk {
    std::vector<WalkedEntry> entries;  // the records whose information minizip read
    bool clean = true;                 // every record read, and the walk ended normally
};

// Absent when minizip does not open the file. Reads past the end of the
// file count as errors, where minizip itself would make up bytes.
std::optional<Walk> MinizipWalk(const std::filesystem::path& path);

// The same from the program's own reader, in the same terms.
std::optional<Walk> ReaderWalk(const std::filesystem::path& path);

// Compares two walks where minizip's answer is not arbitrary: names, dates,
// CRCs, methods and flags of every record, and sizes wherever minizip's
// 32-bit value is not a zip64 placeholder. Empty when they agree.
std::string WalkDifference(const Walk& minizip, const Walk& reader);

}  // namespace fixture
