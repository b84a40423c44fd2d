// Build tool: compiles the confinement's rules with libseccomp into a BPF
// program and writes it as a header for src/platform/sandbox.cpp, which
// installs it as it is. Building the filter at run time (libseccomp's
// database, optimiser and code generator) cost as much as answering a small
// request, and every request is a new process.
//
//     make_sandbox_filter OUTPUT.inc
//
// Built with the same compiler and definitions as the program (the
// sanitized build's extra calls included), so its native architecture, which
// libseccomp's program checks first, is the program's.
#include <fcntl.h>
#include <linux/filter.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <seccomp.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// tgkill is allowed for the program's own pid only, which only the running
// process knows. The rule is compiled with this value in its place and the
// program patches it in: no pid reaches it (pid_max is at most 2^22), and
// this tool makes sure that it occurs once, in the one comparison of the
// rule's first argument. The comparison's structure does not depend on the
// value, so the patched program is the one libseccomp would build for the
// real pid.
constexpr std::uint32_t kPidPlaceholder = 0x5A1DC0DE;

// Unconditionally allowed. Everything here acts on memory, on descriptors
// that are already open, or on nothing.
constexpr int kAllowed[] = {
    // Descriptors already open: the archive (pread through the reader's
    // window, lseek for its size), a FastCGI request's connection (read),
    // and standard output: plain writes, pages handed to a pipe, the file
    // spliced or sent to a socket.
    SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev),
    SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(close),
    SCMP_SYS(splice), SCMP_SYS(sendfile),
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

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "make_sandbox_filter: %s\n", what.c_str());
    std::exit(1);
}

void Allow(scmp_filter_ctx filter, int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    const int added = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call,
                                             static_cast<unsigned>(conditions.size()), conditions.begin());
    if (added != 0) Fail("a rule was refused (system call " + std::to_string(call) + ")");
}

// FastCGI mode: what the request loop needs on top of answering. Opening is
// the trade-off: each request names its own archive, so files must still
// open once the filter is in, which CGI mode never allows. They open
// read-only only (no O_WRONLY, O_RDWR, O_CREAT or O_TRUNC: nothing can be
// written, made or emptied), but any file the process may read can be
// opened and read by a request that takes over the parser; its answer can
// reach only that request's own client. Executing, connecting and
// signalling stay refused. The listening socket is the only one accepted on.
void AllowServing(scmp_filter_ctx filter) {
    for (const int call : {SCMP_SYS(accept), SCMP_SYS(accept4)}) {
        Allow(filter, call, {Equal(0, STDIN_FILENO)});
    }
    constexpr scmp_datum_t kWriting = O_ACCMODE | O_CREAT | O_TRUNC;
    Allow(filter, SCMP_SYS(openat), {Masked(2, kWriting, O_RDONLY)});
    Allow(filter, SCMP_SYS(open), {Masked(1, kWriting, O_RDONLY)});
    // An archive the roots keep out is told apart from one whose mode does:
    // access() checks the mode, which says no more than an open would.
    Allow(filter, SCMP_SYS(access));
    Allow(filter, SCMP_SYS(faccessat));
    // A listing from a kept directory index looks at its file by name (a
    // plain stat(): flags 0, links followed as by an open) instead of
    // opening it: what it tells of a file, the open and fstat already
    // could, and of a name the roots keep out, little beyond what access()
    // says.
    Allow(filter, SCMP_SYS(newfstatat), {Equal(3, 0)});
    // A connection ends by shutting down its sending side, then reading
    // until the server has closed it too.
    Allow(filter, SCMP_SYS(shutdown));
    // The worker's event loop, on the epoll descriptor it made before the
    // filter went in (none can be made after).
    for (const int call : {SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait)}) Allow(filter, call);
}

// An archive at an HTTP origin (CGI mode): libcurl's connection to it,
// opened before the filter, is reused, or a new one made when the origin
// closed it. TCP sockets of IPv4 and IPv6 only; the address connected to
// cannot be told from here (it is behind a pointer): Landlock's network
// rules, where the kernel has them, hold it to the origin's port
// (sandbox.cpp). Nothing is opened, so a TLS connection made after the
// filter takes the certificates libcurl read before it.
void AllowFetching(scmp_filter_ctx filter) {
    constexpr scmp_datum_t kTypeMask = 0xf;  // SOCK_NONBLOCK and SOCK_CLOEXEC may be or'd in
    for (const scmp_datum_t domain : {AF_INET, AF_INET6}) {
        Allow(filter, SCMP_SYS(socket), {Equal(0, domain), Masked(1, kTypeMask, SOCK_STREAM)});
    }
    for (const int call : {SCMP_SYS(connect), SCMP_SYS(setsockopt), SCMP_SYS(getsockopt), SCMP_SYS(getsockname),
                           SCMP_SYS(getpeername), SCMP_SYS(sendto), SCMP_SYS(recvfrom), SCMP_SYS(sendmsg),
                           SCMP_SYS(recvmsg)}) {
        Allow(filter, call);
    }
}

enum class Mode { Answering, Serving, Fetching, ServingFetching };

// The rules, as libseccomp's program: answering one request, answering
// request after request in FastCGI mode (serving), answering one request
// from an origin (fetching), or a FastCGI worker started for an origin
// (both: its loop drives the transfers on sockets it makes as they are
// needed).
std::vector<sock_filter> Compile(Mode mode) {
    // EPERM, not the end of the process: a forbidden call is a failed call,
    // which every caller handles already; libraries that probe for a newer
    // call (clone3, statx) fall back as on an older kernel; and whatever was
    // answered so far is still ended properly.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) Fail("seccomp_init failed");
    // A binary search over the call numbers rather than libseccomp's
    // default list: the same rules in fewer steps per call, since the
    // kernel runs the filter on every call (see the opening instruction
    // below).
    if (seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0) Fail("no binary-tree optimisation");

    for (const int call : kAllowed) Allow(filter, call);
    if (mode == Mode::Serving || mode == Mode::ServingFetching) AllowServing(filter);
    if (mode == Mode::Fetching || mode == Mode::ServingFetching) AllowFetching(filter);
#ifdef ZIPCGI_SANITIZED
    // The sanitized build's leak check runs at exit: it starts a tracer
    // (clone with CLONE_VM) that lists /proc/PID/task, attaches to every
    // thread with ptrace and reads its registers, while the program waits
    // for it yielding; reports read /proc/self/maps. Files open read-only,
    // then, and no process of its own memory is started; executing and
    // connecting stay refused, so the symbolizer cannot start and reports
    // show bare addresses. UndefinedBehaviorSanitizer's check of a virtual
    // call's object tells readable memory by writing it into a pipe of its own.
    for (const int call : {SCMP_SYS(prctl), SCMP_SYS(ptrace), SCMP_SYS(wait4), SCMP_SYS(getdents),
                           SCMP_SYS(getdents64), SCMP_SYS(sched_yield), SCMP_SYS(sigaltstack),
                           SCMP_SYS(rt_sigaction), SCMP_SYS(getppid), SCMP_SYS(pipe), SCMP_SYS(pipe2)}) {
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
    Allow(filter, SCMP_SYS(tgkill), {Equal(0, kPidPlaceholder), Equal(2, SIGABRT)});

    // libseccomp (2.5) writes the program to a descriptor only.
    std::FILE* bpf = std::tmpfile();
    if (bpf == nullptr) Fail("no temporary file");
    const int exported = seccomp_export_bpf(filter, fileno(bpf));
    seccomp_release(filter);
    if (exported != 0) Fail("seccomp_export_bpf failed");
    std::rewind(bpf);
    std::vector<sock_filter> program;
    for (sock_filter instruction; std::fread(&instruction, sizeof instruction, 1, bpf) == 1;) {
        program.push_back(instruction);
    }
    const bool whole = std::feof(bpf) && !std::ferror(bpf) && std::ftell(bpf) % sizeof(sock_filter) == 0;
    std::fclose(bpf);
    if (!whole) Fail("the exported program is not a whole number of instructions");
    if (program.empty() || program[0].code != (BPF_LD | BPF_W | BPF_ABS)) {
        Fail("the exported program does not begin by loading a field");
    }
    // When a filter is installed the kernel runs it for every call number of
    // both architectures, to find the calls it may allow from then on without
    // running it. That walk cost more than the rest of a small request, and
    // saves a few nanoseconds on each of the few dozen calls a request makes.
    // The walk gives up at the first instruction it cannot evaluate: this
    // one, whose value the program's own first load replaces at once.
    program.insert(program.begin(), sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0));
    if (program.size() > BPF_MAXINSNS) Fail("the program's length is out of range");
    return program;
}

// The one instruction that holds the placeholder: the comparison of the
// rule's first argument with it.
std::size_t PidSlot(const std::vector<sock_filter>& program) {
    std::size_t slot = program.size();
    for (std::size_t at = 0; at < program.size(); ++at) {
        if (program[at].k != kPidPlaceholder) continue;
        if (slot != program.size()) Fail("the pid placeholder occurs more than once");
        if (program[at].code != (BPF_JMP | BPF_JEQ | BPF_K)) Fail("the pid placeholder is not in a comparison");
        slot = at;
    }
    if (slot == program.size()) Fail("the pid placeholder is missing");
    return slot;
}


// Writes one program as a named array, with the place of its pid.
void WriteProgram(std::FILE* out, const char* name, const std::vector<sock_filter>& program) {
    std::fprintf(out, "inline constexpr std::size_t k%sPidSlot = %zu;\n\n", name, PidSlot(program));
    std::fprintf(out, "inline constexpr sock_filter k%s[] = {\n", name);
    for (const sock_filter& instruction : program) {
        std::fprintf(out, "    {0x%04X, %u, %u, 0x%08X},\n", static_cast<unsigned>(instruction.code),
                     static_cast<unsigned>(instruction.jt), static_cast<unsigned>(instruction.jf),
                     static_cast<unsigned>(instruction.k));
    }
    std::fprintf(out, "};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) Fail("usage: make_sandbox_filter OUTPUT");
    // Written beside, then renamed: a failed run leaves no header that
    // looks finished.
    const std::string output = argv[1];
    const std::string partial = output + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) Fail("cannot write " + partial);
    std::fprintf(out,
                 "// Generated by make_sandbox_filter from its rules: the confinement's BPF programs.\n"
                 "#pragma once\n"
                 "#include <linux/filter.h>\n"
                 "#include <cstddef>\n"
                 "#include <cstdint>\n\n"
                 "namespace sandbox_filter {\n\n"
                 "inline constexpr std::uint32_t kPidPlaceholder = 0x%08X;\n\n",
                 static_cast<unsigned>(kPidPlaceholder));
    WriteProgram(out, "Answering", Compile(Mode::Answering));
    WriteProgram(out, "Serving", Compile(Mode::Serving));
    WriteProgram(out, "Fetching", Compile(Mode::Fetching));
    WriteProgram(out, "ServingFetching", Compile(Mode::ServingFetching));
    std::fprintf(out, "}  // namespace sandbox_filter\n");
    if (std::fclose(out) != 0) Fail("cannot write " + partial);
    if (std::rename(partial.c_str(), output.c_str()) != 0) Fail("cannot rename " + partial);
    return 0;
}
