// Reads past the end of the archive file. minizip reads on a byte at a time
// through a record whose lengths run past the end (an extra field of 65535
// bytes is some 65,000 reads), so each such read must be answered without a
// system call of its own: otherwise a small damaged archive costs hundreds of
// thousands of them per request.
#include "archive_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <ioapi.h>
#include <unistd.h>

namespace {

// Read system calls made by this process so far.
std::uint64_t ReadCalls() {
    std::ifstream io("/proc/self/io");
    for (std::string field; io >> field;) {
        std::uint64_t value = 0;
        io >> value;
        if (field == "syscr:") return value;
    }
    ADD_FAILURE() << "no syscr in /proc/self/io";
    return 0;
}

TEST(ArchiveReaderAtTheEnd, ReadsPastTheEndMakeNoSystemCallEach) {
    const auto path = std::filesystem::temp_directory_path() / ("zipcgi-end-" + std::to_string(getpid()));
    std::string bytes(100'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    {
        ArchiveReader reader(path.c_str());
        ASSERT_TRUE(reader.IsUsable());
        char got[4];
        ASSERT_TRUE(reader.Seek(bytes.size() - 2, ZLIB_FILEFUNC_SEEK_SET));
        ASSERT_EQ(reader.Read(got, 4), 2u);
        EXPECT_EQ(std::string(got, 2), bytes.substr(bytes.size() - 2));

        const std::uint64_t before = ReadCalls();
        for (int i = 0; i < 10'000; ++i) ASSERT_EQ(reader.Read(got, 1), 0u) << i;
        ASSERT_TRUE(reader.Seek(1000, ZLIB_FILEFUNC_SEEK_CUR));
        for (int i = 0; i < 10'000; ++i) ASSERT_EQ(reader.Read(got, 2), 0u) << i;
        EXPECT_LT(ReadCalls() - before, 10u);

        // The file is read again as soon as a read is back inside it.
        ASSERT_TRUE(reader.Seek(10, ZLIB_FILEFUNC_SEEK_SET));
        ASSERT_EQ(reader.Read(got, 4), 4u);
        EXPECT_EQ(std::string(got, 4), bytes.substr(10, 4));
    }
    std::filesystem::remove(path);
}

}  // namespace
