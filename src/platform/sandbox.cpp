#include "platform/sandbox.hpp"

#ifdef ZIPCGI_SECCOMP

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <seccomp.h>

// valgrind runs the program's system calls on its behalf, and a filter would
// bind valgrind's own as well: its code cache needs executable memory, its
// exit removes files. So under valgrind the filter is left out (natively
// RUNNING_ON_VALGRIND is 0: it is a sequence of no-op instructions that only
// valgrind's CPU answers).
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace {

// Unconditionally allowed. Everything here acts on memory, on descriptors
// that are already open, or on nothing.
constexpr int kAllowed[] = {
    // The archive (pread through the reader's window, read and lseek through
    // minizip's stdio for non-regular files) and standard output: plain
    // writes, pages handed to a pipe, the file spliced or sent to a socket.
    SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev),
    SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(close),
    SCMP_SYS(splice), SCMP_SYS(vmsplice), SCMP_SYS(sendfile),
    // Waiting for room in a non-blocking pipe or socket.
    SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(restart_syscall),
    // malloc, the entry buffers and the decoders' work memory.
    SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
    // Locks of the C++ runtime (static initialisation, stdio) and time, for
    // the Date header when the vDSO is not used (valgrind, some kernels).
    SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(time),
    SCMP_SYS(getrandom),
    // abort() blocks signals, asks for its own ids, then raises SIGABRT
    // (tgkill, allowed below for this process and that signal only).
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid), SCMP_SYS(gettid),
    SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn),
};

// Conditions on argument `arg` of a call (libseccomp's SCMP_A* macros leave
// a field out, which the warnings refuse).
scmp_arg_cmp Equal(unsigned arg, scmp_datum_t value) { return {arg, SCMP_CMP_EQ, value, 0}; }
scmp_arg_cmp Masked(unsigned arg, scmp_datum_t mask, scmp_datum_t value) {
    return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}

[[noreturn]] void Refuse(const char* what) {
    // No answer at all beats an answer from an unconfined parser.
    std::fprintf(stderr, "zipcgi: cannot confine the process: %s\n", what);
    std::fflush(stderr);
    _exit(1);
}

void Allow(scmp_filter_ctx filter, int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    if (seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, static_cast<unsigned>(conditions.size()),
                               conditions.begin()) != 0) {
        Refuse("a rule was refused");
    }
}

bool confined = false;

// FastCGI mode: what the request loop needs on top of answering, added to
// the same filter. Opening is the trade-off: each request names its own
// archive, so files must still open once the filter is in, which CGI mode
// never allows. They open read-only only (no O_WRONLY, O_RDWR, O_CREAT or
// O_TRUNC: nothing can be written, made or emptied), but any file the
// process may read can be opened and read by a request that takes over the
// parser; its answer can reach only that request's own client. Executing,
// connecting and signalling stay refused. The listening socket is the only
// one accepted on.
void AllowServing(scmp_filter_ctx filter) {
    for (const int call : {SCMP_SYS(accept), SCMP_SYS(accept4)}) {
        Allow(filter, call, {Equal(0, STDIN_FILENO)});
    }
    constexpr scmp_datum_t kWriting = O_ACCMODE | O_CREAT | O_TRUNC;
    Allow(filter, SCMP_SYS(openat), {Masked(2, kWriting, O_RDONLY)});
    Allow(filter, SCMP_SYS(open), {Masked(1, kWriting, O_RDONLY)});
    // libfcgi ends a connection by shutting down its sending side, then
    // reads (waiting with poll) until the server has closed it too.
    Allow(filter, SCMP_SYS(shutdown));
}

void Confine(bool serving) {
    // The Date header converts the time with localtime(), which reads TZ's
    // zone file the first time only, but with TZ unset looks at
    // /etc/localtime again on every call (glibc), which the filter would
    // refuse, leaving UTC. Naming the very same file makes the first read
    // the only one.
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
    const std::time_t now = std::time(nullptr);
    std::localtime(&now);
    if (RUNNING_ON_VALGRIND) return;

    // EPERM, not the end of the process: a forbidden call is a failed call,
    // which every caller handles already; libraries that probe for a newer
    // call (clone3, statx) fall back as on an older kernel; and whatever was
    // answered so far is still ended properly.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) Refuse("seccomp_init failed");

    for (const int call : kAllowed) Allow(filter, call);
    if (serving) AllowServing(filter);
#ifdef ZIPCGI_SANITIZED
    // The sanitized build's leak check runs at exit: it starts a tracer
    // (clone with CLONE_VM) that lists /proc/PID/task, attaches to every
    // thread with ptrace and reads its registers, while the program waits
    // for it yielding; reports read /proc/self/maps. Files open read-only,
    // then, and no process of its own memory is started; executing and
    // connecting stay refused, so the symbolizer cannot start and reports
    // show bare addresses.
    for (const int call : {SCMP_SYS(prctl), SCMP_SYS(ptrace), SCMP_SYS(wait4), SCMP_SYS(getdents),
                           SCMP_SYS(getdents64), SCMP_SYS(sched_yield), SCMP_SYS(sigaltstack),
                           SCMP_SYS(rt_sigaction), SCMP_SYS(getppid)}) {
        Allow(filter, call);
    }
    Allow(filter, SCMP_SYS(clone), {Masked(0, CLONE_VM, CLONE_VM)});
    Allow(filter, SCMP_SYS(open), {Masked(1, O_ACCMODE | O_CREAT, O_RDONLY)});
    Allow(filter, SCMP_SYS(openat), {Masked(2, O_ACCMODE | O_CREAT, O_RDONLY)});
#endif
    // fstat() is newfstatat(fd, "", AT_EMPTY_PATH) in glibc; with a path it
    // would look names up.
    Allow(filter, SCMP_SYS(newfstatat), {Masked(3, AT_EMPTY_PATH, AT_EMPTY_PATH)});
    // Memory, but never executable memory.
    Allow(filter, SCMP_SYS(mmap), {Masked(2, PROT_EXEC, 0)});
    Allow(filter, SCMP_SYS(mprotect), {Masked(2, PROT_EXEC, 0)});
    // Status flags (blocking or not) and the pipe's size; no F_DUPFD.
    for (const int command : {F_GETFL, F_SETFL, F_GETFD, F_GETPIPE_SZ, F_SETPIPE_SZ}) {
        Allow(filter, SCMP_SYS(fcntl), {Equal(1, static_cast<scmp_datum_t>(command))});
    }
    Allow(filter, SCMP_SYS(tgkill), {Equal(0, static_cast<scmp_datum_t>(getpid())), Equal(2, SIGABRT)});

    const int loaded = seccomp_load(filter);
    seccomp_release(filter);
    if (loaded != 0) Refuse("seccomp_load failed");
    confined = true;
}

}  // namespace

bool ConfinementBuiltIn() { return true; }

void ConfineToAnswering() {
    if (!confined) Confine(false);
}

void ConfineToServing() { Confine(true); }

#else

// Windows, or a build without libseccomp: nothing to install.
bool ConfinementBuiltIn() { return false; }
void ConfineToAnswering() {}
void ConfineToServing() {}

#endif
