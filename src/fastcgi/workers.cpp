#include "fastcgi/workers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fastcgi {
namespace {

enum State : unsigned char { kFree, kStarting, kWaiting, kBusy };

// The board: one state a slot, in memory shared with every worker. A worker
// writes only its own slot; the supervisor frees a slot when its worker
// has ended.
std::atomic<unsigned char>* board = nullptr;
unsigned boardSize = 0;
unsigned workersKept = 0;

// Woken by workers that became busy and by signals (a child ended, an end
// asked for): written by both, read by the supervisor.
int wake[2] = {-1, -1};
volatile std::sig_atomic_t ending = 0;

void Wake(int signal) {
    const int saved = errno;
    if (signal != SIGCHLD) ending = 1;
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(wake[1], &byte, 1);
    errno = saved;
}

// Workers that started and failed before waiting even once: a worker that
// cannot start (its confinement refused) would otherwise be restarted
// forever.
constexpr unsigned kMostFailedStarts = 8;

// How long every worker must have been busy before one more starts.
constexpr std::chrono::milliseconds kBusyBeforeSpare{10};

unsigned Count(State state) {
    unsigned found = 0;
    for (unsigned slot = 0; slot < boardSize; ++slot) found += board[slot].load() == state ? 1 : 0;
    return found;
}

bool SetUp(const Pool& pool) {
    boardSize = pool.most;
    workersKept = pool.workers;
    void* shared = mmap(nullptr, boardSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    board = new (shared) std::atomic<unsigned char>[boardSize];
    for (unsigned slot = 0; slot < boardSize; ++slot) board[slot] = kFree;
    struct sigaction action {};
    action.sa_handler = Wake;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    return true;
}

// In a new worker: the supervisor's handlers go, and the worker ends with
// the supervisor rather than answer on unsupervised.
void BecomeWorker(pid_t supervisor) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    close(wake[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) _exit(0);
}

void EndWorkers(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        if (pid > 0) kill(pid, SIGTERM);
    }
    for (const pid_t pid : pids) {
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
}

}  // namespace

void Worker::Waiting() { board[slot_] = kWaiting; }

void Worker::Busy() {
    board[slot_] = kBusy;
    // While others wait the supervisor has nothing to do.
    if (Count(kWaiting) + Count(kStarting) > 0) return;
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(wake[1], &byte, 1);
}

bool Worker::Extra() const { return boardSize - Count(kFree) > workersKept; }

bool Worker::Surplus() const {
    const unsigned othersWaiting = Count(kWaiting) - (board[slot_].load() == kWaiting ? 1 : 0);
    return Extra() && othersWaiting > 0;
}

bool RunWorkers(const Pool& pool, Worker& worker) {
    if (!SetUp(pool)) {
        std::perror("zipcgi: cannot set up the workers");
        return false;
    }
    const pid_t supervisor = getpid();
    std::vector<pid_t> pids(boardSize, 0);
    unsigned failedStarts = 0;
    // Since when every worker has been busy, while they are.
    bool allBusy = false;
    std::chrono::steady_clock::time_point allBusySince{};
    while (ending == 0) {
        int status = 0;
        for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
            for (unsigned slot = 0; slot < boardSize; ++slot) {
                if (pids[slot] != ended) continue;
                const bool neverWaited = board[slot].load() == kStarting;
                const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
                failedStarts = neverWaited && failed ? failedStarts + 1 : 0;
                pids[slot] = 0;
                board[slot] = kFree;
            }
        }
        if (failedStarts >= kMostFailedStarts) {
            std::fprintf(stderr, "zipcgi: %u workers in a row ended before their first connection; stopping\n",
                         failedStarts);
            break;
        }
        // The workers kept, and one more once all have been busy for a
        // moment: a worker busy with a quick answer is free again before
        // another would have started.
        const auto now = std::chrono::steady_clock::now();
        const bool noneFree = Count(kStarting) + Count(kWaiting) == 0;
        if (noneFree && !allBusy) allBusySince = now;
        allBusy = noneFree;
        const bool spare = allBusy && now - allBusySince >= kBusyBeforeSpare;
        for (unsigned slot = 0; slot < boardSize; ++slot) {
            const unsigned running = boardSize - Count(kFree);
            if (running >= workersKept && !(spare && Count(kStarting) == 0)) break;
            if (board[slot].load() != kFree) continue;
            board[slot] = kStarting;
            const pid_t pid = fork();
            if (pid == 0) {
                BecomeWorker(supervisor);
                worker.slot_ = slot;
                return true;
            }
            if (pid < 0) {
                board[slot] = kFree;
                break;  // tried again when woken, or within a second
            }
            pids[slot] = pid;
            allBusy = false;
        }
        int timeout = 1000;
        if (allBusy) {
            const auto left = kBusyBeforeSpare - (now - allBusySince);
            timeout = static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd woken{wake[0], POLLIN, 0};
        poll(&woken, 1, timeout);
        char drained[64];
        while (read(wake[0], drained, sizeof drained) > 0) {
        }
    }
    EndWorkers(pids);
    return false;
}

}  // namespace fastcgi
