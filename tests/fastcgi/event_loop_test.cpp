// The resident program's workers each serve many connections: silent,
// slow and stalled clients cost memory, not workers; no process is started
// for them (the workers and their supervisor, throughout); a stopped worker
// stops only its own connections; idle workers sleep; a client too slow to
// finish is dropped; answers beyond a worker's bound are refused as
// overloaded; answers share the worker's bound on decoder memory; a fork
// that fails is logged and tried again.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <map>

#include "command.hpp"
#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

using fixture::EncodeRequest;
using fixture::FastCgiRecord;
using fixture::RawFastCgi;
using fixture::WithoutDate;
using Clock = std::chrono::steady_clock;

enum : unsigned { kEnd = 3, kStdout = 6 };
constexpr unsigned kWorkers = 2;
constexpr std::size_t kBig = 20u << 20;

// User and system CPU time of process `pid` so far, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // After the name in parentheses: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class EventLoop : public fixture::ProgramTest {
public:
    void SetUp() override {
        // A thousand connections and more need as many descriptors here.
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        archive_ = Archive("t.zip", fixture::AssembleZip({fixture::MakeStored("a.txt", "hello"),
                                                          fixture::MakeDeflated("b.html", std::string(5000, 'b')),
                                                          fixture::MakeStored("big.bin", fixture::RandomBytes(kBig, 4))}));
        listing_ = RequestFor(archive_, std::nullopt);
        expectedListing_ = WithoutDate(Request(listing_).out);
    }

    void Start(std::vector<std::string> more = {}, unsigned workers = kWorkers, bool nonBlocking = false) {
        fixture::ResidentSettings settings;
        settings.workers = workers;
        settings.more = std::move(more);
        settings.nonBlockingSocket = nonBlocking;
        resident_ = std::make_unique<fixture::Resident>(dir / "zipcgi.socket", dir / "errors.txt", settings);
        ASSERT_EQ(resident_->WorkersOnceThere(workers).size(), workers);
        workers_ = workers;
    }

    // A listing is answered as the CGI run answers it. The bound is
    // generous, for a loaded machine; the time is printed, and
    // scripts/bench-http measures it.
    void ExpectService(const std::string& after) {
        const auto start = Clock::now();
        const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident_->socket(), listing_);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(answer.ended) << after;
        EXPECT_TRUE(WithoutDate(answer.out) == expectedListing_) << after << ":\n" << answer.out.substr(0, 400);
        EXPECT_LT(took, std::chrono::seconds(5)) << after;
        std::printf("%s: a listing answered in %.1f ms\n", after.c_str(),
                    std::chrono::duration<double, std::milli>(took).count());
    }

    // No process started for the clients: the workers, and the supervisor.
    void ExpectProcesses(const std::string& when) {
        EXPECT_EQ(resident_->Workers().size(), workers_) << when;
        EXPECT_TRUE(resident_->Alive()) << when;
    }

    // A client that asks for the 20 MiB entry and, once its first record
    // has come, reads no more.
    std::unique_ptr<RawFastCgi> Stalled(unsigned id = 1) {
        auto client = std::make_unique<RawFastCgi>(resident_->socket());
        client->Send(EncodeRequest(id, RequestFor(archive_, "1big.bin"), false));
        const auto first = client->Read();
        EXPECT_TRUE(first && first->type == kStdout) << "the answer did not begin";
        return client;
    }

    std::filesystem::path archive_;
    std::vector<std::string> listing_;
    std::string expectedListing_;
    std::unique_ptr<fixture::Resident> resident_;
    unsigned workers_ = 0;
};

TEST_F(EventLoop, SilentAndStalledClientsCostNoWorker) {
    // Held for the whole test: no time limit ends them meanwhile.
    Start({"ZIPCGI_FCGI_REQUEST_TIMEOUT=60", "ZIPCGI_FCGI_SEND_TIMEOUT=60"});
    std::vector<std::unique_ptr<RawFastCgi>> silent;
    for (int i = 0; i < 1000; ++i) silent.push_back(std::make_unique<RawFastCgi>(resident_->socket()));
    ExpectProcesses("with 1,000 silent clients");
    ExpectService("with 1,000 silent clients");
    std::vector<std::unique_ptr<RawFastCgi>> stalled;
    for (int i = 0; i < 200; ++i) stalled.push_back(Stalled());
    ExpectProcesses("with 200 stalled clients too");
    ExpectService("with 1,000 silent and 200 stalled clients");
    // Every one of them was still held.
    for (auto& client : silent) client->Send(EncodeRequest(1, listing_, false));
    FastCgiRecord end;
    EXPECT_TRUE(WithoutDate(silent.front()->ReadAnswer(end)) == expectedListing_);
    EXPECT_EQ(end.type, kEnd);
    EXPECT_TRUE(WithoutDate(silent.back()->ReadAnswer(end)) == expectedListing_);
    EXPECT_EQ(end.type, kEnd);
    stalled.clear();
    silent.clear();
    ExpectProcesses("after them");
    ExpectService("after them");
}

// Clients that send their request one byte at a time, a byte a second.
TEST_F(EventLoop, SlowlorisClientsCostNoWorker) {
    Start();
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<RawFastCgi>> slow;
    const std::string request = EncodeRequest(1, listing_, false);
    for (int i = 0; i < kClients; ++i) slow.push_back(std::make_unique<RawFastCgi>(resident_->socket()));
    for (std::size_t sent = 0; sent < 3; ++sent) {
        for (auto& client : slow) client->Send(request.substr(sent, 1));
        ExpectService("with 300 slowloris clients, byte " + std::to_string(sent + 1));
        ExpectProcesses("with 300 slowloris clients");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The rest of a request still gets its answer.
    slow.front()->Send(request.substr(3));
    FastCgiRecord end;
    EXPECT_TRUE(WithoutDate(slow.front()->ReadAnswer(end)) == expectedListing_);
    EXPECT_EQ(end.type, kEnd);
}

TEST_F(EventLoop, ConnectionsArrivingTogetherAreAllAnswered) {
    Start();
    constexpr int kClients = 64;
    std::vector<std::unique_ptr<RawFastCgi>> clients;
    const std::string request = EncodeRequest(1, listing_, false);
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawFastCgi>(resident_->socket()));
    for (auto& client : clients) client->Send(request);
    ExpectService("right after 64 connections arrived together");
    for (auto& client : clients) {
        FastCgiRecord end;
        EXPECT_TRUE(WithoutDate(client->ReadAnswer(end)) == expectedListing_);
        EXPECT_EQ(end.type, kEnd);
    }
    ExpectProcesses("after 64 connections");
}

TEST_F(EventLoop, AStoppedWorkerStopsOnlyItsOwnConnections) {
    Start();
    const std::vector<pid_t> workers = resident_->Workers();
    ASSERT_EQ(workers.size(), kWorkers);
    ASSERT_EQ(kill(workers.front(), SIGSTOP), 0);
    for (int i = 0; i < 20; ++i) ExpectService("with a worker stopped, request " + std::to_string(i + 1));
    ExpectProcesses("with a worker stopped");
    kill(workers.front(), SIGCONT);
    ExpectService("once it goes on");
}

// A socket handed over non-blocking (systemd's NonBlocking=yes): idle
// workers wait in their event loop, not in failing accepts.
TEST_F(EventLoop, IdleWorkersOnANonBlockingSocketDoNotSpin) {
    Start({}, kWorkers, true);
    ExpectService("on a non-blocking socket");
    const auto idleSeconds = [&](const std::string& when) {
        const std::vector<pid_t> workers = resident_->Workers();
        double before = 0;
        for (const pid_t worker : workers) before += CpuSeconds(worker);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        double after = 0;
        for (const pid_t worker : workers) after += CpuSeconds(worker);
        std::printf("%s: %.2f s of CPU in 1.5 s\n", when.c_str(), after - before);
        // Near zero; a spinning worker takes most of a core.
        EXPECT_LT(after - before, 0.3) << when;
    };
    idleSeconds("idle");
    std::vector<std::unique_ptr<RawFastCgi>> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawFastCgi>(resident_->socket()));
    idleSeconds("idle with 100 silent connections");
    for (int i = 0; i < 50; ++i) ExpectService("on a non-blocking socket, request " + std::to_string(i + 1));
}

// A reader that keeps taking a little never trips the send time limit;
// below the least rate, once that limit has passed, its answer ends.
TEST_F(EventLoop, AClientTooSlowToFinishIsDropped) {
    Start({"ZIPCGI_FCGI_SEND_TIMEOUT=1", "ZIPCGI_FCGI_MIN_RATE=1000000"});
    auto slow = Stalled();
    const auto start = Clock::now();
    bool ended = false;
    while (!ended && Clock::now() - start < std::chrono::seconds(10)) {
        // 4 KiB every 100 ms: 40 KB a second, progress all the time.
        for (std::size_t taken = 0; taken < 4096;) {
            const auto record = slow->Read(5);
            if (!record || record->type == kEnd) {
                ended = true;
                break;
            }
            taken += record->content.size() + 8;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended) << "the slow client was never dropped";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_NE(fixture::ReadFile(dir / "errors.txt").find("below ZIPCGI_FCGI_MIN_RATE"), std::string::npos);
    ExpectService("after the slow client");
}

TEST_F(EventLoop, AnswersBeyondTheWorkersBoundAreRefusedAsOverloaded) {
    Start({"ZIPCGI_FCGI_MAX_ANSWERS=2"}, 1);
    {
        std::vector<std::unique_ptr<RawFastCgi>> stalled;
        stalled.push_back(Stalled());
        stalled.push_back(Stalled());
        RawFastCgi third(resident_->socket());
        third.Send(EncodeRequest(7, listing_, false));
        FastCgiRecord end;
        EXPECT_EQ(third.ReadAnswer(end), "");
        ASSERT_EQ(end.type, kEnd);
        EXPECT_EQ(end.id, 7u);
        EXPECT_EQ(static_cast<unsigned char>(end.content.at(4)), 2u) << "FCGI_OVERLOADED";
        ExpectProcesses("at the bound");
    }
    // Once they have gone (which the worker sees a moment later), their
    // room is free again.
    const auto start = Clock::now();
    std::string out;
    FastCgiRecord end;
    do {
        RawFastCgi client(resident_->socket());
        client.Send(EncodeRequest(1, listing_, false));
        out = client.ReadAnswer(end);
    } while (end.type == kEnd && end.content.at(4) != 0 && Clock::now() - start < std::chrono::seconds(5));
    EXPECT_EQ(end.type, kEnd);
    EXPECT_TRUE(WithoutDate(out) == expectedListing_);
}

// The worker's address space at its largest so far, in KiB (VmPeak).
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmPeak:")) return std::stol(line.substr(7));
    }
    return -1;
}

// A worker's decoders share one bound (ZIPCGI_FCGI_DECODER_MEMORY): an
// answer whose window does not fit beside those under way waits for memory
// to be given back, then decodes, or gets the page for an entry there is no
// memory for once its wait is over. Never a crash, never a wrong byte, and
// a listing, which needs none of it, is answered meanwhile.
TEST_F(EventLoop, AnswersShareTheWorkersDecoderMemory) {
    const std::string data = fixture::RandomBytes(std::size_t{4} << 20, 9);
    fixture::WriteFile(dir / "plain", data);
    const auto packed = [&](std::string name, std::uint16_t method, const std::string& tool) {
        const fixture::CommandResult packing = fixture::RunCommand(tool + " < '" + (dir / "plain").string() + "'");
        EXPECT_EQ(packing.status, 0) << tool;
        fixture::RawEntry entry = fixture::MakeStored(std::move(name), data);
        entry.method = method;
        entry.stored = packing.out;
        entry.compressedSize = static_cast<std::uint32_t>(packing.out.size());
        return entry;
    };
    // xz and zstd each ask for a window of 32 MiB, bzip2 for 3.6 MiB: two
    // of the large ones fit beneath 80 MiB, not three.
    const auto windows = Archive("windows.zip", fixture::AssembleZip({
                                                    packed("x.bin", 95, "xz --lzma2=preset=1,dict=32MiB -c"),
                                                    packed("z.bin", 93, "zstd -q --no-content-size --long=25 -c"),
                                                    packed("b.bin", 12, "bzip2 -9 -c"),
                                                }));
    std::map<std::string, std::vector<std::string>> requests;
    std::map<std::string, std::string> whole;
    for (const std::string name : {"x.bin", "z.bin", "b.bin"}) {
        requests[name] = RequestFor(windows, "1" + name);
        whole[name] = WithoutDate(Request(requests[name]).out);
        ASSERT_NE(whole[name].find("Content-Length: 4194304"), std::string::npos) << whole[name].substr(0, 300);
    }
    const auto refused = [](const std::string& out) {
        return out.starts_with("Status: 500") && out.find("not able to allocate enough memory") != std::string::npos;
    };
    // A client that takes the head of the answer and then reads no more, so
    // that its decoder's memory stays held.
    const auto holding = [&](const std::string& name) {
        auto client = std::make_unique<RawFastCgi>(resident_->socket());
        client->Send(EncodeRequest(1, requests[name], false));
        const auto first = client->Read();
        EXPECT_TRUE(first && first->type == kStdout && first->content.find("Content-Length: 4194304") != std::string::npos)
            << name << ": " << (first ? first->content.substr(0, 200) : "nothing");
        return client;
    };

    Start({"ZIPCGI_FCGI_DECODER_MEMORY=" + std::to_string(80u << 20), "ZIPCGI_FCGI_DECODER_WAIT=3",
           "ZIPCGI_FCGI_SEND_TIMEOUT=60"},
          1);
    const pid_t worker = resident_->Workers().at(0);
    {
        auto first = holding("x.bin");
        auto second = holding("z.bin");
        ExpectService("with two large windows held");
        // bzip2's block still fits beside them.
        EXPECT_TRUE(WithoutDate(fixture::AskFastCgi(resident_->socket(), requests["b.bin"]).out) == whole["b.bin"]);
        // A third waits, and decodes once one of them has gone.
        std::string waited;
        std::thread third([&] { waited = WithoutDate(fixture::AskFastCgi(resident_->socket(), requests["x.bin"]).out); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        first.reset();
        third.join();
        EXPECT_TRUE(waited == whole["x.bin"]) << waited.substr(0, 300);
        // Two held again: one more waits its 3 s, then gets the page.
        first = holding("z.bin");
        const auto start = Clock::now();
        const fixture::FastCgiAnswer page = fixture::AskFastCgi(resident_->socket(), requests["x.bin"]);
        const auto waitedFor = Clock::now() - start;
        EXPECT_TRUE(page.ended);
        EXPECT_TRUE(refused(page.out)) << page.out.substr(0, 300);
        EXPECT_GE(waitedFor, std::chrono::milliseconds(2500));
        EXPECT_NE(page.err.find("not enough memory to decode it"), std::string::npos) << page.err;
    }

    // Thirty at once: each answer whole or the page, and the worker's
    // address space grows by the bound and the answers' buffers, not by
    // thirty windows (about 700 MiB).
    const long peakBefore = PeakKiB(worker);
    constexpr int kClients = 30;
    const std::vector<std::string> names = {"x.bin", "z.bin", "b.bin"};
    std::vector<std::string> outs(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            outs[i] = WithoutDate(fixture::AskFastCgi(resident_->socket(), requests[names[i % names.size()]]).out);
        });
    }
    for (std::thread& client : clients) client.join();
    std::map<std::string, int> wholeCount, refusedCount;
    for (int i = 0; i < kClients; ++i) {
        const std::string& name = names[i % names.size()];
        if (outs[i] == whole[name]) {
            ++wholeCount[name];
        } else {
            EXPECT_TRUE(refused(outs[i])) << name << ": " << outs[i].substr(0, 300);
            ++refusedCount[name];
        }
    }
    for (const std::string& name : names) {
        std::printf("%s: %d whole, %d refused\n", name.c_str(), wholeCount[name], refusedCount[name]);
        EXPECT_GE(wholeCount[name], 1) << name;
    }
    const long grown = PeakKiB(worker) - peakBefore;
    std::printf("the worker's address space grew by %ld KiB at most\n", grown);
#if !defined(ZIPCGI_SANITIZED)
    EXPECT_LT(grown, 300L << 10);
#endif
    EXPECT_EQ(resident_->Workers(), std::vector<pid_t>{worker}) << "the worker was replaced";
    ExpectService("after thirty large windows");
    ExpectProcesses("after thirty large windows");
}

// A worker makes way for a fresh one after its number of requests: it
// takes no more connections, ends once its last one has, and every request
// is answered meanwhile.
TEST_F(EventLoop, AWorkerAtItsRequestLimitMakesWayForAFreshOne) {
    fixture::ResidentSettings settings;
    settings.workers = 1;
    settings.requestsPerWorker = 3;
    resident_ = std::make_unique<fixture::Resident>(dir / "zipcgi.socket", dir / "errors.txt", settings);
    workers_ = 1;
    std::set<pid_t> seen;
    for (int i = 0; i < 10; ++i) {
        for (const pid_t worker : resident_->Workers()) seen.insert(worker);
        ExpectService("request " + std::to_string(i + 1) + " of 10, three a worker");
    }
    for (const pid_t worker : resident_->WorkersOnceThere(1)) seen.insert(worker);
    EXPECT_GE(seen.size(), 3u);
    ExpectProcesses("after ten requests");
}

// Under a process limit that leaves room for one worker of two, the other
// cannot start: said in the log, tried again with longer pauses, and the
// one that runs answers meanwhile.
TEST_F(EventLoop, AFailedForkIsLoggedAndTriedAgain) {
    fixture::ResidentSettings settings;
    settings.workers = kWorkers;
    settings.processLimit = 2;  // the supervisor and one worker
    // A user of its own under root, who may read nothing of the test's
    // folder: the answer is the page for a missing archive, which needs none.
    settings.roots = {"/"};
    resident_ = std::make_unique<fixture::Resident>(dir / "zipcgi.socket", dir / "errors.txt", settings);
    std::string errors;
    for (int tries = 0; tries < 500 && errors.find("trying again in 200 ms") == std::string::npos; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        errors = fixture::ReadFile(dir / "errors.txt");
    }
    EXPECT_NE(errors.find("zipcgi: cannot start a worker (Resource temporarily unavailable); trying again in 100 ms\n"
                          "zipcgi: cannot start a worker (Resource temporarily unavailable); trying again in 200 ms\n"),
              std::string::npos)
        << errors;
    // One runs (at once, or once the processes of an earlier run under
    // that user have gone).
    EXPECT_EQ(resident_->WorkersOnceThere(1, 15).size(), 1u);
    EXPECT_TRUE(resident_->Alive());
    const fixture::FastCgiAnswer answer =
        fixture::AskFastCgi(resident_->socket(), RequestFor(dir / "missing.zip", std::nullopt));
    EXPECT_TRUE(answer.ended);
    EXPECT_NE(answer.out.find("404"), std::string::npos) << answer.out.substr(0, 200);
    // Its end frees room: a worker is started again.
    const std::vector<pid_t> before = resident_->Workers();
    ASSERT_EQ(before.size(), 1u);
    kill(before.front(), SIGKILL);
    std::vector<pid_t> now;
    for (int tries = 0; tries < 1500; ++tries) {
        now = resident_->Workers();
        if (now.size() == 1 && now.front() != before.front()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now.front(), before.front());
    EXPECT_TRUE(fixture::AskFastCgi(resident_->socket(), RequestFor(dir / "missing.zip", std::nullopt)).ended);
}

}  // namespace
