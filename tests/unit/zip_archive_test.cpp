// The central-directory reader against minizip, the independent reader:
// the same archives open, the same records in the same order, the walk
// stops at the same place; what minizip gets wrong (zip64 values on 64-bit
// Linux) read right; and where minizip refuses what Python's zipfile, Go's
// archive/zip and bsdtar read (the file's end, a count that wrapped, names
// in a Unicode Path field), the reader reads as they do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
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

// Flips the final signature byte of the last central-directory record, so the directory's length
// and count stay the same while a walk loses just that record. The string must contain at least
// one such record: rfind's npos is not checked, and npos + 3 would wrap round to byte 2.
std::string LastRecordDamaged(std::string bytes) {
    bytes[bytes.rfind("PK\x01\x02") + 3] = 'X';
    return bytes;
}

// One stored file, one deflated file and one empty entry whose name ends in a slash. The tests
// below rely on the count of 3 and on the order: the damage test expects "a.txt" before the broken
// record and "c/" after it.
std::vector<RawEntry> ThreeEntries() {
    return {MakeStored("a.txt", "alpha"), MakeDeflated("docs/b.txt", std::string(1000, 'b')), MakeStored("c/", "")};
}

class ZipArchiveTest : public ::testing::Test {
protected:
    fixture::TempDir dir;

    // Every call overwrites the same t.zip, so a test that loops over cases must be done with one
    // case's archive before it writes the next.
    std::filesystem::path Write(const std::string& bytes) {
        const auto path = dir / "t.zip";
        fixture::WriteFile(path, bytes);
        return path;
    }

    // The records the reader walks, with every field.
    std::vector<EntryRecord> Records(const std::filesystem::path& path, std::vector<std::string>& names) {
        // An archive that does not open and one without records both give an empty vector; tests
        // that care about the difference call ZipArchive::Open themselves. The archive and the
        // walk end with this function, which is why names are copied into the caller's strings.
        // Names are appended, so callers pass a fresh vector.
        std::vector<EntryRecord> records;
        const auto archive = ZipArchive::Open(path.c_str());
        if (!archive) return records;
        DirectoryWalk walk(*archive);
        // A null pointer ends the walk, both at the directory's end and at a damaged record. The
        // record is copied before Next is called again.
        while (const EntryRecord* entry = walk.Next()) {
            names.emplace_back(entry->name);
            records.push_back(*entry);
        }
        return records;
    }
};

TEST_F(ZipArchiveTest, AgreesWithMinizipOnGeneratedArchives) {
    // Lengths on both sides of 255 and 256 bytes, and a name with a NUL inside. The explicit
    // length 6 keeps the part after the NUL, which a plain literal would lose.
    std::vector<RawEntry> longNames = {MakeStored(std::string(255, 'n'), "255"), MakeStored(std::string(256, 'm'), "256"),
                                       MakeStored(std::string(300, 'l'), "300"), MakeStored(std::string("nul\0in", 6), "x")};
    std::vector<RawEntry> many;
    // More entries than a 16-bit count can hold, since 65,535 is its largest value.
    for (int i = 0; i < 70000; ++i) many.push_back(MakeStored("e" + std::to_string(i), ""));
    // Claimed counts below, above and at the 16-bit limit, bytes before and after the archive, and
    // odd names. In the case at the edge of the search, 65,513 bytes of junk and the 22-byte end
    // record put its signature exactly 65,535 bytes before the file's end.
    const struct {
        std::string what;
        std::string bytes;
    } cases[] = {
        {"three entries", AssembleZip(ThreeEntries())},
        {"no entries behind a stub", AssembleZip({}, {.prefix = "stub"})},
        {"count of 2 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 2})},
        {"count of 5 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 5})},
        {"count of 0 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 0})},
        {"count of 0xFFFF for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 0xffff})},
        {"70000 records counted 0xFFFF", AssembleZip(many, {.claimedEntries = 0xffff})},
        {"a stub in front", AssembleZip(ThreeEntries(), {.prefix = std::string(1000, 'S')})},
        {"trailing junk", AssembleZip(ThreeEntries(), {.suffix = std::string(100, 'J')})},
        {"end record at the edge of minizip's search", AssembleZip(ThreeEntries(), {.suffix = std::string(65513, 'J')})},
        {"long names and a NUL", AssembleZip(longNames)},
    };
    for (const auto& c : cases) {
        const auto path = Write(c.bytes);
        const auto minizip = fixture::MinizipWalk(path);
        const auto reader = fixture::ReaderWalk(path);
        // Fatal, because the comparison below dereferences both results after testing just one of
        // them.
        ASSERT_EQ(minizip.has_value(), reader.has_value()) << c.what << ": opened by one reader only";
        if (minizip) {
            EXPECT_EQ(fixture::WalkDifference(*minizip, *reader), "") << c.what;
        }
    }
}

TEST_F(ZipArchiveTest, FindsTheEndRecordAndWalksTheDirectoryAsPythonAndGoDo) {
    // Where minizip differs, Python's zipfile lists (and Go's archive/zip
    // reads) these archives as the counts say; absent: no archive.
    std::vector<RawEntry> many;
    // Left to its default, the count field holds 70,000 - 65,536 = 4,464, yet the walk must
    // deliver all 70,000.
    for (int i = 0; i < 70000; ++i) many.push_back(MakeStored("e" + std::to_string(i), ""));
    // A complete 22-byte end record to hide inside comments. One case fills the comment to its
    // maximum: 7 bytes of "before ", these 22 and the rest padding make 65,535. Another keeps the
    // first 20 bytes and writes a comment length of 8 before "12345678", so the fake reaches the
    // file's end exactly as the real record does.
    const std::string fakeEnd = fixture::EndRecord(1, 46, 0);
    fixture::WriteLargeZip(dir / "zip64.zip", {fixture::MakeLargeStored("a.txt", 0, "alpha")}, 0);
    // Read back as a string so that one case can drop the last 4 bytes. That damages the classic
    // end record, and the zip64 records alone must still lead to the entry; without them, the same
    // cut means no archive.
    const std::string zip64 = fixture::ReadFile(dir / "zip64.zip");
    // The junk cases fix the search limit: 65,535 bytes after the end record are still accepted,
    // one more is not. The last case claims 1 record for 3. A wrapped count would mean 65,537
    // records, which at 46 bytes or more apiece cannot fit in this small file, so 1 is taken at
    // its word.
    const struct {
        std::string what;
        std::string bytes;
        std::optional<std::size_t> records;
    } cases[] = {
        {"the bare 22-byte end record: an empty archive", AssembleZip({}), 0},
        {"an end record with 21 bytes", AssembleZip({}).substr(1), std::nullopt},
        {"a comment of 65,535 bytes", AssembleZip(ThreeEntries(), {.comment = std::string(65535, 'c')}), 3},
        {"an end signature inside the comment",
         AssembleZip(ThreeEntries(), {.comment = "before " + fakeEnd + std::string(65535 - 7 - 22, 'c')}), 3},
        {"an end record that claims a comment to the end of the file, inside the comment",
         AssembleZip(ThreeEntries(), {.comment = fakeEnd.substr(0, 20) + "\x08" + std::string(1, '\0') + "12345678"}), 3},
        {"junk after the longest comment's worth",
         AssembleZip(ThreeEntries(), {.suffix = std::string(65535, 'J')}), 3},
        {"junk beyond the longest comment's worth",
         AssembleZip(ThreeEntries(), {.suffix = std::string(65536, 'J')}), std::nullopt},
        {"a comment cut short by the end of the file", AssembleZip(ThreeEntries(), {.commentLength = 10}), 3},
        {"zip64 end records", zip64, 1},
        {"zip64 end records, the classic one cut short", zip64.substr(0, zip64.size() - 4), 1},
        {"the classic end record cut short", AssembleZip(ThreeEntries()).substr(0, AssembleZip(ThreeEntries()).size() - 4),
         std::nullopt},
        {"70000 records counted modulo 2^16", AssembleZip(many), 70000},
        {"70000 records counted modulo 2^16, the last one damaged", LastRecordDamaged(AssembleZip(many)), 69999},
        // Python's zipfile and Go's archive/zip take the last signature and
        // refuse; the reader falls back to the end record before it.
        {"a fake end record in the junk", AssembleZip(ThreeEntries(), {.suffix = "PK\x05\x06" + std::string(30, 'J')}), 3},
        {"a count 65,536 short with no room left for that many", AssembleZip(ThreeEntries(), {.claimedEntries = 1}), 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        const auto path = Write(c.bytes);
        const auto archive = ZipArchive::Open(path.c_str());
        EXPECT_EQ(archive.has_value(), c.records.has_value()) << c.what;
        // A mismatch was already reported above; this guard keeps the count from being read out of
        // an empty optional.
        if (archive && c.records) {
            EXPECT_EQ(Records(path, names).size(), *c.records) << c.what;
        }
    }
}

// Two end records that each describe a real directory: an older archive
// with a newer one written after it, as an archive appended to keeps its
// old records. Which directory is read shows in the names.
TEST_F(ZipArchiveTest, OfEndRecordsThatDescribeRealDirectoriesTheRankedBestIsRead) {
    const std::string old = AssembleZip({MakeStored("old.txt", "o")});
    const auto oldStart = static_cast<std::uint32_t>(old.rfind("PK\x01\x02"));
    const auto oldSize = static_cast<std::uint32_t>(old.size() - 22 - oldStart);
    const std::string oldBody = old.substr(0, old.size() - 22);  // without its end record
    // A copy of the old directory and its end record, inside the new one's
    // comment: the directory an end record describes ends right before it,
    // so this one describes a real directory, and its own comment ends
    // before the file does.
    const std::string fakeInComment =
        old.substr(oldStart, oldSize) + fixture::EndRecord(1, oldSize, oldStart) + "and some words after it";
    const struct {
        std::string what;
        std::string bytes;
        std::vector<std::string> names;
    } cases[] = {
        {"the newer end record ends the file; the older one does not",
         AssembleZip({MakeStored("new.txt", "n")}, {.prefix = old}), {"new.txt"}},
        {"a copy of the older end record inside the newer one's comment",
         AssembleZip({MakeStored("new.txt", "n")}, {.prefix = oldBody, .comment = fakeInComment}), {"new.txt"}},
        {"neither ends the file (junk after both): the last is read",
         AssembleZip({MakeStored("new.txt", "n")}, {.prefix = old, .suffix = std::string(30, 'J')}), {"new.txt"}},
        {"junk holding an end record whose directory is no directory",
         AssembleZip({MakeStored("new.txt", "n")}, {.prefix = old, .suffix = fixture::EndRecord(1, oldSize, 0) + "JJ"}),
         {"new.txt"}},
        {"the older archive alone, with a comment that ends the file",
         AssembleZip({MakeStored("old.txt", "o")}, {.comment = "written by hand"}), {"old.txt"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        Records(Write(c.bytes), names);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST_F(ZipArchiveTest, SaysWhyAFileIsNoArchive) {
    const auto empty = Write("");
    const auto folder = dir / "folder";
    std::filesystem::create_directory(folder);
    // Just the 4 signature bytes, so a match on the signature alone must not pass for a 22-byte
    // end record. text.zip covers the opposite case: long enough, but without a signature.
    fixture::WriteFile(dir / "short.zip", "PK\x05\x06");
    fixture::WriteFile(dir / "text.zip", std::string(100, 't'));
    const struct {
        std::filesystem::path path;
        OpenFailure why;
    } cases[] = {
        {empty, OpenFailure::Empty},
        {dir / "short.zip", OpenFailure::NoEndRecord},
        {dir / "text.zip", OpenFailure::NoEndRecord},
        {dir / "missing.zip", OpenFailure::NoSuchFile},
        {folder, OpenFailure::NotRegularFile},
    };
    for (const auto& c : cases) {
        OpenFailure why{};
        EXPECT_FALSE(ZipArchive::Open(c.path.c_str(), &why)) << c.path;
        // Comparing the descriptions makes a failed check print readable text instead of enum
        // numbers.
        EXPECT_EQ(Describe(why), Describe(c.why)) << c.path;
    }
}

TEST_F(ZipArchiveTest, AgreesWithMinizipOnZip64EndRecords) {
    // Every value above 0 is written as zip64: minizip's 32-bit fields read
    // 0xffffffff there, which the comparison leaves aside.
    const auto path = dir / "zip64.zip";
    // The second entry's size is 10 plus the one byte of "b", hence the 11 expected below.
    fixture::WriteLargeZip(path, {fixture::MakeLargeStored("a.txt", 0, "alpha"), fixture::MakeLargeStored("b.txt", 10, "b")}, 0);
    const auto minizip = fixture::MinizipWalk(path);
    const auto reader = fixture::ReaderWalk(path);
    ASSERT_TRUE(minizip && reader);
    EXPECT_EQ(fixture::WalkDifference(*minizip, *reader), "");
    ASSERT_EQ(reader->entries.size(), 2u);
    // Checked directly because the comparison with minizip skips zip64 values and would not notice
    // a wrong size here.
    EXPECT_EQ(reader->entries[1].uncompressedSize, 11u);
}

TEST_F(ZipArchiveTest, AgreesWithMinizipOnTheCorpus) {
    const auto corpus = fixture::CorpusDir();
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    std::size_t compared = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(corpus)) {
        // Markdown files lie among the archives and are not test input.
        if (!item.is_regular_file() || item.path().extension() == ".md") continue;
        const std::string name = item.path().lexically_relative(corpus).string();
        const auto minizip = fixture::MinizipWalk(item.path());
        const auto reader = fixture::ReaderWalk(item.path());
        // For these files the two readers may differ, so the check runs one way: what minizip
        // opens, the reader must open too. They do not add to the compared count.
        if (!fixture::MinizipReadsAlike(fixture::ReadFile(item.path()))) {
            // The reader opens all minizip opens, and more.
            EXPECT_TRUE(!minizip || reader) << name;
            continue;
        }
        EXPECT_EQ(minizip.has_value(), reader.has_value()) << name;
        // Where minizip itself stumbles, its answer is no reference.
        if (!minizip || !reader || !minizip->clean) continue;
        EXPECT_EQ(fixture::WalkDifference(*minizip, *reader), "") << name;
        // Counts just the files whose walks were compared in full, not those passed over above.
        ++compared;
    }
    // Without this floor of 81 files, a corpus that is mostly missing or skipped would let the
    // test pass having compared next to nothing.
    EXPECT_GT(compared, 80u);
}

TEST_F(ZipArchiveTest, TakesZip64ValuesWhereverTheFieldStands) {
    // The field's length of 28 covers three 8-byte values and one 4-byte value. Both sizes exceed
    // 32 bits (5 << 32 is 21,474,836,480), so a correct result cannot have come from the record's
    // own 32-bit fields.
    std::string zip64;
    fixture::Put16(zip64, 0x0001);
    fixture::Put16(zip64, 28);
    fixture::Put64(zip64, 5ull << 32);  // uncompressed
    fixture::Put64(zip64, 3ull << 32);  // compressed
    fixture::Put64(zip64, 7);           // local header offset: no placeholder, so not taken
    fixture::Put32(zip64, 9);
    // A 9-byte field, 4 of header and 5 of filler, that the reader has to step over by its length
    // to reach a zip64 field behind it.
    std::string timestamp;
    fixture::Put16(timestamp, 0x5455);
    fixture::Put16(timestamp, 5);
    timestamp += std::string(5, 't');
    // In the cut case 12 bytes remain, the 4-byte header and one value, though the header still
    // claims 28. The uncompressed size is taken from it, and the compressed size keeps its
    // placeholder.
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
        // The placeholder 0xffffffff sends the reader to the extra field for both sizes. The local
        // offset is left alone, so the 7 in the field must be ignored and the offset stay 0.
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
    // Searching from one byte past the first signature lands on the second record's, so the
    // records on either side stay intact.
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
    // The first two names are equal once folded. The others probe bytes outside ASCII, the
    // 255-byte limit on names a lookup can find, and a NUL inside a name.
    const auto path = Write(AssembleZip({MakeStored("Docs/A.txt", "first"), MakeStored("docs/a.txt", "second"),
                                         MakeStored("\xc3\xa9t\xc3\xa9.txt", "utf8"), MakeStored(std::string(255, 'k'), "k"),
                                         MakeStored(std::string(256, 'l'), "l"), MakeStored(std::string("cut\0here", 8), "c")}));
    const auto archive = ZipArchive::Open(path.c_str());
    ASSERT_TRUE(archive);
    // "docs/a.txt" gives "Docs/A.txt" although a later entry matches exactly: directory order
    // decides. É and é differ in UTF-8 by 0x20 in one byte, as ASCII cases do, so a fold that
    // flipped that bit without checking for a letter would wrongly match them. The 256-byte name
    // is not found even by its exact spelling, and "cut\0here" answers to and is returned as
    // "cut".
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
        // The query is shortened to keep the 255- and 256-byte names from flooding a failure
        // message.
        EXPECT_EQ(entry.has_value(), c.found.has_value()) << c.query.substr(0, 40);
        if (entry && c.found) {
            EXPECT_EQ(stored, *c.found);
        }
    }
}

// The lookup passes over records without parsing them. It must find what
// a walk of every record finds: the first record whose name (up to a NUL,
// ASCII letters in either case) or header's name is the one asked for, or,
// when none is, the first that is the fallback; over archives whose walk
// ends early, whose count wrapped, whose names sit in Unicode Path fields,
// whose directory spans several of the walk's windows, and the corpus.
class LookupModel {
public:
    explicit LookupModel(const ZipArchive& archive) {
        DirectoryWalk walk(archive);
        while (const EntryRecord* entry = walk.Next()) {
            records_.push_back({std::string(entry->name), std::string(entry->headerName), Folded(entry->name),
                                Folded(entry->headerName), entry->localHeaderOffset});
        }
    }

    // The index of the record a lookup of `name` finds.
    std::optional<std::size_t> Find(std::string_view name) const {
        if (name.size() > 255) return std::nullopt;
        const std::string folded = Upper(std::string(name));
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (records_[i].folded == folded || records_[i].foldedHeader == folded) return i;
        }
        return std::nullopt;
    }

    // Some names to look up: about `most` of the records' names, the last
    // one's among them, each also in upper case.
    std::vector<std::string> Queries(std::size_t most) const {
        std::vector<std::string> queries = {"no such name", ""};
        const std::size_t step = std::max<std::size_t>(1, records_.size() / most);
        for (std::size_t i = 0; i < records_.size(); i += step) Add(queries, i);
        if (!records_.empty()) Add(queries, records_.size() - 1);
        return queries;
    }

    std::size_t size() const { return records_.size(); }
    std::uint64_t Offset(std::size_t i) const { return records_[i].offset; }
    std::string Listed(std::size_t i) const { return std::string(ListedName(records_[i].name)); }

private:
    struct Record {
        std::string name, headerName;
        std::string folded, foldedHeader;  // up to a NUL, in upper case
        std::uint64_t offset;
    };

    static std::string Upper(std::string text) {
        for (char& c : text) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return text;
    }

    static std::string Folded(std::string_view stored) {
        return Upper(std::string(stored.substr(0, stored.find('\0'))));
    }

    void Add(std::vector<std::string>& queries, std::size_t i) const {
        for (const std::string& name : {records_[i].name, records_[i].headerName}) {
            const std::string asked(ListedName(name));
            queries.push_back(asked);
            queries.push_back(Upper(asked));
        }
    }

    std::vector<Record> records_;
};

// What FindEntry answers, checked against the model; "" when it agrees.
std::string LookupDifference(const ZipArchive& archive, const LookupModel& model, std::string_view name,
                             std::optional<std::string_view> fallback) {
    std::optional<std::size_t> expected = model.Find(name);
    if (!expected && fallback) expected = model.Find(*fallback);
    std::string stored;
    const auto found = fallback ? FindEntry(archive, name, *fallback, stored) : FindEntry(archive, name, stored);
    const std::string what = "'" + std::string(name.substr(0, 40)) + "' or '" +
                             std::string(fallback.value_or("(none)").substr(0, 40)) + "': ";
    if (found.has_value() != expected.has_value()) return what + (found ? "found" : "not found");
    if (found && (found->localHeaderOffset != model.Offset(*expected) || stored != model.Listed(*expected))) {
        return what + "found '" + stored.substr(0, 40) + "' for '" + model.Listed(*expected).substr(0, 40) + "'";
    }
    return "";
}

// `alsoAsked`: names the walk may never reach.
void CheckLookups(const std::filesystem::path& path, const std::string& what, std::size_t most = 12,
                  const std::vector<std::string>& alsoAsked = {}) {
    const auto archive = ZipArchive::Open(path.c_str());
    if (!archive) return;
    const LookupModel model(*archive);
    std::vector<std::string> queries = model.Queries(most);
    queries.insert(queries.end(), alsoAsked.begin(), alsoAsked.end());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(LookupDifference(*archive, model, queries[i], std::nullopt), "") << what;
        // Pairs: an absent name before a present one, and two present ones
        // either way round.
        const std::string& other = queries[(i * 7 + 3) % queries.size()];
        EXPECT_EQ(LookupDifference(*archive, model, queries[i], other), "") << what;
        EXPECT_EQ(LookupDifference(*archive, model, "no such name", queries[i]), "") << what;
    }
}

TEST_F(ZipArchiveTest, LookupFindsWhatAWalkOfEveryRecordFinds) {
    const std::string header = "File 4 - \x86.txt", utf8 = "File 4 - \xc3\xa5.txt";
    RawEntry unicode = MakeStored(header, "unicode");
    unicode.centralExtra = std::string("\x55\x54\x01\x00\x01", 5) + fixture::UnicodePathExtra(header, utf8);
    RawEntry stale = MakeStored("stale.txt", "stale");
    stale.centralExtra = fixture::UnicodePathExtra("other.txt", "fresh.txt");
    std::vector<RawEntry> many;
    // Names of many lengths and a shared front, across several windows.
    for (int i = 0; i < 70000; ++i) {
        many.push_back(MakeStored("dir/sub/e" + std::to_string(i % 9000) + "-" + std::to_string(i), ""));
    }
    many.push_back(unicode);
    many.push_back(MakeStored("dir/sub/E1-1", "a duplicate in another case"));
    const struct {
        std::string what;
        std::string bytes;
    } cases[] = {
        {"three entries", AssembleZip(ThreeEntries())},
        {"duplicates and a NUL",
         AssembleZip({MakeStored("Docs/A.txt", "1"), MakeStored("docs/a.txt", "2"),
                      MakeStored(std::string("cut\0here", 8), "3"), MakeStored("cut", "4"),
                      MakeStored(std::string(255, 'k'), "5"), MakeStored(std::string(300, 'k'), "6")})},
        {"Unicode Path names", AssembleZip({MakeStored("a.txt", "a"), unicode, stale, MakeStored(utf8, "later")})},
        {"count of 1 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 1})},
        {"count of 2 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 2})},
        {"count of 0 for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 0})},
        {"count of 0xFFFF for 3 records", AssembleZip(ThreeEntries(), {.claimedEntries = 0xffff})},
        {"a stub in front", AssembleZip(ThreeEntries(), {.prefix = std::string(1000, 'S')})},
        {"the last record damaged", LastRecordDamaged(AssembleZip(ThreeEntries()))},
        {"70000 records counted modulo 2^16", AssembleZip(many)},
        {"70000 records counted 0xFFFF", AssembleZip(many, {.claimedEntries = 0xffff})},
        {"70000 records, the last one damaged", LastRecordDamaged(AssembleZip(many))},
    };
    const std::vector<std::string> past = {"a.txt", "docs/b.txt", "c/", "dir/sub/e7-69997", header, utf8};
    for (const auto& c : cases) CheckLookups(Write(c.bytes), c.what, 16, past);
}

TEST_F(ZipArchiveTest, LookupFindsWhatAWalkOfEveryRecordFindsInTheCorpus) {
    const auto corpus = fixture::CorpusDir();
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    std::size_t checked = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!item.is_regular_file() || item.path().extension() == ".md") continue;
        CheckLookups(item.path(), item.path().lexically_relative(corpus).string());
        ++checked;
    }
    EXPECT_GT(checked, 80u);
}

TEST_F(ZipArchiveTest, UnicodePathNameIsTheNameWhenItsCrcIsTheHeaderNames) {
    // 7-Zip writes the name in a code page in the header (CP437 0x86 is å)
    // and in UTF-8 in the field, with the CRC-32 of the header's name.
    const std::string header = "File 4 - \x86.txt", utf8 = "File 4 - \xc3\xa5.txt";
    // The field counts when its version is 1 and its CRC-32 matches the header's name; otherwise
    // the header's bytes remain the name. Cut to 8 bytes, it ends inside the CRC: 4 bytes of
    // header, 1 of version and 3 of the CRC's 4.
    const struct {
        std::string what;
        std::string extra;
        std::string name;
        bool utf8Flag;
    } cases[] = {
        {"a matching field", fixture::UnicodePathExtra(header, utf8), utf8, true},
        {"after another field", std::string("\x55\x54\x01\x00\x01", 5) + fixture::UnicodePathExtra(header, utf8), utf8, true},
        {"a field for another name", fixture::UnicodePathExtra("File 4 - a.txt", utf8), header, false},
        {"a field of another version", fixture::UnicodePathExtra(header, utf8, 2), header, false},
        {"a field cut short", fixture::UnicodePathExtra(header, utf8).substr(0, 8), header, false},
    };
    for (const auto& c : cases) {
        RawEntry entry = MakeStored(header, "Test file");
        entry.centralExtra = c.extra;
        const auto path = Write(AssembleZip({MakeStored("a.txt", "a"), entry}));
        std::vector<std::string> names;
        const auto records = Records(path, names);
        ASSERT_EQ(records.size(), 2u) << c.what;
        EXPECT_EQ(names[1], c.name) << c.what;
        // Bit 0x0800 marks a name as UTF-8. The reader has to set it when it takes the name from
        // the field, or callers would decode that name in the wrong code page.
        EXPECT_EQ((records[1].flags & 0x0800) != 0, c.utf8Flag) << c.what;

        // Both names find the entry, and it answers by the name it is listed under.
        const auto archive = ZipArchive::Open(path.c_str());
        ASSERT_TRUE(archive);
        for (const std::string& query : {header, utf8}) {
            std::string stored;
            const auto found = FindEntry(*archive, query, stored);
            // The header's name finds the entry in every case, the UTF-8 name just where the field
            // was accepted.
            EXPECT_EQ(found.has_value(), query == header || c.utf8Flag) << c.what;
            if (!found) continue;
            EXPECT_EQ(stored, c.name) << c.what;
            EXPECT_EQ(found->flags, records[1].flags) << c.what;
            // "Test file" is 9 bytes long and the other entry 1, so the size confirms which record
            // was found.
            EXPECT_EQ(found->uncompressedSize, 9u) << c.what;
        }
    }
}

TEST_F(ZipArchiveTest, DataStartsAfterTheLocalHeadersOwnNameAndExtraField) {
    const std::string data = "the entry's data";
    // The local header may disagree with the central record in name, extra field and method, and
    // the data must still be found. Only an extra field that runs past the file's end makes the
    // lookup fail.
    const struct {
        std::string what;
        std::optional<std::string> localName;
        std::string localExtra;
        std::uint16_t localMethod;
        bool found;
    } cases[] = {
        {"the same header", std::nullopt, "", 0, true},
        {"an extra field the record lacks", std::nullopt, std::string("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9), 0, true},
        {"a longer local name", "d\xc3\xa5ta.txt", "", 0, true},
        {"a shorter local name", "d", "", 0, true},
        {"another method", std::nullopt, "", 8, true},
        {"an extra field past the end of the file", std::nullopt, std::string(4, 'x'), 0, false},
    };
    for (const auto& c : cases) {
        RawEntry entry = MakeStored("d\x86ta.txt", data);
        entry.localName = c.localName;
        entry.localExtra = c.localExtra;
        std::string bytes = AssembleZip({entry});
        // The archive has no prefix, so the local header starts at byte 0 and its method field
        // lies at byte 8. A localMethod of 0 leaves the header as assembled.
        if (c.localMethod != 0) fixture::Patch16(bytes, 8, c.localMethod);
        // 30 fixed bytes, then the local header's own name and extra field. The record's 8-byte
        // name gives 38, the 9-byte local name 39, "d" gives 31, and the 9-byte extra field with
        // the record's name 47. Using the central record's lengths would miss the data in the last
        // three.
        const std::size_t start = 30 + entry.localName.value_or(entry.name).size() + c.localExtra.size();
        // Byte 28 holds the local header's extra-field length. Claiming 65,535 bytes puts the data
        // start far beyond the end of this small file.
        if (!c.found) fixture::Patch16(bytes, 28, 0xffff);
        const auto path = Write(bytes);
        const auto archive = ZipArchive::Open(path.c_str());
        ASSERT_TRUE(archive) << c.what;
        DirectoryWalk walk(*archive);
        const EntryRecord* record = walk.Next();
        ASSERT_NE(record, nullptr) << c.what;
        const auto at = EntryDataStart(*archive, *record);
        EXPECT_EQ(at.has_value(), c.found) << c.what;
        if (at && c.found) {
            EXPECT_EQ(*at, start) << c.what;
            // Checks the bytes as well as the number, so a mistake in the expected offset above
            // would also show.
            EXPECT_EQ(bytes.substr(static_cast<std::size_t>(*at), data.size()), data) << c.what;
        }
    }
    // No local header where the record says: no data.
    RawEntry entry = MakeStored("a.txt", data);
    // Offset 1 points one byte into the real local header, where no signature begins.
    entry.localOffset = 1;
    const auto archive = ZipArchive::Open(Write(AssembleZip({entry})).c_str());
    ASSERT_TRUE(archive);
    DirectoryWalk walk(*archive);
    EXPECT_FALSE(EntryDataStart(*archive, *walk.Next()));
}

// A file looked at and not opened (the resident mode's listing from a kept
// index) opens on its first read, and reads only while it is the file that
// was looked at: never another file's bytes under the first one's index.
TEST_F(ZipArchiveTest, AFileLookedAtReadsOnlyWhileItIsTheFileLookedAt) {
    const std::string bytes = AssembleZip(ThreeEntries());
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const std::filesystem::path&) {}, true},
        {"renamed over", [&](const std::filesystem::path& path) {
             fixture::WriteFile(dir / "other.zip", bytes);
             std::filesystem::rename(dir / "other.zip", path);
         }, false},
        {"written again in place", [&](const std::filesystem::path& path) { fixture::WriteFile(path, bytes + "x"); }, false},
        {"removed", [](const std::filesystem::path& path) { std::filesystem::remove(path); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = Write(bytes);
        std::optional<InputFile> file = InputFile::LookedAt(path.c_str());
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->IsOpen());
        ASSERT_TRUE(file->Identity());
        EXPECT_EQ(file->Identity()->size, bytes.size());
        c.change(path);
        // Moved first, as an archive moves its file.
        const InputFile moved = std::move(*file);
        std::string read(4, '\0');
        EXPECT_EQ(moved.ReadAt(0, read), c.reads ? 4u : 0u);
        if (c.reads) {
            EXPECT_EQ(read, "PK\3\4");
        }
        EXPECT_EQ(moved.descriptor() >= 0, c.reads);
    }
    EXPECT_FALSE(InputFile::LookedAt((dir / "missing.zip").c_str()));
    EXPECT_FALSE(InputFile::LookedAt(dir.path().c_str()));
}

}  // namespace
