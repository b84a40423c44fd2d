// Memory the program may take, measured in its own process: under a memory
// limit, for a 1 GiB archive, for a directory of a million entries.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "checked_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::Put16;
using fixture::Put32;
using fixture::Put64;
using fixture::RunOptions;
using fixture::WithoutDate;

// A central record of a stored, empty entry whose local header is at 0.
void PutCentralRecord(std::string& out, const std::string& name, std::uint32_t size) {
    Put32(out, 0x02014b50);
    Put16(out, 20);
    Put16(out, 20);
    Put16(out, 0);       // flags
    Put16(out, 0);       // stored
    Put16(out, 0x70a4);  // 14:05:08
    Put16(out, 0x38c3);  // 2008-06-03
    Put32(out, 0);       // CRC
    Put32(out, size);
    Put32(out, size);
    Put16(out, static_cast<std::uint32_t>(name.size()));
    Put16(out, 0);  // extra
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, 0);  // local header offset
    out += name;
}

// The end of an archive whose directory of `count` records starts at
// `start`: a zip64 end record and its locator, then the classic end record
// with its fields at their "see zip64" values.
std::string Zip64End(std::uint64_t count, std::uint64_t start, std::uint64_t size) {
    std::string out;
    const std::uint64_t zip64End = start + size;
    Put32(out, 0x06064b50);
    Put64(out, 44);  // size of the rest of this record
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, size);
    Put64(out, start);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, zip64End);
    Put32(out, 1);
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0xffff);
    Put16(out, 0xffff);
    Put32(out, 0xffffffff);
    Put32(out, 0xffffffff);
    Put16(out, 0);
    return out;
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
    Put32(out, 0x04034b50);
    Put16(out, 20);
    for (int i = 0; i < 11; ++i) Put16(out, 0);  // flags .. extra length: empty stored "", no name
    const std::size_t start = out.size();
    out.reserve(start + count * 54 + 100);
    for (std::size_t i = 0; i < count; ++i) PutCentralRecord(out, EntryName(i), 0);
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

    static std::string NoMemoryPage(const std::string& query, const std::filesystem::path& path) {
        return "Content-Type: text/html\n\n<HTML><BODY>Error, not able to allocate enough memory for <b>" + query +
               "</b> within <b>" + fixture::ProgramPath(path) + "</b>.</BODY></HTML>";
    }
};

TEST_F(Bounds, EntryLargerThanTheMemoryLimitGetsTheNoMemoryPage) {
    constexpr std::uint64_t kLimit = 256u << 20;
    auto over = MakeStored("over limit.bin", "o");
    over.uncompressedSize = 300u << 20;
    auto big32 = MakeStored("big32.bin", "b");
    big32.uncompressedSize = 0xf0000000;
    auto zip64 = MakeStored("zip64.bin", "z");
    zip64.uncompressedSize = zip64.compressedSize = 0xffffffff;
    zip64.centralExtra = fixture::Zip64SizesExtra(100ull << 30, 1);
    auto fits = MakeStored("fits.bin", "fits");
    fits.uncompressedSize = 64u << 20;
    const auto path = Archive("t.zip", AssembleZip({over, big32, zip64, fits}));

    const RunOptions limited{.addressSpaceLimit = kLimit};
    for (const std::string query : {"0over%20limit.bin", "1OVER limit.bin", "0big32.bin", "xzip64.bin"}) {
        std::string shown = query;
        if (const auto at = shown.find("%20"); at != std::string::npos) shown.replace(at, 3, " ");
        EXPECT_EQ(Request(RequestFor(path, query), limited).out, NoMemoryPage(shown, path)) << query;
    }
    // Below the limit the same kind of claim is served, zeros after the data.
    const auto run = Request(RequestFor(path, "0fits.bin"), limited);
    EXPECT_EQ(WithoutDate(run.out), "Content-Type: text/html\n" + TransferBlock(64u << 20) + "fits" +
                                        std::string((64u << 20) - 4, '\0'));
}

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

TEST_F(Bounds, WholeArchiveOfOneGiBIsSentWithinAFewMiBOfItsBuffer) {
    // One stored entry of 1 GiB of zeros, written sparse: a local header at
    // the start, the directory at the end, a hole between.
    constexpr std::uint64_t kSize = 1ull << 30;
    const std::string name = "zeros.bin";
    std::string directory;
    const std::uint64_t dataSize = kSize - (30 + name.size()) - (46 + name.size()) - 22;
    PutCentralRecord(directory, name, static_cast<std::uint32_t>(dataSize));
    std::string end;
    Put32(end, 0x06054b50);
    Put32(end, 0);
    Put16(end, 1);
    Put16(end, 1);
    Put32(end, static_cast<std::uint32_t>(directory.size()));
    Put32(end, static_cast<std::uint32_t>(kSize - directory.size() - 22));
    Put16(end, 0);
    directory += end;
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

TEST_F(Bounds, ListingOfAMillionEntriesNeedsNoMoreMemoryThanOfAThousand) {
    const std::string address = std::string(fixture::kHost) + fixture::kPathInfo;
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

        const std::string lastName = EntryName(count - 1);
        const std::string lastRow = "<tr><td><a href=\"http://" + address + "?0" + lastName + "\">" + lastName +
                                    "</a></td><td><a href=\"http://" + address + "?1" + lastName +
                                    "\">Save</a></td><td>06/03/2008 14:05:08</td><td>0</td><td>0</td></tr>";
        EXPECT_TRUE(tail.ends_with(lastRow + "</TABLE></BODY></HTML>")) << count << ": " << tail.substr(0, 300);
        // Every row has the same length here.
        const std::size_t head = run.out.find("<tr><td>");
        EXPECT_EQ(run.outSize, head + count * lastRow.size() + std::strlen("</TABLE></BODY></HTML>")) << count;
        return run.maxRssKiB;
    };
    const long thousand = listed(1'000);
    const long million = listed(1'000'000);
    EXPECT_LE(million, thousand + 2 * 1024) << "peak resident memory grew from " << thousand << " KiB to "
                                            << million << " KiB";
}

}  // namespace
