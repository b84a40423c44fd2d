// The confinement, tried from a forked child: what answering never does is
// refused with EPERM, what it does still works.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/decoders.hpp"
#include "platform/sandbox.hpp"
#include "archives.hpp"
#include "run_program.hpp"

namespace {

#ifdef ZIPCGI_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// 0 for a call that worked, else its errno.
long Result(long returned) { return returned < 0 ? errno : 0; }

struct Probe {
    const char* name;
    bool answering;  // allowed by ConfineToAnswering
    bool serving;    // allowed by ConfineToServing, the FastCGI loop's
    std::function<long()> call;
};

// A listening Unix socket with one connection waiting to be accepted, and
// the client's end of it.
struct PendingConnection {
    int listener = -1;
    int client = -1;
    explicit PendingConnection(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const auto* generic = reinterpret_cast<const sockaddr*>(&address);
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        client = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(listener, generic, sizeof address) != 0 || listen(listener, 4) != 0 ||
            connect(client, generic, sizeof address) != 0) {
            throw std::runtime_error("cannot set up a pending connection");
        }
    }
    ~PendingConnection() {
        close(listener);
        close(client);
    }
};

struct Child {
    int exitStatus = -1;
    int signal = 0;
    std::string out;  // what the child wrote to the pipe
    std::string err;
};

// Runs `body` in a forked child with a pipe for its findings and its
// standard error captured.
Child InChild(const std::function<void(int out)>& body) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(out[0]);
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        body(out[1]);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    Child child;
    char buffer[4096];
    for (int fd : {out[0], err[0]}) {
        std::string& into = fd == out[0] ? child.out : child.err;
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<std::size_t>(got));
        close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) child.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) child.signal = WTERMSIG(status);
    return child;
}

// Confines a child (ConfineToServing first when `serving`, then
// ConfineToAnswering, as each request calls it) and tries every probe.
void CheckConfinement(bool serving) {
    fixture::TempDir dir;
    const std::string archive = (dir / "open-before.bin").string();
    const std::string created = (dir / "created").string();
    {
        FILE* file = std::fopen(archive.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("archive bytes", file);
        std::fclose(file);
    }

    // Opened before, as the archive is.
    const pid_t parent = getpid();
    const int input = open(archive.c_str(), O_RDONLY);
    ASSERT_GE(input, 0);
    int sink[2];
    ASSERT_EQ(pipe(sink), 0);
    const PendingConnection pending((dir / "listening").string());
    const PendingConnection other((dir / "other").string());

    const std::vector<Probe> probes = {
        // Reading the open archive and answering on a pipe.
        {"pread", true, true, [&] {
             char bytes[7] = {};
             return pread(input, bytes, 7, 8) == 5 && std::memcmp(bytes, "bytes", 5) == 0 ? 0L : EIO;
         }},
        {"fstat", true, true, [&] { struct stat status {}; return Result(fstat(input, &status)); }},
        {"write", true, true, [&] { return Result(write(sink[1], "x", 1)); }},
        {"splice", true, true, [&] {
             loff_t from = 0;
             return Result(splice(input, &from, sink[1], nullptr, 4, 0));
         }},
        {"fcntl F_SETPIPE_SZ", true, true, [&] { return Result(fcntl(sink[1], F_SETPIPE_SZ, 1 << 16)); }},
        {"fcntl F_SETFL", true, true, [&] { return Result(fcntl(sink[1], F_SETFL, fcntl(sink[1], F_GETFL))); }},
        {"mmap read-write", true, true, [] {
             void* pages = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (pages == MAP_FAILED) return static_cast<long>(errno);
             static_cast<char*>(pages)[12345] = 1;
             return Result(munmap(pages, 1 << 20));
         }},
        {"malloc large and small", true, true, [] {
             void* large = std::malloc(64 << 20);
             void* small = std::malloc(24);
             const bool got = large != nullptr && small != nullptr;
             std::free(large);
             std::free(small);
             return got ? 0L : ENOMEM;
         }},
        {"clock_gettime", true, true, [] { timespec now{}; return Result(clock_gettime(CLOCK_REALTIME, &now)); }},

        // Opening, creating, executing, connecting, starting processes,
        // signalling others, executable memory, names.
        {"open for writing", false, false,
         [&] { return Result(open(created.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)); }},
        {"open read-write", false, false, [&] { return Result(open(archive.c_str(), O_RDWR)); }},
        // (The sanitized build's rule for its leak check lets this one by.)
        {"open to truncate", kSanitized, kSanitized, [&] { return Result(open(archive.c_str(), O_RDONLY | O_TRUNC)); }},
        {"open to create", false, false,
         [&] { return Result(openat(AT_FDCWD, created.c_str(), O_RDONLY | O_CREAT, 0600)); }},
        // The sanitized build's leak check reads /proc (see sandbox.cpp).
        {"open for reading", kSanitized, true, [&] { return Result(open(archive.c_str(), O_RDONLY)); }},
        {"execve", false, false, [] {
             char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
             return Result(execve("/bin/true", argv, environ));
         }},
        {"socket inet", false, false, [] { return Result(socket(AF_INET, SOCK_STREAM, 0)); }},
        {"socket unix", false, false, [] { return Result(socket(AF_UNIX, SOCK_STREAM, 0)); }},
        {"fork", false, false, [] {
             const pid_t pid = fork();
             if (pid == 0) _exit(0);
             return Result(pid);
         }},
        {"kill parent", false, false, [parent] { return Result(kill(parent, 0)); }},
        {"signal self but SIGABRT", false, false,
         [] { return Result(syscall(SYS_tgkill, getpid(), gettid(), SIGUSR1)); }},
        // To a thread it does not have, so that a wrong answer ends in ESRCH.
        {"SIGABRT to another process", false, false,
         [parent] { return Result(syscall(SYS_tgkill, parent, gettid(), SIGABRT)); }},
        {"mmap executable", false, false, [] {
             void* pages = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return pages == MAP_FAILED ? static_cast<long>(errno) : 0L;
         }},
        {"mprotect executable", false, false, [] {
             void* pages = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (pages == MAP_FAILED) return static_cast<long>(ENOMEM);
             return Result(mprotect(pages, 4096, PROT_READ | PROT_EXEC));
         }},
        // The resident mode looks at an archive by name when a kept index
        // may answer it; only a plain stat(), as an open follows links.
        {"stat a name", false, true, [&] { struct stat status {}; return Result(stat(archive.c_str(), &status)); }},
        {"lstat a name", false, false, [&] { struct stat status {}; return Result(lstat(archive.c_str(), &status)); }},
        {"unlink", false, false, [&] { return Result(unlink(archive.c_str())); }},
        {"dup", false, false, [&] { return Result(dup(input)); }},
        // The FastCGI loop's connections: standard input is the listening
        // socket, which alone may be accepted on.
        {"accept on standard input", false, true, [] {
             const int connection = accept(STDIN_FILENO, nullptr, nullptr);
             if (connection < 0) return static_cast<long>(errno);
             return Result(shutdown(connection, SHUT_WR));
         }},
        {"accept on another socket", false, false, [&] { return Result(accept(other.listener, nullptr, nullptr)); }},
        {"fcntl F_DUPFD", false, false, [&] { return Result(fcntl(input, F_DUPFD, 0)); }},
    };

    const Child child = InChild([&](int out) {
        dup2(pending.listener, STDIN_FILENO);
        if (serving) ConfineToServing({});
        ConfineToAnswering();
        for (const Probe& probe : probes) {
            const std::string line = std::string(probe.name) + "=" + std::to_string(probe.call()) + "\n";
            if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
        }
    });
    close(input);
    close(sink[0]);
    close(sink[1]);

    ASSERT_EQ(child.signal, 0) << child.err;
    ASSERT_EQ(child.exitStatus, 0) << child.err;
    std::string expected;
    for (const Probe& probe : probes) {
        const bool allowed = serving ? probe.serving : probe.answering;
        expected += std::string(probe.name) + "=" + std::to_string(allowed ? 0 : EPERM) + "\n";
    }
    EXPECT_EQ(child.out, expected);
    struct stat status {};
    EXPECT_NE(stat(created.c_str(), &status), 0) << "the confined child created a file";
}

TEST(Sandbox, RefusesWhatAnsweringNeverDoesAndKeepsWhatItDoes) {
    if (!ConfinementBuiltIn()) GTEST_SKIP() << "built without the seccomp filter";
    CheckConfinement(false);
}

// A TCP listener on loopback, on a port the system picks.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
};

long ConnectTo(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const long result = Result(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    close(fd);
    return result;
}

// An answer from an origin: TCP connections, to the origin's port alone
// where the kernel has Landlock's network rules (ABI 4); no other socket,
// still nothing opened or executed.
TEST(Sandbox, FetchingConnectsOnlyToTheOriginsPort) {
    if (!ConfinementBuiltIn()) GTEST_SKIP() << "built without the seccomp filter";
    const Listener origin, other;
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    const bool portRules = abi >= 4;
    const Child child = InChild([&](int out) {
        ConfineToFetching(origin.port);
        const long results[] = {ConnectTo(origin.port), ConnectTo(other.port),
                                Result(socket(AF_INET, SOCK_DGRAM, 0)), Result(socket(AF_UNIX, SOCK_STREAM, 0)),
                                Result(open("/etc/hostname", O_RDONLY))};
        for (const long result : results) {
            const std::string line = std::to_string(result) + "\n";
            if (write(out, line.data(), line.size()) < 0) _exit(2);
        }
    });
    ASSERT_EQ(child.exitStatus, 0) << child.err;
    EXPECT_EQ(child.out, "0\n" + std::to_string(portRules ? EACCES : 0) + "\n" + std::to_string(EPERM) + "\n" +
                             std::to_string(EPERM) + "\n" + std::to_string(kSanitized ? 0 : EPERM) + "\n")
        << "connect to the origin, to another port, a UDP socket, a Unix socket, an open (Landlock ABI " << abi << ")";
}

// A FastCGI worker started for an origin: the serving confinement with the
// fetching rules; without the origin, no connection at all. The files the
// serving rules open read-only stay open to it.
TEST(Sandbox, ServingForAnOriginConnectsOnlyToItsPort) {
    if (!ConfinementBuiltIn()) GTEST_SKIP() << "built without the seccomp filter";
    const Listener origin, other;
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    const bool portRules = abi >= 4;
    for (const bool fetching : {true, false}) {
        const Child child = InChild([&](int out) {
            ConfineToServing({}, fetching ? std::optional<std::uint16_t>(origin.port) : std::nullopt);
            ConfineToFetching(origin.port);  // a request's own confinement adds nothing
            const int file = open("/etc/hostname", O_RDONLY);
            const long results[] = {ConnectTo(origin.port), ConnectTo(other.port),
                                    Result(socket(AF_INET, SOCK_DGRAM, 0)), Result(socket(AF_UNIX, SOCK_STREAM, 0)),
                                    file >= 0 ? 0 : errno};
            for (const long result : results) {
                const std::string line = std::to_string(result) + "\n";
                if (write(out, line.data(), line.size()) < 0) _exit(2);
            }
        });
        ASSERT_EQ(child.exitStatus, 0) << child.err;
        const std::string refused = std::to_string(EPERM) + "\n";
        EXPECT_EQ(child.out, fetching ? "0\n" + std::to_string(portRules ? EACCES : 0) + "\n" + refused + refused + "0\n"
                                      : refused + refused + refused + refused + "0\n")
            << (fetching ? "for an origin" : "for none")
            << ": connect to the origin, to another port, a UDP socket, a Unix socket, an open (Landlock ABI " << abi << ")";
    }
}

// The FastCGI loop's filter also accepts on standard input (the listening
// socket) and opens files read-only, and the ConfineToAnswering of each
// request neither narrows nor widens it.
TEST(Sandbox, ServingAlsoAcceptsAndOpensReadOnly) {
    if (!ConfinementBuiltIn()) GTEST_SKIP() << "built without the seccomp filter";
    CheckConfinement(true);
}

// The filter refuses getrlimit (glibc's prlimit64), so the decoders' budget
// is a quarter of the address-space limit only if the limit was read
// before the filter went on; in CGI mode and in a FastCGI worker alike.
TEST(Sandbox, DecoderBudgetKeepsTheLimitReadBeforeTheFilter) {
    if (!ConfinementBuiltIn()) GTEST_SKIP() << "built without the seccomp filter";
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no cap below 16 GiB";
    for (const bool serving : {false, true}) {
        const Child child = InChild([serving](int out) {
            const rlimit cap{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
            if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
            if (serving) ConfineToServing({});
            ConfineToAnswering();
            rlimit read{};
            const long refused = Result(getrlimit(RLIMIT_AS, &read));
            const std::string found = std::to_string(refused) + " " + std::to_string(DecoderMemoryBudget());
            if (write(out, found.data(), found.size()) != static_cast<ssize_t>(found.size())) _exit(3);
        });
        EXPECT_EQ(child.exitStatus, 0) << child.err;
        EXPECT_EQ(child.out, std::to_string(EPERM) + " " + std::to_string(std::uint64_t{256} << 20))
            << (serving ? "serving" : "answering");
    }
}

// abort() raises SIGABRT with tgkill, which the filter allows for the pid of
// the process that confined itself only: the one the filter compares with.
TEST(Sandbox, AbortStillEndsWithSigabrt) {
    if (!ConfinementBuiltIn()) GTEST_SKIP() << "built without the seccomp filter";
    const Child child = InChild([](int) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        ConfineToAnswering();
        std::abort();
    });
    EXPECT_EQ(child.signal, SIGABRT) << "exit status " << child.exitStatus << ": " << child.err;
}

// A sanitizer report from confined code still ends the run with the report,
// and the leak check at exit still runs.
TEST(Sandbox, SanitizerReportsStillWorkWhenConfined) {
    if (!ConfinementBuiltIn() || !kSanitized) GTEST_SKIP() << "for the sanitized build";

    const Child overflow = InChild([](int) {
        ConfineToAnswering();
        char* volatile bytes = new char[8];
        bytes[8] = 1;
        delete[] bytes;
    });
    EXPECT_NE(overflow.exitStatus, 0);
    EXPECT_EQ(overflow.signal, 0);
    EXPECT_NE(overflow.err.find("heap-buffer-overflow"), std::string::npos) << overflow.err;

    static char* volatile kept = nullptr;
    const Child leak = InChild([](int) {
        ConfineToAnswering();
        kept = new char[100];
        kept = nullptr;
        std::exit(kept == nullptr ? 0 : 1);
    });
    EXPECT_NE(leak.exitStatus, 0);
    EXPECT_NE(leak.err.find("detected memory leaks"), std::string::npos) << leak.err;
}

}  // namespace

namespace {

bool KernelHasLandlock() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

// 0 when `path` opens for reading, else the errno.
long OpenError(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

}  // namespace

// A FastCGI worker confined beneath its archive root opens what is beneath
// it and nothing else: not a file outside, not the system's files, not a
// sibling worker's memory. Without a root (the control) the same opens work.
TEST(Sandbox, ServingReadsOnlyBeneathTheArchiveRoots) {
    if (!KernelHasLandlock()) GTEST_SKIP() << "the kernel has no Landlock";
    fixture::TempDir dir;
    std::filesystem::create_directories(dir / "root" / "sub");
    std::filesystem::create_directories(dir / "outside");
    fixture::WriteFile(dir / "root" / "a.zip", "a");
    fixture::WriteFile(dir / "root" / "sub" / "b.zip", "b");
    fixture::WriteFile(dir / "outside" / "c.zip", "c");

    // A sibling worker, confined the same way, waiting.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t sibling = fork();
    ASSERT_GE(sibling, 0);
    if (sibling == 0) {
        ConfineToServing({(dir / "root").string()});
        [[maybe_unused]] const ssize_t told = write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);

    // Whether each path opens beneath the root, and without one. The
    // sibling's memory is refused either way, since the sibling is not
    // dumpable; Landlock refuses it as well.
    struct Path {
        std::string path;
        bool beneath;
        bool unrooted;
    };
    const std::vector<Path> paths = {
        {(dir / "root" / "a.zip").string(), true, true},
        {(dir / "root" / "sub" / "b.zip").string(), true, true},
        {(dir / "outside" / "c.zip").string(), false, true},
        {"/etc/passwd", false, true},
        {"/proc/" + std::to_string(sibling) + "/mem", false, false},
    };
    for (const bool rooted : {true, false}) {
        const Child child = InChild([&](int out) {
            ConfineToServing(rooted ? std::vector<std::string>{(dir / "root").string()} : std::vector<std::string>{});
            for (const Path& path : paths) {
                const long error = OpenError(path.path);
                const std::string line = path.path + "=" + (error == 0 ? "opens" : "refused") + "\n";
                if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
            }
        });
        ASSERT_EQ(child.exitStatus, 0) << child.err;
        std::string expected;
        for (const Path& path : paths) {
            expected += path.path + "=" + ((rooted ? path.beneath : path.unrooted) ? "opens" : "refused") + "\n";
        }
        EXPECT_EQ(child.out, expected) << (rooted ? "confined beneath the root" : "without a root");
    }
    kill(sibling, SIGKILL);
    waitpid(sibling, nullptr, 0);
}
