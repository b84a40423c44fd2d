// The input is an entry's compressed data, after a small header: which
// method (the first byte), the stated length (3 bytes) and CRC-32 (4
// bytes). It is read through EntryReader whole, in pieces of sizes drawn
// from the input, and after a Skip: all three must give the same bytes and
// ending, never more than the stated length, all of it only with a
// matching CRC-32, and with a wrong one all but the last byte.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/entry_data.hpp"
#include "archives.hpp"
#include "harness.hpp"

namespace {

constexpr std::uint16_t kMethods[] = {0, 8, 9, 12, 14, 93, 95};
constexpr std::size_t kHeader = 8;
// Enough to cross every buffer of the reader (the first piece, the
// compressed input's pieces, the one-call decoding of small entries).
constexpr std::uint32_t kLargestLength = 3u << 20;
// Allocations are held to 64 MiB in this target, as for the archive one.
constexpr std::uint64_t kBudget = 32u << 20;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "\n==== check failed: %s\n", what.c_str());
    std::abort();
}

struct Read {
    std::string bytes;
    EntryReader::Ending ending = EntryReader::Ending::Whole;
    bool skipped = true;
};

Read ReadEntry(const ZipArchive& archive, const EntryRecord& entry, std::uint64_t skip, std::uint32_t seed) {
    EntryReader reader(archive, entry, kBudget);
    Read result;
    if (skip > 0) result.skipped = reader.Skip(skip);
    std::mt19937 random(seed);
    static std::vector<char> piece(kLargestLength + 1);
    for (;;) {
        const std::size_t size = seed == 0 ? piece.size() : 1 + random() % (random() % 4 == 0 ? 200'000 : 3000);
        // A byte the reader did not write must not count: each read finds
        // other bytes in the buffer than the last one left.
        static unsigned char fill = 0;
        std::fill_n(piece.data(), std::min(size, piece.size()), static_cast<char>(fill += 0x55));
        const std::size_t got = reader.Read({piece.data(), size});
        if (got > size) Fail("more bytes than asked for");
        result.bytes.append(piece.data(), got);
        if (got < size) break;
    }
    result.ending = reader.ending();
    return result;
}

// Two reads of the same data agree: the same bytes, or where the data is
// bad, one the start of the other. How much a library gives before it
// finds the fault may depend on the room it was given: bzip2 drops what it
// wrote in the call that finds a bad block.
bool Agree(const std::string& a, const std::string& b, EntryReader::Ending ending) {
    if (ending != EntryReader::Ending::Short) return a == b;
    return a.size() < b.size() ? b.starts_with(a) : a.starts_with(b);
}

}  // namespace

extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64:detect_stack_use_after_return=1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    fixture::RawEntry raw = fixture::MakeStored("e.bin", "");
    raw.method = kMethods[data[0] % std::size(kMethods)];
    raw.uncompressedSize = (data[1] | data[2] << 8 | data[3] << 16) % (kLargestLength + 1);
    raw.crc = data[4] | data[5] << 8 | data[6] << 16 | static_cast<std::uint32_t>(data[7]) << 24;
    raw.stored.assign(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
    raw.compressedSize = static_cast<std::uint32_t>(raw.stored.size());
    static const std::string path = harness::WorkFolder() + "/entry.zip";
    fixture::WriteFile(path, fixture::AssembleZip({raw}));

    const auto archive = ZipArchive::Open(path.c_str());
    if (!archive) Fail("the assembled archive does not open");
    DirectoryWalk walk(*archive);
    const EntryRecord* record = walk.Next();
    if (record == nullptr) Fail("the assembled archive has no entry");
    const EntryRecord entry = *record;
    const std::uint64_t length = EntryReader(*archive, entry, kBudget).length();

    const Read whole = ReadEntry(*archive, entry, 0, 0);
    if (whole.bytes.size() > length) Fail("more than the stated length");
    using Ending = EntryReader::Ending;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(whole.bytes.data()), static_cast<uInt>(whole.bytes.size())));
    if (whole.ending == Ending::Whole && (whole.bytes.size() != length || (length > 0 && crc != raw.crc)))
        Fail("Whole, but not all of it or with another CRC-32");
    if (whole.ending != Ending::Whole && whole.bytes.size() >= length) Fail("all of it, but not Whole");
    if (whole.ending == Ending::BadCrc && whole.bytes.size() + 1 != length) Fail("BadCrc, but not all but the last byte");

    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    const Read pieces = ReadEntry(*archive, entry, 0, hash | 1);
    if (pieces.ending != whole.ending || !Agree(pieces.bytes, whole.bytes, whole.ending)) {
        Fail("whole and in pieces differ: " + std::to_string(whole.bytes.size()) + " bytes, ending " +
             std::to_string(static_cast<int>(whole.ending)) + "; " + std::to_string(pieces.bytes.size()) +
             " bytes, ending " + std::to_string(static_cast<int>(pieces.ending)));
    }

    // After a Skip within what came: the rest of it, the same ending (a
    // stored entry's skipped bytes are read too, for its CRC-32).
    if (!whole.bytes.empty()) {
        const std::uint64_t skip = hash % whole.bytes.size() + 1;
        const Read after = ReadEntry(*archive, entry, skip, hash >> 1 | 1);
        const std::string rest = whole.bytes.substr(static_cast<std::size_t>(skip));
        if (!after.skipped) Fail("Skip within the bytes that came failed");
        if (after.ending != whole.ending || !Agree(after.bytes, rest, whole.ending))
            Fail("Skip then Read is not the rest of a whole read: skip " + std::to_string(skip) + " of " +
                 std::to_string(whole.bytes.size()) + ", ending " + std::to_string(static_cast<int>(whole.ending)) +
                 "; then " + std::to_string(after.bytes.size()) + " bytes, ending " +
                 std::to_string(static_cast<int>(after.ending)) + ", first difference at " +
                 std::to_string(std::mismatch(after.bytes.begin(), after.bytes.end(), rest.begin(), rest.end()).first -
                                after.bytes.begin()));
    }
    return 0;
}
