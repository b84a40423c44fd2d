#include <random>

#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::RunOptions;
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
    EXPECT_EQ(Request(path, "download").out, NoArchivePage());
}

TEST_F(WholeArchive, OnlyTheExactWordDownloads) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    const std::string shown = fixture::ProgramPath(path);
    EXPECT_EQ(Request(path, "Download").out, NoEntryPage("ownload"));
    EXPECT_EQ(Request(path, "download%20").out, NoEntryPage("ownload "));
}

class Shrinking : public fixture::ProgramTest {};

TEST_F(Shrinking, FileThatShrinksWhileSentNeverSendsBytesItDidNotRead) {
    std::mt19937 generator(5);
    // Larger than the program's chunks and than the 1 MiB it may make its
    // output pipe, so that the cut comes while most of the file is unsent.
    std::string data(8u << 20, '\0');
    for (char& c : data) c = static_cast<char>(generator() | 1);  // no zeros, so padding would show
    const std::string bytes = AssembleZip({MakeStored("random.bin", data)});
    const std::uint64_t cutTo = (8u << 20) / 2 + 12345;

    // Each way the program may copy the file: spliced into a pipe, sent by
    // the kernel into a socket, and read and written chunk by chunk where
    // the kernel refuses (a descriptor opened for appending; and always on
    // Windows).
    const struct {
        const char* what;
        RunOptions::Output output;
        bool append;
    } cases[] = {
        {"pipe", RunOptions::Output::Pipe, false},
        {"socket", RunOptions::Output::Socket, false},
        {"socket opened for appending", RunOptions::Output::Socket, true},
    };
    for (const auto& c : cases) {
        const auto path = Archive("t.zip", bytes);
        bool cut = false;
        RunOptions options{.output = c.output, .append = c.append};
        options.onOutput = [&](std::string_view) {
            // The program has started sending; from here on the file is shorter.
            if (!cut) std::filesystem::resize_file(path, cutTo);
            cut = true;
        };
        const fixture::Run run = Request(RequestFor(path, "download"), options);
        ASSERT_TRUE(cut) << c.what;
        const std::string head = "Content-Type: application/zip\n" + TransferBlock(bytes.size());
        const std::string out = WithoutDate(run.out);
        ASSERT_TRUE(out.starts_with(head)) << c.what << ": " << out.substr(0, 300);
        const std::string body = out.substr(head.size());
        EXPECT_LT(body.size(), bytes.size()) << c.what << ": more sent than the file held after it shrank";
        EXPECT_TRUE(bytes.starts_with(body))
            << c.what << ": sent bytes that are not the file's, " << body.size() << " sent";
    }
}

}  // namespace
