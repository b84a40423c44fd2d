// Seek points in the resident mode: ranges in random order into entries of
// every compressed method give exactly the bytes an independent reader
// decodes at those offsets, whether the points they start from were made
// by an earlier answer or are made by this one; a range that reaches the
// end is still checked against the whole entry's CRC-32; and the points a
// worker keeps stay within ZIPCGI_SEEK_POINT_BYTES.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

using fixture::RandomBytes;

// Text with repeats near and far, and stretches of random bytes (stored
// blocks in deflate, blocks that do not compress in the others).
std::string MixedData(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    static const char* const kWords[] = {"zip ", "archive ", "entry ", "range ", "seek ", "point ", "\n", "window "};
    std::string data;
    while (data.size() < size) {
        const auto pick = random() % 100;
        if (pick == 0) {
            data += RandomBytes(20'000 + random() % 100'000, static_cast<unsigned>(random()));
        } else if (pick < 5 && data.size() > 70'000) {
            data += data.substr(data.size() - 1 - random() % 65'000, 50 + random() % 2000);
        } else {
            data += kWords[random() % std::size(kWords)];
        }
    }
    data.resize(size);
    return data;
}

struct Answer {
    std::string status;  // "206", "200", ...
    std::string contentRange;
    std::string body;
    bool ended = false;
};

Answer Parse(const fixture::FastCgiAnswer& raw) {
    Answer answer;
    answer.ended = raw.ended;
    const std::size_t end = raw.out.find("\n\n");
    if (end == std::string::npos) return answer;
    const std::string head = raw.out.substr(0, end + 1);
    answer.body = raw.out.substr(end + 2);
    answer.status = head.starts_with("Status: ") ? head.substr(8, 3) : "200";
    if (const std::size_t at = head.find("Content-Range: "); at != std::string::npos) {
        answer.contentRange = head.substr(at + 15, head.find('\n', at) - at - 15);
    }
    return answer;
}

struct Entries;

class SeekPoints : public fixture::ProgramTest {
protected:
    void Start(std::vector<std::string> more = {}) {
        fixture::ResidentSettings settings;
        settings.workers = 1;
        settings.more = std::move(more);
        resident_.reset();
        std::filesystem::remove(dir / "zipcgi.socket");
        resident_ = std::make_unique<fixture::Resident>(dir / "zipcgi.socket", dir / "errors.txt", settings);
        ASSERT_EQ(resident_->WorkersOnceThere(1).size(), 1u);
    }

    Answer Ask(const std::filesystem::path& archive, const std::string& name, const std::string& range,
               std::vector<std::string> more = {}) {
        std::vector<std::string> environment = RequestFor(archive, "1" + name);
        if (!range.empty()) environment.push_back("HTTP_RANGE=bytes=" + range);
        environment.insert(environment.end(), more.begin(), more.end());
        const Answer answer = Parse(fixture::AskFastCgi(resident_->socket(), environment));
        // No head at all: what the worker said (a sanitizer's report) tells why.
        if (answer.status.empty()) ADD_FAILURE() << "no answer; the workers wrote:\n" << fixture::ReadFile(dir / "errors.txt");
        return answer;
    }

    // A file made by a shell command, read back.
    std::string Made(const std::string& command, const std::string& file) {
        if (!Shell("cd '" + dir.path().string() + "' && " + command)) throw std::runtime_error(command + " failed");
        return fixture::ReadFile(dir / file);
    }

    static bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

    // `count` ranges at random offsets, of random sizes (a tenth of them to
    // the end), asked in a random order of `name`: each must be the 206 of
    // exactly `expected`'s bytes there.
    void ExpectRanges(const std::filesystem::path& archive, const std::string& name, const std::string& expected,
                      unsigned count, unsigned seed) {
        std::mt19937_64 random(seed);
        unsigned failures = 0;
        for (unsigned i = 0; i < count && failures < 5; ++i) {
            const std::uint64_t first = random() % expected.size();
            const std::uint64_t wanted = random() % 10 == 0 ? expected.size() : 1 + (random() % 3 == 0 ? random() % 300'000 : random() % 3000);
            const std::uint64_t last = std::min<std::uint64_t>(expected.size() - 1, first + wanted - 1);
            const std::string range = std::to_string(first) + "-" + std::to_string(last);
            const Answer answer = Ask(archive, name, range);
            const bool right = answer.ended && answer.status == "206" &&
                               answer.contentRange == "bytes " + range + "/" + std::to_string(expected.size()) &&
                               answer.body == expected.substr(first, last - first + 1);
            if (!right) {
                ++failures;
                ADD_FAILURE() << name << ", range " << range << " (request " << i << "): " << answer.status << " "
                              << answer.contentRange << ", " << answer.body.size() << " bytes";
            }
        }
    }

    Entries MakeEntries();

    std::unique_ptr<fixture::Resident> resident_;
};

// The entries of every method, each as its independent reader reads it.
struct Entries {
    std::filesystem::path python, deflate64, tools;  // the archives
    std::string big, small, mid;                      // the data, as the readers gave it back
};

Entries SeekPoints::MakeEntries() {
    Entries made;
    const std::string big = MixedData(24u << 20, 1), small = MixedData(1u << 20, 2), mid = MixedData(6u << 20, 7);
    fixture::WriteFile(dir / "big.txt", big);
    fixture::WriteFile(dir / "small.txt", small);
    fixture::WriteFile(dir / "mid.txt", mid);
    // Python writes the deflated and bzip2 entries and reads them back.
    made.python = dir / "python.zip";
    if (!Shell("cd '" + dir.path().string() + "' && python3 -c 'import zipfile\n"
               "with zipfile.ZipFile(\"python.zip\", \"w\") as z:\n"
               "    z.write(\"big.txt\", \"deflated.txt\", zipfile.ZIP_DEFLATED)\n"
               "    z.write(\"small.txt\", \"bzip2.txt\", zipfile.ZIP_BZIP2)\n"
               "with zipfile.ZipFile(\"python.zip\") as z:\n"
               "    open(\"deflated.out\", \"wb\").write(z.read(\"deflated.txt\"))\n"
               "    open(\"bzip2.out\", \"wb\").write(z.read(\"bzip2.txt\"))'")) {
        throw std::runtime_error("python3 failed");
    }
    // 7-Zip writes Deflate64 and extracts it.
    made.deflate64 = dir / "d64.zip";
    const std::string deflate64 = Made("7z a -bd -tzip -mm=Deflate64 d64.zip big.txt >/dev/null && "
                                       "test $(7z l -slt d64.zip | grep -c '^Method = Deflate64$') -eq 1 && "
                                       "7z x -so d64.zip big.txt > d64.out 2>/dev/null", "d64.out");
    // xz in blocks of 256 KiB; zstd in frames of 1 MiB, one after another;
    // each read back by its own tool.
    const std::string xz = Made("xz --format=xz --block-size=262144 -c mid.txt > mid.xz && "
                                "test $(xz -l --robot mid.xz | awk '$1 == \"totals\" { print $3 }') -eq 24 && "
                                "xz -dc mid.xz > xz.out", "xz.out");
    const std::string zstd = Made("rm -rf frames && mkdir frames && split -b 1048576 big.txt frames/ && "
                                  "for f in frames/*; do zstd -q -c $f; done > big.zst && "
                                  "test $(zstd -l big.zst | awk 'NR == 2 { print $1 }') -eq 24 && "
                                  "zstd -dc big.zst > zstd.out", "zstd.out");
    for (const std::string& read : {fixture::ReadFile(dir / "deflated.out"), deflate64, zstd}) {
        if (read != big) throw std::runtime_error("a reader gives other bytes");
    }
    if (fixture::ReadFile(dir / "bzip2.out") != small || xz != mid) throw std::runtime_error("a reader gives other bytes");
    const auto packed = [&](const std::string& name, const std::string& data, std::uint16_t method,
                            const std::string& file) {
        fixture::RawEntry entry = fixture::MakeStored(name, data);
        entry.method = method;
        entry.stored = fixture::ReadFile(dir / file);
        entry.compressedSize = static_cast<std::uint32_t>(entry.stored.size());
        return entry;
    };
    made.tools = Archive("tools.zip", fixture::AssembleZip({packed("xz.txt", mid, 95, "mid.xz"),
                                                            packed("zstd.txt", big, 93, "big.zst")}));
    made.big = big;
    made.small = small;
    made.mid = mid;
    return made;
}

TEST_F(SeekPoints, RangesInRandomOrderAreTheEntrysBytesInEveryMethod) {
    const Entries made = MakeEntries();
    Start();
    ExpectRanges(made.python, "deflated.txt", made.big, 1000, 11);
    ExpectRanges(made.deflate64, "big.txt", made.big, 1000, 12);
    ExpectRanges(made.tools, "zstd.txt", made.big, 1000, 13);
    ExpectRanges(made.python, "bzip2.txt", made.small, 1000, 14);
    ExpectRanges(made.tools, "xz.txt", made.mid, 1000, 15);
    EXPECT_TRUE(resident_->Alive());
}

TEST_F(SeekPoints, RangeTooDeepAtFirstIsHonouredOncePointsExist) {
    // A bound of decoding (ZIPCGI_RANGE_DECODE_SECONDS at the method's
    // slowest rate) that the start lies beyond, but a span between points
    // does not: the first answer is the whole entry, which leaves points
    // behind it, and the same range then gets its 206. bzip2 has no points:
    // it stays whole.
    const Entries made = MakeEntries();
    Start();
    const struct {
        std::filesystem::path archive;
        std::string name, seconds;  // 11.5 MB, 8.2 MB, 4.5 MB of decoding
        const std::string& data;
        std::uint64_t first;
        bool points;
    } cases[] = {
        {made.python, "deflated.txt", "0.05", made.big, 20u << 20, true},
        {made.deflate64, "big.txt", "0.05", made.big, 20u << 20, true},
        {made.tools, "zstd.txt", "0.011", made.big, 20u << 20, true},
        {made.tools, "xz.txt", "0.25", made.mid, 11u << 19, true},
        {made.python, "bzip2.txt", "0.01", made.small, 1u << 19, false},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> limit = {"ZIPCGI_RANGE_DECODE_SECONDS=" + c.seconds};
        const std::string range = std::to_string(c.first) + "-" + std::to_string(c.first + 999);
        const Answer first = Ask(c.archive, c.name, range, limit);
        EXPECT_EQ(first.status, "200") << c.name;
        EXPECT_TRUE(first.body == c.data) << c.name;
        const Answer second = Ask(c.archive, c.name, range, limit);
        EXPECT_EQ(second.status, c.points ? "206" : "200") << c.name;
        EXPECT_TRUE(second.body == (c.points ? c.data.substr(c.first, 1000) : c.data)) << c.name;
    }
}

TEST_F(SeekPoints, RangeToTheEndFromAPointStillChecksTheWholeCrc) {
    // The CRC-32 is wrong. Once the points are there, a range that reaches
    // the end is answered as the CGI mode answers it, decoding from the
    // start: a small one gets the page of a damaged entry, a large one
    // stops before the last byte; a range short of the end is the bytes.
    const std::string data = MixedData(12u << 20, 4);
    fixture::RawEntry entry = fixture::MakeDeflated("bad.txt", data);
    entry.crc ^= 1;
    const auto archive = Archive("bad.zip", fixture::AssembleZip({entry}));
    Start();
    const Answer whole = Ask(archive, "bad.txt", "");
    EXPECT_EQ(whole.body.size(), data.size() - 1);  // the points are made now
    for (const std::uint64_t size : {5000u, 300'000u}) {
        const std::uint64_t first = data.size() - size;
        std::vector<std::string> environment = RequestFor(archive, "1bad.txt");
        environment.push_back("HTTP_RANGE=bytes=" + std::to_string(first) + "-");
        const std::string resident = fixture::AskFastCgi(resident_->socket(), environment).out;
        const std::string cgi = Request(environment).out;
        EXPECT_TRUE(fixture::WithoutDate(resident) == fixture::WithoutDate(cgi)) << size << ":\n" << resident.substr(0, 300);
        const Answer tail = Parse({resident, "", true, 0, 0});
        EXPECT_EQ(tail.status, size > 65536 ? "206" : "500") << size;
        if (size > 65536) {
            EXPECT_TRUE(tail.body == data.substr(first, size - 1)) << tail.body.size();
        }
        const Answer inside = Ask(archive, "bad.txt", std::to_string(first) + "-" + std::to_string(first + 99));
        EXPECT_TRUE(inside.ended && inside.status == "206" && inside.body == data.substr(first, 100));
    }
}

TEST_F(SeekPoints, ReplacedArchiveIsNotReadWithTheOldPoints) {
    // Rewritten in place with other bytes at the same offsets: its size and
    // inode stay, its change time moves on.
    const std::string before = MixedData(12u << 20, 5), after = MixedData(12u << 20, 6);
    const auto archive = Archive("same.zip", fixture::AssembleZip({fixture::MakeDeflated("e.txt", before)}));
    Start();
    const std::uint64_t first = 11u << 20;
    const std::string range = std::to_string(first) + "-" + std::to_string(first + 9999);
    ASSERT_TRUE(Ask(archive, "e.txt", "").body == before);
    ASSERT_TRUE(Ask(archive, "e.txt", range).body == before.substr(first, 10000));
    for (const std::string* data : {&after, &before, &after}) {
        usleep(20'000);
        fixture::WriteFile(archive, fixture::AssembleZip({fixture::MakeDeflated("e.txt", *data)}));
        EXPECT_TRUE(Ask(archive, "e.txt", range).body == data->substr(first, 10000));
    }
}

TEST_F(SeekPoints, WorkerKeepsNoMoreThanItsBudget) {
    // 150 entries of 32 MiB of zeros: 7 points each, about 230 KiB, 34 MiB in
    // all. A 4 MiB budget keeps the worker's memory near where it was; a
    // budget that holds them all shows that points were kept.
    std::vector<fixture::LargeEntry> entries;
    for (int i = 0; i < 150; ++i) {
        entries.push_back(fixture::MakeLargeDeflated("z" + std::to_string(i) + ".bin", 32u << 20, std::to_string(i)));
    }
    // Shorter than a span: no points are made for it.
    entries.push_back(fixture::MakeLargeDeflated("warm.bin", 3u << 20, "w"));
    const auto archive = dir / "many.zip";
    fixture::WriteLargeZip(archive, entries);
#ifdef ZIPCGI_SANITIZED
    // The sanitizers' allocator keeps more around each block, and more of
    // what was freed.
    constexpr long kSlack = 20L << 10;
#else
    constexpr long kSlack = 6L << 10;
#endif
    for (const auto& [budget, least, most] : {std::tuple{std::string("4194304"), -1L, (4L << 10) + kSlack},
                                              std::tuple{std::string("1073741824"), 25L << 10, 1L << 30}}) {
        Start({"ZIPCGI_SEEK_POINT_BYTES=" + budget});
        // The worker's own buffers first, with an entry that no point is
        // made for, often enough to fill AddressSanitizer's quarantine of
        // freed memory (16 MiB here) where it runs.
        for (int i = 0; i < 60; ++i) ASSERT_EQ(Ask(archive, "warm.bin", "-1").status, "206");
        const long start = resident_->RssKiB();
        for (int i = 0; i < 150; ++i) {
            const std::string name = "z" + std::to_string(i) + ".bin";
            const Answer answer = Ask(archive, name, "-1");
            ASSERT_TRUE(answer.status == "206" && answer.body == std::to_string(i).substr(std::to_string(i).size() - 1))
                << name << ": " << answer.status << " " << answer.contentRange;
        }
        const long grown = resident_->RssKiB() - start;
        std::printf("budget %s: the worker grew by %ld KiB\n", budget.c_str(), grown);
        EXPECT_GT(grown, least) << budget;
        EXPECT_LT(grown, most) << budget;
        resident_.reset();
    }
}

}  // namespace
