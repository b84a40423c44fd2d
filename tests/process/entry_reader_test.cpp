// An entry read as a stream through EntryReader, for every method, whole
// and damaged: whatever comes is the entry's true bytes, fewer of them than
// its length when the data cannot give them all, and the ending says why.
// Compressed forms come from the methods' own tools (7-Zip, bzip2, xz,
// zstd) or zlib.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/decoder_memory.hpp"
#include "archive/decoders.hpp"
#include "archive/entry_data.hpp"
#include "checked_test.hpp"
#include "deflate64_streams.hpp"

namespace {

using Ending = EntryReader::Ending;

const std::string kText = [] {
    std::string text;
    for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
    return text;
}();

const char* Name(Ending ending) {
    switch (ending) {
    case Ending::Whole: return "Whole";
    case Ending::Short: return "Short";
    case Ending::BadCrc: return "BadCrc";
    case Ending::Unsupported: return "Unsupported";
    case Ending::NoMemory: return "NoMemory";
    }
    return "?";
}

struct ReadResult {
    std::string bytes;
    Ending ending = Ending::Whole;
    std::uint64_t length = 0;
};

// Reads the only entry of `archive` from `skip` on, in pieces of sizes
// drawn from `seed` (0: one large piece at a time); with `held`, each piece
// seen where the reader holds it (ReadHeld) when it does, as an answer's
// body takes it, and read into a buffer only when it does not.
ReadResult ReadEntry(const std::filesystem::path& archive, std::uint64_t skip = 0, unsigned seed = 0,
                     std::optional<std::uint64_t> budget = std::nullopt, bool held = false) {
    ReadResult result;
    const auto zip = ZipArchive::Open(archive.c_str());
    if (!zip) {
        ADD_FAILURE() << archive << " does not open";
        return result;
    }
    DirectoryWalk walk(*zip);
    const EntryRecord* record = walk.Next();
    if (record == nullptr) {
        ADD_FAILURE() << archive << " has no entry";
        return result;
    }
    const EntryRecord entry = *record;
    EntryReader reader = budget ? EntryReader(*zip, entry, *budget) : EntryReader(*zip, entry);
    result.length = reader.length();
    if (skip > 0 && !reader.Skip(skip)) {
        result.ending = reader.ending();
        return result;
    }
    std::mt19937 random(seed);
    std::vector<char> piece(1 << 20);
    for (;;) {
        const std::size_t size = seed == 0 ? piece.size() : 1 + random() % (random() % 4 == 0 ? 300000 : 5000);
        if (const std::string_view seen = held ? reader.ReadHeld(size) : std::string_view(); !seen.empty()) {
            EXPECT_LE(seen.size(), size);
            result.bytes.append(seen);
            continue;
        }
        const std::size_t got = reader.Read({piece.data(), size});
        EXPECT_LE(got, size);
        result.bytes.append(piece.data(), got);
        if (got < size) break;
    }
    if (held) {
        EXPECT_TRUE(reader.ReadHeld(1).empty()) << "a byte after the end";
    }
    EXPECT_EQ(reader.Read({piece.data(), 1}), 0u) << "a byte after the end";
    result.ending = reader.ending();
    return result;
}

class Reader : public fixture::CheckedTest {
protected:
    // `data` compressed by a command-line tool reading stdin.
    std::string Compressed(const std::string& tool, const std::string& data) {
        fixture::WriteFile(dir / "plain", data);
        const std::string command = tool + " < '" + (dir / "plain").string() + "' > '" + (dir / "packed").string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return fixture::ReadFile(dir / "packed");
    }

    fixture::RawEntry Packed(const std::string& data, std::uint16_t method, const std::string& tool) {
        fixture::RawEntry entry = fixture::MakeStored("e.bin", data);
        entry.method = method;
        entry.stored = Compressed(tool, data);
        entry.compressedSize = static_cast<std::uint32_t>(entry.stored.size());
        return entry;
    }

    // Zip's LZMA: a 4-byte header (version, properties' length), the
    // properties, then the raw stream, from xz's .lzma form (properties,
    // an 8-byte length, the stream).
    fixture::RawEntry ZipLzma(const std::string& data) {
        fixture::RawEntry entry = Packed(data, 14, "xz --format=lzma -c");
        entry.stored = std::string("\x09\x14\x05\x00", 4) + entry.stored.substr(0, 5) + entry.stored.substr(13);
        entry.compressedSize = static_cast<std::uint32_t>(entry.stored.size());
        return entry;
    }

    // An xz entry whose block header asks for a dictionary of 1.5 GiB, as
    // `xz --lzma2=dict=1536MiB` writes it for any input (whose encoder
    // itself would take gigabytes): written with a small one, then the
    // LZMA2 property byte and the header's CRC-32 changed.
    fixture::RawEntry XzAsking1536MiB(const std::string& data) {
        fixture::RawEntry entry = Packed(data, 95, "xz --format=xz --lzma2=dict=1MiB -c");
        std::string& xz = entry.stored;
        constexpr std::size_t kBlock = 12;  // after the stream header
        const std::size_t headerSize = (static_cast<unsigned char>(xz.at(kBlock)) + 1) * 4;
        const std::size_t filter = xz.find(std::string("\x21\x01", 2), kBlock);
        EXPECT_LT(filter + 2, kBlock + headerSize - 4) << "no LZMA2 filter in the block header";
        xz[filter + 2] = 37;  // (2 | 37 & 1) << (37 / 2 + 11) = 3 << 29
        const std::uint32_t crc = fixture::Crc32(xz.substr(kBlock, headerSize - 4));
        for (int i = 0; i < 4; ++i) xz[kBlock + headerSize - 4 + i] = static_cast<char>(crc >> (8 * i));
        return entry;
    }

    fixture::RawEntry Deflate64(const std::string& data) {
        const auto entries = fixture::SevenZipDeflate64(dir.path(), {{"e.bin", data}});
        fixture::RawEntry entry = fixture::MakeStored("e.bin", data);
        entry.method = entries.at(0).method;
        entry.stored = entries.at(0).stream;
        entry.compressedSize = static_cast<std::uint32_t>(entry.stored.size());
        return entry;
    }

    struct Source {
        std::string what;
        fixture::RawEntry entry;
    };
    std::vector<Source> EveryMethod(const std::string& data) {
        fixture::RawEntry twoFrames = Packed(data, 93, "zstd -q -c");
        twoFrames.stored = Compressed("zstd -q -c", data.substr(0, data.size() / 3)) +
                           Compressed("zstd -q -c", data.substr(data.size() / 3));
        twoFrames.compressedSize = static_cast<std::uint32_t>(twoFrames.stored.size());
        return {
            {"stored", fixture::MakeStored("e.bin", data)},
            {"deflate", fixture::MakeDeflated("e.bin", data)},
            {"deflate64", Deflate64(data)},
            {"bzip2", Packed(data, 12, "bzip2 -c")},
            {"lzma", ZipLzma(data)},
            {"xz", Packed(data, 95, "xz --format=xz -c")},
            {"zstd", Packed(data, 93, "zstd -q -c")},
            {"zstd, two frames", twoFrames},
        };
    }

    std::filesystem::path Write(const fixture::RawEntry& entry) {
        return Archive("e.zip", fixture::AssembleZip({entry}));
    }
};

// Above 1 MiB deflate streams; below it is decoded in one call.
const std::string kSmallText = kText.substr(0, 200000);
// A stored entry of at most 16 KiB is read with its local header.
const std::string kTinyText = kText.substr(0, 5000);

TEST_F(Reader, EveryMethodGivesTheWholeEntryInAnyPieces) {
    for (const std::string& text : {kText, kSmallText, kTinyText}) {
        for (const auto& source : EveryMethod(text)) {
            if (source.what == "deflate64") {
                ASSERT_EQ(source.entry.method, 9) << "7-Zip did not write Deflate64";
            }
            const auto path = Write(source.entry);
            for (const unsigned seed : {0u, 1u, 2u}) {
                for (const bool held : {false, true}) {
                    const ReadResult read = ReadEntry(path, 0, seed, std::nullopt, held);
                    EXPECT_EQ(read.length, text.size()) << source.what;
                    EXPECT_EQ(read.ending, Ending::Whole) << source.what << ": " << Name(read.ending);
                    EXPECT_TRUE(read.bytes == text) << source.what << " in pieces of seed " << seed << (held ? ", held" : "");
                }
            }
        }
    }
}

TEST_F(Reader, SkipThenReadGivesTheTailOfAFullRead) {
    for (const std::string& text : {kText, kSmallText, kTinyText}) {
        for (const auto& source : EveryMethod(text)) {
            const auto path = Write(source.entry);
            for (const std::uint64_t skip : {std::uint64_t{1}, std::uint64_t{std::min<std::size_t>(70000, text.size() / 2)}, std::uint64_t{text.size() - 1},
                                             std::uint64_t{text.size()}}) {
                const ReadResult read = ReadEntry(path, skip, 3);
                EXPECT_EQ(read.ending, Ending::Whole) << source.what << " skip " << skip << ": " << Name(read.ending);
                EXPECT_TRUE(read.bytes == text.substr(skip)) << source.what << " skip " << skip;
            }
            // Past the end: Skip says so.
            const auto zip = ZipArchive::Open(path.c_str());
            ASSERT_TRUE(zip);
            DirectoryWalk walk(*zip);
            EntryReader reader(*zip, *walk.Next());
            EXPECT_FALSE(reader.Skip(text.size() + 1)) << source.what;
        }
    }
}

// Every way the data can fail to be the entry: fewer bytes than the length,
// each of them true, and the ending that says so.
TEST_F(Reader, CutLyingAndDamagedEntriesGiveOnlyTrueBytes) {
    for (const std::string& text : {kText, kSmallText, kTinyText}) {
        for (const auto& source : EveryMethod(text)) {
            struct Damage {
                std::string what;
                fixture::RawEntry entry;
                Ending ending;
            };
            std::vector<Damage> damages;
            for (const double keep : {0.0, 0.3, 0.9, 0.999}) {
                fixture::RawEntry cut = source.entry;
                cut.stored.resize(static_cast<std::size_t>(static_cast<double>(cut.stored.size()) * keep));
                cut.compressedSize = static_cast<std::uint32_t>(cut.stored.size());
                if (cut.method == 0) cut.uncompressedSize = cut.compressedSize;
                // A stored entry cut short is a shorter entry whose CRC is wrong.
                damages.push_back({"cut to " + std::to_string(keep), cut,
                                   cut.method == 0 ? (keep == 0.0 ? Ending::Whole : Ending::BadCrc) : Ending::Short});
            }
            {
                // The record claims more than the data holds.
                fixture::RawEntry lying = source.entry;
                lying.uncompressedSize += 1000;
                if (lying.method == 0) {
                    lying.compressedSize += 1000;  // past the end of the data: into the directory
                }
                damages.push_back({"claiming more", lying, Ending::Short});
            }
            {
                fixture::RawEntry fewer = source.entry;
                fewer.uncompressedSize -= 1000;
                if (fewer.method == 0) fewer.compressedSize -= 1000;
                damages.push_back({"claiming less", fewer, Ending::BadCrc});
            }
            {
                fixture::RawEntry badCrc = source.entry;
                badCrc.crc ^= 1;
                damages.push_back({"wrong CRC", badCrc, Ending::BadCrc});
            }
            {
                // Bytes in the middle of the data changed.
                fixture::RawEntry flipped = source.entry;
                for (std::size_t at = flipped.stored.size() / 2; at < flipped.stored.size() / 2 + 8; ++at)
                    flipped.stored[at] = static_cast<char>(~flipped.stored[at]);
                damages.push_back({"flipped bytes", flipped, Ending::Short});
            }
            for (const auto& damage : damages) {
              // Read into buffers, and seen where the reader holds them.
              for (const bool held : {false, true}) {
                const std::string context = source.what + ", " + damage.what + (held ? ", held" : "");
                const auto path = Write(damage.entry);
                const ReadResult read = ReadEntry(path, 0, 5, std::nullopt, held);
                const bool stored = source.entry.method == 0;
                const std::uint64_t length = stored ? damage.entry.compressedSize : damage.entry.uncompressedSize;
                EXPECT_EQ(read.length, length) << context;
                if (damage.what == "flipped bytes") {
                    // What decodes from changed data cannot be told from the
                    // true bytes until the CRC-32 of the whole is known (or the
                    // decoder finds fault): only the end is withheld.
                    EXPECT_LT(read.bytes.size(), length) << context;
                    EXPECT_TRUE(read.ending == Ending::Short || read.ending == Ending::BadCrc)
                        << context << ": " << Name(read.ending);
                    continue;
                }
                EXPECT_TRUE(text.compare(0, read.bytes.size(), read.bytes) == 0) << context << ": a wrong byte";
                if (read.bytes.size() == length && damage.ending == Ending::Short) {
                    // A cut that took only the stream's trailer (xz's index):
                    // every byte came and the CRC matched.
                    EXPECT_EQ(read.ending, Ending::Whole) << context << ": " << Name(read.ending);
                    continue;
                }
                EXPECT_EQ(read.ending, damage.ending) << context << ": " << Name(read.ending);
                if (damage.ending == Ending::Whole) {
                    EXPECT_EQ(read.bytes.size(), length) << context;
                } else if (damage.ending == Ending::BadCrc) {
                    EXPECT_EQ(read.bytes.size(), length - 1) << context << ": only the last byte is held back";
                } else {
                    EXPECT_LT(read.bytes.size(), length) << context;
                }
              }
            }
        }
    }
}

TEST_F(Reader, EncryptedAndUnknownEntriesAreUnsupportedFromTheStart) {
    auto unknown = fixture::MakeStored("e.bin", kText);
    unknown.method = 98;  // PPMd: no decoder for it
    auto encrypted = fixture::MakeDeflated("e.bin", kText);
    encrypted.flags = 1;
    for (const auto& entry : {unknown, encrypted}) {
        const auto zip = ZipArchive::Open(Write(entry).c_str());
        ASSERT_TRUE(zip);
        DirectoryWalk walk(*zip);
        EntryReader reader(*zip, *walk.Next());
        EXPECT_EQ(reader.ending(), Ending::Unsupported) << entry.method;
        char byte = 0;
        EXPECT_EQ(reader.Read({&byte, 1}), 0u);
    }
}

TEST_F(Reader, StoredEntryLengthIsItsCompressedSize) {
    // Python's zipfile and bsdtar give "hello": a stored entry's compressed size is exact.
    const auto path = fixture::CorpusDir() / "libarchive/test_read_format_zip_uncompressed_size_off_by_4gib.zip";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no corpus at " << path;
    const ReadResult read = ReadEntry(path);
    EXPECT_EQ(read.bytes, "hello");
    EXPECT_EQ(read.ending, Ending::Whole);

    // Its start in the file, for the kernel's copy, when all of it lies there.
    const auto zip = ZipArchive::Open(Write(fixture::MakeStored("e.bin", "stored bytes")).c_str());
    ASSERT_TRUE(zip);
    DirectoryWalk walk(*zip);
    const EntryRecord entry = *walk.Next();
    const EntryReader reader(*zip, entry);
    EXPECT_EQ(reader.StoredDataStart(), EntryDataStart(*zip, entry));
    const EntryReader deflated(*zip, [&] {
        EntryRecord other = entry;
        other.method = 8;
        return other;
    }());
    EXPECT_FALSE(deflated.StoredDataStart());
}

TEST_F(Reader, LibdeflateOvershootNeverComesOut) {
    // A 24-byte stream stated as 64, and 65,535 bytes stated for its 25:
    // bytes beyond what decodes must never be given.
    const std::string data = "test testis test testing";
    fixture::RawEntry entry = fixture::MakeDeflated("e.bin", data + "!");
    ASSERT_LT(entry.stored.size(), 64u);
    entry.stored.resize(64, '\0');
    entry.compressedSize = 64;
    entry.uncompressedSize = 65535;
    const ReadResult read = ReadEntry(Write(entry));
    EXPECT_EQ(read.bytes, data + "!");
    EXPECT_EQ(read.ending, Ending::Short);
}

TEST(DecoderBudget, IsAQuarterOfTheAddressSpaceLimit) {
    const auto budgetUnder = [](std::optional<std::uint64_t> limit) -> std::uint64_t {
        int pipes[2];
        if (pipe(pipes) != 0) return 0;
        const pid_t pid = fork();
        if (pid == 0) {
            if (limit) {
                const rlimit cap{*limit, *limit};
                if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
            }
            const std::uint64_t budget = DecoderMemoryBudget();
            _exit(write(pipes[1], &budget, sizeof budget) == sizeof budget ? 0 : 3);
        }
        close(pipes[1]);
        std::uint64_t budget = 0;
        if (read(pipes[0], &budget, sizeof budget) != sizeof budget) budget = 0;
        close(pipes[0]);
        waitpid(pid, nullptr, 0);
        return budget;
    };
    EXPECT_EQ(budgetUnder(std::uint64_t{1} << 30), std::uint64_t{256} << 20);  // the shipped cap
    EXPECT_EQ(budgetUnder(std::uint64_t{64} << 30), std::uint64_t{4} << 30);   // at most 4 GiB
    rlimit current{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &current), 0);
    if (current.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(budgetUnder(std::nullopt), std::uint64_t{4} << 30);  // no limit
    }
}

// What a decoder is allowed is what it can need. zip's LZMA header may ask
// for a dictionary of any size, but data refers back only into what was
// produced, so an entry of 40,000 bytes asking for 1.5 GiB decodes within
// 16 MiB. A zstd frame's window is held to the budget: one that fits
// decodes, one twice as large is NoMemory, never zeros.
TEST_F(Reader, DecodersTakeTheMemoryTheEntryCanNeedWithinTheBudget) {
    constexpr std::uint64_t kBudget = std::uint64_t{16} << 20;
    const std::string small = kText.substr(0, 40000);
    fixture::RawEntry lzma = ZipLzma(small);
    // The properties after the 4-byte header: one byte, then the
    // dictionary's size (little-endian).
    const std::uint32_t asked = 0x60000000;
    for (int i = 0; i < 4; ++i) lzma.stored[4 + 1 + i] = static_cast<char>(asked >> (8 * i));
    const ReadResult clamped = ReadEntry(Write(lzma), 0, 0, kBudget);
    EXPECT_EQ(clamped.ending, Ending::Whole) << Name(clamped.ending);
    EXPECT_EQ(clamped.bytes, small);

    // Without a content size the frame states its window: 2^24 bytes fits
    // a 16 MiB budget, 2^25 does not.
    const std::string zeros(std::size_t{40} << 20, '\0');
    for (const auto& [windowLog, ending] : {std::pair{24, Ending::Whole}, std::pair{25, Ending::NoMemory}}) {
        fixture::RawEntry zstd = Packed(zeros, 93, "zstd -q --no-content-size --long=" + std::to_string(windowLog) + " -c");
        const ReadResult result = ReadEntry(Write(zstd), 0, 0, kBudget);
        EXPECT_EQ(result.ending, ending) << "window 2^" << windowLog << ": " << Name(result.ending);
        if (ending == Ending::Whole) {
            EXPECT_TRUE(result.bytes == zeros) << "window 2^" << windowLog;
        } else {
            EXPECT_TRUE(result.bytes.empty()) << "window 2^" << windowLog;
        }
    }
}

// A header asking for more memory than the budget: NoMemory before any
// byte, never zeros. Under the shipped 1 GiB address-space cap, in a child
// process, the budget is that cap's quarter.
TEST_F(Reader, DictionariesBeyondTheBudgetAreNoMemory) {
    const std::string small = kText.substr(0, 40000);
    const fixture::RawEntry xzEntry = XzAsking1536MiB(small);
    fixture::WriteFile(dir / "asking.xz", xzEntry.stored);
    ASSERT_EQ(std::system(("xz -lvv '" + (dir / "asking.xz").string() + "' | grep -q 'Memory needed: *1537 MiB'").c_str()),
              0)
        << "xz does not read the changed header as asking for 1.5 GiB";
    ASSERT_EQ(std::system(("xz -dc '" + (dir / "asking.xz").string() + "' > /dev/null").c_str()), 0);
    const auto xz = Archive("xz.zip", fixture::AssembleZip({xzEntry}));
    const ReadResult budgeted = ReadEntry(xz, 0, 0, std::uint64_t{256} << 20);
    EXPECT_EQ(budgeted.ending, Ending::NoMemory);
    EXPECT_TRUE(budgeted.bytes.empty());
    // With the memory it needs, the same entry is whole.
    EXPECT_EQ(ReadEntry(xz, 0, 0, std::uint64_t{2} << 30).bytes, small);

#if defined(ZIPCGI_SANITIZED)
    GTEST_SKIP() << "the address-space cap is tried in the plain build: the sanitizers reserve terabytes";
#else
    // A 900 MiB zstd entry with a 128 MiB window (--long=27) decodes under
    // the cap, as does its xz form asking for 1.5 GiB not at all.
    const auto zstd = dir / "long.zst";
    ASSERT_EQ(std::system(("head -c 943718400 /dev/zero | zstd -q -T0 --long=27 -c > '" + zstd.string() + "'").c_str()),
              0);
    fixture::RawEntry entry = fixture::MakeStored("e.bin", "");
    entry.method = 93;
    entry.stored = fixture::ReadFile(zstd);
    entry.compressedSize = static_cast<std::uint32_t>(entry.stored.size());
    entry.uncompressedSize = 943718400;
    entry.crc = fixture::Crc32OfZerosThen(943718400, "");
    const auto zstdZip = Write(entry);
    const auto child = [&](const std::filesystem::path& path, std::uint64_t& count, Ending& ending) {
        int pipes[2];
        if (pipe(pipes) != 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipes[0]);
            const rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
            setrlimit(RLIMIT_AS, &limit);
            const auto zip = ZipArchive::Open(path.c_str());
            if (!zip) _exit(2);
            DirectoryWalk walk(*zip);
            EntryReader reader(*zip, *walk.Next());
            static char piece[1 << 20];
            std::uint64_t total = 0, nonZero = 0;
            while (const std::size_t got = reader.Read(piece)) {
                total += got;
                for (std::size_t i = 0; i < got; ++i) nonZero += piece[i] != 0;
            }
            const std::uint64_t report[3] = {total, static_cast<std::uint64_t>(reader.ending()), nonZero};
            if (write(pipes[1], report, sizeof report) != sizeof report) _exit(3);
            _exit(0);
        }
        close(pipes[1]);
        std::uint64_t report[3] = {};
        const bool got = read(pipes[0], report, sizeof report) == sizeof report;
        close(pipes[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        count = report[0];
        ending = static_cast<Ending>(report[1]);
        EXPECT_EQ(report[2], 0u) << "bytes that were not the entry's";
        return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    std::uint64_t count = 0;
    Ending ending = Ending::Whole;
    ASSERT_TRUE(child(zstdZip, count, ending));
    EXPECT_EQ(ending, Ending::Whole) << Name(ending);
    EXPECT_EQ(count, 943718400u);
    ASSERT_TRUE(child(xz, count, ending));
    EXPECT_EQ(ending, Ending::NoMemory) << Name(ending);
    EXPECT_EQ(count, 0u);
#endif
}

// Decoders that share one bound, as a FastCGI worker's answers do: every
// method's allocations count against it; a stream whose window does not
// fit beside the others' is NoMemory before any byte, and decodes once they
// are gone; all they held is given back. A small deflated entry is decoded
// whole only where its bytes fit, and streams otherwise, whole either way.
TEST_F(Reader, DecodersShareOneBound) {
    const std::string data = fixture::RandomBytes(std::size_t{1} << 20, 7);
    const auto archive = [&](const char* name, std::uint16_t method, const std::string& tool) {
        return Archive(name, fixture::AssembleZip({Packed(data, method, tool)}));
    };
    // Each asks for a window of 32 MiB (bzip2's largest block: 3.6 MiB).
    const std::vector<std::pair<std::string, std::filesystem::path>> large = {
        {"xz", archive("xz.zip", 95, "xz --lzma2=preset=1,dict=32MiB -c")},
        {"zstd", archive("zstd.zip", 93, "zstd -q --no-content-size --long=25 -c")},
    };
    const auto bzip2 = archive("bzip2.zip", 12, "bzip2 -9 -c");
    const auto small = Archive("small.zip", fixture::AssembleZip({fixture::MakeDeflated("s.txt", kText)}));

    struct Open {
        std::unique_ptr<ZipArchive> zip;
        std::unique_ptr<EntryReader> reader;
    };
    const auto open = [](const std::filesystem::path& path) {
        Open opened{std::make_unique<ZipArchive>(std::move(ZipArchive::Open(path.c_str()).value())), nullptr};
        DirectoryWalk walk(*opened.zip);
        opened.reader = std::make_unique<EntryReader>(*opened.zip, *walk.Next(), std::uint64_t{1} << 30);
        return opened;
    };
    const auto readAll = [](EntryReader& reader) {
        std::string bytes(reader.length() + 1, '\0');
        bytes.resize(reader.Read(bytes));
        return bytes;
    };

    ASSERT_EQ(decoder_memory::Used(), 0u);
    decoder_memory::SetLimit(std::uint64_t{48} << 20);
    struct Unbound {
        ~Unbound() { decoder_memory::SetLimit(std::nullopt); }
    } unbound;
    EXPECT_EQ(DecoderMemoryBudget(), std::uint64_t{48} << 20);
    for (const auto& [first, firstPath] : large) {
        for (const auto& [second, secondPath] : large) {
            SCOPED_TRACE(first + " then " + second);
            {
                Open holding = open(firstPath);
                EXPECT_EQ(holding.reader->Foreseen(), Ending::Whole);
                EXPECT_GT(decoder_memory::Used(), std::uint64_t{32} << 20);
                Open refused = open(secondPath);
                EXPECT_EQ(refused.reader->ending(), Ending::NoMemory);
                EXPECT_TRUE(readAll(*refused.reader).empty());
                // bzip2's block still fits beside it; the small entry
                // streams.
                Open beside = open(bzip2);
                Open streamed = open(small);
                EXPECT_TRUE(readAll(*beside.reader) == data);
                EXPECT_EQ(readAll(*streamed.reader), kText);
                EXPECT_TRUE(readAll(*holding.reader) == data);
                EXPECT_EQ(holding.reader->ending(), Ending::Whole);
            }
            EXPECT_EQ(decoder_memory::Used(), 0u);
            Open later = open(secondPath);
            EXPECT_TRUE(readAll(*later.reader) == data);
        }
    }
    EXPECT_EQ(decoder_memory::Used(), 0u);
    // Under a bound too small for the small entry's whole bytes it streams.
    decoder_memory::SetLimit(std::uint64_t{1} << 20);
    Open streamed = open(small);
    EXPECT_LT(decoder_memory::Used(), kText.size());
    EXPECT_EQ(readAll(*streamed.reader), kText);
}

}  // namespace
