// Archives past 2 and 4 GiB, written as sparse files so that they cost no
// disk space: every entry comes from its own offset, however large, and an
// independent reader (Python's zipfile) agrees on what it holds.
#include <chrono>
#include <cstdio>
#include <string>

#include "archive/decoders.hpp"
#include "command.hpp"
#include "checked_test.hpp"

namespace {

using fixture::MakeLargeBzip2Zeros;
using fixture::MakeLargeDeflated;
using fixture::MakeLargeStored;
using fixture::WriteLargeZip;
using fixture::ZipfileRead;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
const std::string kText = "Entries past 2 GiB are read at their own offsets.\n";

class LargeArchive : public fixture::CheckedTest {
protected:
    // The body of a view of `name`, checked to be complete.
    std::string Viewed(const std::filesystem::path& archive, const std::string& name) {
        const auto response = Answered(archive, "0" + name, name, {});
        if (!response) return {};
        EXPECT_EQ(response->answer, fixture::Answer::View) << name;
        return response->body;
    }

    // Saves an entry too large to keep, under the shipped 1 GiB cap on
    // address space: answers its length and last bytes, and the run.
    std::pair<std::uint64_t, std::string> SavedTail(const std::filesystem::path& archive, const std::string& name,
                                                    std::size_t tailSize, fixture::Run* ran = nullptr) {
        std::string tail;
        std::uint64_t seen = 0;
        fixture::RunOptions options;
        options.keepOutput = 4096;
        if (MemoryIsCapped()) options.addressSpaceLimit = kGiB;
        // Over 4 GiB through a pipe, into fresh memory: on a virtual machine
        // whose host backs each page at its first touch that alone took
        // 20 s, the limit for an ordinary run.
        options.timeLimit = std::chrono::seconds(120);
        options.onOutput = [&](std::string_view piece) {
            seen += piece.size();
            tail.append(piece);
            if (tail.size() > 2 * tailSize) tail.erase(0, tail.size() - tailSize);
        };
        const fixture::Run run = Request(RequestFor(archive, "1" + name), options);
        const std::size_t head = run.out.find("\n\n");
        EXPECT_NE(head, std::string::npos);
        if (tail.size() > tailSize) tail.erase(0, tail.size() - tailSize);
        if (ran != nullptr) *ran = run;
        return {seen - (head + 2), tail};
    }
};

TEST_F(LargeArchive, EntriesPastTwoGiBWithPythonsZip64Offsets) {
    // Python's zipfile writes a zip64 offset for anything above 2^31 - 1.
    const auto path = dir / "python.zip";
    WriteLargeZip(path, {MakeLargeStored("filler.bin", kGiB * 22 / 10, ""),
                         MakeLargeStored("after.txt", 0, kText),
                         MakeLargeDeflated("deflated.txt", 0, kText + kText)});
    ASSERT_EQ(ZipfileRead(path, "after.txt"), kText) << "the fixture itself is not what Python reads";
    EXPECT_EQ(Viewed(path, "after.txt"), kText);
    EXPECT_EQ(Viewed(path, "deflated.txt"), kText + kText);

    const auto listing = Answered(path, std::nullopt, "listing", {});
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->rows.size(), 3u);
    EXPECT_EQ(listing->rows[0].uncompressedSize, kGiB * 22 / 10);
}

TEST_F(LargeArchive, EntriesPastFourGiBInAZip64Archive) {
    const auto path = dir / "big.zip";
    WriteLargeZip(path, {MakeLargeStored("filler.bin", kGiB * 45 / 10, ""),
                         MakeLargeStored("a.txt", 0, kText),
                         MakeLargeDeflated("b.txt", 0, "second " + kText)},
                  0xfffffffe);
    ASSERT_EQ(ZipfileRead(path, "b.txt"), "second " + kText);
    EXPECT_EQ(Viewed(path, "a.txt"), kText);
    EXPECT_EQ(Viewed(path, "b.txt"), "second " + kText);
    const auto whole = Answered(path, "download", "download", {.keepOutput = 4096});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->contentLength, std::filesystem::file_size(path));
}

// The last 64 KiB of `name` as Python's zipfile reads them (it seeks by
// decoding, for a deflated entry).
std::string PythonTail(const std::filesystem::path& archive, const std::string& name, std::size_t size) {
    const std::string command = "python3 -c 'import sys, zipfile\n"
                                "with zipfile.ZipFile(sys.argv[1]).open(sys.argv[2]) as f:\n"
                                "    f.seek(-" + std::to_string(size) + ", 2); sys.stdout.buffer.write(f.read())' '" +
                                archive.string() + "' '" + name + "'";
    fixture::CommandResult read = fixture::RunCommand(command);
    return read.status == 0 ? std::move(read.out) : std::string();
}

TEST_F(LargeArchive, EntryLargerThanFourGiBStreamsToItsLastBytes) {
    const std::string tail = fixture::RandomBytes(64 << 10);
    const std::uint64_t zeros = 4 * kGiB;
    const auto path = dir / "huge.zip";
    WriteLargeZip(path, {MakeLargeStored("stored.bin", zeros, tail), MakeLargeDeflated("deflated.bin", zeros, tail),
                         MakeLargeStored("small.txt", 0, kText)});
    // What an answer costs without the entry: a small one's peak.
    fixture::Run small;
    SavedTail(path, "small.txt", kText.size(), &small);
    for (const char* name : {"stored.bin", "deflated.bin"}) {
        fixture::Run run;
        const auto [length, last] = SavedTail(path, name, tail.size(), &run);
        EXPECT_EQ(length, zeros + tail.size()) << name;
        EXPECT_TRUE(last == tail) << name << ": the last 64 KiB differ from the fixture's";
        EXPECT_TRUE(last == PythonTail(path, name, tail.size())) << name << ": the last 64 KiB differ from Python's";
#if !defined(ZIPCGI_SANITIZED)
        if (MemoryIsCapped()) {
            EXPECT_LE(run.maxRssKiB, small.maxRssKiB + 8 * 1024)
                << name << ": peak resident memory " << run.maxRssKiB << " KiB, " << small.maxRssKiB
                << " KiB for a small entry";
        }
#endif
    }
}

// A download of a 4 GiB stored entry resumed at 3.9 GiB: the range reaches
// the entry's end, so the entry is read from its start for its CRC-32 (the
// bytes before the range are not sent), and one whose CRC-32 does not match
// ends short, as a whole GET of it does. A range that stops before the end
// is sent from the file alone, unchecked.
TEST_F(LargeArchive, ResumingAFourGiBStoredEntryChecksItsCrc) {
    const std::string tail = fixture::RandomBytes(64 << 10);
    const std::uint64_t zeros = 4 * kGiB;
    auto bad = MakeLargeStored("bad.bin", zeros, tail);
    bad.crc ^= 0x80000000u;
    const auto path = dir / "resume.zip";
    WriteLargeZip(path, {MakeLargeStored("good.bin", zeros, tail), bad});
    const std::uint64_t size = zeros + tail.size(), from = kGiB * 39 / 10;
    const struct {
        std::string name, range;
        std::uint64_t length;
        bool whole;
    } cases[] = {
        {"good.bin", "bytes=" + std::to_string(from) + "-", size - from, true},
        {"bad.bin", "bytes=" + std::to_string(from) + "-", size - from, false},
        {"bad.bin", "bytes=" + std::to_string(from) + "-" + std::to_string(size - 2), size - 1 - from, true},
    };
    for (const auto& c : cases) {
        std::string body;
        std::uint64_t seen = 0;
        fixture::RunOptions options;
        options.keepOutput = 4096;
        options.timeLimit = std::chrono::seconds(120);
        options.onOutput = [&](std::string_view piece) {
            seen += piece.size();
            body.append(piece);
            if (body.size() > 2 * tail.size()) body.erase(0, body.size() - tail.size());
        };
        auto env = RequestFor(path, "1" + c.name);
        env.push_back("HTTP_RANGE=" + c.range);
        const fixture::Run run = Request(env, options);
        const std::size_t head = run.out.find("\n\n");
        ASSERT_NE(head, std::string::npos) << c.range;
        EXPECT_NE(run.out.find("\nContent-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << run.out;
        const std::uint64_t sent = seen - (head + 2);
        if (c.whole) {
            EXPECT_EQ(sent, c.length) << c.name << " " << c.range;
            EXPECT_EQ(run.err, "") << c.name;
            const std::string expected = tail.substr(0, tail.size() - (size - from - c.length));
            EXPECT_TRUE(body.ends_with(expected.substr(expected.size() - 4096))) << c.name << " " << c.range;
        } else {
            EXPECT_EQ(sent + 1, c.length) << c.name << " " << c.range;
            EXPECT_NE(run.err.find("bad.bin: the data does not match its CRC-32"), std::string::npos) << run.err;
        }
    }
}

// A range at the end of a 3 KB archive that holds 4 GiB of zeros in bzip2:
// reaching it would mean decoding all of them (some 8 s of CPU) for a few
// bytes, so the answer is the whole entry, which starts at once.
TEST_F(LargeArchive, ARangeDeepInABzip2EntryGetsTheWholeEntry) {
    if (!CanDecode(12)) GTEST_SKIP() << "built without bzip2";
    const std::uint64_t zeros = 4 * kGiB;
    const auto path = dir / "bomb.zip";
    WriteLargeZip(path, {MakeLargeBzip2Zeros("zeros.bin", zeros)});
    ASSERT_LT(std::filesystem::file_size(path), 4096u);
    for (const char* range : {"bytes=-1", "bytes=4294967000-", "bytes=0-0,-1"}) {
        auto env = RequestFor(path, "1zeros.bin");
        env.push_back(std::string("HTTP_RANGE=") + range);
        // HEAD decides without decoding; GET starts the whole entry, and is
        // stopped after its first MiB.
        auto head = env;
        head.push_back("REQUEST_METHOD=HEAD");
        const fixture::Run decided = Request(head);
        EXPECT_EQ(decided.out.find("Status:"), std::string::npos) << range << ": " << decided.out;
        EXPECT_NE(decided.out.find("\nContent-Length: 4294967296\r\n"), std::string::npos) << decided.out;
        EXPECT_EQ(decided.out.find("Content-Range"), std::string::npos) << decided.out;
        fixture::RunOptions options;
        options.stopAfter = 1 << 20;
        const fixture::Run started = fixture::RunZipcgi(env, options);
        EXPECT_TRUE(started.stopped) << range << ": ended after " << started.outSize << " bytes";
        const std::size_t end = started.out.find("\n\n");
        ASSERT_NE(end, std::string::npos) << range;
        EXPECT_EQ(fixture::WithoutDate(started.out.substr(0, end + 2)), fixture::WithoutDate(decided.out)) << range;
        EXPECT_EQ(started.out.find_first_not_of('\0', end + 2), std::string::npos) << range << ": not zeros";
    }
    // Where decoding to the start costs little, the range is honoured.
    auto env = RequestFor(path, "1zeros.bin");
    env.push_back("HTTP_RANGE=bytes=1000-1009");
    const fixture::Run part = Request(env);
    EXPECT_NE(part.out.find("Content-Range: bytes 1000-1009/4294967296\n"), std::string::npos) << part.out;
    EXPECT_TRUE(part.out.ends_with(std::string(10, '\0')));
}

}  // namespace
