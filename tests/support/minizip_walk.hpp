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
    // The program's reader took a Unicode Path name, which minizip does not
    // know: `name` is still the header's, and the reader's UTF-8 flag is its own.
    bool unicodePath = false;
};

struct Walk {
    std::vector<WalkedEntry> entries;  // the records whose information minizip read
    bool clean = true;                 // every record read, and the walk ended normally
};

// Absent when minizip does not open the file. Reads past the end of the
// file count as errors, where minizip itself would make up bytes.
std::optional<Walk> MinizipWalk(const std::filesystem::path& path);

// The same from the program's own reader, in the same terms: the names
// are the headers' own.
std::optional<Walk> ReaderWalk(const std::filesystem::path& path);

// Compares two walks where minizip's answer is not arbitrary: names, dates,
// CRCs, methods and flags of every record, and sizes wherever minizip's
// 32-bit value is not a zip64 placeholder. Empty when they agree.
// Where the readers deliberately differ, there is nothing to compare:
// minizip refuses an end record at offset 0, searches 22 bytes less of the
// file's end, takes the last end signature where the reader prefers one
// whose comment ends with the file, takes a zip64 locator from anywhere
// where the reader (as Go's archive/zip and Python's zipfile) looks right
// before the end record, and stops at a 16-bit count that wrapped; callers
// leave such archives aside (see MinizipReadsAlike).
std::string WalkDifference(const Walk& minizip, const Walk& reader);

// False where minizip's reading of the file's end is known to differ from
// the program's on purpose: more than one end signature in the searched
// stretch, or one beyond minizip's search, or at offset 0.
bool MinizipReadsAlike(const std::string& bytes);

}  // namespace fixture
