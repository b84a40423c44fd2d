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

// One environment goes both to the resident program and to a CGI run, and the two outputs must
// agree once their dates are removed.
TEST_F(Confinement, ArchivesBeneathTheRootAreServedAndOthersDoNotExist) {
    std::filesystem::create_directories(dir / "root" / "sub");
    std::filesystem::create_directories(dir / "outside");
    const std::string archive = fixture::AssembleZip(
        {fixture::MakeStored("a.txt", "hello"), fixture::MakeDeflated("b.html", std::string(5000, 'b'))});
    const std::vector<std::filesystem::path> beneath = {Archive("root/one.zip", archive),
                                                        Archive("root/sub/two.zip", archive)};
    const std::filesystem::path outside = Archive("outside/three.zip", archive);

    fixture::ResidentSettings settings;
    // The root is only one of two sibling directories, so "outside" exists and is a real archive
    // but lies beyond it.
    settings.roots = {dir / "root"};
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    for (const auto& path : beneath) {
        // Absent means no query at all, which asks for the listing. The named queries reach both a
        // stored and a deflated entry.
        for (const std::optional<std::string>& query : {std::optional<std::string>(), std::optional<std::string>("0a.txt"),
                                                        std::optional<std::string>("1b.html"),
                                                        std::optional<std::string>("download")}) {
            const auto environment = RequestFor(path, query);
            const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), environment);
            EXPECT_TRUE(answer.ended);
            // Comparing inside EXPECT_TRUE keeps a failure from printing two whole bodies; the
            // path and query identify the case instead.
            EXPECT_TRUE(WithoutDate(answer.out) == WithoutDate(Request(environment).out))
                << path << " " << query.value_or("(listing)");
        }
    }
    const fixture::FastCgiAnswer refused = fixture::AskFastCgi(resident.socket(), RequestFor(outside, std::nullopt));
    EXPECT_TRUE(refused.ended);
    // The order matters: the resident is asked while the archive still exists, so its refusal
    // comes from the confinement. Only then is the file removed, so that the CGI run finds nothing
    // at the same path and gives the answer to compare with.
    std::filesystem::remove(outside);
    EXPECT_EQ(WithoutDate(refused.out), WithoutDate(Request(outside, std::nullopt).out))
        << "not the answer for a path where nothing is";
    EXPECT_TRUE(resident.Alive());
    // Neither the served requests nor the refused one may leave a line in the error file.
    EXPECT_EQ(fixture::ReadFile(dir / "errors.txt"), "");
}

}  // namespace
