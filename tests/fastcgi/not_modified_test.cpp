// A revisit in the FastCGI mode takes the CGI mode's early path: its worker,
// traced with strace, only opens the archive, takes its status and closes
// it for a 304, where the same request without the tag reads it. A listing
// that a kept directory index answers does not even open the archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_calls.hpp"
#include "command.hpp"
#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

// strace attached to one running process, its trace written to `file`;
// detached (by its id) when it goes.
class Tracer {
public:
    Tracer(pid_t traced, const std::string& file) {
        const std::string pid = std::to_string(traced);
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/strace", "strace", "-qq", "-p", pid.c_str(), "-o", file.c_str(), "-e",
                  fixture::kArchiveCallsTraced, static_cast<char*>(nullptr));
            _exit(127);
        }
        // Attached once the traced process names its tracer.
        for (int tries = 0; tries < 2000 && !attached_; ++tries) {
            std::ifstream status("/proc/" + pid + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("TracerPid:")) attached_ = std::stol(line.substr(10)) == pid_;
            }
            if (!attached_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Tracer() { Stop(); }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    bool attached() const { return attached_; }
    // Detaches, once the trace holds all it saw.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

class ResidentRevisit : public fixture::ProgramTest {
protected:
    // The tests trace a worker, which strace must be able to attach to.
    static void RequireTracing() {
        ASSERT_EQ(fixture::RunCommand("strace -V >/dev/null 2>&1").status, 0) << "strace is missing (scripts/packages.txt)";
        // Yama lets only root attach to a process that is not its child.
        int scope = 0;
        std::ifstream("/proc/sys/kernel/yama/ptrace_scope") >> scope;
        if (scope > 0 && geteuid() != 0) GTEST_SKIP() << "kernel.yama.ptrace_scope is " << scope << " and this is not root";
    }
};

// The lines of `trace` that stat() the file `name` by its name.
std::size_t StatsOf(const std::string& trace, const std::string& name) {
    std::size_t count = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        count += line.find("newfstatat(AT_FDCWD, \"" + name + "\"") != std::string::npos;
    }
    return count;
}

TEST_F(ResidentRevisit, ANotModifiedReadsNothingOfTheArchive) {
    ASSERT_NO_FATAL_FAILURE(RequireTracing());
    if (IsSkipped()) return;
    const auto path = Archive("t.zip", fixture::AssembleZip({fixture::MakeStored("docs/a.txt", "hello"),
                                                            fixture::MakeDeflated("b.txt", std::string(5000, 'b'))}));
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt");
    const std::vector<pid_t> workers = resident.WorkersOnceThere(1);
    ASSERT_EQ(workers.size(), 1u);
    const std::string archive = fixture::ProgramPath(path);
    for (const std::optional<std::string>& query :
         {std::optional<std::string>(), std::optional<std::string>("/docs/"), std::optional<std::string>("download"),
          std::optional<std::string>("zip/docs/"), std::optional<std::string>("0docs/a.txt")}) {
        SCOPED_TRACE(query.value_or("(listing)"));
        auto environment = RequestFor(path, query);
        const fixture::FastCgiAnswer full = fixture::AskFastCgi(resident.socket(), environment);
        const std::size_t at = full.out.find("\nETag: ");
        ASSERT_NE(at, std::string::npos) << full.out.substr(0, 300);
        const std::string tag = full.out.substr(at + 7, full.out.find('\n', at + 1) - at - 7);

        const std::string trace = (dir / "trace").string();
        Tracer tracer(workers[0], trace);
        ASSERT_TRUE(tracer.attached());
        EXPECT_EQ(fixture::WithoutDate(fixture::AskFastCgi(resident.socket(), environment).out),
                  fixture::WithoutDate(full.out));
        environment.push_back("HTTP_IF_NONE_MATCH=" + tag);
        const fixture::FastCgiAnswer again = fixture::AskFastCgi(resident.socket(), environment);
        EXPECT_TRUE(again.out.starts_with("Status: 304 Not Modified\n")) << again.out.substr(0, 300);
        tracer.Stop();
        const auto opens = fixture::CallsOnArchive(fixture::ReadFile(trace), archive);
        ASSERT_EQ(opens.size(), 2u) << fixture::ReadFile(trace).substr(0, 3000);
        // Without the tag the archive is read; with it, only opened.
        EXPECT_NE(std::ranges::find(opens[0], "pread64"), opens[0].end()) << ::testing::PrintToString(opens[0]);
        EXPECT_TRUE(fixture::OnlyOpenedAndStatted(opens[1])) << ::testing::PrintToString(opens[1]);
    }
    EXPECT_TRUE(resident.Alive());
    EXPECT_EQ(fixture::ReadFile(dir / "errors.txt"), "");
}

// Once the worker keeps an archive's directory, its listing, its JSON
// listing and their revisits look at the file by name (one stat) and never
// open it, answering as the CGI mode does. The same file by another name (a
// link) is opened, as an index built from an open by that name is needed to
// skip the open; its answer still comes from the index.
TEST_F(ResidentRevisit, AListingFromAKeptIndexOnlyLooksAtTheArchive) {
    ASSERT_NO_FATAL_FAILURE(RequireTracing());
    if (IsSkipped()) return;
    const auto path = Archive("t.zip", fixture::AssembleZip({fixture::MakeStored("docs/a.txt", "hello"),
                                                            fixture::MakeDeflated("b.txt", std::string(5000, 'b'))}));
    const auto link = dir / "link.zip";
    std::filesystem::create_symlink(path, link);
    // A file changed in the last 2 s keeps no index.
    fixture::SetTimesBack(path);
    fixture::WaitUntilStill(path);

    fixture::ResidentSettings settings;
    settings.more = {"ZIPCGI_INDEX_LOG=1"};
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    const std::vector<pid_t> workers = resident.WorkersOnceThere(1);
    ASSERT_EQ(workers.size(), 1u);
    const std::string archive = fixture::ProgramPath(path), linked = fixture::ProgramPath(link);
    const fixture::FastCgiAnswer first = fixture::AskFastCgi(resident.socket(), RequestFor(path, std::nullopt));
    ASSERT_NE(first.err.find("directory index kept"), std::string::npos) << first.err;

    const std::string trace = (dir / "trace").string();
    Tracer tracer(workers[0], trace);
    ASSERT_TRUE(tracer.attached());
    for (const std::optional<std::string>& query : {std::optional<std::string>(), std::optional<std::string>("json")}) {
        SCOPED_TRACE(query.value_or("(listing)"));
        auto environment = RequestFor(path, query);
        const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), environment);
        EXPECT_NE(answer.err.find("answered from the kept directory index"), std::string::npos) << answer.err;
        EXPECT_EQ(fixture::WithoutDate(answer.out), fixture::WithoutDate(Request(path, query).out));
        const std::size_t at = answer.out.find("\nETag: ");
        ASSERT_NE(at, std::string::npos) << answer.out.substr(0, 300);
        environment.push_back("HTTP_IF_NONE_MATCH=" + answer.out.substr(at + 7, answer.out.find('\n', at + 1) - at - 7));
        EXPECT_TRUE(fixture::AskFastCgi(resident.socket(), environment).out.starts_with("Status: 304 Not Modified\n"));
    }
    const fixture::FastCgiAnswer byLink = fixture::AskFastCgi(resident.socket(), RequestFor(link, std::nullopt));
    EXPECT_NE(byLink.err.find("answered from the kept directory index"), std::string::npos) << byLink.err;
    EXPECT_EQ(fixture::WithoutDate(byLink.out), fixture::WithoutDate(Request(link, std::nullopt).out));
    tracer.Stop();
    const std::string calls = fixture::ReadFile(trace);
    EXPECT_TRUE(fixture::CallsOnArchive(calls, archive).empty()) << calls.substr(0, 3000);
    EXPECT_EQ(StatsOf(calls, archive), 4u) << calls.substr(0, 3000);
    const auto opensByLink = fixture::CallsOnArchive(calls, linked);
    ASSERT_EQ(opensByLink.size(), 1u) << calls.substr(0, 3000);
    EXPECT_TRUE(fixture::OnlyOpenedAndStatted(opensByLink[0])) << ::testing::PrintToString(opensByLink[0]);
    EXPECT_TRUE(resident.Alive());
}

}  // namespace
