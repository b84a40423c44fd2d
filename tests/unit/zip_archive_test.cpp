// The central-directory reader against minizip, the independent reader:
// the same archives open, the same records in the same order, the walk
// stops at the same place; and what minizip gets wrong (zip64 values on
// 64-bit Linux) read right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/zip_archive.hpp"
#include "archives.hpp"
#include "minizip_walk.hpp"
#include "run_program.hpp"

namespace {

using fixture::AssembleZip;
using fixture::Layout;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::RawEntry;

std::vector<RawEntry> ThreeEntries() {
    return {MakeStored("a.txt", "alpha"), MakeDeflated("docs/b.txt", std::string(1000, 'b')), MakeStored("c/", "")};
}

class ZipArchiveTest : public ::testing::Test {
protected:
    fixture::TempDir dir;

    std::filesystem::path Write(const std::string& bytes) {
        const auto path = dir / "t.zip";
        fixture::WriteFile(path, bytes);
        return path;
    }

    // The records the reader walks, with every field.
    std::vector<EntryRecord> Records(const std::filesystem::path& path, std::vector<std::string>& names) {
        std::vector<EntryRecord> records;
        const auto archive = ZipArchive::Open(path.c_str());
        if (!archive) return records;
        DirectoryWalk walk(*archive);
        while (const EntryRecord* entry = walk.Next()) {
            names.emplace_back(entry->name);
            records.push_back(*entry);
        }
        return records;
    }
};

TEST_F(ZipArchiveTest, AgreesWithMinizipOnGeneratedArchives) {
    std::vector<RawEntry> longNames = {MakeStored(std::string(255, 'n'), "255"), MakeStored(std::string(256, 'm'), "256"),
                                       MakeStored(std::string(300, 'l'), "300"), MakeStored(std::string("nul\0in", 6), "x")};
    std::vector<RawEntry> many;
    for (int i = 0; i < 70000; ++i) many.push_back(MakeStored("e" + std::to_string(i), ""));
    const struct {
        std::string what;
        std::string bytes;
    } cases[] = {
        {"three entries", AssembleZip(ThreeEntries())},
        {"no entries behind a stub", AssembleZip({}, {.prefix = "stub"})},
        {"the bare 22-byte end record", AssembleZip({})},
        {"count of 2 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 2})},
        {"count of 5 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 5})},
        {"count of 0 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 0})},
        {"count of 0xFFFF for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 0xffff})},
        {"70000 records counted modulo 2^16", AssembleZip(many)},
        {"70000 records counted 0xFFFF", AssembleZip(many, {.claimedEntries = 0xffff})},
        {"a stub in front", AssembleZip(ThreeEntries(), {.prefix = std::string(1000, 'S')})},
        {"trailing junk", AssembleZip(ThreeEntries(), {.suffix = std::string(100, 'J')})},
        {"end record at the edge of the search", AssembleZip(ThreeEntries(), {.suffix = std::string(65513, 'J')})},
        {"end record beyond the search", AssembleZip(ThreeEntries(), {.suffix = std::string(65514, 'J')})},
        {"a fake end record in the junk", AssembleZip(ThreeEntries(), {.suffix = "PK\x05\x06" + std::string(30, 'J')})},
        {"long names and a NUL", AssembleZip(longNames)},
    };
    for (const auto& c : cases) {
        const auto path = Write(c.bytes);
        const auto minizip = fixture::MinizipWalk(path);
        const auto reader = fixture::ReaderWalk(path);
        ASSERT_EQ(minizip.has_value(), reader.has_value()) << c.what << ": opened by one reader only";
        if (minizip) {
            EXPECT_EQ(fixture::WalkDifference(*minizip, *reader), "") << c.what;
        }
    }
}

TEST_F(ZipArchiveTest, AgreesWithMinizipOnZip64EndRecords) {
    // Every value above 0 is written as zip64: minizip's 32-bit fields read
    // 0xffffffff there, which the comparison leaves aside.
    const auto path = dir / "zip64.zip";
    fixture::WriteLargeZip(path, {fixture::MakeLargeStored("a.txt", 0, "alpha"), fixture::MakeLargeStored("b.txt", 10, "b")}, 0);
    const auto minizip = fixture::MinizipWalk(path);
    const auto reader = fixture::ReaderWalk(path);
    ASSERT_TRUE(minizip && reader);
    EXPECT_EQ(fixture::WalkDifference(*minizip, *reader), "");
    ASSERT_EQ(reader->entries.size(), 2u);
    EXPECT_EQ(reader->entries[1].uncompressedSize, 11u);
}

TEST_F(ZipArchiveTest, AgreesWithMinizipOnTheCorpus) {
    const auto corpus = fixture::CorpusDir();
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    std::size_t compared = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!item.is_regular_file() || item.path().extension() == ".md") continue;
        const std::string name = item.path().lexically_relative(corpus).string();
        const auto minizip = fixture::MinizipWalk(item.path());
        const auto reader = fixture::ReaderWalk(item.path());
        EXPECT_EQ(minizip.has_value(), reader.has_value()) << name;
        // Where minizip itself stumbles, its answer is no reference.
        if (!minizip || !reader || !minizip->clean) continue;
        EXPECT_EQ(fixture::WalkDifference(*minizip, *reader), "") << name;
        ++compared;
    }
    EXPECT_GT(compared, 80u);
}

TEST_F(ZipArchiveTest, TakesZip64ValuesWhereverTheFieldStands) {
    std::string zip64;
    fixture::Put16(zip64, 0x0001);
    fixture::Put16(zip64, 28);
    fixture::Put64(zip64, 5ull << 32);  // uncompressed
    fixture::Put64(zip64, 3ull << 32);  // compressed
    fixture::Put64(zip64, 7);           // local header offset: no placeholder, so not taken
    fixture::Put32(zip64, 9);
    std::string timestamp;
    fixture::Put16(timestamp, 0x5455);
    fixture::Put16(timestamp, 5);
    timestamp += std::string(5, 't');
    const struct {
        std::string what;
        std::string extra;
        std::uint64_t uncompressed, compressed;
    } cases[] = {
        {"zip64 field first", zip64 + timestamp, 5ull << 32, 3ull << 32},
        {"zip64 field after another", timestamp + zip64, 5ull << 32, 3ull << 32},
        {"zip64 field cut after one value", timestamp + zip64.substr(0, 4 + 8), 5ull << 32, 0xffffffff},
        {"no zip64 field", timestamp, 0xffffffff, 0xffffffff},
    };
    for (const auto& c : cases) {
        RawEntry entry = MakeStored("big.bin", "data");
        entry.uncompressedSize = entry.compressedSize = 0xffffffff;
        entry.centralExtra = c.extra;
        std::vector<std::string> names;
        const auto records = Records(Write(AssembleZip({entry})), names);
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].uncompressedSize, c.uncompressed) << c.what;
        EXPECT_EQ(records[0].compressedSize, c.compressed) << c.what;
        EXPECT_EQ(records[0].localHeaderOffset, 0u) << c.what;
    }
}

TEST_F(ZipArchiveTest, ZipsOffsetAndDiskComeFromTheExtraFieldWhenTheirFieldsSaySo) {
    // As Python's zipfile writes an entry that starts past 2 GiB.
    std::string extra;
    fixture::Put16(extra, 0x0001);
    fixture::Put16(extra, 12);
    fixture::Put64(extra, 0x80000000ull);
    fixture::Put32(extra, 0);
    RawEntry entry = MakeStored("late.txt", "x");
    entry.localOffset = 0xffffffff;
    entry.centralExtra = extra;
    std::vector<std::string> names;
    const auto records = Records(Write(AssembleZip({entry})), names);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].localHeaderOffset, 0x80000000ull);
    EXPECT_EQ(records[0].uncompressedSize, 1u);
}

TEST_F(ZipArchiveTest, WalkEndsAtTheFirstDamagedRecord) {
    // The second record's signature is broken: the listing must not go on
    // to records a lookup would never reach.
    std::string bytes = AssembleZip(ThreeEntries());
    const std::size_t second = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02") + 1);
    bytes[second + 3] = 'X';
    std::vector<std::string> names;
    const auto path = Write(bytes);
    EXPECT_EQ(Records(path, names).size(), 1u);
    const auto archive = ZipArchive::Open(path.c_str());
    ASSERT_TRUE(archive);
    std::string stored;
    EXPECT_TRUE(FindEntry(*archive, "a.txt", stored));
    EXPECT_FALSE(FindEntry(*archive, "c/", stored)) << "found past the damaged record";
}

TEST_F(ZipArchiveTest, FindEntryFoldsOnlyAsciiLettersAndTakesTheFirstMatch) {
    const auto path = Write(AssembleZip({MakeStored("Docs/A.txt", "first"), MakeStored("docs/a.txt", "second"),
                                         MakeStored("\xc3\xa9t\xc3\xa9.txt", "utf8"), MakeStored(std::string(255, 'k'), "k"),
                                         MakeStored(std::string(256, 'l'), "l"), MakeStored(std::string("cut\0here", 8), "c")}));
    const auto archive = ZipArchive::Open(path.c_str());
    ASSERT_TRUE(archive);
    const struct {
        std::string query;
        std::optional<std::string> found;
    } cases[] = {
        {"docs/a.txt", "Docs/A.txt"},
        {"DOCS/A.TXT", "Docs/A.txt"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
        {"\xc3\x89t\xc3\x89.txt", std::nullopt},  // É is not é to an ASCII fold
        {std::string(255, 'K'), std::string(255, 'k')},
        {std::string(256, 'l'), std::nullopt},
        {"cut", "cut"},
        {"docs/a.tx", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string stored;
        const auto entry = FindEntry(*archive, c.query, stored);
        EXPECT_EQ(entry.has_value(), c.found.has_value()) << c.query.substr(0, 40);
        if (entry && c.found) {
            EXPECT_EQ(stored, *c.found);
        }
    }
}

}  // namespace
