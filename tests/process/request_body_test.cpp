// A request's body on standard input, as a web server hands it over: the
// program reads and drops it before it answers (a server still writing it
// would meet a closed pipe and cut the answer), within a bound and a time
// limit, and answers in full whatever the body does.
#include <chrono>
#include <string>
#include <vector>

#include "platform/request_body.hpp"
#include "program_test.hpp"

namespace {

using fixture::RunOptions;
using fixture::WithoutDate;

class RequestBody : public fixture::ProgramTest {
protected:
    std::filesystem::path path_;
    void SetUp() override {
        path_ = Archive("t.zip", fixture::AssembleZip({fixture::MakeStored("a.txt", "hello")}));
    }

    std::vector<std::string> With(const std::string& method, const std::optional<std::string>& query,
                                  const std::string& contentLength) const {
        std::vector<std::string> env = RequestFor(path_, query);
        env.push_back("REQUEST_METHOD=" + method);
        env.push_back("CONTENT_LENGTH=" + contentLength);
        return env;
    }

    // The answer to the same request with no body at all.
    std::string Bodiless(const std::string& method, const std::optional<std::string>& query) const {
        std::vector<std::string> env = RequestFor(path_, query);
        env.push_back("REQUEST_METHOD=" + method);
        return WithoutDate(Request(env).out);
    }
};

const auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kBodyReadTime);

// The whole body is taken (1 MB is far more than a pipe holds), and the
// answer is the one without a body: a POST's 405 page, a GET's listing or
// entry.
TEST_F(RequestBody, IsReadWholeBeforeTheAnswer) {
    const std::optional<std::string> queries[] = {std::nullopt, std::string("0a.txt")};
    for (const std::string method : {"POST", "GET"}) {
        for (const auto& query : queries) {
            const std::string expected = Bodiless(method, query);
            for (const std::size_t size : {1, 60'000, 1'000'000}) {
                SCOPED_TRACE(method + " " + query.value_or("(listing)") + " " + std::to_string(size));
                RunOptions options;
                options.input = fixture::RandomBytes(size, static_cast<unsigned>(size));
                const fixture::Run run = Request(With(method, query, std::to_string(size)), options);
                EXPECT_EQ(WithoutDate(run.out), expected);
                EXPECT_EQ(run.inputWritten, size);
                EXPECT_LT(run.took, kLimit);
            }
        }
    }
}

// Bodies that do not match their CONTENT_LENGTH: more than the bound (read
// up to it), less than stated and then the end (answered at once), less
// than stated and then nothing (answered once the time limit has passed),
// and a length that is not a number (nothing read, nothing waited for).
TEST_F(RequestBody, OddBodiesAreAnsweredInFullWithinTheLimits) {
    const std::string expected = Bodiless("POST", "0a.txt");
    const std::string beyond(kMostBodyRead + (std::size_t{16} << 20), 'b');
    const struct {
        const char* what;
        std::string contentLength;
        std::string body;
        bool holdOpen;
        bool waits;  // for the time limit
    } cases[] = {
        {"beyond the bound", std::to_string(beyond.size()), beyond, false, false},
        {"ends early", "1000000", std::string(1000, 'e'), false, false},
        {"stalls", "1000000", std::string(1000, 's'), true, true},
        {"not a number", "12x", std::string(1000, 'n'), true, false},
        {"negative", "-5", std::string(1000, 'n'), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.input = c.body;
        options.holdInputOpen = c.holdOpen;
        options.timeLimit = 3 * kLimit;
        const fixture::Run run = Request(With("POST", "0a.txt", c.contentLength), options);
        EXPECT_EQ(WithoutDate(run.out), expected);
        if (c.waits) {
            EXPECT_GE(run.took, kLimit);
        } else {
            EXPECT_LT(run.took, kLimit);
        }
        if (c.body.size() > kMostBodyRead) {
            // Read up to the bound; the rest is left (what the pipe holds besides).
            EXPECT_GE(run.inputWritten, kMostBodyRead);
            EXPECT_LT(run.inputWritten, c.body.size());
        }
    }
}

}  // namespace
