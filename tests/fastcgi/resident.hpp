// One resident program in FastCGI mode for a test: started as a FastCGI
// process manager starts it, and ended with the test.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archives.hpp"
#include "run_program.hpp"

namespace fixture {

// How the resident program is started: its own variables.
struct ResidentSettings {
    unsigned workers = 1;                      // ZIPCGI_FCGI_WORKERS
    unsigned requestsPerWorker = 1'000'000;    // ZIPCGI_FCGI_MAX_REQUESTS
    // ZIPCGI_ARCHIVE_ROOTS; none: the socket's folder and the corpus (where
    // there is one); {""}: the variable set to nothing.
    std::vector<std::filesystem::path> roots;
    std::vector<std::string> more;             // any other "NAME=value"
    std::optional<std::uint64_t> addressSpaceLimit;  // RLIMIT_AS of the program, and so of its workers
    std::optional<uid_t> user;                 // started as this user (and group), as a process manager does
    bool nonBlockingSocket = false;            // the socket handed over with O_NONBLOCK
    // RLIMIT_NPROC's soft limit for the program (run as a user id of its
    // own when the test runs as root, whom the limit does not bind).
    std::optional<rlim_t> processLimit;
};

// The program started as a FastCGI process manager starts it: standard
// input a listening socket, an environment of its own that no request sees.
// The socket listens before the program starts, so a request may be sent at
// once: it waits in the backlog until a worker accepts it. The process
// started is the supervisor; its children are the workers.
class Resident {
public:
    Resident(const std::filesystem::path& socket, const std::filesystem::path& errors,
             const ResidentSettings& settings = {})
        : socket_(socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1024) != 0) {
            throw std::runtime_error("cannot listen on " + socket.string());
        }
        if (settings.nonBlockingSocket) fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
        const std::string program = fixture::ProgramFile();
        std::vector<std::filesystem::path> roots = settings.roots;
        // The corpus is a root only where it is there: a root that does not
        // exist stops the program at start.
        if (roots.empty()) roots = {socket.parent_path()};
        if (settings.roots.empty() && std::filesystem::is_directory(fixture::CorpusDir())) {
            roots.push_back(fixture::CorpusDir());
        }
        std::string rootList = "ZIPCGI_ARCHIVE_ROOTS=";
        for (const auto& root : roots) rootList += (rootList.back() == '=' ? "" : ":") + root.string();
        // AddressSanitizer keeps freed memory back (256 MiB by default)
        // to catch late uses; a small quarantine is full well before the
        // warm-up ends, so growth after it is the program's own. (The plain
        // program does not read the variable.)
        std::vector<std::string> variables = {"TZ=UTC", "ASAN_OPTIONS=quarantine_size_mb=16", rootList,
                                              "ZIPCGI_FCGI_WORKERS=" + std::to_string(settings.workers),
                                              "ZIPCGI_FCGI_MAX_REQUESTS=" +
                                                  std::to_string(settings.requestsPerWorker)};
        variables.insert(variables.end(), settings.more.begin(), settings.more.end());
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(listener, STDIN_FILENO);
            const int devNull = open("/dev/null", O_WRONLY);
            const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(devNull, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // Only the three standard descriptors go along.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            if (settings.addressSpaceLimit) {
                const rlimit limit{*settings.addressSpaceLimit, *settings.addressSpaceLimit};
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
            }
            if (settings.user && (setgroups(0, nullptr) != 0 || setgid(*settings.user) != 0 || setuid(*settings.user) != 0)) {
                _exit(126);
            }
            if (settings.processLimit) {
                if (getuid() == 0 && (setgid(61234) != 0 || setuid(61234) != 0)) _exit(126);
                rlimit processes{};
                getrlimit(RLIMIT_NPROC, &processes);
                processes.rlim_cur = *settings.processLimit;
                if (setrlimit(RLIMIT_NPROC, &processes) != 0) _exit(126);
            }
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(listener);
    }
    ~Resident() {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Resident(const Resident&) = delete;
    Resident& operator=(const Resident&) = delete;

    pid_t pid() const { return pid_; }

    // The workers running now.
    std::vector<pid_t> Workers() const {
        std::ifstream list("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        std::vector<pid_t> workers;
        for (pid_t worker = 0; list >> worker;) workers.push_back(worker);
        return workers;
    }

    // Waits up to `seconds` (long enough for a busy machine; the wait ends
    // as soon as the count is there) for the worker count to be `count`;
    // the workers then.
    std::vector<pid_t> WorkersOnceThere(std::size_t count, int seconds = 20) const {
        std::vector<pid_t> workers = Workers();
        for (int tries = 0; tries < seconds * 100 && workers.size() != count; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            workers = Workers();
        }
        return workers;
    }

    const std::string& socket() const { return socket_; }

    // The supervisor still runs: it has not ended, nor been replaced (no
    // process manager here would start another).
    bool Alive() const {
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }

    // The resident memory and open descriptors of the one worker (with a
    // single worker kept).
    long RssKiB() const {
        const std::vector<pid_t> workers = WorkersOnceThere(1);
        if (workers.size() != 1) return -1;
        std::ifstream status("/proc/" + std::to_string(workers[0]) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return -1;
    }

    std::vector<std::string> Descriptors() const {
        const std::vector<pid_t> workers = WorkersOnceThere(1);
        if (workers.size() != 1) return {"not one worker but " + std::to_string(workers.size())};
        std::vector<std::string> open;
        std::error_code failed;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(workers[0]) + "/fd", failed)) {
            std::error_code ignored;
            open.push_back(fd.path().filename().string() + " -> " +
                           std::filesystem::read_symlink(fd.path(), ignored).string());
        }
        std::sort(open.begin(), open.end());
        return open;
    }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

// A worker's descriptors: standard input, output and error, and its event
// loop's epoll descriptor.
inline constexpr std::size_t kWorkerDescriptors = 4;

// The descriptors once the last connection is gone, which may come a moment
// after the client has its answer. A leak never goes away; this waits ten
// seconds at most (a busy machine may take a while).
inline std::vector<std::string> DescriptorsOnceIdle(const Resident& resident) {
    std::vector<std::string> open = resident.Descriptors();
    for (int tries = 0; tries < 1000 && open.size() != kWorkerDescriptors; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open = resident.Descriptors();
    }
    return open;
}

}  // namespace fixture
