/*
 * Builds zip archives for tests in three ways: through minizip, as byte strings put together in
 * memory, and as sparse files written straight to disk. For the last two, the Make functions first
 * work out an entry's stored bytes, CRC and sizes, and the caller may change those fields before
 * AssembleZip or WriteLargeZip turns them into headers. AssembleZip copies the fields as they
 * stand, so a false one reaches the archive unchanged. Huge entries are never expanded in memory:
 * one compressed block is repeated and the CRC is combined arithmetically. The remaining helpers
 * decode deflate streams, read and write files, age them, and ask Python to read an entry back.
 */
#include "archives.hpp"
#include "command.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include <zip.h>
#include <zlib.h>

#if __has_include(<bzlib.h>)
#include <bzlib.h>
#endif

namespace fixture {

void WriteZip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) throw std::runtime_error("cannot create " + path.string());
    for (const Entry& entry : entries) {
        zip_fileinfo info{};
        // minizip counts months from 0 as struct tm does, so June (6) is passed as 5; the year
        // goes in full.
        info.tmz_date = {entry.time.second, entry.time.minute, entry.time.hour,
                         entry.time.day,    entry.time.month - 1, entry.time.year};
        const int method = entry.deflate ? Z_DEFLATED : 0;
        const int level = entry.deflate ? Z_BEST_COMPRESSION : 0;
        // The three calls must run in this order for each entry, and the short circuit stops at
        // the first that fails.
        if (zipOpenNewFileInZip64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  method, level, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
                ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            // Closes the handle before throwing, since nothing else owns it.
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write entry " + entry.name);
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("cannot close " + path.string());
}

// Starts from 0, zlib's initial value, so empty data gives 0. The length is narrowed to zlib's
// 32-bit uInt, so data must stay below 4 GiB.
std::uint32_t Crc32(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Each byte is the low 8 bits of one generator output. The C++ standard fixes the sequence of
// mt19937 for a given seed, so the bytes are also the same across standard libraries.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

std::string RawDeflate(const std::string& data) {
    z_stream stream{};
    // Negative window bits ask for a raw stream with a 32 KiB window and no zlib header or
    // trailer, which is the form a zip entry of method 8 holds.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound needs the initialised stream, as the bound depends on its settings. With that
    // much room a single deflate call with Z_FINISH can complete the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Cuts the unused room off, then frees the stream before the result is examined, so that the
    // throw below leaks no zlib state.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string RawInflatePrefix(const std::string& stored, std::size_t limit) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    std::string out(limit, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
    stream.avail_in = static_cast<uInt>(stored.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call decodes all it can; it stops at the end of the stream, of the
    // input or of the room, or at the first code it cannot take.
    inflate(&stream, Z_SYNC_FLUSH);
    // total_out counts what was really decoded, so damaged or truncated input still yields the
    // bytes before the trouble, without the zero fill after them.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

InflatedMember InflateMember(const std::string& member, std::size_t limit) {
    InflatedMember inflated;
    // Too short to hold the fixed gzip header: the result is empty and not ended. The header's
    // flags are not read, so the deflate stream must start right at offset 10, with no optional
    // name or comment before it.
    if (member.size() < 10) return inflated;
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    // The extra byte of room shows when there is more than `limit`: with a limit of 100, a stream
    // of 100 bytes gives 100, while one of 5000 gives 101 and is not marked as ended.
    inflated.data.assign(limit + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + 10));
    stream.avail_in = static_cast<uInt>(member.size() - 10);
    stream.next_out = reinterpret_cast<Bytef*>(inflated.data.data());
    stream.avail_out = static_cast<uInt>(inflated.data.size());
    inflated.ended = inflate(&stream, Z_SYNC_FLUSH) == Z_STREAM_END;
    inflated.data.resize(stream.total_out);
    inflateEnd(&stream);
    return inflated;
}

RawEntry MakeStored(std::string name, std::string data) {
    RawEntry entry;
    entry.name = std::move(name);
    entry.crc = Crc32(data);
    entry.compressedSize = entry.uncompressedSize = static_cast<std::uint32_t>(data.size());
    // Moved last, because the CRC and the sizes above are still taken from `data`.
    entry.stored = std::move(data);
    return entry;
}

RawEntry MakeDeflated(std::string name, const std::string& data) {
    RawEntry entry;
    entry.name = std::move(name);
    entry.method = 8;
    // The CRC and the uncompressed size describe the plain data, while compressedSize describes
    // the deflated bytes.
    entry.crc = Crc32(data);
    entry.stored = RawDeflate(data);
    entry.compressedSize = static_cast<std::uint32_t>(entry.stored.size());
    entry.uncompressedSize = static_cast<std::uint32_t>(data.size());
    return entry;
}

RawEntry MakeZstdWithWindow(std::string name, const std::string& data, unsigned windowLog) {
    // Takes the CRC and the uncompressed size of the plain data from MakeStored; the method, the
    // stored bytes and the compressed size are then replaced by those of the zstd frame.
    RawEntry entry = MakeStored(std::move(name), data);
    entry.method = 93;
    entry.stored.clear();
    Put32(entry.stored, 0xFD2FB528);  // the frame's magic number
    // No content size, no single segment, no checksum, no dictionary; the
    // window descriptor's exponent, with a mantissa of 0.
    entry.stored += '\0';
    // The exponent sits in the upper five bits and counts from 2^10: a windowLog of 27 gives 17 <<
    // 3 = 0x88. Five bits hold 0 to 31, hence the range of 10 to 41.
    entry.stored += static_cast<char>((windowLog - 10) << 3);
    // The last block, raw, of the data's size (3 bytes).
    const std::uint32_t block = 1 | static_cast<std::uint32_t>(data.size()) << 3;
    // The block header is little-endian: bit 0 marks the last block, bits 1 and 2 are 0 for a raw
    // block, and the size starts at bit 3. For 5 bytes of data the value is 1 | 40 = 41, written
    // as 29 00 00.
    for (int i = 0; i < 3; ++i) entry.stored += static_cast<char>(block >> (8 * i) & 0xff);
    entry.stored += data;
    entry.compressedSize = static_cast<std::uint32_t>(entry.stored.size());
    return entry;
}

// Keeps only the low 16 bits, so 0x12345 is written as 45 23. Callers that pass a longer length or
// count lose its upper part.
void Put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

// The low half goes first, so the signature 0x04034b50 comes out as 50 4b 03 04, the familiar "PK"
// and two more bytes.
void Put32(std::string& out, std::uint32_t value) {
    Put16(out, value & 0xffff);
    Put16(out, value >> 16);
}

void Put64(std::string& out, std::uint64_t value) {
    Put32(out, static_cast<std::uint32_t>(value));
    Put32(out, static_cast<std::uint32_t>(value >> 32));
}

// Overwrites two bytes and never grows the string; at + 1 must already be a valid index, as
// operator[] does not check it.
void Patch16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void Patch32(std::string& bytes, std::size_t at, std::uint32_t value) {
    Patch16(bytes, at, static_cast<std::uint16_t>(value & 0xffff));
    Patch16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

namespace {

// The fields a local header and a central record share, from "version
// needed" through the extra field's length.
void PutCommon(std::string& out, const RawEntry& entry, std::size_t nameLength, std::size_t extraLength) {
    // Version 2.0, the one that brought deflate. The 26 bytes written from here on come from the
    // entry's fields, not from its stored bytes, so false sizes or CRCs pass through. The name
    // length is a parameter because the local name may differ from the central one.
    Put16(out, 20);
    Put16(out, entry.flags);
    Put16(out, entry.method);
    Put16(out, entry.dosTime);
    Put16(out, entry.dosDate);
    Put32(out, entry.crc);
    Put32(out, entry.compressedSize);
    Put32(out, entry.uncompressedSize);
    Put16(out, static_cast<std::uint32_t>(nameLength));
    Put16(out, static_cast<std::uint32_t>(extraLength));
}

}  // namespace

void PutLocalHeader(std::string& out, const RawEntry& entry) {
    Put32(out, 0x04034b50);
    // value_or returns a temporary string, whose life this reference extends to the end of the
    // function.
    const std::string& name = entry.localName.value_or(entry.name);
    PutCommon(out, entry, name.size(), entry.localExtra.size());
    out += name;
    out += entry.localExtra;
}

void PutCentralRecord(std::string& out, const RawEntry& entry, std::uint32_t localOffset) {
    Put32(out, 0x02014b50);
    Put16(out, 20);  // version made by
    PutCommon(out, entry, entry.name.size(), entry.centralExtra.size());
    Put16(out, 0);   // comment length
    Put16(out, 0);   // disk number
    Put16(out, 0);   // internal attributes
    Put32(out, 0);   // external attributes
    // An offset set on the entry wins over the true one, which lets a record point anywhere, such
    // as at another entry's header.
    Put32(out, entry.localOffset.value_or(localOffset));
    out += entry.name;
    out += entry.centralExtra;
}

// Yields 22 bytes with the comment length as the last two; AssembleZip relies on that position
// when it patches the length. The count is written twice, for this disk and for the whole archive.
std::string EndRecord(std::uint16_t count, std::uint32_t directorySize, std::uint32_t directoryStart) {
    std::string out;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, count);
    Put16(out, count);
    Put32(out, directorySize);
    Put32(out, directoryStart);
    Put16(out, 0);  // comment length
    return out;
}

std::string Zip64End(std::uint64_t count, std::uint64_t start, std::uint64_t size) {
    std::string out;
    // The locator gives this position for the zip64 record, so the returned bytes must be placed
    // directly after the directory. With a start of 1000 and a size of 200 they belong at offset
    // 1200.
    const std::uint64_t zip64End = start + size;
    Put32(out, 0x06064b50);
    // The record takes 56 bytes, and its size field leaves out the signature and itself: 56 - 4 -
    // 8 = 44.
    Put64(out, 44);  // size of the rest of this record
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, size);
    Put64(out, start);
    // The locator: the disk that holds the zip64 record, the record's offset and the number of
    // disks.
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, zip64End);
    Put32(out, 1);
    return out + EndRecord(0xffff, 0xffffffff, 0xffffffff);
}

std::string AssembleZip(const std::vector<RawEntry>& entries, const Layout& layout) {
    std::string out = layout.prefix;
    std::vector<std::uint32_t> offsets;
    for (const RawEntry& entry : entries) {
        // Offsets count from the start of the whole output, prefix included: after a 100-byte stub
        // the first entry is at 100.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        PutLocalHeader(out, entry);
        // All stored bytes go in, whatever compressedSize claims, so a false size does not shift
        // the true offsets of later entries.
        out += entry.stored;
    }
    const auto directoryStart = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries.size(); ++i) PutCentralRecord(out, entries[i], offsets[i]);
    const auto directorySize = static_cast<std::uint32_t>(out.size()) - directoryStart;
    // Only the stated count changes; the directory still holds a record for each entry.
    const std::uint16_t count = layout.claimedEntries.value_or(static_cast<std::uint16_t>(entries.size()));
    std::string end = EndRecord(count, directorySize, directoryStart);
    // Overwrites the 0 that EndRecord left as comment length. The comment itself is appended in
    // full, so a stated length can fall short of it or run past the end of the file.
    Patch16(end, end.size() - 2, layout.commentLength.value_or(static_cast<std::uint16_t>(layout.comment.size())));
    return out + end + layout.comment + layout.suffix;
}

std::string UnicodePathExtra(const std::string& headerName, const std::string& utf8Name, std::uint8_t version) {
    std::string extra;
    Put16(extra, 0x7075);
    // 5 is the version byte plus the 4-byte CRC; a 6-byte name gives 11.
    Put16(extra, static_cast<std::uint32_t>(5 + utf8Name.size()));
    extra += static_cast<char>(version);
    // The CRC covers the name in the header, not the UTF-8 one, so that a reader can tell whether
    // the header's name was changed after the field was written.
    Put32(extra, Crc32(headerName));
    return extra + utf8Name;
}

std::string Zip64SizesExtra(std::uint64_t uncompressed, std::uint64_t compressed) {
    std::string extra;
    Put16(extra, 0x0001);
    Put16(extra, 16);
    Put64(extra, uncompressed);
    Put64(extra, compressed);
    return extra;
}

// Walks the bits of `count`, so the work grows with its number of bits and not with its size. For
// 5 zeros it takes the CRC of 1 zero, skips 2, and joins the CRC of 4. A count of 0 leaves the
// plain CRC of `tail`.
std::uint32_t Crc32OfZerosThen(std::uint64_t count, const std::string& tail) {
    // The CRC of 2^k zero bytes for growing k, combined for each set bit.
    const std::string block(1, '\0');
    uLong zeros = crc32(0, reinterpret_cast<const Bytef*>(block.data()), 1);
    uLong crc = 0;
    bool any = false;
    // On entry to each round `zeros` is the CRC of `length` zero bytes; joining it with itself at
    // the end of the round doubles that run, in step with the shift of `length`.
    for (std::uint64_t length = 1; count != 0; count >>= 1, length <<= 1) {
        if ((count & 1) != 0) {
            // The first set bit takes its piece as it is, and later ones are appended. As all
            // pieces are zeros, it does not matter that the short ones come first.
            crc = any ? crc32_combine64(crc, zeros, static_cast<z_off64_t>(length)) : zeros;
            any = true;
        }
        zeros = crc32_combine64(zeros, zeros, static_cast<z_off64_t>(length));
    }
    return static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())));
}

LargeEntry MakeLargeStored(std::string name, std::uint64_t zeros, std::string tail) {
    LargeEntry entry{std::move(name), zeros, std::move(tail)};
    // Reads entry.tail, since the parameter has been moved from by now.
    entry.crc = Crc32OfZerosThen(zeros, entry.tail);
    entry.uncompressedSize = zeros + entry.tail.size();
    return entry;
}

LargeEntry MakeLargeDeflated(std::string name, std::uint64_t zeros, const std::string& tail) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // A full flush leaves a block that refers to nothing before it, so the
    // bytes of one block of zeros stand for any number of them in a row.
    const auto pass = [&](const std::string& data, int flush) {
        // The bound is meant for finishing a stream; the 64 bytes leave room for the marker that a
        // flush adds.
        std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, flush);
        // total_out would add up both passes over the shared stream, so the length of this pass
        // comes from the room left.
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    constexpr std::uint64_t kBlock = 1 << 20;
    // The full flush also ends on a byte boundary, which lets whole copies be joined as plain
    // strings.
    const std::string block = pass(std::string(kBlock, '\0'), Z_FULL_FLUSH);
    std::string compressed;
    for (std::uint64_t i = 0; i < zeros / kBlock; ++i) compressed += block;
    // The remainder must come last, since Z_FINISH sets the final-block bit that ends the stream.
    // For 5 MiB and 3 zeros, five copies precede 3 zeros and the tail. It is compressed after the
    // flush and so refers to nothing in the block, even when no copy was added.
    compressed += pass(std::string(zeros % kBlock, '\0') + tail, Z_FINISH);
    deflateEnd(&stream);

    // The hole is 0 long: here the entry's zeros exist only in compressed form, and all stored
    // bytes are in `tail`. The CRC and the size below still describe the plain contents.
    LargeEntry entry{std::move(name), 0, std::move(compressed), 8};
    entry.crc = Crc32OfZerosThen(zeros, tail);
    entry.uncompressedSize = zeros + tail.size();
    return entry;
}

#if __has_include(<bzlib.h>)
namespace {

// A string of bits, the first in each byte its most significant, as bzip2
// writes them.
struct Bits {
    std::string bytes;
    // Counted in bits. Those of the last byte not yet pushed stay 0, which pads the stream to a
    // whole byte.
    std::uint64_t size = 0;

    void Push(unsigned bit) {
        if (size % 8 == 0) bytes += '\0';
        // Bit 0 of a byte is 0x80, bit 3 is 0x10.
        if (bit != 0) bytes.back() = static_cast<char>(bytes.back() | (0x80 >> (size % 8)));
        ++size;
    }
    // Sends the low `count` bits, highest first: the value 5 with a count of 3 pushes 1, 0, 1.
    void Push(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) Push(static_cast<unsigned>((value >> i) & 1));
    }
};

// Reads back in the order Bits writes. Position 10 is in byte 1, shifted right by 7 - 2 = 5. The
// whole range must lie within `bytes`, and `count` must not exceed 64.
std::uint64_t BitsAt(const std::string& bytes, std::uint64_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++at) value = value << 1 | ((static_cast<unsigned char>(bytes[at / 8]) >> (7 - at % 8)) & 1);
    return value;
}

// These 48-bit markers open a block and the end of a bzip2 stream. Blocks are not aligned to
// bytes, so the end marker has to be looked for bit by bit.
constexpr std::uint64_t kBlockMagic = 0x314159265359, kEndMagic = 0x177245385090;

// The one block of `count` zeros compressed as a stream of its own: its
// bits after the stream header up to the end marker, and its CRC.
std::pair<std::string, std::uint64_t> OneBlockOfZeros(std::uint64_t count, std::uint32_t& crc) {
    std::string plain(count, '\0');
    std::string packed(count / 100 + 1024, '\0');
    auto size = static_cast<unsigned>(packed.size());
    // Level 9 must agree with the "BZh9" header that MakeLargeBzip2Zeros writes, which tells a
    // decoder how large a block may be.
    if (BZ2_bzBuffToBuffCompress(packed.data(), &size, plain.data(), static_cast<unsigned>(plain.size()), 9, 0, 0) !=
        BZ_OK) {
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    }
    packed.resize(size);
    // The end marker, its CRC and up to 7 bits of padding end the stream.
    std::uint64_t end = packed.size() * 8 - 80;
    while (BitsAt(packed, end, 48) != kEndMagic) --end;
    // A block's marker follows the 32-bit stream header, and its 32-bit CRC follows that, so the
    // end marker cannot come before bit 112 if there is a block.
    if (BitsAt(packed, 32, 48) != kBlockMagic || end < 32 + 80) throw std::runtime_error("not one bzip2 block");
    crc = static_cast<std::uint32_t>(BitsAt(packed, 32 + 48, 32));
    return {packed, end};
}

}  // namespace

// For 100,000,000 zeros this joins two blocks of 40,000,000 and one of 20,000,000. For 0 it writes
// no block, just the stream header and the end marker with a combined CRC of 0.
LargeEntry MakeLargeBzip2Zeros(std::string name, std::uint64_t zeros) {
    // Well below a block's room (900 kB after bzip2's run-length stage,
    // which holds some 45 MB of zeros).
    constexpr std::uint64_t kBlock = 40'000'000;
    Bits stream;
    stream.Push(0x425a6839, 32);  // "BZh9"
    std::uint32_t combined = 0;
    const auto add = [&](const std::pair<std::string, std::uint64_t>& block, std::uint32_t crc, std::uint64_t times) {
        for (std::uint64_t i = 0; i < times; ++i) {
            // Skips the block's own 32-bit stream header. The copy goes bit by bit because each
            // repetition may start at another position within a byte.
            for (std::uint64_t at = 32; at < block.second; ++at) stream.Push(static_cast<unsigned>(BitsAt(block.first, at, 1)));
            // The stream's CRC is rotated left by one bit and XORed with the block's, once for
            // every block in order; repeated blocks cannot share one step.
            combined = ((combined << 1) | (combined >> 31)) ^ crc;
        }
    };
    std::uint32_t crc = 0;
    if (zeros >= kBlock) {
        // Sets `crc` through the reference, so it has to run before add reads the value.
        const auto full = OneBlockOfZeros(kBlock, crc);
        add(full, crc, zeros / kBlock);
    }
    if (zeros % kBlock != 0) {
        const auto rest = OneBlockOfZeros(zeros % kBlock, crc);
        add(rest, crc, 1);
    }
    stream.Push(kEndMagic, 48);
    stream.Push(combined, 32);
    LargeEntry entry{std::move(name), 0, std::move(stream.bytes), 12};
    // The zip CRC of the plain zeros, apart from bzip2's own checksums inside the stream.
    entry.crc = Crc32OfZerosThen(zeros, "");
    entry.uncompressedSize = zeros;
    return entry;
}
#else
// Keeps the same signature, so tests still build without the library and fail only when they call
// it.
LargeEntry MakeLargeBzip2Zeros(std::string, std::uint64_t) { throw std::runtime_error("built without libbz2"); }
#endif

void WriteLargeZip(const std::filesystem::path& path, const std::vector<LargeEntry>& entries,
                   std::uint64_t zip64Above) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::uint64_t at = 0;
    const auto emit = [&](const std::string& bytes) {
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        at += bytes.size();
    };
    // A value equal to the limit is still written as it is; only a larger one becomes the marker.
    // The central extra field below uses the same test, so markers and 64-bit values match.
    const auto field32 = [&](std::uint64_t value) {
        return value > zip64Above ? 0xffffffffu : static_cast<std::uint32_t>(value);
    };
    std::vector<std::uint64_t> offsets;
    for (const LargeEntry& entry : entries) {
        offsets.push_back(at);
        const std::uint64_t stored = entry.zeros + entry.tail.size();
        // The local header takes both sizes to zip64 as soon as one is too large, while a central
        // record decides for each field on its own.
        const bool large = stored > zip64Above || entry.uncompressedSize > zip64Above;
        std::string header;
        Put32(header, 0x04034b50);
        Put16(header, large ? 45 : 20);
        Put16(header, 0);
        Put16(header, entry.method);
        // One 32-bit write fills two fields: the low half is the DOS time, the high half the date.
        Put32(header, 0x38c370a4);  // 2008-06-03 14:05:08
        Put32(header, entry.crc);
        Put32(header, large ? 0xffffffffu : static_cast<std::uint32_t>(stored));
        Put32(header, large ? 0xffffffffu : static_cast<std::uint32_t>(entry.uncompressedSize));
        Put16(header, static_cast<std::uint32_t>(entry.name.size()));
        // 4 bytes of tag and length, then two 8-byte sizes.
        Put16(header, large ? 20 : 0);
        header += entry.name;
        if (large) {
            Put16(header, 0x0001);
            Put16(header, 16);
            Put64(header, entry.uncompressedSize);
            Put64(header, stored);
        }
        emit(header);
        // The zeros stay a hole: the file only grows past them.
        at += entry.zeros;
        // Seeking past the end writes nothing; the next write makes the gap real. That holds even
        // for an empty tail, because the directory follows.
        file.seekp(static_cast<std::streamoff>(at));
        emit(entry.tail);
    }
    const std::uint64_t directoryStart = at;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LargeEntry& entry = entries[i];
        const std::uint64_t stored = entry.zeros + entry.tail.size();
        std::string extra;
        // The order is fixed by the format, as a reader assigns the values in turn to the fields
        // that hold the marker. With the default limit, a stored entry of 3 GiB at offset 0 gets
        // two values here, and its offset stays in the 32-bit field.
        for (const std::uint64_t value : {entry.uncompressedSize, stored, offsets[i]}) {
            if (value > zip64Above) Put64(extra, value);
        }
        if (!extra.empty()) {
            std::string field;
            Put16(field, 0x0001);
            Put16(field, static_cast<std::uint32_t>(extra.size()));
            extra = field + extra;
        }
        std::string record;
        Put32(record, 0x02014b50);
        Put16(record, 45);
        Put16(record, extra.empty() ? 20 : 45);
        Put16(record, 0);
        Put16(record, entry.method);
        Put32(record, 0x38c370a4);
        Put32(record, entry.crc);
        Put32(record, field32(stored));
        Put32(record, field32(entry.uncompressedSize));
        Put16(record, static_cast<std::uint32_t>(entry.name.size()));
        Put16(record, static_cast<std::uint32_t>(extra.size()));
        Put16(record, 0);
        Put16(record, 0);
        Put16(record, 0);
        Put32(record, 0);
        Put32(record, field32(offsets[i]));
        emit(record + entry.name + extra);
    }
    const std::uint64_t directorySize = at - directoryStart;
    std::string end;
    // A count of 0xffff is itself the marker for zip64, so the extra records are needed from that
    // number on, not just above it.
    if (directoryStart > zip64Above || directorySize > zip64Above || entries.size() >= 0xffff) {
        // `end` is emitted in one piece later, so `at` is still the offset of its first byte,
        // where the zip64 record will stand.
        const std::uint64_t zip64End = at;
        Put32(end, 0x06064b50);
        Put64(end, 44);
        Put16(end, 45);
        Put16(end, 45);
        Put32(end, 0);
        Put32(end, 0);
        Put64(end, entries.size());
        Put64(end, entries.size());
        Put64(end, directorySize);
        Put64(end, directoryStart);
        Put32(end, 0x07064b50);
        Put32(end, 0);
        Put64(end, zip64End);
        Put32(end, 1);
    }
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(entries.size(), 0xffff));
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, count);
    Put16(end, count);
    Put32(end, field32(directorySize));
    Put32(end, field32(directoryStart));
    Put16(end, 0);
    emit(end);
    // A failed open, seek or write leaves the stream in a failed state, so one look here covers
    // the earlier calls too.
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path CorpusDir() {
    const char* dir = std::getenv("ZIPCGI_CORPUS");
    // A variable that is set but empty counts as not set.
    return dir != nullptr && *dir != '\0' ? dir : ZIPCGI_CORPUS_DIR;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Changing these times sets the file's change time to now, so call this before WaitUntilStill, and
// after the last write, which would renew the modification time.
void SetTimesBack(const std::filesystem::path& path) {
    const timespec back{static_cast<time_t>(std::time(nullptr) - 100), 0};
    const timespec times[2] = {back, back};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the times of " + path.string());
}

// Looks at the change time once, so a change made during the wait goes unnoticed. Both clocks
// count whole seconds: for a change at 100.9 the wait ends at 103.0, after 2.1 s, whereas adding
// only 2 would end it after 1.1 s.
void WaitUntilStill(const std::filesystem::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
    while (std::time(nullptr) < status.st_ctim.tv_sec + 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::optional<std::string> ZipfileRead(const std::filesystem::path& archive, const std::string& name) {
    const std::string command = "python3 -c 'import sys, zipfile; sys.stdout.buffer.write("
                                "zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' '" +
                                archive.string() + "' '" + name + "'";
    CommandResult result = RunCommand(command);
    // An exception in Python, for a missing name or a CRC that does not match, ends the
    // interpreter with a nonzero status and so gives no value. An empty entry gives an empty
    // string instead.
    return result.status == 0 ? std::optional(std::move(result.out)) : std::nullopt;
}

}  // namespace fixture
