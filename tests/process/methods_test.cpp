// Entries compressed with every method the program decodes, each written by
// an independent tool (Python's zipfile, xz, zstd), and damaged ones.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <random>
#include <zlib.h>
#if __has_include(<libdeflate.h>)
#include <libdeflate.h>
#endif

#include "checked_test.hpp"

namespace {

using fixture::Answer;

const std::string kText = [] {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
    return text;
}();
// More than one 256 KiB read of compressed bytes, so decoding goes on across pieces.
const std::string kRandom = fixture::RandomBytes(600 << 10, 7);

// Runs a shell command; fails the test when it does not succeed.
bool Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

class Methods : public fixture::CheckedTest {
protected:
    std::string Viewed(const std::filesystem::path& archive, const std::string& name, bool* cutShort = nullptr) {
        const auto response = Answered(archive, "0" + name, name);
        if (!response) return {};
        // Damage met before the first byte went out gets its page: an
        // answer cut before its first byte.
        if (cutShort != nullptr && response->answer == Answer::Damaged) {
            *cutShort = true;
            return {};
        }
        EXPECT_EQ(response->answer, Answer::View) << name;
        if (cutShort != nullptr) {
            *cutShort = response->cutShort;
        } else {
            EXPECT_FALSE(response->cutShort) << name;
        }
        return response->body;
    }

    // An archive of text.txt and random.bin written by Python's zipfile
    // with `method` (one of its ZIP_* names).
    std::filesystem::path PythonZip(const std::string& method) {
        fixture::WriteFile(dir / "text.txt", kText);
        fixture::WriteFile(dir / "random.bin", kRandom);
        const auto path = dir / (method + ".zip");
        Shell("cd '" + dir.path().string() + "' && python3 -c 'import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile." + method + ") as z:\n"
              "    z.write(\"text.txt\"); z.write(\"random.bin\")' '" + path.string() + "'");
        return path;
    }

    // `data` compressed by a command-line tool reading stdin.
    std::string Compressed(const std::string& tool, const std::string& data) {
        fixture::WriteFile(dir / "plain", data);
        if (!Shell(tool + " < '" + (dir / "plain").string() + "' > '" + (dir / "packed").string() + "'")) return {};
        return fixture::ReadFile(dir / "packed");
    }

    fixture::RawEntry Packed(std::string name, const std::string& data, std::uint16_t method, const std::string& tool) {
        fixture::RawEntry entry = fixture::MakeStored(std::move(name), data);
        entry.method = method;
        entry.stored = Compressed(tool, data);
        entry.compressedSize = static_cast<std::uint32_t>(entry.stored.size());
        return entry;
    }
};

TEST_F(Methods, Bzip2AndLzmaAsPythonWritesThem) {
    for (const std::string method : {"ZIP_BZIP2", "ZIP_LZMA", "ZIP_DEFLATED"}) {
        const auto path = PythonZip(method);
        EXPECT_TRUE(Viewed(path, "text.txt") == kText) << method;
        EXPECT_TRUE(Viewed(path, "random.bin") == kRandom) << method;
    }
}

TEST_F(Methods, Deflate64As7ZipWritesIt) {
    // Repeats 40,000 bytes back need the 64 KiB window; runs of one byte the long lengths.
    const std::string block = fixture::RandomBytes(40000, 11);
    const struct {
        std::string name, data;
    } files[] = {{"text.txt", kText}, {"random.bin", kRandom}, {"far.bin", block + block + block},
                 {"runs.bin", std::string(300000, 'a') + std::string(70000, 'b')}};
    for (const auto& file : files) fixture::WriteFile(dir / file.name, file.data);
    const auto path = dir / "deflate64.zip";
    ASSERT_TRUE(Shell("cd '" + dir.path().string() + "' && 7z a -bd -tzip -mm=Deflate64 deflate64.zip "
                      "text.txt random.bin far.bin runs.bin >/dev/null"));
    // 7-Zip stores what does not compress (the random bytes); the rest must
    // really be Deflate64.
    ASSERT_TRUE(Shell("test $(7z l -slt '" + path.string() + "' | grep -c '^Method = Deflate64$') -eq 3"));
    for (const auto& file : files) {
        ASSERT_TRUE(Shell("7z x -so '" + path.string() + "' " + file.name + " > '" + (dir / "by7z").string() +
                          "' 2>/dev/null"));
        const std::string by7z = fixture::ReadFile(dir / "by7z");
        ASSERT_TRUE(by7z == file.data) << "7-Zip does not read back " << file.name;
        EXPECT_TRUE(Viewed(path, file.name) == by7z) << file.name;
    }
}

TEST_F(Methods, XzAndZstdAsTheirToolsWriteThem) {
    const struct {
        std::uint16_t method;
        std::string tool;
    } cases[] = {{95, "xz --format=xz -c"}, {93, "zstd -q -c"}, {93, "zstd -q -19 -c"}};
    for (const auto& c : cases) {
        const auto path = Archive("packed.zip", fixture::AssembleZip({Packed("text.txt", kText, c.method, c.tool),
                                                                     Packed("random.bin", kRandom, c.method, c.tool)}));
        EXPECT_TRUE(Viewed(path, "text.txt") == kText) << c.tool;
        EXPECT_TRUE(Viewed(path, "random.bin") == kRandom) << c.tool;
    }
}

TEST_F(Methods, StreamsCutShortEndAfterWhatDecoded) {
    // bzip2 decodes whole blocks of up to 900 kB, so the cut block of this
    // text gives nothing; the others give out what they decoded as they go.
    const struct {
        std::string what;
        fixture::RawEntry entry;
        bool progressive;
    } sources[] = {
        {"bzip2", Packed("t.txt", kText, 12, "bzip2 -c"), false},
        {"xz", Packed("t.txt", kText, 95, "xz --format=xz -c"), true},
        {"zstd", Packed("t.txt", kText, 93, "zstd -q -c"), true},
        {"deflate", fixture::MakeDeflated("t.txt", kText), true},
    };
    for (const auto& source : sources) {
        for (const double keep : {0.0, 0.3, 0.9, 0.999}) {
            fixture::RawEntry cut = source.entry;
            cut.stored.resize(static_cast<std::size_t>(static_cast<double>(cut.stored.size()) * keep));
            cut.compressedSize = static_cast<std::uint32_t>(cut.stored.size());
            const auto path = Archive("cut.zip", fixture::AssembleZip({cut}));
            bool cutShort = false;
            const std::string body = Viewed(path, "t.txt", &cutShort);
            // A cut that takes only a stream's trailer leaves all of the
            // data, whose CRC-32 then matches.
            EXPECT_TRUE(cutShort || body == kText) << source.what << " kept " << keep;
            EXPECT_TRUE(fixture::IsTruePrefix(body, kText)) << source.what << " kept " << keep;
            // Most of such a stream decodes: the reader must not give up early.
            if (keep > 0.5 && source.progressive) {
                EXPECT_TRUE(body.compare(0, kText.size() / 4, kText, 0, kText.size() / 4) == 0)
                    << source.what << " kept " << keep;
            }
        }
    }
}

#if __has_include(<libdeflate.h>)
// Whether zlib decodes `stream` to its end.
bool ZlibAccepts(const std::string& stream, std::size_t size) {
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    std::string out(size + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_SYNC_FLUSH);
    inflateEnd(&z);
    return result == Z_STREAM_END;
}

TEST_F(Methods, DeflateThatOnlyLibdeflateTakesEndsWhereZlibStops) {
    // libdeflate takes a few codes that zlib refuses. Damaged streams of
    // that kind, found by a fixed search: the program's decoder refuses them
    // where zlib does: the damage lies in the first piece, so the answer is
    // the damaged-entry page.
    // Small entries have small dynamic blocks, where such damage is commonest.
    const std::string data = kText.substr(0, 3000);
    const std::string clean = fixture::RawDeflate(data);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    ASSERT_NE(decompressor, nullptr);
    std::mt19937 random(1);
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 200000 && found.size() < 3; ++attempt) {
        std::string damaged = clean;
        for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
            damaged[random() % damaged.size()] ^= static_cast<char>(1 + random() % 255);
        }
        std::string out(data.size(), '\0');
        std::size_t produced = 0;
        if (libdeflate_deflate_decompress(decompressor, damaged.data(), damaged.size(), out.data(), out.size(),
                                          &produced) == LIBDEFLATE_SUCCESS &&
            !ZlibAccepts(damaged, data.size()) &&
            out.substr(0, produced) != fixture::RawInflatePrefix(damaged, data.size())) {
            found.push_back(damaged);
        }
    }
    libdeflate_free_decompressor(decompressor);
    ASSERT_EQ(found.size(), 3u) << "the search found too few streams";
    for (const std::string& damaged : found) {
        fixture::RawEntry entry = fixture::MakeDeflated("t.txt", data);
        entry.stored = damaged;
        entry.compressedSize = static_cast<std::uint32_t>(damaged.size());
        const auto path = Archive("libdeflate-only.zip", fixture::AssembleZip({entry}));
        const auto response = Answered(path, "0t.txt", "libdeflate only");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->answer, Answer::Damaged);
        // Refused, not decoded to the end with the wrong bytes (which only
        // its CRC-32 would then have caught).
        EXPECT_NE(Request(path, "0t.txt").err.find("the data ends before the stated size, or is damaged"),
                  std::string::npos);
    }
}
#endif

// Known before any byte: they get their page (and a log line), never a
// head whose body then never comes.
TEST_F(Methods, UnknownAndEncryptedEntriesGetTheirPage) {
    auto unknown = fixture::MakeStored("unknown.bin", kText);
    unknown.method = 98;  // PPMd: no decoder for it
    auto encrypted = fixture::MakeStored("secret.txt", kText);
    encrypted.flags = 1;
    const auto path = Archive("odd.zip", fixture::AssembleZip({unknown, encrypted}));
    for (const char* name : {"unknown.bin", "secret.txt"}) {
        for (const char* mode : {"0", "1"}) {
            const auto response = Answered(path, mode + std::string(name), name);
            ASSERT_TRUE(response) << name;
            EXPECT_EQ(response->answer, Answer::Unreadable) << mode << name;
        }
    }
}

}  // namespace
