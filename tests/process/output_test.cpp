// The kernel's shortcuts depend on what standard output is: pages are handed
// to a pipe, a file is copied into a pipe or socket by the kernel, and
// anything else takes the plain write. Every answer must arrive the same,
// byte for byte, whichever way it went.
#include <chrono>
#include <random>
#include <thread>

#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::RandomBytes;
using fixture::RunOptions;
using fixture::WithoutDate;


// Text that deflates well and decodes to more than a huge page.
std::string Text(std::size_t size) {
    std::string text;
    std::mt19937 generator(3);
    while (text.size() < size) text += "line " + std::to_string(generator() % 100000) + " of the text\n";
    text.resize(size);
    return text;
}

class OutputKinds : public fixture::ProgramTest, public ::testing::WithParamInterface<RunOptions::Output> {
protected:
    fixture::Run Get(const std::filesystem::path& archive, const std::optional<std::string>& query) {
        RunOptions options;
        options.output = GetParam();
        return Request(RequestFor(archive, query), options);
    }
};

TEST_P(OutputKinds, EveryAnswerArrivesWhole) {
    const std::string text = Text(5u << 20);
    const std::string noise = RandomBytes(3u << 20, 1);
    auto longer = MakeDeflated("claims-more.txt", text.substr(0, 100'000));
    longer.uncompressedSize = 150'000;
    // Either side of 64 KiB, where an entry's memory moves from the heap
    // (written with its header in one call) to pages of its own.
    const std::string justBelow = noise.substr(0, (64u << 10) - 1), justAbove = noise.substr(1, 64u << 10);
    const auto path = Archive("t.zip", AssembleZip({MakeDeflated("text.txt", text), MakeStored("noise.bin", noise),
                                                    longer, MakeDeflated("below.bin", justBelow),
                                                    MakeStored("above.bin", justAbove), MakeStored("small.txt", "small")}));

    EXPECT_EQ(WithoutDate(Get(path, "0below.bin").out), Viewed("application/octet-stream", justBelow));
    EXPECT_EQ(WithoutDate(Get(path, "0above.bin").out), Viewed("application/octet-stream", justAbove));
    EXPECT_EQ(WithoutDate(Get(path, "0text.txt").out), Viewed("text/plain; charset=utf-8", text));
    EXPECT_EQ(WithoutDate(Get(path, "0noise.bin").out), Viewed("application/octet-stream", noise));
    EXPECT_EQ(WithoutDate(Get(path, "0small.txt").out), Viewed("text/plain; charset=utf-8", "small"));
    EXPECT_EQ(WithoutDate(Get(path, "0claims-more.txt").out),
              Viewed("text/plain; charset=utf-8", text.substr(0, 100'000) + std::string(50'000, '\0')));

    const std::string file = fixture::ReadFile(path);
    EXPECT_EQ(WithoutDate(Get(path, "download").out),
              "Content-Type: application/zip\n" + TransferBlock(file.size()) + file);
    EXPECT_TRUE(Get(path, std::nullopt).out.ends_with("<td>5</td><td>5</td></tr>" + fixture::kListingTail));
}

// What a corrupt stream decodes to before the damage shows is zlib's to say;
// whatever it is, it must not depend on where the answer goes.
TEST_F(OutputKinds, CorruptEntryIsAnsweredAlikeEverywhere) {
    auto corrupt = MakeDeflated("corrupt.txt", Text(300'000));
    corrupt.stored[corrupt.stored.size() / 2] ^= 0x55;
    const auto path = Archive("t.zip", AssembleZip({corrupt}));
    std::vector<std::string> bodies;
    for (const auto output : {RunOptions::Output::Pipe, RunOptions::Output::Socket, RunOptions::Output::File}) {
        RunOptions options;
        options.output = output;
        bodies.push_back(WithoutDate(Request(RequestFor(path, "0corrupt.txt"), options).out));
    }
    EXPECT_TRUE(bodies[0].starts_with(ViewLines("text/plain; charset=utf-8") + TransferBlock(300'000)));
    EXPECT_EQ(bodies[0].size(), bodies[1].size());
    EXPECT_TRUE(bodies[0] == bodies[1] && bodies[1] == bodies[2]);
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, OutputKinds,
                         ::testing::Values(RunOptions::Output::Pipe, RunOptions::Output::Socket,
                                           RunOptions::Output::File),
                         [](const auto& param) {
                             switch (param.param) {
                                 case RunOptions::Output::Pipe: return "Pipe";
                                 case RunOptions::Output::Socket: return "Socket";
                                 case RunOptions::Output::File: return "File";
                             }
                             return "Other";
                         });

}  // namespace

namespace {

// A server may hand over standard output without blocking; then a write into
// a full pipe fails with EAGAIN. The program must wait for room every time,
// so a reader that falls behind still gets every byte of every answer.
class NonBlockingOutput : public fixture::ProgramTest,
                          public ::testing::WithParamInterface<RunOptions::Output> {};

TEST_P(NonBlockingOutput, SlowReaderGetsEveryAnswerWhole) {
    std::vector<fixture::RawEntry> entries;
    // As many entries as the flat listing shows, no more.
    for (int i = 0; i < 9999; ++i) entries.push_back(MakeStored("dir/entry number " + std::to_string(i) + ".txt", "x"));
    const std::string noise = RandomBytes(3u << 20, 2);
    entries.push_back(MakeStored("noise.bin", noise));
    const auto path = Archive("many.zip", AssembleZip(entries));
    ASSERT_GT(std::filesystem::file_size(path), 1u << 20);

    for (const std::optional<std::string>& query :
         {std::optional<std::string>(), std::optional<std::string>("0noise.bin"), std::optional<std::string>("download")}) {
        RunOptions blocking;
        blocking.output = GetParam();
        const std::string expected = Request(RequestFor(path, query), blocking).out;
        ASSERT_GT(expected.size(), 1u << 20) << "the answer must outgrow every pipe buffer";

        RunOptions slow = blocking;
        slow.nonBlocking = true;
        int pieces = 0;
        slow.onOutput = [&](std::string_view) {
            // The first pieces are taken slowly, so the pipe fills up.
            if (++pieces < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        const fixture::Run run = Request(RequestFor(path, query), slow);
        EXPECT_EQ(run.out.size(), expected.size()) << query.value_or("(listing)");
        EXPECT_TRUE(WithoutDate(run.out) == WithoutDate(expected)) << query.value_or("(listing)");
    }
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, NonBlockingOutput,
                         ::testing::Values(RunOptions::Output::Pipe, RunOptions::Output::Socket));

}  // namespace
