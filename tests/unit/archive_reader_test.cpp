// minizip must see exactly what stdio would have shown it: every read, seek
// and tell through ArchiveReader is checked against fread, fseeko and ftello
// on the same file, across the window's edges, backwards walks and the end.
#include "archive_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archives.hpp"
#include "run_program.hpp"

namespace {

constexpr std::size_t kFileSize = 300'000;  // several windows

class ArchiveReaderTest : public ::testing::Test {
protected:
    fixture::TempDir dir;
    std::string path = (dir / "data.bin").string();
    std::unique_ptr<ArchiveReader> reader;
    std::FILE* stdio = nullptr;

    void SetUp() override {
        std::mt19937 generator(7);
        std::string bytes(kFileSize, '\0');
        for (char& c : bytes) c = static_cast<char>(generator());
        fixture::WriteFile(path, bytes);
        reader = std::make_unique<ArchiveReader>(path.c_str());
        ASSERT_TRUE(reader->IsUsable());
        stdio = std::fopen(path.c_str(), "rb");
        ASSERT_NE(stdio, nullptr);
    }

    void TearDown() override {
        if (stdio) std::fclose(stdio);
    }

    // One seek on both; they must agree on success and on the position.
    void Seek(std::int64_t offset, int origin, const std::string& step) {
        const int stdioOrigin = origin == ZLIB_FILEFUNC_SEEK_SET   ? SEEK_SET
                                : origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR
                                                                   : SEEK_END;
        const bool expected = fseeko(stdio, offset, stdioOrigin) == 0;
        ASSERT_EQ(reader->Seek(static_cast<std::uint64_t>(offset), origin), expected) << step;
        ASSERT_EQ(reader->Tell(), static_cast<std::uint64_t>(ftello(stdio))) << step;
    }

    // One read on both; same count, same bytes, same position after.
    void Read(std::size_t size, const std::string& step) {
        std::vector<char> expected(size), got(size);
        const std::size_t expectedCount = std::fread(expected.data(), 1, size, stdio);
        const std::size_t count = reader->Read(got.data(), size);
        ASSERT_EQ(count, expectedCount) << step;
        ASSERT_EQ(std::string(got.data(), count), std::string(expected.data(), count)) << step;
        ASSERT_EQ(reader->Tell(), static_cast<std::uint64_t>(ftello(stdio))) << step;
    }
};

TEST_F(ArchiveReaderTest, EndRecordSearchWalksBackwardsAsStdioWould) {
    // minizip's search for the end record: 1028-byte reads, a kilobyte
    // further back each time, up to 64 KiB before the end.
    for (std::int64_t back = 1028; back < 70'000; back += 1024) {
        Seek(static_cast<std::int64_t>(kFileSize) - back, ZLIB_FILEFUNC_SEEK_SET, "back " + std::to_string(back));
        Read(1028, "back " + std::to_string(back));
    }
}

// (Only the kernel refuses offsets beyond the largest file its file system
// can hold; the reader accepts them, and the read that follows finds nothing,
// which minizip takes as the same failure.)
TEST_F(ArchiveReaderTest, SeeksThatStdioRefusesAreRefused) {
    const struct {
        std::int64_t offset;
        int origin;
    } cases[] = {
        {-1, ZLIB_FILEFUNC_SEEK_SET},
        {10, ZLIB_FILEFUNC_SEEK_SET},
        {-11, ZLIB_FILEFUNC_SEEK_CUR},  // before the start
        {-5, ZLIB_FILEFUNC_SEEK_CUR},
        {0, ZLIB_FILEFUNC_SEEK_END},
        {100, ZLIB_FILEFUNC_SEEK_END},  // past the end is allowed
        {-static_cast<std::int64_t>(kFileSize) - 1, ZLIB_FILEFUNC_SEEK_END},
        {INT64_MIN, ZLIB_FILEFUNC_SEEK_CUR},
        {static_cast<std::int64_t>(1) << 40, ZLIB_FILEFUNC_SEEK_SET},
    };
    for (const auto& c : cases) {
        const std::string step = std::to_string(c.offset) + " from " + std::to_string(c.origin);
        Seek(c.offset, c.origin, step);
        Read(4, step);
    }
}

TEST_F(ArchiveReaderTest, RandomWalkMatchesStdio) {
    std::mt19937 generator(11);
    const std::size_t sizes[] = {0, 1, 1, 1, 2, 4, 8, 46, 255, 1028, 16383, 16384, 65536, 70'000};
    const std::int64_t size = kFileSize;
    const std::int64_t places[] = {0, 1, 65535, 65536, 65537, size - 70'000, size - 1028, size - 22, size - 1,
                                   size, size + 1, size + 100'000};
    for (int i = 0; i < 4000; ++i) {
        const std::string step = "step " + std::to_string(i);
        switch (generator() % 4) {
            case 0: Seek(places[generator() % std::size(places)], ZLIB_FILEFUNC_SEEK_SET, step); break;
            case 1: Seek(static_cast<std::int64_t>(generator() % 3000) - 1500, ZLIB_FILEFUNC_SEEK_CUR, step); break;
            case 2: Seek(-static_cast<std::int64_t>(generator() % 80'000), ZLIB_FILEFUNC_SEEK_END, step); break;
            default: Read(sizes[generator() % std::size(sizes)], step); break;
        }
        if (HasFatalFailure()) return;
    }
}

TEST(ArchiveReader, OnlyARegularFileIsUsable) {
    fixture::TempDir dir;
    EXPECT_FALSE(ArchiveReader((dir / "missing.zip").string().c_str()).IsUsable());
    EXPECT_FALSE(ArchiveReader(dir.path().string().c_str()).IsUsable());
    EXPECT_FALSE(ArchiveReader("/dev/null").IsUsable());
}

}  // namespace
