// Fixture archives for the tests: written through minizip's own zip writer,
// or assembled byte by byte when a test needs headers that lie.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

struct DosTime {
    unsigned year = 2008, month = 6, day = 3, hour = 14, minute = 5, second = 8;
};

struct Entry {
    std::string name;
    std::string data;
    bool deflate = false;
    DosTime time;
};

// Writes a real archive with minizip's zip writer.
void WriteZip(const std::filesystem::path& path, const std::vector<Entry>& entries);

// An entry as it will stand in a hand-assembled archive; every field that a
// test may want to falsify can be set.
struct RawEntry {
    std::string name;
    std::string stored;                  // bytes as stored (compressed if method 8)
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;               // set by MakeStored / MakeDeflated
    std::uint32_t compressedSize = 0;    // ditto
    std::uint32_t uncompressedSize = 0;  // ditto
    std::uint16_t dosTime = 0x70a4;      // 14:05:08
    std::uint16_t dosDate = 0x38c3;      // 2008-06-03
    std::optional<std::uint32_t> localOffset;  // central record's offset; default: its own
    std::string centralExtra;            // extra field of the central record only
    std::string localExtra;              // extra field of the local header only
    std::optional<std::string> localName;  // the local header's name; default: `name`
};

// A Unicode Path extra field (0x7075) that gives `utf8Name` for an entry
// whose header stores `headerName`, as 7-Zip and WinRAR write it.
std::string UnicodePathExtra(const std::string& headerName, const std::string& utf8Name, std::uint8_t version = 1);

// A zip64 extra field carrying 64-bit uncompressed and compressed sizes; the
// record's 32-bit fields must then read 0xffffffff.
std::string Zip64SizesExtra(std::uint64_t uncompressed, std::uint64_t compressed);

RawEntry MakeStored(std::string name, std::string data);
RawEntry MakeDeflated(std::string name, const std::string& data);
// A zstd entry (method 93): one frame that states no content size and asks
// for a window of 2^windowLog bytes (10 to 41), holding `data` (at most
// 128 KiB) in one raw block. A decoder that streams it needs the window.
RawEntry MakeZstdWithWindow(std::string name, const std::string& data, unsigned windowLog);

struct Layout {
    std::string prefix;   // bytes before the first local header (a stub)
    std::string suffix;   // bytes after the end record (trailing junk)
    std::optional<std::uint16_t> claimedEntries;  // entry count in the end record
    std::string comment;  // the archive comment, after the end record
    std::optional<std::uint16_t> commentLength;  // as the end record states it; default: the comment's
};

std::string AssembleZip(const std::vector<RawEntry>& entries, const Layout& layout = {});

// AssembleZip's parts, for tests that lay out an archive of their own: a
// local header with the entry's name (its data follows), a central record
// (localOffset unless the entry names one), the classic end record, and the
// zip64 end record with its locator, followed by a classic end record whose
// fields say "see zip64".
void PutLocalHeader(std::string& out, const RawEntry& entry);
void PutCentralRecord(std::string& out, const RawEntry& entry, std::uint32_t localOffset);
std::string EndRecord(std::uint16_t count, std::uint32_t directorySize, std::uint32_t directoryStart);
std::string Zip64End(std::uint64_t count, std::uint64_t directoryStart, std::uint64_t directorySize);

std::string RawDeflate(const std::string& data);

// What zlib decodes from a raw deflate stream, at most `limit` bytes, before
// the stream or its input ends or it meets data it refuses.
std::string RawInflatePrefix(const std::string& stored, std::size_t limit);

// What zlib decodes from the raw deflate stream of a gzip member (after its
// 10-byte header), at most `limit` bytes, and whether the stream came to
// the end of its final block, as a decoder that ignores the trailer takes
// for the whole.
struct InflatedMember {
    std::string data;
    bool ended = false;
};
InflatedMember InflateMember(const std::string& member, std::size_t limit);

// Bytes that do not compress, the same for the same seed.
std::string RandomBytes(std::size_t size, unsigned seed = 42);

// Little-endian fields, for tests that assemble records of their own.
void Put16(std::string& out, std::uint32_t value);
void Put32(std::string& out, std::uint32_t value);
void Put64(std::string& out, std::uint64_t value);
// Overwrites a field in place.
void Patch16(std::string& bytes, std::size_t at, std::uint16_t value);
void Patch32(std::string& bytes, std::size_t at, std::uint32_t value);
std::uint32_t Crc32(const std::string& data);

// An entry of an archive too large to hold in memory, written straight to
// its file: the stored bytes are `zeros` zero bytes, left as a hole in the
// file so that they take no disk space, followed by `tail`.
struct LargeEntry {
    std::string name;
    std::uint64_t zeros = 0;
    std::string tail;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t uncompressedSize = 0;
};

// A stored entry of `zeros` zero bytes and then `tail`, its CRC computed.
LargeEntry MakeLargeStored(std::string name, std::uint64_t zeros, std::string tail);

// A deflated entry of `zeros` zero bytes and then `tail`, compressed in a few
// milliseconds however large it is (one flushed block, repeated).
LargeEntry MakeLargeDeflated(std::string name, std::uint64_t zeros, const std::string& tail);

// A bzip2 entry (method 12) of `zeros` zero bytes in a few KiB, made in
// about a second however large: one block of zeros compressed once and its
// bits repeated, as bzip2's blocks stand each on its own. Throws when this
// build has no libbz2.
LargeEntry MakeLargeBzip2Zeros(std::string name, std::uint64_t zeros);

// Writes the archive as Python's zipfile does: every size or offset above
// `zip64Above` goes into a zip64 extra field with its 32-bit field at
// 0xffffffff, and the directory gets zip64 end records when its own offset
// or size passes that limit too.
void WriteLargeZip(const std::filesystem::path& path, const std::vector<LargeEntry>& entries,
                   std::uint64_t zip64Above = 0x7fffffff);

// The CRC-32 of `count` zero bytes followed by `tail`.
std::uint32_t Crc32OfZerosThen(std::uint64_t count, const std::string& tail);

// The folder of real-world archives that other projects wrote, read in
// place: ZIPCGI_CORPUS when set, else ../shared/zip-corpus beside the tree.
std::filesystem::path CorpusDir();

void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A worker keeps the directory index of a file only once it has been still
// for 2 s. SetTimesBack sets its access and modification times 100 s back;
// WaitUntilStill waits until its change time, which cannot be set back, is
// 3 s old. Both throw when the file cannot be looked at.
void SetTimesBack(const std::filesystem::path& path);
void WaitUntilStill(const std::filesystem::path& path);
std::string ReadFile(const std::filesystem::path& path);

// What Python's zipfile, the independent reader, reads as the body of entry
// `name`; absent when it cannot read it.
std::optional<std::string> ZipfileRead(const std::filesystem::path& archive, const std::string& name);

}  // namespace fixture
