// Large answers from one resident program in FastCGI mode, whose large
// pieces go straight to the connection in records of their own: each answer
// is the CGI answer for the same variables byte for byte, in well-formed
// records (the client checks them), with the body that Python's zipfile
// reads from the archive; and a client that goes away in the middle of one
// costs that request only.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

using fixture::WithoutDate;

// Text that deflate compresses, but not to nothing.
std::string Text(std::size_t size) {
    std::string text;
    for (std::size_t line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line * 7919 % 100003) + " of the text, with some words\n";
    }
    text.resize(size);
    return text;
}

// The record's limit is 65,535 bytes; libfcgi's buffer holds 8,184 with
// the header lines; the answer's own 1 MiB blocks and chunks lie beyond.
constexpr std::size_t kMiB = std::size_t{1} << 20;
const std::size_t kStoredSizes[] = {1, 8000, 8184, 65535, 65536, 65537, kMiB + 1, 4 * kMiB + 7};
const std::size_t kDeflatedSizes[] = {65535, 65536, kMiB + 1, 3 * kMiB + 5};

class LargeBodies : public fixture::ProgramTest {
protected:
    std::filesystem::path archive_;
    std::filesystem::path listed_;
    std::vector<std::string> names_;

    void SetUp() override {
        std::vector<fixture::RawEntry> entries;
        unsigned seed = 1;
        for (const std::size_t size : kStoredSizes) {
            names_.push_back("stored-" + std::to_string(size) + ".bin");
            entries.push_back(fixture::MakeStored(names_.back(), fixture::RandomBytes(size, seed++)));
        }
        for (const std::size_t size : kDeflatedSizes) {
            names_.push_back("deflated-" + std::to_string(size) + ".txt");
            entries.push_back(fixture::MakeDeflated(names_.back(), Text(size)));
        }
        archive_ = Archive("large.zip", fixture::AssembleZip(entries));
        // A listing longer than one of its 1 MiB blocks.
        std::vector<fixture::RawEntry> many;
        for (int i = 0; i < 6000; ++i) {
            many.push_back(fixture::MakeStored("folder-" + std::to_string(i % 17) + "/a rather long entry name, number " +
                                                   std::to_string(i) + ".txt",
                                               "x"));
        }
        listed_ = Archive("many.zip", fixture::AssembleZip(many));
    }

    // The resident's answer to `query`, which must equal the CGI answer.
    std::string AskBoth(const fixture::Resident& resident, const std::filesystem::path& archive,
                        const std::optional<std::string>& query) {
        const std::vector<std::string> environment = RequestFor(archive, query);
        const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), environment);
        EXPECT_TRUE(answer.ended) << query.value_or("listing");
        EXPECT_EQ(answer.appStatus, 0);
        EXPECT_EQ(answer.protocolStatus, 0);
        EXPECT_EQ(answer.err, "");
        const std::string cgi = WithoutDate(Request(environment).out);
        const std::string fastcgi = WithoutDate(answer.out);
        EXPECT_EQ(fastcgi.size(), cgi.size()) << query.value_or("listing");
        EXPECT_TRUE(fastcgi == cgi) << query.value_or("listing") << ": the FastCGI answer differs from the CGI answer";
        return fastcgi;
    }
};

// The answer's body, once the header block ends with the given body.
void ExpectBody(const std::string& answer, const std::string& body, const std::string& context) {
    ASSERT_GE(answer.size(), body.size()) << context;
    const std::string head = answer.substr(0, answer.size() - body.size());
    EXPECT_TRUE(head.ends_with("Connection: close\n\n")) << context << ": " << head.substr(0, 300);
    EXPECT_TRUE(answer.ends_with(body)) << context << ": not the body Python's zipfile reads";
}

TEST_F(LargeBodies, AreTheCgiAnswersAndTheBodiesZipfileReads) {
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt");
    for (const std::string& name : names_) {
        const std::optional<std::string> body = fixture::ZipfileRead(archive_, name);
        ASSERT_TRUE(body) << name << ": Python's zipfile cannot read it";
        for (const char* form : {"0", "1"}) {
            const std::string query = form + name;
            ExpectBody(AskBoth(resident, archive_, query), *body, query);
        }
    }
    ExpectBody(AskBoth(resident, archive_, "download"), fixture::ReadFile(archive_), "download");
    const std::string listing = AskBoth(resident, listed_, std::nullopt);
    EXPECT_GT(listing.size(), 2 * kMiB) << "the listing is not longer than its blocks";
    EXPECT_NE(listing.find("a rather long entry name, number 5999.txt"), std::string::npos);
    EXPECT_TRUE(resident.Alive());
    EXPECT_EQ(fixture::ReadFile(dir / "errors.txt"), "");
}

TEST_F(LargeBodies, AClientThatGoesAwayMidAnswerCostsThatRequestOnly) {
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt");
    const std::vector<std::optional<std::string>> queries = {
        "1stored-" + std::to_string(4 * kMiB + 7) + ".bin",
        "0deflated-" + std::to_string(3 * kMiB + 5) + ".txt",
        "download",
    };
    const std::optional<std::string> nextBody = fixture::ZipfileRead(archive_, "stored-65537.bin");
    ASSERT_TRUE(nextBody) << "Python's zipfile cannot read stored-65537.bin";
    for (const auto& query : queries) {
        for (const std::size_t after : {std::size_t{1}, std::size_t{100'000}, 2 * kMiB}) {
            const fixture::FastCgiAnswer partial =
                fixture::AskFastCgi(resident.socket(), RequestFor(archive_, query), after);
            EXPECT_GE(partial.out.size(), after) << *query;
            EXPECT_FALSE(partial.ended) << *query << ": the whole answer came before the client went away";
            // The next request, to the same process, is answered whole.
            const std::string next = AskBoth(resident, archive_, "1stored-65537.bin");
            ExpectBody(next, *nextBody, "after " + *query);
        }
    }
    const fixture::FastCgiAnswer partial = fixture::AskFastCgi(resident.socket(), RequestFor(listed_, std::nullopt), kMiB);
    EXPECT_FALSE(partial.ended) << "listing";
    AskBoth(resident, listed_, std::nullopt);
    ASSERT_TRUE(resident.Alive()) << fixture::ReadFile(dir / "errors.txt");
    // Nothing left of the requests.
    EXPECT_EQ(fixture::DescriptorsOnceIdle(resident).size(), fixture::kWorkerDescriptors);
    EXPECT_EQ(fixture::ReadFile(dir / "errors.txt"), "");
}

// A request's body comes in FCGI_STDIN records, read and passed over before
// the answer: whatever its size, the answer is the CGI answer without a
// body, and the next request on the same connection is answered too.
TEST_F(LargeBodies, RequestBodiesInRecordsArePassedOver) {
    constexpr unsigned kBeginRequest = 1, kParams = 4, kStdin = 5, kEndRequest = 3;
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt");
    const std::string name = "stored-65537.bin";
    const std::optional<std::string> entry = fixture::ZipfileRead(archive_, name);
    ASSERT_TRUE(entry) << "Python's zipfile cannot read " << name;
    for (const std::string method : {"POST", "GET"}) {
        std::vector<std::string> environment = RequestFor(archive_, "1" + name);
        environment.push_back("REQUEST_METHOD=" + method);
        const std::string expected = WithoutDate(Request(environment).out);
        for (const std::size_t size : {std::size_t{1}, std::size_t{60'000}, std::size_t{1'000'000}, 8 * kMiB + 3}) {
            SCOPED_TRACE(method + " " + std::to_string(size));
            std::vector<std::string> withLength = environment;
            withLength.push_back("CONTENT_LENGTH=" + std::to_string(size));
            std::string request = fixture::EncodeRecord(kBeginRequest, 1, fixture::BeginBody(1, true));
            request += fixture::EncodeRecord(kParams, 1, fixture::EncodePairs(withLength));
            request += fixture::EncodeRecord(kParams, 1, {});
            const std::string body = fixture::RandomBytes(size, static_cast<unsigned>(size));
            for (std::size_t at = 0; at < size; at += 65535) {
                request += fixture::EncodeRecord(kStdin, 1, std::string_view(body).substr(at, 65535));
            }
            request += fixture::EncodeRecord(kStdin, 1, {});
            fixture::RawFastCgi raw(resident.socket());
            raw.Send(request + fixture::EncodeRequest(2, environment, false));
            fixture::FastCgiRecord end;
            EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == expected) << "the answer after the body";
            EXPECT_EQ(end.type, kEndRequest);
            EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == expected) << "the next request";
            EXPECT_EQ(end.type, kEndRequest);
        }
    }
    EXPECT_TRUE(resident.Alive());
    EXPECT_EQ(fixture::ReadFile(dir / "errors.txt"), "");
}

}  // namespace
