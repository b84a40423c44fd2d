// The resident mode's directory index against the walk it replaces: the
// same records in the same order, the lookup finding the record a walk of
// every record finds (first match, ASCII case, names up to a NUL, Unicode
// Path names and header names), each folder's children, counts and sizes
// as a pass over every record counts them, and never more bytes than it
// is allowed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/directory_index.hpp"
#include "archive/index_cache.hpp"
#include "archive/zip_archive.hpp"
#include "archives.hpp"
#include "run_program.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::RawEntry;

// 4 GiB (2^32 bytes), a bound that the archives built with it here stay far below, so a build
// under it is expected to succeed. The one is 64 bits wide before the shift, as shifting a 32-bit
// value by 32 would be undefined.
constexpr std::uint64_t kPlenty = std::uint64_t{1} << 32;

// Changes only the letters a to z, whatever the locale. Bytes above 0x7f pass unchanged, so two
// names that differ in a non-ASCII letter's case stay different.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Without a NUL, find gives npos and the whole name is folded. With one, only the part before it
// counts: "cut\0here" folds to "CUT", the same as a plain "cut".
std::string Folded(std::string_view stored) { return Upper(std::string(stored.substr(0, stored.find('\0')))); }

// One record as the walk gave it, with its names copied into strings of its own, so that the list
// can be used after the walk is gone. The folded forms are made once here because FirstMatch
// compares them for every query.
struct Walked {
    std::string name, headerName;
    bool ownHeader;
    EntryRecord record;  // names cleared
    std::string folded, foldedHeader;  // up to a NUL, in upper case
};

// Copies each record before asking for the next one, until Next gives null. The result, in the
// walk's order, is what the tests hold the index against; a position in it is the record number
// the index must answer with.
std::vector<Walked> WalkAll(const ZipArchive& archive) {
    std::vector<Walked> all;
    DirectoryWalk walk(archive);
    while (const EntryRecord* entry = walk.Next()) {
        Walked w{std::string(entry->name), std::string(entry->headerName), entry->headerName.data() != entry->name.data(),
                 *entry};
        // From here on the names are in the strings beside the record, which is why
        // RecordDifference takes them from there and not from the record.
        w.record.name = w.record.headerName = {};
        w.folded = Folded(w.name);
        w.foldedHeader = Folded(w.headerName);
        all.push_back(std::move(w));
    }
    return all;
}

// "" when the index's records are the walk's, field for field.
std::string RecordDifference(const DirectoryIndex& index, const std::vector<Walked>& walked) {
    // Compared first, so that the loop below asks the index only for record numbers it has.
    if (index.size() != walked.size()) {
        return "records: " + std::to_string(index.size()) + " for " + std::to_string(walked.size());
    }
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const EntryRecord r = index.Record(i);
        const EntryRecord& w = walked[i].record;
        if (r.name != walked[i].name || r.headerName != walked[i].headerName || r.nameLength != w.nameLength ||
            r.flags != w.flags || r.method != w.method || r.dosDateTime != w.dosDateTime || r.crc != w.crc ||
            r.compressedSize != w.compressedSize || r.uncompressedSize != w.uncompressedSize ||
            r.localHeaderOffset != w.localHeaderOffset || r.diskNumber != w.diskNumber) {
            return "record " + std::to_string(i) + " differs";
        }
    }
    return "";
}

// The first record whose name or header's name (up to a NUL) is `name`,
// ASCII case aside, looking at every record.
std::uint32_t FirstMatch(const std::vector<Walked>& walked, std::string_view name) {
    // The lookup's limits, which the index must share: a query of 300 k's finds nothing although a
    // record has that very name, while one of 255 can match. A query with a NUL in it finds
    // nothing either, though "cut" finds the record stored as "cut\0here".
    if (name.size() > 255 || name.find('\0') != std::string_view::npos) return DirectoryIndex::kNone;
    const std::string folded = Upper(std::string(name));
    // Going up from 0 makes the lowest record number win. With "Docs/A.txt", "docs/a.txt" and
    // "docs/a.txt" again as records 0 to 2, any spelling of the name answers 0.
    for (std::size_t i = 0; i < walked.size(); ++i) {
        if (walked[i].folded == folded || walked[i].foldedHeader == folded) {
            return static_cast<std::uint32_t>(i);
        }
    }
    return DirectoryIndex::kNone;
}

// Each folder's children as a pass over every record finds them.
struct ModelChild {
    std::uint32_t folderFirst = DirectoryIndex::kNone;  // first record beneath the sub-folder
    // Totals over everything beneath the sub-folder at any depth, without directory entries (names
    // that end in a slash).
    std::uint64_t files = 0, bytes = 0;
    // The first record that is a file of this very name. It can be set together with folderFirst,
    // as an archive may hold both "a/x" and "a/x/y".
    std::uint32_t file = DirectoryIndex::kNone;
};
using ModelFolder = std::map<std::string, ModelChild>;

// Works in two passes: the first collects every folder that some name implies and, in `first`, the
// first record beneath each; the second goes over all records again for each folder. That costs
// folders times records, slow but simple enough to check the index by.
std::map<std::string, ModelFolder> FolderModel(const std::vector<Walked>& walked, std::map<std::string, std::uint32_t>& first) {
    std::map<std::string, ModelFolder> folders;
    // The root is there even when the archive has no records, so an empty archive must still have
    // a folder "" with no children.
    folders[""];
    for (std::uint32_t i = 0; i < walked.size(); ++i) {
        const std::string name(ListedName(walked[i].name));
        // emplace leaves an existing key alone, so the lowest record number stays.
        first.emplace("", i);
        // Each slash ends a folder path, which keeps that slash: "b/c/d/e/f.txt" gives "b/",
        // "b/c/", "b/c/d/" and "b/c/d/e/". A leading or doubled slash counts too, so "/root" gives
        // "/" and "a//b" gives "a/" and "a//".
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            folders[name.substr(0, slash + 1)];
            first.emplace(name.substr(0, slash + 1), i);
        }
    }
    for (auto& [path, children] : folders) {
        for (std::uint32_t i = 0; i < walked.size(); ++i) {
            const std::string name(ListedName(walked[i].name));
            // A folder's own directory entry is not one of its children.
            if (!name.starts_with(path) || name == path) continue;
            const std::string rest = name.substr(path.size());
            const std::size_t slash = rest.find('/');
            // Without a slash the whole rest is the child's name, otherwise the part before the
            // first slash. In folder "a/" the name "a//b" leaves "/b", so its child has the empty
            // name.
            ModelChild& child = children[rest.substr(0, slash)];
            if (slash == std::string::npos) {
                if (child.file == DirectoryIndex::kNone) child.file = i;
                continue;
            }
            // In the case with "a/x" as record 0, "a/x/y" as 1 and "a/x/" as 3, child "x" of "a/"
            // ends with file 0, folderFirst 1, one file and 7 bytes ("beneath"). The directory
            // entry makes a folder known but adds nothing to its counts.
            if (child.folderFirst == DirectoryIndex::kNone) child.folderFirst = i;
            if (!name.ends_with('/')) {
                ++child.files;
                child.bytes += walked[i].record.uncompressedSize;
            }
        }
    }
    return folders;
}

// Steps through the model's children and the index's side by side, so the index must keep children
// in the order of std::map, by unsigned bytes. Gives "" when all agree, otherwise the first
// difference as text for the failure message.
std::string FolderDifference(const DirectoryIndex& index, const std::vector<Walked>& walked) {
    std::map<std::string, std::uint32_t> first;
    const auto model = FolderModel(walked, first);
    for (const auto& [path, children] : model) {
        const std::uint32_t folder = index.FindFolder(path);
        if (folder == DirectoryIndex::kNone) return "no folder '" + path + "'";
        const DirectoryIndex::Folder& f = index.folder(folder);
        // An archive without records leaves `first` empty, and at() would throw for the root.
        if (!walked.empty() && f.firstEntry != first.at(path)) return "folder '" + path + "': another first record";
        auto it = index.ChildrenBegin(folder);
        for (const auto& [name, child] : children) {
            // Must come before the iterator is read, as the index may have fewer children than the
            // model.
            if (it == index.ChildrenEnd(folder)) return "folder '" + path + "': no child '" + name + "'";
            if (index.ChildName(folder, *it) != name) {
                return "folder '" + path + "': '" + std::string(index.ChildName(folder, *it)) + "' for '" + name + "'";
            }
            if (it->file != child.file) return "folder '" + path + "', '" + name + "': another file";
            const bool isFolder = child.folderFirst != DirectoryIndex::kNone;
            // Settled before the sub-folder is looked up below, where kNone would be no valid
            // folder number.
            if ((it->folder != DirectoryIndex::kNone) != isFolder) return "'" + path + name + "': folder or not";
            if (isFolder) {
                const DirectoryIndex::Folder& sub = index.folder(it->folder);
                if (sub.firstEntry != child.folderFirst || sub.files != child.files || sub.bytes != child.bytes) {
                    return "'" + path + name + "/': counts " + std::to_string(sub.files) + ", " +
                           std::to_string(sub.bytes) + " for " + std::to_string(child.files) + ", " +
                           std::to_string(child.bytes);
                }
            }
            ++it;
        }
        // The loop above ends with the model's children, so one that only the index has shows
        // here.
        if (it != index.ChildrenEnd(folder)) return "folder '" + path + "': more children";
        // A cursor starts the page after it.
        for (const auto& [name, child] : children) {
            // The page after a name starts at the first child strictly greater than it, as
            // upper_bound gives it; after the last child both sides must be at their end. Whether
            // the ends agree is tested first, so neither side is read past its end.
            const auto after = index.ChildrenAfter(folder, name);
            const auto expected = model.at(path).upper_bound(name);
            if ((after == index.ChildrenEnd(folder)) != (expected == model.at(path).end()) ||
                (expected != model.at(path).end() && index.ChildName(folder, *after) != expected->first)) {
                return "folder '" + path + "': the page after '" + name + "'";
            }
        }
    }
    // Folder paths are matched with their case, unlike record names in Find: "A/" must not lead to
    // "a/". Nor may a file's name with a slash added pass for a folder.
    for (const char* absent : {"nowhere/", "a.txt/", "A/"}) {
        if (!model.contains(absent) && index.FindFolder(absent) != DirectoryIndex::kNone) {
            return std::string("a folder '") + absent + "' that no name is in";
        }
    }
    return "";
}

// Spoils the signature of the last central directory record, leaving the count in the end record
// as it was, so the directory claims more records than can be read. The archive needs at least one
// record, or there is no signature to find.
std::string LastRecordDamaged(std::string bytes) {
    bytes[bytes.rfind("PK\x01\x02") + 3] = 'X';
    return bytes;
}

struct Case {
    std::string what;
    std::string bytes;
};

std::vector<Case> Cases() {
    // One name in two encodings: a single byte 0x86 in the header, two bytes in UTF-8. When
    // editing such literals, mind that a hex escape swallows every hex digit after it.
    const std::string header = "File 4 - \x86.txt", utf8 = "File 4 - \xc3\xa5.txt";
    RawEntry unicode = MakeStored(header, "unicode");
    // Another extra field comes first (two bytes of ID, a size of 1, one byte of data), so the
    // reader has to step over it to reach the Unicode Path. The length 5 is given because the
    // literal holds a NUL.
    unicode.centralExtra = std::string("\x55\x54\x01\x00\x01", 5) + fixture::UnicodePathExtra(header, utf8);
    RawEntry stale = MakeStored("stale.txt", "stale");
    // A Unicode Path field carries the CRC of the header name it was made for. This one was made
    // for "other.txt", so it does not belong to "stale.txt".
    stale.centralExtra = fixture::UnicodePathExtra("other.txt", "fresh.txt");
    RawEntry utf8Folder = MakeStored("d\x86r/x.txt", "x");
    utf8Folder.centralExtra = fixture::UnicodePathExtra("d\x86r/x.txt", "d\xc3\xa5r/x.txt");
    std::vector<RawEntry> many;
    // With the two records added below this makes 70,002, more than the 16-bit count of the end
    // record holds: modulo 65,536 it reads 4,466.
    for (int i = 0; i < 70000; ++i) {
        many.push_back(MakeStored("dir/s" + std::to_string(i % 7) + "/e" + std::to_string(i % 9000) + "-" + std::to_string(i), "x"));
    }
    many.push_back(unicode);
    // Matches "dir/s1/e1-1", made above for i = 1, but for case. Looking up either must give
    // record 1, not this one at 70,001.
    many.push_back(MakeStored("dir/s1/E1-1", "a duplicate in another case"));
    const std::vector<RawEntry> three = {MakeStored("a.txt", "alpha"), MakeStored("docs/b.txt", std::string(1000, 'b')),
                                         MakeStored("c/", "")};
    // The names of 255 and 300 bytes lie on either side of the longest query FirstMatch takes; the
    // one of f's and g's has 250 + 1 + 20 = 271, too long to look up, yet its folder must be
    // listed. The false counts, the stub and the damaged records check that the index holds what
    // the walk reads, not what the end record claims.
    return {
        {"no entries", AssembleZip({})},
        {"three entries", AssembleZip(three)},
        {"duplicates and a NUL",
         AssembleZip({MakeStored("Docs/A.txt", "1"), MakeStored("docs/a.txt", "2"), MakeStored("docs/a.txt", "22"),
                      MakeStored(std::string("cut\0here", 8), "3"), MakeStored("cut", "4"),
                      MakeStored(std::string(255, 'k'), "5"), MakeStored(std::string(300, 'k'), "6"),
                      MakeStored(std::string(250, 'f') + "/" + std::string(20, 'g'), "7")})},
        {"Unicode Path names", AssembleZip({MakeStored("a.txt", "a"), unicode, stale, MakeStored(utf8, "later"), utf8Folder})},
        {"folders and files of one name, directory entries",
         AssembleZip({MakeStored("a/x", "file"), MakeStored("a/x/y", "beneath"), MakeStored("a/", ""),
                      MakeStored("a/x/", ""), MakeStored("a//b", "empty part"), MakeStored("/root", "slash first"),
                      MakeStored("b/c/d/e/f.txt", "deep"), MakeStored("b/c/", ""), MakeStored("B/c.txt", "case")})},
        {"count of 1 for 3 records", AssembleZip(three, {.claimedEntries = 1})},
        {"count of 0xFFFF for 3 records", AssembleZip(three, {.claimedEntries = 0xffff})},
        {"a stub in front", AssembleZip(three, {.prefix = std::string(1000, 'S')})},
        {"the last record damaged", LastRecordDamaged(AssembleZip(three))},
        {"70000 records counted modulo 2^16", AssembleZip(many)},
        {"70000 records, the last one damaged", LastRecordDamaged(AssembleZip(many))},
    };
}

class DirectoryIndexTest : public ::testing::Test {
protected:
    fixture::TempDir dir;
};

TEST_F(DirectoryIndexTest, AnswersWhatAWalkOfEveryRecordAnswers) {
    for (const Case& c : Cases()) {
        const auto path = dir / "t.zip";
        fixture::WriteFile(path, c.bytes);
        const auto archive = ZipArchive::Open(path.c_str());
        if (!archive) {
            // Goes on to the next case, where an ASSERT would end the whole test.
            ADD_FAILURE() << c.what << ": does not open";
            continue;
        }
        const std::vector<Walked> walked = WalkAll(*archive);
        const DirectoryIndex::Built built = DirectoryIndex::Build(*archive, kPlenty);
        ASSERT_TRUE(built.index) << c.what;
        const DirectoryIndex& index = *built.index;
        EXPECT_EQ(RecordDifference(index, walked), "") << c.what;
        EXPECT_EQ(FolderDifference(index, walked), "") << c.what;

        std::set<std::string> queries = {"", "no such name", "cut", "CUT", std::string("cut\0here", 8), "a.txt/",
                                         std::string(255, 'K'), std::string(300, 'k')};
        // Each query makes FirstMatch look through all records, so large archives are sampled:
        // 70,002 records give a step of 350 and 201 records. Below 400 records the step is 1 and
        // every record is asked for.
        const std::size_t step = std::max<std::size_t>(1, walked.size() / 200);
        for (std::size_t i = 0; i < walked.size(); i += (i + 1 == walked.size() || step == 1) ? 1 : step) {
            for (const std::string& name : {walked[i].name, walked[i].headerName}) {
                const std::string listed(ListedName(name));
                // The raw name may hold a NUL and must then find nothing. Half a name checks that
                // a mere beginning is not taken for a match.
                queries.insert({listed, Upper(listed), name, listed.substr(0, listed.size() / 2)});
            }
        }
        // The steps above can pass over the last record, so it is added here.
        if (!walked.empty()) queries.insert(std::string(ListedName(walked.back().name)));
        for (const std::string& query : queries) {
            EXPECT_EQ(index.Find(query), FirstMatch(walked, query)) << c.what << ": '" << query.substr(0, 40) << "'";
        }
    }
}

TEST_F(DirectoryIndexTest, TheCorpusIndexesAsItWalks) {
    const auto corpus = fixture::CorpusDir();
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    std::size_t checked = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!item.is_regular_file() || item.path().extension() == ".md") continue;
        const auto archive = ZipArchive::Open(item.path().c_str());
        if (!archive) continue;
        const std::string what = item.path().lexically_relative(corpus).string();
        const std::vector<Walked> walked = WalkAll(*archive);
        if (walked.size() > 5000) continue;  // the model looks at every record for each folder
        const DirectoryIndex::Built built = DirectoryIndex::Build(*archive, kPlenty);
        ASSERT_TRUE(built.index) << what;
        EXPECT_EQ(RecordDifference(*built.index, walked), "") << what;
        EXPECT_EQ(FolderDifference(*built.index, walked), "") << what;
        for (const Walked& w : walked) {
            const std::string listed(ListedName(w.name));
            EXPECT_EQ(built.index->Find(listed), FirstMatch(walked, listed)) << what << ": " << listed;
        }
        ++checked;
    }
    // Archives that do not open or are too large are passed over without a failure, so this keeps
    // the test from passing with hardly anything checked.
    EXPECT_GT(checked, 50u);
}

// The index holds what it counts, and never more than it may: a directory
// too large for the bound is refused, however it lies about its size.
TEST_F(DirectoryIndexTest, NeverTakesMoreThanItsBound) {
    std::vector<RawEntry> entries;
    // Names of 3 to 6 bytes, "f/0" to "f/4999"; the 3 in the lower limit below is the shortest of
    // them.
    for (int i = 0; i < 5000; ++i) entries.push_back(MakeStored("f/" + std::to_string(i), ""));
    const auto path = dir / "t.zip";
    fixture::WriteFile(path, AssembleZip(entries));
    const auto archive = ZipArchive::Open(path.c_str());
    ASSERT_TRUE(archive);
    const DirectoryIndex::Built whole = DirectoryIndex::Build(*archive, kPlenty);
    ASSERT_TRUE(whole.index);
    const std::uint64_t bytes = whole.index->bytes();
    // Records of 56 bytes, names, the lookup table and the folders.
    EXPECT_GT(bytes, 5000u * (56 + 3));
    EXPECT_LT(bytes, 5000u * 160);
    // Building holds a little more for a moment (a table grown, the
    // children sorted), and that too stays within the bound.
    EXPECT_TRUE(DirectoryIndex::Build(*archive, bytes * 2).index);
    // One byte less than the finished index takes, so this build cannot succeed within its bound.
    // The need it reports is only held to be more than half the real size.
    const DirectoryIndex::Built refused = DirectoryIndex::Build(*archive, bytes - 1);
    EXPECT_FALSE(refused.index);
    EXPECT_GT(refused.neededBytes, bytes / 2);
    const DirectoryIndex::Built small = DirectoryIndex::Build(*archive, 4096);
    EXPECT_FALSE(small.index);
    EXPECT_GT(small.neededBytes, 4096u);

    // Names of 60,000 bytes: the walk counts them before anything is held.
    std::vector<RawEntry> hostile;
    // Each name is just over 60,000 bytes, near the 65,535 that a ZIP name length can express.
    // Together they pass 18,000,000 bytes: too many for the bound of 1 MiB, but not for that of 64
    // MiB.
    for (int i = 0; i < 300; ++i) hostile.push_back(MakeStored(std::to_string(i) + std::string(60000, 'n'), ""));
    fixture::WriteFile(path, AssembleZip(hostile));
    const auto big = ZipArchive::Open(path.c_str());
    ASSERT_TRUE(big);
    const DirectoryIndex::Built tooBig = DirectoryIndex::Build(*big, 1 << 20);
    EXPECT_FALSE(tooBig.index);
    EXPECT_GT(tooBig.neededBytes, std::uint64_t{1} << 20);
    const DirectoryIndex::Built fits = DirectoryIndex::Build(*big, 64 << 20);
    ASSERT_TRUE(fits.index);
    EXPECT_GE(fits.index->bytes(), 300u * 60000);
    EXPECT_EQ(fits.index->Find(std::to_string(7) + std::string(60000, 'n')), DirectoryIndex::kNone);  // longer than 255

    // Names that are nearly all folders: 120 of them each, 240,000 in all
    // from 2,000 records of 250 bytes. The records fit a bound that the
    // folders do not, and they are refused as they grow.
    std::vector<RawEntry> deep;
    std::string levels;
    for (int i = 0; i < 120; ++i) levels += "a/";
    // The differing first part keeps records from sharing any folder but the root; with one common
    // part there would be only 121 folders beneath it, however many records.
    for (int i = 0; i < 2000; ++i) deep.push_back(MakeStored("x" + std::to_string(i) + "/" + levels + "f", ""));
    fixture::WriteFile(path, AssembleZip(deep));
    const auto folders = ZipArchive::Open(path.c_str());
    ASSERT_TRUE(folders);
    // Records and names come to about 2,000 * (56 + 250) = 612,000 bytes, under this bound of
    // 1,048,576; the folders take it over.
    const DirectoryIndex::Built refusedDeep = DirectoryIndex::Build(*folders, 1 << 20);
    EXPECT_FALSE(refusedDeep.index);
    EXPECT_GT(refusedDeep.neededBytes, std::uint64_t{1} << 20);
    const DirectoryIndex::Built keptDeep = DirectoryIndex::Build(*folders, kPlenty);
    ASSERT_TRUE(keptDeep.index);
    EXPECT_GT(keptDeep.index->bytes(), 240000u * 32);
    const std::uint32_t bottom = keptDeep.index->FindFolder("x1999/" + levels);
    ASSERT_NE(bottom, DirectoryIndex::kNone);
    EXPECT_EQ(keptDeep.index->folder(bottom).files, 1u);
    // All 2,000 names differ in their first part, so each gives the root one child.
    EXPECT_EQ(keptDeep.index->folder(keptDeep.index->FindFolder("")).childCount, 2000u);
}

// The kept indexes keep none for an archive whose file changed after it was
// opened (while its directory was read, or before): the index would be of
// another version than the identity it is kept by. Here only its change
// time tells, its bytes and its modification time set back as they were.
TEST_F(DirectoryIndexTest, AnArchiveChangedSinceItsOpenKeepsNoIndex) {
    const auto path = dir / "t.zip";
    fixture::WriteFile(path, AssembleZip({MakeStored("a.txt", "alpha"), MakeStored("b/c.txt", "gamma")}));
    // An index is kept only once the change time is 2 s old.
    fixture::SetTimesBack(path);
    fixture::WaitUntilStill(path);
    // This setting outlives the call and holds for the whole process, so the test sets it back at
    // its end.
    KeepDirectoryIndexes({.mostBytes = 1 << 20, .log = false});
    // The changed round goes first, while nothing is kept yet, so a count of 0 shows that its
    // index was not kept. The second round then shows that the same file is kept when left alone.
    for (const bool changed : {true, false}) {
        // Opened anew in each round, so the second one has the identity the file got from the
        // first round's change.
        const std::optional<ZipArchive> archive = ZipArchive::Open(path.c_str());
        ASSERT_TRUE(archive);
        if (changed) {
            // Its times set again as they are: only the change time moves.
            struct stat status {};
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            const timespec same[2] = {status.st_atim, status.st_mtim};
            // Setting the times, even to the same values, makes the kernel move the change time to
            // now, and no call can set that one back.
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
        }
        const std::shared_ptr<const DirectoryIndex> index =
            BuildKeptIndex(*archive, *archive->file().IdentityAtOpen(), path.string());
        // A null index is the expected answer for the changed file, not an error.
        EXPECT_EQ(index == nullptr, changed) << (changed ? "changed since the open" : "still");
        EXPECT_EQ(KeptIndexCount(), changed ? 0u : 1u);
        if (changed) {
            // Still again, it is kept.
            fixture::WaitUntilStill(path);
        }
    }
    KeepDirectoryIndexes({});
}

}  // namespace
