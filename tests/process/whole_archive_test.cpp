#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::WithoutDate;

class WholeArchive : public fixture::ProgramTest {
protected:
    // A valid archive of exactly `size` bytes: one stored entry padded to fit.
    std::filesystem::path ArchiveOfSize(std::size_t size) {
        const std::string name = "pad.bin";
        const std::size_t overhead = 30 + 46 + 22 + 2 * name.size();
        const std::string bytes = AssembleZip({MakeStored(name, std::string(size - overhead, 'p'))});
        EXPECT_EQ(bytes.size(), size);
        return Archive("w" + std::to_string(size) + ".zip", bytes);
    }

    static std::string Sent(const std::string& file) {
        return "Content-Type: application/zip\n" + TransferBlock(file.size()) + file;
    }
};

TEST_F(WholeArchive, SendsTheFileByteForByte) {
    for (const std::size_t size : {std::size_t{200}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                                   (std::size_t{5} << 19) /* 2.5 MiB */}) {
        const auto path = ArchiveOfSize(size);
        EXPECT_EQ(WithoutDate(Request(path, "download").out), Sent(fixture::ReadFile(path))) << size;
    }
}

TEST_F(WholeArchive, ArchiveWithAStubAndTrailingJunkIsSentWhole) {
    const auto path =
        Archive("t.zip", AssembleZip({MakeStored("a", "1")}, {.prefix = "MZ stub", .suffix = "junk"}));
    EXPECT_EQ(WithoutDate(Request(path, "download").out), Sent(fixture::ReadFile(path)));
}

TEST_F(WholeArchive, FileThatIsNoZipArchiveIsNeverSent) {
    const auto path = Archive("fake.zip", "this is not a zip archive at all, only text");
    EXPECT_EQ(Request(path, "download").out, NoArchivePage(fixture::ProgramPath(path)));
}

TEST_F(WholeArchive, OnlyTheExactWordDownloads) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    const std::string shown = fixture::ProgramPath(path);
    EXPECT_EQ(Request(path, "Download").out, NoEntryPage("ownload", shown));
    EXPECT_EQ(Request(path, "download%20").out, NoEntryPage("ownload ", shown));
}

}  // namespace
