// Records no web server sends, from a raw client on the resident program's
// socket: each is answered as the FastCGI 1.0 text says, or ends only its
// own connection, and afterwards the service still answers a normal request
// with the CGI answer, quickly, with its workers back to their number.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

using fixture::EncodeRecord;
using fixture::EncodeRequest;
using fixture::FastCgiRecord;
using fixture::RawFastCgi;
using fixture::WithoutDate;

enum : unsigned {
    kBegin = 1,
    kAbort = 2,
    kEnd = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kGetValues = 9,
    kGetValuesResult = 10,
    kUnknownType = 11,
};
constexpr unsigned kWorkers = 2;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
constexpr std::size_t kBig = 16u << 20;

unsigned ProtocolStatus(const FastCgiRecord& end) { return static_cast<unsigned char>(end.content.at(4)); }
unsigned AppStatus(const FastCgiRecord& end) {
    return (static_cast<unsigned char>(end.content.at(0)) << 24) | (static_cast<unsigned char>(end.content.at(3)));
}

class HostileRecords : public fixture::ProgramTest {
public:
    void SetUp() override {
        archive_ = Archive("t.zip", fixture::AssembleZip({fixture::MakeStored("a.txt", "hello"),
                                                          fixture::MakeDeflated("b.html", std::string(5000, 'b')),
                                                          fixture::MakeStored("big.bin", fixture::RandomBytes(kBig, 4))}));
        listing_ = RequestFor(archive_, std::nullopt);
        view_ = RequestFor(archive_, "0a.txt");
        expectedListing_ = WithoutDate(Request(listing_).out);
        expectedView_ = WithoutDate(Request(view_).out);
        fixture::ResidentSettings settings;
        settings.workers = kWorkers;
        // Short, so that a silent client is dropped within the test.
        settings.more = {"ZIPCGI_FCGI_REQUEST_TIMEOUT=1"};
        resident_ = std::make_unique<fixture::Resident>(dir / "zipcgi.socket", dir / "errors.txt", settings);
        ASSERT_EQ(resident_->WorkersOnceThere(kWorkers).size(), kWorkers);
    }

    // A normal request is answered as the CGI run answers it, at once.
    void ExpectService(const std::string& after) {
        const auto start = std::chrono::steady_clock::now();
        const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident_->socket(), listing_);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(answer.ended) << after;
        EXPECT_TRUE(WithoutDate(answer.out) == expectedListing_) << after << ":\n" << answer.out.substr(0, 400);
        // Some milliseconds; the bound leaves room for a loaded machine.
        EXPECT_LT(took, std::chrono::milliseconds(500)) << after;
        std::printf("%s: a listing answered in %.1f ms\n", after.c_str(),
                    std::chrono::duration<double, std::milli>(took).count());
    }

    std::filesystem::path archive_;
    std::vector<std::string> listing_;
    std::vector<std::string> view_;
    std::string expectedListing_;
    std::string expectedView_;
    std::unique_ptr<fixture::Resident> resident_;
};

struct Case {
    const char* name;
    std::function<void(HostileRecords&, RawFastCgi&)> run;
};

TEST_F(HostileRecords, AreAnsweredAndLeaveTheServiceAsItWas) {
    const auto params = [](const std::vector<std::string>& environment) { return fixture::EncodePairs(environment); };
    const Case cases[] = {
        {"a parameter claiming 1.2 GB",
         [](HostileRecords&, RawFastCgi& raw) {
             // Name length 4, value length 1,200,000,000 (four bytes, top bit set).
             const std::string claim = std::string("\x04\xc7\x86\x8c\x00", 5) + "NAME" + "some bytes";
             raw.Send(EncodeRecord(kBegin, 1, fixture::BeginBody(1, false)) + EncodeRecord(kParams, 1, claim));
             const auto end = raw.Read();
             ASSERT_TRUE(end && end->type == kEnd) << "no FCGI_END_REQUEST";
             EXPECT_NE(ProtocolStatus(*end), 0u) << "an error status";
             EXPECT_EQ(AppStatus(*end), 1u);
             EXPECT_TRUE(raw.Closed());
         }},
        {"parameters of more than 1 MiB in all",
         [&](HostileRecords&, RawFastCgi& raw) {
             std::string request = EncodeRecord(kBegin, 1, fixture::BeginBody(1, false));
             const std::string record = params({"X=" + std::string(60000, 'x')});
             for (int i = 0; i < 18; ++i) request += EncodeRecord(kParams, 1, record);
             raw.Send(request);
             const auto end = raw.Read();
             ASSERT_TRUE(end && end->type == kEnd);
             EXPECT_NE(ProtocolStatus(*end), 0u);
             EXPECT_TRUE(raw.Closed());
         }},
        {"a value of more than 64 KiB",
         [&](HostileRecords&, RawFastCgi& raw) {
             std::string request = EncodeRecord(kBegin, 1, fixture::BeginBody(1, false));
             const std::string pairs = params({"X=" + std::string(70000, 'x')});
             request += EncodeRecord(kParams, 1, std::string_view(pairs).substr(0, 60000));
             request += EncodeRecord(kParams, 1, std::string_view(pairs).substr(60000));
             raw.Send(request);
             const auto end = raw.Read();
             ASSERT_TRUE(end && end->type == kEnd);
             EXPECT_NE(ProtocolStatus(*end), 0u);
         }},
        {"parameters cut into records of 1 to 13 bytes, more than 16 KiB of them, then another request",
         [&](HostileRecords& test, RawFastCgi& raw) {
             // Cut inside the four-byte lengths and the names too; an empty
             // value, an empty name and a long value among them. The next
             // request on the connection starts with its variables anew.
             std::vector<std::string> environment = test.view_;
             environment.insert(environment.begin(), {"HTTP_EMPTY=", "=nameless", "HTTP_X_LONG=" + std::string(20000, 'l')});
             const std::string pairs = params(environment);
             std::string request = EncodeRecord(kBegin, 1, fixture::BeginBody(1, true));
             for (std::size_t at = 0, length = 1; at < pairs.size(); at += length, length = length % 13 + 1) {
                 request += EncodeRecord(kParams, 1, std::string_view(pairs).substr(at, length));
             }
             request += EncodeRecord(kParams, 1, {}) + EncodeRecord(kStdin, 1, {});
             raw.Send(request);
             FastCgiRecord end;
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedView_) << "the cut one";
             EXPECT_EQ(end.type, kEnd);
             EXPECT_EQ(ProtocolStatus(end), 0u);
             raw.Send(EncodeRequest(2, test.listing_, false));
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedListing_) << "the next";
             EXPECT_EQ(end.id, 2u);
         }},
        {"padding on every record",
         [](HostileRecords& test, RawFastCgi& raw) {
             raw.Send(EncodeRecord(kBegin, 1, fixture::BeginBody(1, false), 7) +
                      EncodeRecord(kParams, 1, fixture::EncodePairs(test.view_), 255) +
                      EncodeRecord(kParams, 1, {}, 3) + EncodeRecord(kStdin, 1, {}, 1));
             FastCgiRecord end;
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedView_);
             EXPECT_EQ(end.type, kEnd);
         }},
        {"two keep-alive requests in one write",
         [](HostileRecords& test, RawFastCgi& raw) {
             raw.Send(EncodeRequest(1, test.view_, true) + EncodeRequest(1, test.listing_, true));
             FastCgiRecord end;
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedView_) << "the first";
             EXPECT_EQ(end.type, kEnd);
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedListing_) << "the second";
             EXPECT_EQ(end.type, kEnd);
             // FCGI_KEEP_CONN: the connection stays for a third.
             raw.Send(EncodeRequest(7, test.view_, false));
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedView_) << "the third";
             EXPECT_EQ(end.id, 7u);
             EXPECT_TRUE(raw.Closed());
         }},
        {"FCGI_ABORT_REQUEST after 1 MiB of a 16 MiB answer",
         [](HostileRecords& test, RawFastCgi& raw) {
             raw.Send(EncodeRequest(1, RequestFor(test.archive_, "1big.bin"), false));
             std::size_t received = 0;
             while (received < (1u << 20)) {
                 const auto record = raw.Read();
                 ASSERT_TRUE(record && record->type == kStdout);
                 received += record->content.size();
             }
             raw.Send(EncodeRecord(kAbort, 1, {}));
             FastCgiRecord end;
             received += raw.ReadAnswer(end).size();
             EXPECT_EQ(end.type, kEnd) << "the abort ends the request";
             EXPECT_LT(received, kBig / 2) << "the answer went on after the abort";
         }},
        {"FCGI_ABORT_REQUEST behind FCGI_GET_VALUES, in one write",
         [](HostileRecords& test, RawFastCgi& raw) {
             raw.Send(EncodeRequest(1, RequestFor(test.archive_, "1big.bin"), false));
             const auto first = raw.Read();
             ASSERT_TRUE(first && first->type == kStdout);
             raw.Send(EncodeRecord(kGetValues, 0, fixture::EncodePairs({"FCGI_MPXS_CONNS="})) +
                      EncodeRecord(kAbort, 1, {}));
             std::size_t received = first->content.size();
             bool valuesAnswered = false;
             std::optional<FastCgiRecord> record;
             while ((record = raw.Read()) && record->type != kEnd) {
                 if (record->type == kStdout) received += record->content.size();
                 if (record->type == kGetValuesResult) valuesAnswered = true;
             }
             ASSERT_TRUE(record) << "the abort ends the request";
             EXPECT_EQ(ProtocolStatus(*record), 0u);
             EXPECT_TRUE(valuesAnswered);
             // What was queued and in the socket's buffers, not the rest.
             EXPECT_LT(received, kBig / 4) << "the answer went on after the abort";
         }},
        {"an unknown management record, then a request",
         [](HostileRecords& test, RawFastCgi& raw) {
             raw.Send(EncodeRecord(99, 0, "whatever") + EncodeRequest(1, test.view_, false));
             const auto unknown = raw.Read();
             ASSERT_TRUE(unknown);
             EXPECT_EQ(unknown->type, kUnknownType);
             EXPECT_EQ(static_cast<unsigned char>(unknown->content.at(0)), 99u);
             FastCgiRecord end;
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedView_);
         }},
        {"FCGI_GET_VALUES",
         [&](HostileRecords&, RawFastCgi& raw) {
             raw.Send(EncodeRecord(kGetValues, 0,
                                   params({"FCGI_MAX_CONNS=", "FCGI_MAX_REQS=", "FCGI_MPXS_CONNS=", "OTHER="})));
             const auto result = raw.Read();
             ASSERT_TRUE(result);
             EXPECT_EQ(result->type, kGetValuesResult);
             // Every worker holds up to 4,096 connections (the default of
             // ZIPCGI_FCGI_MAX_CONNECTIONS), one request each.
             const std::string most = std::to_string(kWorkers * 4096);
             EXPECT_EQ(result->content,
                       params({"FCGI_MAX_CONNS=" + most, "FCGI_MAX_REQS=" + most, "FCGI_MPXS_CONNS=0"}));
         }},
        {"role 99, then a request on the same connection",
         [](HostileRecords& test, RawFastCgi& raw) {
             raw.Send(EncodeRecord(kBegin, 5, fixture::BeginBody(99, true)) + EncodeRequest(1, test.view_, false));
             const auto refused = raw.Read();
             ASSERT_TRUE(refused && refused->type == kEnd);
             EXPECT_EQ(refused->id, 5u);
             EXPECT_EQ(ProtocolStatus(*refused), 3u);  // FCGI_UNKNOWN_ROLE
             FastCgiRecord end;
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedView_);
         }},
        {"a second request begun during the first",
         [](HostileRecords& test, RawFastCgi& raw) {
             const std::string first = EncodeRequest(1, test.view_, false);
             // Request 2 begins after request 1's begin record.
             raw.Send(first.substr(0, 16) + EncodeRecord(kBegin, 2, fixture::BeginBody(1, false)) + first.substr(16));
             const auto refused = raw.Read();
             ASSERT_TRUE(refused && refused->type == kEnd);
             EXPECT_EQ(refused->id, 2u);
             EXPECT_EQ(ProtocolStatus(*refused), 1u);  // FCGI_CANT_MPX_CONN
             FastCgiRecord end;
             EXPECT_TRUE(WithoutDate(raw.ReadAnswer(end)) == test.expectedView_);
         }},
        // Followed by the rest of a well-formed request: the connection
        // ends at once, before anything is answered (a reader that took
        // the record would answer, or wait for the request's time limit).
        {"another version",
         [](HostileRecords& test, RawFastCgi& raw) {
             std::string request = EncodeRequest(1, test.listing_, false);
             request[0] = 2;
             raw.Send(request);
             EXPECT_FALSE(raw.Read(5)) << "a record in answer to another version";
             EXPECT_FALSE(raw.timedOut()) << "the connection was not closed";
         }},
        {"an FCGI_BEGIN_REQUEST of 4 bytes",
         [](HostileRecords& test, RawFastCgi& raw) {
             const std::string request = EncodeRequest(1, test.listing_, false);
             // The begin record's 8 bytes of content cut to 4, the rest as it was.
             std::string begin = request.substr(0, 8 + 4);
             begin[5] = 4;
             raw.Send(begin + request.substr(16));
             EXPECT_FALSE(raw.Read(5)) << "a record in answer to a short begin record";
             EXPECT_FALSE(raw.timedOut()) << "the connection was not closed";
         }},
        {"half a header and silence",
         [](HostileRecords& test, RawFastCgi& raw) {
             raw.Send("\x01");
             // The other worker, or one started for the purpose, answers
             // meanwhile.
             test.ExpectService("while a client is silent");
             EXPECT_TRUE(raw.Closed(10)) << "the silent client was not dropped";
         }},
    };
    for (const Case& c : cases) {
        {
            RawFastCgi raw(resident_->socket());
            c.run(*this, raw);
        }
        ExpectService(c.name);
        EXPECT_EQ(resident_->WorkersOnceThere(kWorkers).size(), kWorkers) << c.name;
    }
    EXPECT_TRUE(resident_->Alive());
}

// More silent clients than workers, and workers that crash or abort: the
// service goes on, and the workers are back to their number.
TEST_F(HostileRecords, SilentClientsAndCrashedWorkersDoNotStopService) {
    {
        std::vector<std::unique_ptr<RawFastCgi>> silent;
        for (unsigned i = 0; i < 3 * kWorkers; ++i) {
            silent.push_back(std::make_unique<RawFastCgi>(resident_->socket()));
            silent.back()->Send("\x01\x01");
        }
        ExpectService("with more silent clients than workers");
    }
    // A sanitized worker catches SIGSEGV to report it, which its filter
    // makes slow (the sandbox tests cover that report): there the crash is
    // an abort only.
    std::vector<int> signals = {SIGABRT, SIGKILL};
    if (!kSanitized) signals.insert(signals.begin(), SIGSEGV);
    for (const int signal : signals) {
        const std::vector<pid_t> before = resident_->Workers();
        ASSERT_FALSE(before.empty());
        kill(before.front(), signal);
        const std::string after = std::string("after a worker's ") + strsignal(signal);
        // Gone once the supervisor has reaped it (a sanitized worker first
        // reports the signal, which takes a moment).
        std::vector<pid_t> now = resident_->Workers();
        for (int tries = 0; tries < 3000 && std::count(now.begin(), now.end(), before.front()) > 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = resident_->Workers();
        }
        EXPECT_EQ(std::count(now.begin(), now.end(), before.front()), 0) << after;
        ExpectService(after);
        EXPECT_EQ(resident_->WorkersOnceThere(kWorkers).size(), kWorkers) << after;
    }
    EXPECT_TRUE(resident_->Alive());
}

// Slow clients, as a server that does not buffer answers (Apache's
// mod_proxy_fcgi) passes them on: 64 connections each asking for a large
// answer and reading almost none of it hold only their buffers, and a
// listing is still answered at once by the same workers, no more started.
TEST_F(HostileRecords, SlowClientsDoNotStopService) {
    constexpr int kSlowClients = 64;
    std::vector<std::unique_ptr<RawFastCgi>> slow;
    for (int i = 0; i < kSlowClients; ++i) {
        slow.push_back(std::make_unique<RawFastCgi>(resident_->socket()));
        slow.back()->Send(EncodeRequest(1, RequestFor(archive_, "1big.bin"), false));
        // The first record of each: its worker has begun the answer.
        const auto first = slow.back()->Read();
        ASSERT_TRUE(first && first->type == kStdout) << "slow client " << i;
    }
    ExpectService("with 64 slow clients");
    EXPECT_EQ(resident_->Workers().size(), kWorkers);
    slow.clear();
    EXPECT_EQ(resident_->Workers().size(), kWorkers);
    ExpectService("after the slow clients");
}

}  // namespace
