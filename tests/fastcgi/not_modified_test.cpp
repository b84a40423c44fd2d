// A revisit in the FastCGI mode takes the CGI mode's early path: its worker,
// traced with strace, only opens the archive, takes its status and closes
// it for a 304, where the same request without the tag reads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

class ResidentRevisit : public fixture::ProgramTest {};

TEST_F(ResidentRevisit, ANotModifiedReadsNothingOfTheArchive) {
    ASSERT_EQ(fixture::RunCommand("strace -V >/dev/null 2>&1").status, 0) << "strace is missing (scripts/packages.txt)";
    // Yama lets only root attach to a process that is not its child.
    int scope = 0;
    std::ifstream("/proc/sys/kernel/yama/ptrace_scope") >> scope;
    if (scope > 0 && geteuid() != 0) GTEST_SKIP() << "kernel.yama.ptrace_scope is " << scope << " and this is not root";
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

}  // namespace
