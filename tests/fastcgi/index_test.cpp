// The resident worker keeps each archive's directory as an index: after the
// first request for an archive, lookups, folder pages and listings come
// from it (the worker says so in its log with ZIPCGI_INDEX_LOG=1), and
// every answer is the CGI mode's byte for byte; an archive renamed over or
// rewritten in place is read afresh at the next request; and the indexes
// of many large archives asked in turn take no more than their bound.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip_archive.hpp"
#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::RawEntry;
using fixture::WithoutDate;

constexpr const char* kKept = "directory index kept";
constexpr const char* kFromIndex = "answered from the kept directory index";

// Sets the file's modification time `secondsAgo` back.
void AgeModification(const std::filesystem::path& path, std::int64_t secondsAgo) {
    const timespec back{static_cast<time_t>(std::time(nullptr) - secondsAgo), 0};
    const timespec times[2] = {back, back};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void SetModification(const std::filesystem::path& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec Modification(const std::filesystem::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mtim;
}

// A worker keeps the index of an archive only once its file has been
// still for 2 s (a rewrite in the same clock tick could keep its size and
// times). Its change time cannot be set back: this waits until it is old
// enough for each of `paths`.
void WaitUntilStill(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) fixture::WaitUntilStill(path);
}

std::string Encoded(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '/' || b == '.') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

class KeptIndex : public fixture::ProgramTest {
protected:
    void Start(std::vector<std::string> more = {}) {
        fixture::ResidentSettings settings;
        settings.workers = 1;
        settings.more = {"ZIPCGI_INDEX_LOG=1"};
        settings.more.insert(settings.more.end(), more.begin(), more.end());
        resident_ = std::make_unique<fixture::Resident>(dir / "zipcgi.socket", dir / "errors.txt", settings);
        ASSERT_EQ(resident_->WorkersOnceThere(1).size(), 1u);
    }

    fixture::FastCgiAnswer Ask(const std::vector<std::string>& environment) const {
        fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident_->socket(), environment);
        EXPECT_TRUE(answer.ended);
        return answer;
    }

    std::unique_ptr<fixture::Resident> resident_;
};

// The queries of every kind whose answer comes from the directory, for an
// archive of the entries `names`.
std::vector<std::string> QueriesFor(const std::vector<std::string>& names) {
    std::set<std::string> queries = {"json", "/", "json/", "0no such entry", "1no/such/entry", "/no/such/folder/",
                                     "download"};
    std::set<std::string> folders;
    for (const std::string& stored : names) {
        const std::string name = stored.substr(0, stored.find('\0'));
        queries.insert({"0" + Encoded(name), "1" + Encoded(name), "0" + Upper(Encoded(name)), "0" + name});
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            folders.insert(name.substr(0, slash + 1));
        }
        // A page that starts after this name.
        queries.insert("/" + Encoded(name));
    }
    for (const std::string& folder : folders) queries.insert({"/" + Encoded(folder), "json/" + Encoded(folder), "/" + folder});
    // The other orders and a filter, which the walk picks beside the index.
    std::set<std::string> ordered = {""};
    if (!folders.empty()) ordered.insert(*folders.begin());
    for (const std::string& folder : ordered) {
        for (const char* options : {"!s=-size", "!s=date", "!s=-name", "!q=1", "!s=size!q=a"}) {
            queries.insert({"/" + Encoded(folder) + options, "json/" + Encoded(folder) + options});
        }
    }
    return {queries.begin(), queries.end()};
}

struct Table {
    std::string what;
    std::vector<RawEntry> entries;
};

std::vector<Table> Archives() {
    std::vector<Table> tables;
    tables.push_back({"flat", {MakeStored("a.txt", "alpha"), MakeDeflated("b.html", std::string(3000, 'b')),
                               MakeStored("c.bin", std::string("\0\1\2", 3))}});
    tables.push_back({"deep", {MakeStored("a/b/c/d/e.txt", "e"), MakeStored("a/b/c/f.txt", "ff"),
                               MakeStored("a/g.txt", "ggg"), MakeStored("h/i/j.txt", "jjjj"), MakeStored("k.txt", "k")}});
    RawEntry utf8 = MakeStored("d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5\xe6\x9c\xac.txt", "utf-8");
    utf8.flags = 0x0800;
    RawEntry unicodePath = MakeStored("p\x86th/f\x82.txt", "unicode path");
    unicodePath.centralExtra = fixture::UnicodePathExtra("p\x86th/f\x82.txt", "p\xc3\xa5th/f\xc3\xa9.txt");
    tables.push_back({"UTF-8", {utf8, unicodePath, MakeStored("d\xc3\xa9j\xc3\xa0/plain.txt", "unflagged utf-8")}});
    tables.push_back({"CP437", {MakeStored("\x8e\x84/\x94\x81.txt", "cp437"), MakeStored("\x9b\xe1.txt", "more"),
                                MakeStored("\x8e\x84/sub/\xa4.txt", "deeper")}});
    tables.push_back({"duplicates", {MakeStored("Same.txt", "first"), MakeStored("same.txt", "second"),
                                     MakeStored("same.txt", "third"), MakeStored("dir/x", "file x"),
                                     MakeStored("dir/x/y", "beneath x"), MakeStored(std::string("nul\0tail", 8), "nul"),
                                     MakeStored("nul", "after")}});
    tables.push_back({"directory entries", {MakeStored("top/", ""), MakeStored("top/sub/", ""),
                                            MakeStored("top/sub/f.txt", "f"), MakeStored("empty/", ""),
                                            MakeStored("a//b", "empty part"), MakeStored("/lead", "leading slash")}});
    // What the rows escape and encode, names cut at 255 bytes (inside a
    // character too), and UTF-8 sequences broken or lying across the
    // eight-byte steps of the UTF-8 check.
    RawEntry cutUtf8 = MakeStored("flag/" + [] {
        std::string name;
        for (int i = 0; i < 90; ++i) name += "\xe6\x97\xa5";
        return name;
    }() + "\xe6\x97", "cut inside a character");
    cutUtf8.flags = 0x0800;
    // Damaged entries, read whole with their header or in pieces: short, never whole.
    RawEntry smallBadCrc = MakeStored("damaged/small.txt", std::string(1000, 's'));
    smallBadCrc.crc ^= 1;
    RawEntry largeBadCrc = MakeStored("damaged/large.txt", std::string(20000, 'l'));
    largeBadCrc.crc ^= 1;
    tables.push_back({"damaged", {smallBadCrc, largeBadCrc, MakeStored("damaged/sound.txt", std::string(1000, 'o'))}});
    tables.push_back({"escapes and long names",
                      {MakeStored("a%b#c&d<e>f\"g'h.txt", "escaped"), MakeStored("d%&<>\"'/x#y.txt", "in a folder"),
                       MakeStored(std::string(300, 'L') + ".txt", "long"),
                       MakeStored("cp/" + std::string(260, '\x8e'), "long CP437"), cutUtf8,
                       MakeStored("bad/\xc3(\xa0\xa1.txt", "broken"), MakeStored("bad/\xed\xa0\x80.txt", "surrogate"),
                       MakeStored("bad/\xf0\x9f\x98.txt", "cut short"), MakeStored("bad/\xc0\xaf.txt", "overlong"),
                       MakeStored("str/1234567\xf0\x9f\x98\x80x", "across"), MakeStored("str/123\xf0\x9f\x98\x80xy", "at 8"),
                       MakeStored("str/12345678901\xf0\x9f\x98\x80", "at the end"),
                       MakeStored(std::string("str/1234567\xf0\x9f\x98\0tail", 19), "cut by a NUL"),
                       MakeStored("unflagged/" + cutUtf8.name.substr(5, 270) + ".txt", "whole UTF-8, listed cut")}});
    // A name that lists as nothing (empty, or a NUL first) is no row of the
    // top folder, whose size does not count it either.
    tables.push_back({"empty names", {MakeStored("", "empty name"), MakeStored(std::string("\0after nul", 10), "nul first"),
                                      MakeStored("a.txt", "a")}});
    // More than the flat listing shows, and more than a page of rows.
    std::vector<RawEntry> many;
    for (int i = 0; i < 12000; ++i) {
        many.push_back(MakeStored(i % 3 == 0 ? "r" + std::to_string(i) : "d" + std::to_string(i % 17) + "/f" + std::to_string(i), "x"));
    }
    tables.push_back({"12000 entries", many});
    // More rows than the position line counts.
    std::vector<RawEntry> rows;
    for (int i = 0; i < 50001; ++i) rows.push_back(MakeStored("e" + std::to_string(100000 + i), ""));
    tables.push_back({"50001 rows", rows});
    return tables;
}

TEST_F(KeptIndex, AnswersAsTheCgiModeFromTheIndex) {
    struct Prepared {
        std::string what;
        std::filesystem::path path;
        std::vector<std::string> queries;
        std::vector<std::string> expected;
    };
    std::vector<Prepared> prepared;
    std::vector<std::filesystem::path> paths;
    for (const Table& table : Archives()) {
        const auto path = Archive("t" + std::to_string(prepared.size()) + ".zip", AssembleZip(table.entries));
        AgeModification(path, 100);
        std::vector<std::string> names;
        for (const RawEntry& entry : table.entries) names.push_back(entry.name);
        if (names.size() > 100) names.resize(100);
        // The Unicode Path name finds its entry as the header's name does.
        if (table.what == "UTF-8") names.push_back("p\xc3\xa5th/f\xc3\xa9.txt");
        prepared.push_back({table.what, path, QueriesFor(names), {}});
        paths.push_back(path);
    }
    for (const char* name : {"go/test.zip", "go/dupdir.zip", "go/subdir.zip", "go/utf8-7zip.zip", "go/test-prefix.zip", "go/utf8-winrar.zip"}) {
        const auto path = fixture::CorpusDir() / name;
        if (!std::filesystem::exists(path)) continue;
        std::vector<std::string> names;
        if (const auto archive = ZipArchive::Open(path.c_str())) {
            DirectoryWalk walk(*archive);
            while (const EntryRecord* entry = walk.Next()) names.emplace_back(ListedName(entry->name));
        }
        prepared.push_back({name, path, QueriesFor(names), {}});
        paths.push_back(path);
    }
    for (Prepared& p : prepared) {
        for (const std::string& query : p.queries) p.expected.push_back(WithoutDate(Request(p.path, query).out));
        p.expected.push_back(WithoutDate(Request(p.path, std::nullopt).out));
    }
    WaitUntilStill(paths);
    Start();
    std::size_t fromIndex = 0;
    for (const Prepared& p : prepared) {
        // The first request reads the directory and keeps it.
        const fixture::FastCgiAnswer first = Ask(RequestFor(p.path, std::nullopt));
        EXPECT_NE(first.err.find(kKept), std::string::npos) << p.what << ": " << first.err;
        EXPECT_EQ(WithoutDate(first.out), p.expected.back()) << p.what << ": the listing";
        for (std::size_t i = 0; i < p.queries.size(); ++i) {
            const fixture::FastCgiAnswer answer = Ask(RequestFor(p.path, p.queries[i]));
            EXPECT_NE(answer.err.find(kFromIndex), std::string::npos) << p.what << ", " << p.queries[i] << ": " << answer.err;
            EXPECT_EQ(answer.err.find(kKept), std::string::npos) << p.what << ", " << p.queries[i] << ": built again";
            fromIndex += answer.err.find(kFromIndex) != std::string::npos;
            ASSERT_TRUE(WithoutDate(answer.out) == p.expected[i])
                << p.what << ", query " << p.queries[i] << ":\n" << answer.out.substr(0, 1500) << "\nexpected:\n"
                << p.expected[i].substr(0, 1500);
        }
        const fixture::FastCgiAnswer again = Ask(RequestFor(p.path, std::nullopt));
        EXPECT_EQ(WithoutDate(again.out), p.expected.back()) << p.what << ": the listing from the index";
    }
    EXPECT_GT(fromIndex, 500u);
}

// A bound too small for an archive's index keeps none (said once), and 0
// turns the indexes off: the answers are the same.
TEST_F(KeptIndex, AnArchiveOverTheBoundIsAnsweredByWalks) {
    std::vector<RawEntry> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back(MakeStored("d" + std::to_string(i % 9) + "/" + std::to_string(i), "x"));
    const auto path = Archive("t.zip", AssembleZip(entries));
    AgeModification(path, 100);
    const std::vector<std::string> queries = {"0d3/2999", "/d4/", "json", "/"};
    std::vector<std::string> expected;
    for (const std::string& query : queries) expected.push_back(WithoutDate(Request(path, query).out));
    WaitUntilStill({path});
    for (const char* bound : {"ZIPCGI_INDEX_BYTES=65536", "ZIPCGI_INDEX_BYTES=0"}) {
        resident_.reset();
        std::filesystem::remove(dir / "zipcgi.socket");
        Start({bound});
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < queries.size(); ++i) {
                const fixture::FastCgiAnswer answer = Ask(RequestFor(path, queries[i]));
                EXPECT_TRUE(WithoutDate(answer.out) == expected[i]) << bound << ", " << queries[i];
                EXPECT_EQ(answer.err.find(kFromIndex), std::string::npos) << bound << ": " << answer.err;
                const bool first = round == 0 && i == 0 && std::string(bound).ends_with("=65536");
                EXPECT_EQ(answer.err.find("directory index not kept: it needs at least") != std::string::npos, first)
                    << bound << ", " << queries[i] << ": " << answer.err;
            }
        }
    }
}

// Renamed over, or written again in place (a new size, a new time, or only
// the inode's change time new), three times in a row: each next answer has
// the new bytes, though the one before came from the old version's index.
TEST_F(KeptIndex, AReplacedArchiveIsSeenAtTheNextRequest) {
    const auto renamed = dir / "renamed.zip", inPlace = dir / "inplace.zip";
    const auto version = [](int round, std::size_t size) {
        std::string data = "version " + std::to_string(round) + " ";
        data.resize(size, static_cast<char>('a' + round));
        return AssembleZip({MakeStored("a.txt", data), MakeStored("dir/v" + std::to_string(round % 2) + ".txt", data)});
    };
    fixture::WriteFile(renamed, version(0, 20));
    fixture::WriteFile(inPlace, version(0, 20));
    AgeModification(renamed, 100);
    AgeModification(inPlace, 100);
    Start();
    // Round 1 keeps the size and sets another time, round 2 changes the
    // size and keeps the time, round 3 keeps both: only the change time
    // tells.
    const std::size_t sizes[] = {20, 20, 30, 30};
    for (int round = 1; round <= 3; ++round) {
        WaitUntilStill({renamed, inPlace});
        for (const auto& path : {renamed, inPlace}) {
            Ask(RequestFor(path, "/dir/"));
            const fixture::FastCgiAnswer old = Ask(RequestFor(path, "0a.txt"));
            ASSERT_NE(old.err.find(kFromIndex), std::string::npos) << "round " << round << ": " << old.err;
            ASSERT_NE(old.out.find("version " + std::to_string(round - 1)), std::string::npos);
        }
        const std::string bytes = version(round, sizes[round]);
        const auto written = dir / "new.zip";
        fixture::WriteFile(written, bytes);
        AgeModification(written, 100 - round);
        std::filesystem::rename(written, renamed);

        const timespec before = Modification(inPlace);
        {
            std::ofstream file(inPlace, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        if (round == 1) {
            AgeModification(inPlace, 50);
        } else {
            SetModification(inPlace, before);
        }
        for (const auto& path : {renamed, inPlace}) {
            // Too fresh to be kept: a rewrite in the same tick could not be told.
            EXPECT_NE(Ask(RequestFor(path, "/")).err.find("not kept: the archive changed less than 2 seconds ago"),
                      std::string::npos);
            for (const std::string query : {"0a.txt", "/dir/", "json"}) {
                const std::string expected = WithoutDate(Request(path, query).out);
                if (query == "0a.txt") {
                    ASSERT_NE(expected.find("version " + std::to_string(round)), std::string::npos);
                }
                const fixture::FastCgiAnswer answer = Ask(RequestFor(path, query));
                EXPECT_TRUE(WithoutDate(answer.out) == expected)
                    << path.filename() << ", round " << round << ", " << query << ":\n" << answer.out.substr(0, 800);
                EXPECT_EQ(answer.err.find(kFromIndex), std::string::npos) << answer.err;
            }
        }
    }
}

// 50 archives of 100,000 entries each, asked in turn twice: each index is
// kept in its turn (the ones before go), and the worker's memory stays
// under the bound and a slack for what any request holds (the walk's
// window, an answer's buffers, the allocator's own).
TEST_F(KeptIndex, ManyLargeArchivesStayWithinTheBound) {
    constexpr int kArchives = 50;
    constexpr int kEntries = 100'000;
    constexpr long kBoundMiB = 48;
#ifdef ZIPCGI_SANITIZED
    constexpr long kSlackKiB = 48 * 1024;
#else
    constexpr long kSlackKiB = 8 * 1024;
#endif
    // Only the directory: its records point at no local header, which no
    // page needs.
    std::string directory;
    for (int i = 0; i < kEntries; ++i) {
        RawEntry entry = MakeStored("d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt", "");
        entry.uncompressedSize = static_cast<std::uint32_t>(i);
        fixture::PutCentralRecord(directory, entry, 0);
    }
    const std::string end = fixture::EndRecord(static_cast<std::uint16_t>(kEntries & 0xffff),
                                               static_cast<std::uint32_t>(directory.size()), 0);
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < kArchives; ++i) {
        paths.push_back(dir / ("big" + std::to_string(i) + ".zip"));
        std::ofstream file(paths.back(), std::ios::binary);
        file << directory << end;
    }
    for (const auto& path : paths) AgeModification(path, 100);
    const auto small = Archive("small.zip", AssembleZip({MakeStored("a.txt", "a")}));
    const std::string expectedFirst = WithoutDate(Request(paths[0], "/d7/").out);
    WaitUntilStill(paths);
    Start({"ZIPCGI_INDEX_BYTES=" + std::to_string(kBoundMiB << 20)});
    Ask(RequestFor(small, std::nullopt));
    const long startRss = resident_->RssKiB();
    ASSERT_GT(startRss, 0);
    long most = startRss;
    std::size_t kept = 0;
    for (int round = 0; round < 2; ++round) {
        for (const auto& path : paths) {
            const fixture::FastCgiAnswer answer = Ask(RequestFor(path, "/d7/"));
            kept += answer.err.find(kKept) != std::string::npos;
            ASSERT_NE(answer.out.find("f99907.txt"), std::string::npos) << answer.err;
            most = std::max(most, resident_->RssKiB());
        }
    }
    std::printf("worker's resident memory: %ld KiB at the start, %ld KiB at most (bound %ld MiB)\n", startRss, most,
                kBoundMiB);
    // Every archive once each round: none was still kept when its turn came.
    EXPECT_EQ(kept, 2u * kArchives);
    EXPECT_TRUE(WithoutDate(Ask(RequestFor(paths[0], "/d7/")).out) == expectedFirst);
    EXPECT_LE(most, startRss + (kBoundMiB << 10) + kSlackKiB)
        << "the worker grew from " << startRss << " KiB to " << most << " KiB";
}

}  // namespace
