// Workers confined beneath their archive root: every archive beneath it is
// answered as the CGI run answers it, and one outside it as the CGI run
// answers a path where nothing is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

using fixture::WithoutDate;

class Confinement : public fixture::ProgramTest {};

TEST_F(Confinement, ArchivesBeneathTheRootAreServedAndOthersDoNotExist) {
    std::filesystem::create_directories(dir / "root" / "sub");
    std::filesystem::create_directories(dir / "outside");
    const std::string archive = fixture::AssembleZip(
        {fixture::MakeStored("a.txt", "hello"), fixture::MakeDeflated("b.html", std::string(5000, 'b'))});
    const std::vector<std::filesystem::path> beneath = {Archive("root/one.zip", archive),
                                                        Archive("root/sub/two.zip", archive)};
    const std::filesystem::path outside = Archive("outside/three.zip", archive);

    fixture::ResidentSettings settings;
    settings.roots = {dir / "root"};
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    for (const auto& path : beneath) {
        for (const std::optional<std::string>& query : {std::optional<std::string>(), std::optional<std::string>("0a.txt"),
                                                        std::optional<std::string>("1b.html"),
                                                        std::optional<std::string>("download")}) {
            const auto environment = RequestFor(path, query);
            const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), environment);
            EXPECT_TRUE(answer.ended);
            EXPECT_TRUE(WithoutDate(answer.out) == WithoutDate(Request(environment).out))
                << path << " " << query.value_or("(listing)");
        }
    }
    const fixture::FastCgiAnswer refused = fixture::AskFastCgi(resident.socket(), RequestFor(outside, std::nullopt));
    EXPECT_TRUE(refused.ended);
    std::filesystem::remove(outside);
    EXPECT_EQ(WithoutDate(refused.out), WithoutDate(Request(outside, std::nullopt).out))
        << "not the answer for a path where nothing is";
    EXPECT_TRUE(resident.Alive());
    EXPECT_EQ(fixture::ReadFile(dir / "errors.txt"), "");
}

// Each worker reads its address-space limit before its filter goes on, as
// the CGI run does: every answer's decoder is held to a quarter of it (a
// zstd window of 64 MiB under a 150 MB cap gets the memory page, again and
// again), while what fits is decoded.
TEST_F(Confinement, WorkersHoldEveryAnswersDecoderToAQuarterOfTheirCap) {
#ifdef ZIPCGI_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no cap of 150 MB";
#endif
    constexpr std::uint64_t kCap = 150'000'000;
    const std::string data(60000, 'z');
    const auto path = Archive("t.zip", fixture::AssembleZip({fixture::MakeZstdWithWindow("w26.txt", data, 26),
                                                            fixture::MakeZstdWithWindow("w24.txt", data, 24)}));
    fixture::ResidentSettings settings;
    settings.addressSpaceLimit = kCap;
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    for (const char* query : {"0w26.txt", "0w24.txt", "1w26.txt", "0w26.txt"}) {
        SCOPED_TRACE(query);
        const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), RequestFor(path, query));
        EXPECT_TRUE(answer.ended);
        if (query == std::string("0w24.txt")) {
            EXPECT_TRUE(answer.out.ends_with("\n\n" + data)) << answer.out.substr(0, 300);
            EXPECT_EQ(answer.err, "");
        } else {
            EXPECT_EQ(answer.out, NoMemoryPage(query));
            EXPECT_EQ(answer.err, "zipcgi: " + path.string() + ": w26.txt: not enough memory to decode it\n");
        }
    }
    EXPECT_EQ(resident.WorkersOnceThere(1).size(), 1u);
    EXPECT_TRUE(resident.Alive());
}

}  // namespace
