// Archives past 2 and 4 GiB, written as sparse files so that they cost no
// disk space: every entry comes from its own offset, however large, and an
// independent reader (Python's zipfile) agrees on what it holds.
#include <chrono>
#include <cstdio>
#include <string>

#include "checked_test.hpp"

namespace {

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
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char piece[65536];
    while (const std::size_t got = std::fread(piece, 1, sizeof piece, pipe)) out.append(piece, got);
    return pclose(pipe) == 0 ? out : std::string();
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

}  // namespace
