#include "fastcgi/workers.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fastcgi {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Woken by signals (a child ended, an end asked for); the supervisor's
// alone: a worker closes both ends.
int wake[2] = {-1, -1};
volatile std::sig_atomic_t ending = 0;

void Wake(int signal) {
    const int saved = errno;
    if (signal != SIGCHLD) ending = 1;
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(wake[1], &byte, 1);
    errno = saved;
}

// Workers that ended with a failure soon after they started: a worker that
// cannot start (its confinement refused) would otherwise be restarted
// forever.
constexpr unsigned kMostFailedStarts = 8;
constexpr milliseconds kSoonAfterStart{1000};

// The pause after a failed fork, doubled on each failure in a row.
constexpr milliseconds kFirstPause{100};
constexpr milliseconds kLongestPause{10000};

bool SetUp() {
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = Wake;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    return true;
}

// In a new worker: the supervisor's handlers and pipe go, and the worker
// ends with the supervisor rather than answer on unsupervised.
void BecomeWorker(pid_t supervisor) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    close(wake[0]);
    close(wake[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) _exit(0);
}

struct Running {
    pid_t pid = 0;  // 0: none in this place
    Clock::time_point started{};
};

void EndWorkers(const std::vector<Running>& workers) {
    for (const Running& worker : workers) {
        if (worker.pid > 0) kill(worker.pid, SIGTERM);
    }
    for (const Running& worker : workers) {
        if (worker.pid > 0) waitpid(worker.pid, nullptr, 0);
    }
}

}  // namespace

bool RunWorkers(unsigned count) {
    if (!SetUp()) {
        std::perror("zipcgi: cannot set up the workers");
        return false;
    }
    const pid_t supervisor = getpid();
    std::vector<Running> workers(count);
    unsigned failedStarts = 0;
    milliseconds pause{0};           // after the last failed fork
    Clock::time_point nextFork{};  // no fork before this
    while (ending == 0) {
        int status = 0;
        for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
            for (Running& worker : workers) {
                if (worker.pid != ended) continue;
                const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
                const bool soon = Clock::now() - worker.started < kSoonAfterStart;
                failedStarts = failed && soon ? failedStarts + 1 : 0;
                worker.pid = 0;
            }
        }
        if (failedStarts >= kMostFailedStarts) {
            std::fprintf(stderr, "zipcgi: %u workers in a row ended within a second of their start; stopping\n",
                         failedStarts);
            break;
        }
        const auto now = Clock::now();
        for (Running& worker : workers) {
            if (worker.pid != 0) continue;
            if (now < nextFork) break;
            const pid_t pid = fork();
            if (pid == 0) {
                BecomeWorker(supervisor);
                return true;
            }
            if (pid < 0) {
                const int why = errno;
                pause = std::clamp(2 * pause, kFirstPause, kLongestPause);
                nextFork = now + pause;
                std::fprintf(stderr, "zipcgi: cannot start a worker (%s); trying again in %lld ms\n",
                             std::strerror(why), static_cast<long long>(pause.count()));
                break;
            }
            worker = {pid, now};
            pause = milliseconds(0);
        }
        int timeout = -1;  // until a signal
        if (std::any_of(workers.begin(), workers.end(), [](const Running& worker) { return worker.pid == 0; })) {
            timeout = static_cast<int>(
                std::max<long long>(1, std::chrono::ceil<milliseconds>(nextFork - Clock::now()).count()));
        }
        pollfd woken{wake[0], POLLIN, 0};
        poll(&woken, 1, timeout);
        char drained[64];
        while (read(wake[0], drained, sizeof drained) > 0) {
        }
    }
    EndWorkers(workers);
    return false;
}

}  // namespace fastcgi
