// Memory the program may take, measured in its own process: under a memory
// limit, for a 1 GiB archive, for a directory of a million entries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "checked_test.hpp"
#include "folder_zip_check.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::PutCentralRecord;
using fixture::PutLocalHeader;
using fixture::Zip64End;
using fixture::RunOptions;
using fixture::WithoutDate;

// A stored entry whose records claim `size` bytes.
fixture::RawEntry Claiming(const std::string& name, std::uint32_t size) {
    fixture::RawEntry entry{.name = name};
    entry.compressedSize = entry.uncompressedSize = size;
    return entry;
}

std::string EntryName(std::size_t i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%07zu", i);
    return name;
}

// An archive of `count` empty entries, all sharing one local header, built
// in memory and written in one go.
std::string ManyEntries(std::size_t count) {
    std::string out;
    PutLocalHeader(out, Claiming("", 0));
    const std::size_t start = out.size();
    out.reserve(start + count * 54 + 100);
    for (std::size_t i = 0; i < count; ++i) PutCentralRecord(out, Claiming(EntryName(i), 0), 0);
    return out + Zip64End(count, start, out.size() - start);
}

class Bounds : public fixture::CheckedTest {
protected:
    void SetUp() override {
#ifdef ZIPCGI_SANITIZED
        GTEST_SKIP() << "memory is measured in the plain build: the sanitizers reserve terabytes of address "
                        "space and keep freed blocks in quarantine";
#endif
        const char* runner = std::getenv("ZIPCGI_RUNNER");
        if (runner != nullptr && *runner != '\0') {
            GTEST_SKIP() << "memory is measured without a runner (ZIPCGI_RUNNER is set)";
        }
    }
};

// Checks a body against a file of `size` bytes that holds `head`, then
// zeros, then `tail`, as the body streams past, without keeping it.
class StreamCheck {
public:
    StreamCheck(std::string head, std::uint64_t size, std::string tail)
        : head_(std::move(head)), size_(size), tail_(std::move(tail)) {}

    void operator()(std::string_view piece) {
        for (std::size_t i = 0; i < piece.size();) {
            const std::uint64_t at = position_ + i;
            if (at < head_.size()) {
                bad_ += piece[i] != head_[at];
                ++i;
            } else if (at >= size_ - tail_.size()) {
                bad_ += at >= size_ || piece[i] != tail_[at - (size_ - tail_.size())];
                ++i;
            } else {
                const auto run = static_cast<std::size_t>(
                    std::min<std::uint64_t>(piece.size() - i, size_ - tail_.size() - at));
                static const std::string zeros(1 << 16, '\0');
                for (std::size_t done = 0; done < run;) {
                    const std::size_t n = std::min(run - done, zeros.size());
                    bad_ += std::memcmp(piece.data() + i + done, zeros.data(), n) != 0;
                    done += n;
                }
                i += run;
            }
        }
        position_ += piece.size();
    }

    std::uint64_t mismatches() const { return bad_; }

private:
    std::string head_;
    std::uint64_t size_;
    std::string tail_;
    std::uint64_t position_ = 0, bad_ = 0;
};

// Entries stream: one larger than the process's whole address space is
// sent, and a stored entry's length is its compressed size, whatever its
// uncompressed size claims.
TEST_F(Bounds, EntriesLargerThanTheMemoryLimitAreSent) {
    constexpr std::uint64_t kLimit = 256u << 20;
    auto over = MakeStored("over limit.bin", "o");
    over.uncompressedSize = 300u << 20;
    auto zip64 = MakeStored("zip64.bin", "z");
    zip64.uncompressedSize = zip64.compressedSize = 0xffffffff;
    zip64.centralExtra = fixture::Zip64SizesExtra(100ull << 30, 1);
    const auto path = Archive("t.zip", AssembleZip({over, zip64}));
    const RunOptions limited{.addressSpaceLimit = kLimit};
    EXPECT_EQ(WithoutDate(Request(RequestFor(path, "0over%20limit.bin"), limited).out), Viewed("application/octet-stream", "o"));
    EXPECT_EQ(WithoutDate(Request(RequestFor(path, "0zip64.bin"), limited).out), Viewed("application/octet-stream", "z"));

    const std::string tail = fixture::RandomBytes(4096, 3);
    const auto large = dir / "large.zip";
    fixture::WriteLargeZip(large, {fixture::MakeLargeDeflated("large.bin", 300u << 20, tail)});
    RunOptions options = limited;
    options.keepOutput = 4096;
    std::string head;
    std::uint64_t seen = 0;
    StreamCheck check("", (300u << 20) + tail.size(), tail);
    options.onOutput = [&](std::string_view piece) {
        std::size_t skip = 0;
        if (head.find("\n\n") == std::string::npos) {
            const std::size_t before = head.size();
            head.append(piece.substr(0, 4096));
            const std::size_t end = head.find("\n\n");
            if (end == std::string::npos) return;
            skip = end + 2 - before;
        }
        check(piece.substr(skip));
        seen += piece.size() - skip;
    };
    const auto run = Request(RequestFor(large, "1large.bin"), options);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(seen, (300u << 20) + tail.size());
    EXPECT_EQ(check.mismatches(), 0u);
}

// The decoders' budget, through the program as a server runs it, confined:
// a quarter of a 150 MB cap is 37.5 MB, so a zstd window of 64 or 128 MiB
// gets the memory page (and one of 16 MiB is decoded), although the cap
// would hold the 64 MiB window. The filter refuses the call that reads the
// limit, so a limit read once the filter is on would be no limit at all.
TEST_F(Bounds, DecoderWindowsBeyondAQuarterOfTheCapGetTheMemoryPage) {
    constexpr std::uint64_t kCap = 150'000'000;
    const std::string text = "a line of the entry, over and over\n";
    std::string data;
    while (data.size() + text.size() <= 60000) data += text;
    const struct {
        unsigned windowLog;
        bool decoded;
    } cases[] = {{27, false}, {26, false}, {24, true}};
    std::vector<fixture::RawEntry> entries;
    for (const auto& c : cases) {
        entries.push_back(fixture::MakeZstdWithWindow("w" + std::to_string(c.windowLog) + ".txt", data, c.windowLog));
    }
    // A second frame that asks for 128 MiB, after a first one that fits.
    fixture::RawEntry twoFrames = MakeStored("two.txt", data + data);
    twoFrames.method = 93;
    twoFrames.stored = fixture::MakeZstdWithWindow("", data, 20).stored + fixture::MakeZstdWithWindow("", data, 27).stored;
    twoFrames.compressedSize = static_cast<std::uint32_t>(twoFrames.stored.size());
    entries.push_back(twoFrames);
    const auto path = Archive("t.zip", AssembleZip(entries));
    for (const auto& c : cases) {
        const std::string name = "w" + std::to_string(c.windowLog) + ".txt";
        for (const char* mode : {"0", "1"}) {
            SCOPED_TRACE(std::string(mode) + name);
            const fixture::Run run = Request(RequestFor(path, mode + name), RunOptions{.addressSpaceLimit = kCap});
            if (c.decoded) {
                const std::size_t blank = run.out.find("\n\n");
                ASSERT_NE(blank, std::string::npos) << run.out;
                EXPECT_NE(run.out.find("\nContent-Length: " + std::to_string(data.size()) + "\r\n"), std::string::npos);
                EXPECT_TRUE(run.out.substr(blank + 2) == data) << "the body is not the entry";
                EXPECT_EQ(run.err, "");
            } else {
                EXPECT_TRUE(run.out == NoMemoryPage(mode + name)) << run.out.substr(0, 300);
                EXPECT_EQ(run.err, "zipcgi: " + path.string() + ": " + name + ": not enough memory to decode it\n");
            }
        }
    }
    // Its first frame goes out, then the answer ends short, logged as memory.
    const fixture::Run run = Request(RequestFor(path, "0two.txt"), RunOptions{.addressSpaceLimit = kCap});
    const std::size_t blank = run.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << run.out.substr(0, 300);
    EXPECT_NE(run.out.find("\nContent-Length: " + std::to_string(2 * data.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(run.out.substr(blank + 2) == data) << "not the first frame's bytes";
    EXPECT_EQ(run.err, "zipcgi: " + path.string() + ": two.txt: not enough memory to decode it; the answer ends after " +
                           std::to_string(data.size()) + " of " + std::to_string(2 * data.size()) + " bytes\n");
}

TEST_F(Bounds, WholeArchiveOfOneGiBIsSentWithinAFewMiBOfItsBuffer) {
    // One stored entry of 1 GiB of zeros, written sparse: a local header at
    // the start, the directory at the end, a hole between.
    constexpr std::uint64_t kSize = 1ull << 30;
    const std::string name = "zeros.bin";
    std::string directory;
    const std::uint64_t dataSize = kSize - (30 + name.size()) - (46 + name.size()) - 22;
    PutCentralRecord(directory, Claiming(name, static_cast<std::uint32_t>(dataSize)), 0);
    directory += fixture::EndRecord(1, static_cast<std::uint32_t>(directory.size()),
                                    static_cast<std::uint32_t>(kSize - directory.size() - 22));
    const std::string local = AssembleZip({MakeStored(name, "")}).substr(0, 30 + name.size());

    const auto path = dir / "big.zip";
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const bool written = ftruncate(fd, static_cast<off_t>(kSize)) == 0 &&
                             pwrite(fd, local.data(), local.size(), 0) == static_cast<ssize_t>(local.size()) &&
                             pwrite(fd, directory.data(), directory.size(),
                                    static_cast<off_t>(kSize - directory.size())) ==
                                 static_cast<ssize_t>(directory.size());
        close(fd);
        ASSERT_TRUE(written) << "cannot write " << path;
    }

    const std::string header = "Content-Type: application/zip\n" + TransferBlock(kSize);
    StreamCheck check(local, kSize, directory);
    // The header's length (its Date line) is known once its empty line is seen.
    std::string start;
    std::size_t headerBytes = 0;
    RunOptions options{.keepOutput = 4096};
    options.onOutput = [&](std::string_view piece) {
        if (headerBytes != 0) return check(piece);
        if (start.size() > 4096) return;  // no header end: the comparison below fails
        start.append(piece);
        const std::size_t blank = start.find("\n\n");
        if (blank == std::string::npos) return;
        headerBytes = blank + 2;
        check(std::string_view(start).substr(headerBytes));
    };
    const fixture::Run big = Request(RequestFor(path, "download"), options);
    EXPECT_EQ(WithoutDate(big.out.substr(0, headerBytes)), header);
    EXPECT_EQ(big.outSize, headerBytes + kSize);
    EXPECT_EQ(check.mismatches(), 0u) << "bytes sent that are not the file's";

    // The same answer for a small archive shows what the program needs
    // without the buffer.
    const auto small = Archive("small.zip", AssembleZip({MakeStored("a", "1")}));
    const fixture::Run baseline = Request(RequestFor(small, "download"), {});
    std::filesystem::remove(path);
    const long bufferKiB = 1024, slackKiB = 3 * 1024;
    EXPECT_LE(big.maxRssKiB, baseline.maxRssKiB + bufferKiB + slackKiB)
        << "peak resident memory " << big.maxRssKiB << " KiB against " << baseline.maxRssKiB
        << " KiB for a tiny archive";
}

// The bytes of a body that are not zero, kept in the 64 KiB blocks that
// hold them, as the body streams past: a sparse copy of a huge answer.
class NonZeroBlocks {
public:
    static constexpr std::size_t kBlock = 64 << 10;

    void operator()(std::string_view piece) {
        static const std::string zeros(kBlock, '\0');
        while (!piece.empty()) {
            const std::size_t room = kBlock - partial_.size();
            partial_.append(piece.substr(0, room));
            piece.remove_prefix(std::min(room, piece.size()));
            if (partial_.size() == kBlock) Close();
        }
    }

    // Writes the body as a sparse file of `size` bytes.
    bool WriteSparse(const std::filesystem::path& path, std::uint64_t size) {
        Close();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        bool written = ftruncate(fd, static_cast<off_t>(size)) == 0;
        for (const auto& [at, bytes] : blocks_) {
            written = written && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
                                     static_cast<ssize_t>(bytes.size());
        }
        return close(fd) == 0 && written;
    }

    std::uint64_t size() const { return position_ + partial_.size(); }
    std::size_t blocks() const { return blocks_.size(); }

private:
    void Close() {
        if (partial_.find_first_not_of('\0') != std::string::npos) blocks_.emplace_back(position_, partial_);
        position_ += partial_.size();
        partial_.clear();
    }

    std::vector<std::pair<std::uint64_t, std::string>> blocks_;
    std::string partial_;
    std::uint64_t position_ = 0;
};

// A folder of 5 GiB (sparse): an entry too large for 32-bit sizes, one that
// starts past 4 GiB, a small deflated one. Its zip takes zip64 fields, keeps
// each entry's bytes, and costs the program no more memory for its size.
TEST_F(Bounds, FolderZipOfFiveGiBIsZip64AndWithinEightMiB) {
    const auto source = dir / "five.zip";
    fixture::WriteLargeZip(source, {fixture::MakeLargeStored("big/a.bin", (4ull << 30) + 12345, "end of a"),
                                    fixture::MakeLargeStored("big/b.bin", 1ull << 30, "end of b"),
                                    fixture::MakeLargeDeflated("big/c.txt", 1u << 20, "end of c"),
                                    fixture::MakeLargeStored("other.bin", 100, "not in big")});
    RunOptions options{.keepOutput = 4096};
    std::string head;
    NonZeroBlocks body;
    options.onOutput = [&](std::string_view piece) {
        if (!head.ends_with("\n\n") || head.find("\n\n") != head.size() - 2) {
            const std::size_t before = head.size();
            head.append(piece.substr(0, 4096));
            const std::size_t end = head.find("\n\n");
            if (end == std::string::npos) return;
            head.resize(end + 2);
            piece.remove_prefix(end + 2 - before);
        }
        body(piece);
    };
    const fixture::Run run = Request(RequestFor(source, "zip/big/"), options);
    ASSERT_NE(head.find("Content-Type: application/zip\n"), std::string::npos) << head;
    const std::string length = "\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    EXPECT_NE(head.find(length), std::string::npos) << head;
    EXPECT_GT(body.size(), 5ull << 30);
    EXPECT_LT(body.blocks(), 20u);
    const auto result = dir / "big.zip";
    ASSERT_TRUE(body.WriteSparse(result, body.size()));
    EXPECT_EQ(fixture::FolderZipChecked(source, "big/", result), "checked 3 entries\n");
    EXPECT_LE(run.maxRssKiB, 8 * 1024) << "peak resident memory in KiB";

    // A resumed download past 4 GiB starts there and ends as the whole does,
    // the entries before it skipped by their records alone.
    auto resumed = RequestFor(source, "zip/big/");
    const std::uint64_t from = (4ull << 30) + 1000;
    resumed.push_back("HTTP_RANGE=bytes=" + std::to_string(from) + "-");
    RunOptions tailOptions{.keepOutput = 4096};
    std::string last;
    std::uint64_t partSize = 0;
    tailOptions.onOutput = [&](std::string_view piece) {
        partSize += piece.size();
        last.append(piece);
        if (last.size() > (4u << 20)) last.erase(0, last.size() - (1u << 20));
    };
    const fixture::Run part = Request(resumed, tailOptions);
    std::filesystem::remove(source);
    ASSERT_TRUE(part.out.starts_with("Status: 206 Partial Content\n")) << part.out.substr(0, 300);
    const std::size_t partHead = part.out.find("\n\n") + 2;
    EXPECT_EQ(partSize - partHead, body.size() - from);
    const std::size_t compared = std::min<std::size_t>(last.size(), 1u << 20);
    std::string expected(compared, '\0');
    const int fd = open(result.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const ssize_t got = pread(fd, expected.data(), compared, static_cast<off_t>(body.size() - compared));
    close(fd);
    EXPECT_EQ(got, static_cast<ssize_t>(compared));
    EXPECT_TRUE(last.substr(last.size() - compared) == expected) << "the resumed part ends otherwise than the whole";
    EXPECT_LE(part.maxRssKiB, 8 * 1024) << "peak resident memory in KiB";
}

TEST_F(Bounds, ListingOfAMillionEntriesNeedsNoMoreMemoryThanOfAThousand) {
    const std::string address = std::string(fixture::kHost) + fixture::kPathInfo;
    // The archive's address answers with the flat listing up to 10,000
    // entries and with the first page of its top folder above that: the
    // page's 1,000 rows, then the link to the next page.
    const auto listed = [&](std::size_t count) {
        const auto path = dir / ("many" + std::to_string(count) + ".zip");
        fixture::WriteFile(path, ManyEntries(count));
        std::string tail;
        RunOptions options{.keepOutput = 4096};
        options.onOutput = [&](std::string_view piece) {
            tail.append(piece);
            if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
        };
        const fixture::Run run = Request(RequestFor(path, std::nullopt), options);
        std::filesystem::remove(path);

        const std::size_t rows = count > 10'000 ? 1'000 : count;
        const std::string lastName = EntryName(rows - 1);
        const std::string href = "http://" + address;
        const std::string lastRow =
            count > 10'000
                ? "<tr><th scope=\"row\"><a href=\"" + href + "?0" + lastName + "\">" + lastName +
                      "</a></th><td class=\"num\" title=\"0 bytes\">0 B</td><td class=\"num packed\" "
                      "title=\"0 bytes\">0 B</td><td class=\"date\"><time datetime=\"2008-06-03T14:05:08\">"
                      "2008-06-03 14:05:08</time></td><td class=\"save\"><a href=\"" + href + "?1" + lastName +
                      "\">Save</a></td></tr>"
                : "<tr><td><a href=\"" + href + "?0" + lastName + "\">" + lastName + "</a></td><td><a href=\"" +
                      href + "?1" + lastName + "\">Save</a></td><td>06/03/2008 14:05:08</td><td>0</td><td>0</td></tr>";
        const std::string pageTail =
            count > 10'000 ? "</tbody></table><nav class=\"pages\" aria-label=\"pages\"><a href=\"" + href + "?/" +
                                 lastName + "\" rel=\"next\">Next page \xe2\x86\x92</a></nav></main></body></html>\n"
                           : fixture::kListingTail;
        EXPECT_TRUE(tail.ends_with(lastRow + pageTail)) << count << ": " << tail.substr(0, 300);
        // Every row has the same length here.
        const std::size_t head = run.out.find(count > 10'000 ? "<tr><th scope=\"row\">" : "<tr><td>");
        EXPECT_EQ(run.outSize, head + rows * lastRow.size() + pageTail.size()) << count;
        return run.maxRssKiB;
    };
    const long thousand = listed(1'000);
    const long tenThousand = listed(10'000);
    const long million = listed(1'000'000);
    EXPECT_LE(tenThousand, thousand + 2 * 1024) << "peak resident memory grew from " << thousand << " KiB to "
                                                << tenThousand << " KiB";
    EXPECT_LE(million, thousand + 2 * 1024) << "peak resident memory grew from " << thousand << " KiB to "
                                            << million << " KiB";
}

// Every entry in JSON, written as the directory is walked: a million take
// no more memory than a thousand, and within 8 MiB.
TEST_F(Bounds, JsonOfAMillionEntriesNeedsNoMoreMemoryThanOfAThousand) {
    const std::string base = std::string("http://") + fixture::kHost + fixture::kPathInfo;
    const auto listed = [&](std::size_t count) {
        const auto path = dir / ("many" + std::to_string(count) + ".zip");
        fixture::WriteFile(path, ManyEntries(count));
        std::string tail;
        std::uint64_t lines = 0;
        RunOptions options{.keepOutput = 4096};
        options.onOutput = [&](std::string_view piece) {
            lines += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
            tail.append(piece);
            if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
        };
        const fixture::Run run = Request(RequestFor(path, "json"), options);
        std::filesystem::remove(path);
        EXPECT_TRUE(run.out.starts_with("Content-Type: application/json\n")) << count;
        // Four lines of header, the opening line, one line for each entry
        // and the closing one.
        EXPECT_EQ(lines, count + 6) << count;
        const std::string last = EntryName(count - 1);
        const std::string lastObject = "{\"name\":\"" + last +
                                       "\",\"isFolder\":false,\"encrypted\":false,\"size\":0,\"compressedSize\":0,"
                                       "\"method\":0,\"crc32\":0,\"modified\":\"2008-06-03T14:05:08\",\"view\":\"" +
                                       base + "?0" + last + "\",\"save\":\"" + base + "?1" + last + "\",\"folder\":\"" +
                                       base + "?/\"}";
        EXPECT_TRUE(tail.ends_with(",\n" + lastObject + "\n]}\n")) << count << ": " << tail.substr(tail.size() - 400);
        return run.maxRssKiB;
    };
    const long thousand = listed(1'000);
    const long million = listed(1'000'000);
    EXPECT_LE(million, thousand + 2 * 1024) << "peak resident memory grew from " << thousand << " KiB to "
                                            << million << " KiB";
    EXPECT_LE(million, 8 * 1024) << "peak resident memory in KiB";
}

}  // namespace

namespace {

class Claims : public Bounds {};

TEST_F(Claims, DeflatedDataClaimingAGigabyteCostsOnlyWhatItProduces) {
    // A few bytes that claim 1 GiB: the stream ends in the first piece, so
    // the answer is the damaged-entry page, and the claim costs no memory.
    auto lying = fixture::MakeDeflated("hello.txt", "hello");
    lying.uncompressedSize = 1u << 30;
    lying.crc ^= 0xdeadbeef;
    const auto path = Archive("lying.zip", AssembleZip({lying}));
    std::uint64_t position = 0;
    fixture::RunOptions options;
    options.keepOutput = 4096;
    options.onOutput = [&](std::string_view piece) { position += piece.size(); };
    const auto run = Request(RequestFor(path, "0hello.txt"), options);
    EXPECT_TRUE(run.out.starts_with("Status: 500 Internal Server Error\n")) << run.out;
    EXPECT_EQ(position, run.out.size());
    EXPECT_NE(run.err.find("hello.txt: the data ends before the stated size"), std::string::npos) << run.err;
    EXPECT_LT(run.maxRssKiB, 64 * 1024) << "peak resident memory in KiB";
}

}  // namespace
