// One resident program in FastCGI mode answers many requests in a row, of
// every form and against damaged archives, among them clients that go away
// mid-answer: every answer is the CGI answer for the same variables, and
// nothing of one request is left over in the process (descriptors, memory)
// or in the next answer.
#include <optional>
#include <string>
#include <vector>

#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

using fixture::AssembleZip;
using fixture::DescriptorsOnceIdle;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::RandomBytes;
using fixture::WithoutDate;

struct Case {
    std::string name;
    std::vector<std::string> environment;
    std::string expected;  // the CGI answer, without its date
};

class Soak : public fixture::ProgramTest {
protected:
    // Every form against a good archive, damaged and hostile ones, and paths
    // that are no archive; the expected answers from CGI runs.
    std::vector<Case> Cases() {
        const std::string noise = RandomBytes(300u << 10, 3);
        const auto good = Archive("good.zip", AssembleZip({MakeStored("a.txt", std::string("hello\r\nworld\0\xff", 14)),
                                                            MakeDeflated("b.html", std::string(5000, 'b')),
                                                            MakeStored("noise.bin", noise)}));
        std::string goodBytes = fixture::ReadFile(good);
        const auto cut = Archive("cut.zip", goodBytes.substr(0, goodBytes.size() / 2));
        const auto garbage = Archive("garbage.zip", RandomBytes(4096, 9));

        auto corrupt = MakeDeflated("corrupt.txt", RandomBytes(20000, 5));
        for (std::size_t i = 10; i < corrupt.stored.size(); i += 97) corrupt.stored[i] = static_cast<char>(~corrupt.stored[i]);
        auto claimsMore = MakeStored("claims.txt", "tiny");
        claimsMore.uncompressedSize = 200u << 10;
        auto enormous = MakeStored("enormous.bin", "e");
        enormous.uncompressedSize = enormous.compressedSize = 0xffffffff;
        enormous.centralExtra = fixture::Zip64SizesExtra(1ull << 63, 1);
        const auto hostile = Archive("hostile.zip", AssembleZip({corrupt, claimsMore, enormous}));

        std::vector<Case> cases;
        const auto add = [&](const std::string& name, const std::filesystem::path& archive,
                             const std::optional<std::string>& query) {
            cases.push_back({name, RequestFor(archive, query), {}});
        };
        add("listing", good, std::nullopt);
        add("view", good, "0a.txt");
        add("save", good, "1b.html");
        add("large view", good, "0noise.bin");
        add("download", good, "download");
        add("missing entry", good, "1nothing.txt");
        add("cut short", cut, std::nullopt);
        add("cut short, entry", cut, "0a.txt");
        add("garbage", garbage, std::nullopt);
        add("corrupt deflate", hostile, "0corrupt.txt");
        add("claims more", hostile, "0claims.txt");
        add("enormous claim", hostile, "1enormous.bin");
        add("hostile listing", hostile, std::nullopt);
        add("no such file", dir / "absent.zip", std::nullopt);
        add("a folder", dir.path(), "download");
        cases.push_back({"no path", {"QUERY_STRING=download"}, {}});
        for (const char* name : {"go/test.zip", "go/zip64-2.zip", "go/comment-truncated.zip", "go/test-prefix.zip"}) {
            const auto path = fixture::CorpusDir() / name;
            if (std::filesystem::exists(path)) add(name, path, std::nullopt);
        }
        for (Case& c : cases) {
            const fixture::Run run = Request(c.environment);
            // Answers that end short of their Content-Length (damaged data)
            // end alike: the same bytes, then the request's end.
            c.expected = WithoutDate(run.out);
        }
        return cases;
    }
};

// 100,000 requests: far more than any leak needs to show, some seconds.
constexpr int kRequests = 100'000;
constexpr int kWarmUp = 2'000;
// Every this many requests one client goes away after the first bytes of a
// large answer.
constexpr int kHangUpEvery = 50;
// What the heap may still grow by after the warm-up: far less than one
// request's archive or answer would leave behind 98,000 times. The
// sanitized build's allocator keeps freed chunks of every size class, the
// 1 MiB pieces of large answers among them, and its resident memory levels
// off some MiB higher (LeakSanitizer checks that build for leaks); 8 MiB is
// still less than 100 bytes a request would leave. glibc's may keep one
// more 1 MiB piece in its heap once a freed mapped one has raised its
// threshold for mapping (seen on a loaded machine, 1,068 KiB after the
// warm-up): 2 MiB is still less than 22 bytes a request.
#ifdef ZIPCGI_SANITIZED
constexpr long kRssSlackKiB = 8 * 1024;
#else
constexpr long kRssSlackKiB = 2 * 1024;
#endif

TEST_F(Soak, ManyRequestsToOneProcessLeaveNothingBehind) {
    const std::vector<Case> cases = Cases();
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt");
    const std::vector<std::string> largeView = RequestFor(dir / "good.zip", "1noise.bin");

    long warmRss = 0;
    std::vector<std::string> warmDescriptors;
    for (int i = 0; i < kRequests; ++i) {
        if (i % kHangUpEvery == kHangUpEvery - 1) {
            const fixture::FastCgiAnswer partial = fixture::AskFastCgi(resident.socket(), largeView, 1);
            ASSERT_FALSE(partial.out.empty()) << "request " << i << ": nothing arrived";
            continue;
        }
        const Case& c = cases[static_cast<std::size_t>(i) % cases.size()];
        const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), c.environment);
        ASSERT_TRUE(answer.ended) << "request " << i << " (" << c.name << ") did not end";
        ASSERT_EQ(answer.appStatus, 0) << c.name;
        ASSERT_EQ(answer.protocolStatus, 0) << c.name;  // FCGI_REQUEST_COMPLETE
        // Lines for the server's error log (an archive that is not there)
        // and nothing else.
        ASSERT_TRUE(fixture::OnlyLogLines(answer.err)) << c.name << ": " << answer.err;
        ASSERT_TRUE(WithoutDate(answer.out) == c.expected)
            << "request " << i << " (" << c.name << ") differs from the CGI answer:\n"
            << answer.out.substr(0, 600) << "\nexpected:\n" << c.expected.substr(0, 600);
        if (i == kWarmUp) {
            warmRss = resident.RssKiB();
            warmDescriptors = DescriptorsOnceIdle(resident);
        }
    }
    // The process answers one request at a time: once a last one has been
    // answered whole, the one before (perhaps a client that went away) is
    // over too.
    const fixture::FastCgiAnswer last = fixture::AskFastCgi(resident.socket(), cases[0].environment);
    ASSERT_TRUE(last.ended);
    ASSERT_TRUE(WithoutDate(last.out) == cases[0].expected);
    ASSERT_TRUE(resident.Alive()) << fixture::ReadFile(dir / "errors.txt");
    EXPECT_EQ(DescriptorsOnceIdle(resident), warmDescriptors);
    EXPECT_EQ(warmDescriptors.size(), fixture::kWorkerDescriptors);
    EXPECT_GT(warmRss, 0);
    EXPECT_LE(resident.RssKiB(), warmRss + kRssSlackKiB) << "resident memory grew from " << warmRss << " KiB";
    EXPECT_EQ(fixture::ReadFile(dir / "errors.txt"), "");
}

}  // namespace

namespace {

// A worker answers ZIPCGI_FCGI_MAX_REQUESTS requests, then a fresh one
// takes its place: what a request that took a worker over left in it goes
// with it. Counted across connections, and with keep-alive requests on one.
TEST_F(Soak, AWorkerIsReplacedAfterItsNumberOfRequests) {
    const auto archive = Archive("t.zip", AssembleZip({MakeStored("a.txt", "hello")}));
    const std::string expected = WithoutDate(Request(archive, "0a.txt").out);
    fixture::ResidentSettings settings;
    settings.requestsPerWorker = 3;
    // One worker and never more, so that each request is that worker's.
    settings.more = {"ZIPCGI_FCGI_MAX_WORKERS=1"};
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    std::vector<pid_t> seen;
    for (int round = 0; round < 3; ++round) {
        const std::vector<pid_t> workers = resident.WorkersOnceThere(1);
        ASSERT_EQ(workers.size(), 1u);
        seen.push_back(workers[0]);
        for (int i = 0; i < 3; ++i) {
            const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), RequestFor(archive, "0a.txt"));
            EXPECT_TRUE(answer.ended);
            EXPECT_EQ(WithoutDate(answer.out), expected);
            // Not before its third request.
            if (i < 2) {
                EXPECT_EQ(resident.Workers(), std::vector<pid_t>{seen.back()}) << "replaced after " << i + 1;
            }
        }
        // The third ends it; the supervisor starts another.
        for (int tries = 0; tries < 500 && resident.Workers() == std::vector<pid_t>{seen.back()}; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    // Three keep-alive requests on one connection count alike: the worker
    // ends the connection after the third.
    const pid_t last = resident.WorkersOnceThere(1).at(0);
    EXPECT_NE(last, seen[2]);
    fixture::RawFastCgi raw(resident.socket());
    const auto view = RequestFor(archive, "0a.txt");
    for (unsigned id = 1; id <= 3; ++id) {
        raw.Send(fixture::EncodeRequest(id, view, true));
        fixture::FastCgiRecord end;
        EXPECT_EQ(WithoutDate(raw.ReadAnswer(end)), expected) << "request " << id;
        EXPECT_EQ(end.type, 3u) << "request " << id;
    }
    EXPECT_TRUE(raw.Closed()) << "the worker kept the connection after its last request";
    for (int tries = 0; tries < 500 && resident.Workers() == std::vector<pid_t>{last}; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(resident.WorkersOnceThere(1), std::vector<pid_t>{last});
    EXPECT_TRUE(resident.Alive());
}

}  // namespace
