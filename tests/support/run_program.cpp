#include "run_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#ifndef ZIPCGI_DEFAULT_BIN
#error "ZIPCGI_DEFAULT_BIN must name the built program"
#endif

namespace fixture {
namespace {

using Clock = std::chrono::steady_clock;

// Null, from an unset variable, gives no words, just as an empty string does. Whitespace always
// separates, as quotes have no special meaning.
std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text == nullptr ? "" : text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The child gets no PATH of its own, so a bare command word is found in
// the test's.
std::string InPath(const std::string& word) {
    if (word.find('/') != std::string::npos) return word;
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string folder; std::getline(path, folder, ':');) {
        // An empty element of PATH means the current folder: ":/usr/bin" tries "./word" first.
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + word;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return word;
}

// A command given in the options is used as it stands, without the PATH lookup. Otherwise a runner
// of "valgrind -q" gives three words: the path found for valgrind, "-q" and the program file.
std::vector<std::string> CommandLine(const RunOptions& options) {
    if (!options.command.empty()) return options.command;
    std::vector<std::string> command = Words(std::getenv("ZIPCGI_RUNNER"));
    if (!command.empty()) command.front() = InPath(command.front());
    command.push_back(ProgramFile());
    return command;
}

// A runner such as an emulator may need some of the test's own variables
// (ZIPCGI_RUNNER_KEEP names them); the program itself gets only the list.
std::vector<std::string> RunnerVariables() {
    std::vector<std::string> kept;
    for (const std::string& name : Words(std::getenv("ZIPCGI_RUNNER_KEEP"))) {
        if (const char* value = std::getenv(name.c_str())) kept.push_back(name + "=" + value);
    }
    return kept;
}

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged. The null at the end is how execve finds the end of a list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void ExecChild(int inFd, int outFd, int errFd, std::vector<std::string> command,
                            std::vector<std::string> environment, const RunOptions& options) {
    // The test ignores SIGPIPE while it writes standard input; the program
    // gets the default, as from a web server.
    std::signal(SIGPIPE, SIG_DFL);
    dup2(inFd >= 0 ? inFd : open("/dev/null", O_RDONLY), 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (options.addressSpaceLimit) {
        const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
        setrlimit(RLIMIT_AS, &limit);
    }
    std::vector<char*> argv = Pointers(command);
    std::vector<char*> envp = Pointers(environment);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Drains both pipes together, so a child that fills one never blocks, until
// both have ended and the child has exited (childFd, a pidfd, says so), or
// until the deadline. An output descriptor of -1 is not drained; none is
// closed. False when the deadline came first.
bool Drain(int& inFd, int outFd, int errFd, int childFd, Clock::time_point deadline, const RunOptions& options,
           Run& run) {
    pollfd fds[4] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {childFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = outFd < 0 ? 2 : 3;
    const std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
    const auto endInput = [&] {
        if (inFd >= 0) close(inFd);
        inFd = fds[3].fd = -1;
    };
    if (inFd >= 0 && input.empty() && !options.holdInputOpen) endInput();
    char buffer[1 << 16];
    while (open > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Once all is written, a held pipe is only kept, not watched.
        fds[3].fd = run.inputWritten < input.size() ? inFd : -1;
        if (poll(fds, 4, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll");
        }
        if (fds[3].fd >= 0 && fds[3].revents != 0) {
            const ssize_t wrote = write(inFd, input.data() + run.inputWritten, input.size() - run.inputWritten);
            if (wrote > 0) run.inputWritten += static_cast<std::uint64_t>(wrote);
            // EPIPE: the child has closed standard input, or ended.
            if (wrote < 0 && errno != EINTR && errno != EAGAIN) endInput();
            if (run.inputWritten == input.size() && !options.holdInputOpen) endInput();
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            fds[2].fd = -1;
            --open;
            endInput();
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0 && i == 0) {
                const std::string_view piece(buffer, static_cast<std::size_t>(got));
                run.outSize += piece.size();
                const std::size_t room = options.keepOutput.value_or(std::string::npos) - run.out.size();
                run.out.append(piece.substr(0, room));
                if (options.onOutput) options.onOutput(piece);
                if (options.stopAfter && run.outSize >= *options.stopAfter) {
                    run.stopped = true;
                    return true;
                }
            } else if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// Standard output as the child left it in a regular file.
void ReadBack(int fd, const RunOptions& options, Run& run) {
    std::string written;
    char buffer[1 << 16];
    // pread keeps its own position. The descriptors share one file offset, which the child's
    // writes have moved, so a plain read would not start at the beginning.
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) break;
        written.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    run.outSize = written.size();
    run.out = written.substr(0, options.keepOutput.value_or(std::string::npos));
    if (options.onOutput) options.onOutput(written);
}

}  // namespace

double TimeScale() {
    // A whole number, as ctest's arithmetic takes only those; anything else
    // is ignored there and here.
    if (const char* scale = std::getenv("ZIPCGI_TIME_SCALE"); scale != nullptr && *scale != '\0') {
        char* end = nullptr;
        const long factor = std::strtol(scale, &end, 10);
        // "3" is taken; "2.5", "0" and "-1" are not, and fall through to the runner's default.
        if (*end == '\0' && factor > 0) return static_cast<double>(factor);
    }
    const char* runner = std::getenv("ZIPCGI_RUNNER");
    return runner != nullptr && *runner != '\0' ? 10 : 1;
}

namespace {

Run RunOnce(const std::vector<std::string>& environment, const RunOptions& options) {
    std::vector<std::string> command = CommandLine(options);
    std::vector<std::string> childEnvironment = environment;
    if (command.size() > 1 && options.command.empty()) {
        for (std::string& variable : RunnerVariables()) childEnvironment.push_back(variable);
    }
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        options.timeLimit.value_or(kDefaultTimeLimit) * TimeScale());

    int out[2];
    int err[2];
    int in[2] = {-1, -1};
    if (pipe(err) != 0) throw std::runtime_error("pipe");
    if (options.input) {
        if (pipe(in) != 0 || fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe for standard input");
        }
        // A child that stops reading makes a write fail with EPIPE, not
        // end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }
    if (options.output == RunOptions::Output::File) {
        FILE* file = std::tmpfile();
        if (file == nullptr) throw std::runtime_error("tmpfile");
        out[0] = dup(fileno(file));
        out[1] = dup(fileno(file));
        std::fclose(file);
    } else if (options.output == RunOptions::Output::Socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0) throw std::runtime_error("socketpair");
    } else if (pipe(out) != 0) {
        throw std::runtime_error("pipe");
    }
    if (options.append && fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_APPEND) != 0) {
        throw std::runtime_error("fcntl O_APPEND");
    }
    if (options.nonBlocking && fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot make standard output non-blocking");
    }
    const auto started = Clock::now();
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        close(out[0]);
        close(err[0]);
        if (in[1] >= 0) close(in[1]);
        ExecChild(in[0], out[1], err[1], command, childEnvironment, options);
    }
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) close(in[0]);
    // glibc 2.36's <sys/pidfd.h> cannot be used from C++ (no extern "C").
    const int childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (childFd < 0) {
        kill(child, SIGKILL);
        throw std::runtime_error("pidfd_open");
    }

    Run run;
    const bool toFile = options.output == RunOptions::Output::File;
    run.timedOut = !Drain(in[1], toFile ? -1 : out[0], err[0], childFd, started + limit, options, run);
    if (in[1] >= 0) close(in[1]);
    // Only the program is ended, by its own id; it cannot have reused it,
    // as it is not yet waited for.
    if (run.timedOut || run.stopped) kill(child, SIGKILL);
    close(childFd);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // After a timeout, the pipes may still be held open by a process that
    // the program started; that is not waited for.
    if (toFile) ReadBack(out[0], options, run);
    close(out[0]);
    close(err[0]);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.maxRssKiB = usage.ru_maxrss;
    if (run.timedOut) {
        ADD_FAILURE() << Joined(command) << " ran past its time limit of " << limit.count()
                      << " ms and was killed.\nStandard output so far (" << run.outSize
                      << " bytes):\n" << run.out.substr(0, 2000) << "\nStandard error so far:\n"
                      << run.err.substr(0, 2000);
    }
    return run;
}

// A run that never reached the program: it exited non-zero, wrote nothing,
// and the runner said on standard error that it could not start it, in
// words it has for that (ZIPCGI_RUNNER_START_FAILURE, an extended regular
// expression).
bool NeverStarted(const Run& run) {
    if (run.timedOut || run.signal != 0 || run.exitStatus <= 0 || run.outSize != 0) return false;
    const char* pattern = std::getenv("ZIPCGI_RUNNER_START_FAILURE");
    return pattern != nullptr && *pattern != '\0' && std::regex_search(run.err, std::regex(pattern, std::regex::extended));
}

}  // namespace

Run RunZipcgi(const std::vector<std::string>& environment, const RunOptions& options) {
    Run run = RunOnce(environment, options);
    if (NeverStarted(run)) {
        // Once more, and said in the test's output; a program that fails
        // fails on its own terms, and a second failed start stands.
        std::printf("run_program: the runner did not start the program (exit status %d); started once more. "
                    "Its standard error:\n%s\n",
                    run.exitStatus, run.err.c_str());
        std::fflush(stdout);
        run = RunOnce(environment, options);
    }
    return run;
}

std::string ProgramFile() {
    const char* bin = std::getenv("ZIPCGI_BIN");
    return bin != nullptr && *bin != '\0' ? bin : ZIPCGI_DEFAULT_BIN;
}

bool WindowsPathStyle() {
    const char* style = std::getenv("ZIPCGI_PATH_STYLE");
    return style != nullptr && std::string(style) == "windows";
}

std::string ProgramPath(const std::filesystem::path& path) {
    if (!WindowsPathStyle()) return path.string();
    // The drive goes straight before the path, so an absolute path is needed to get one starting
    // with Z:\.
    std::string windows = "Z:" + path.string();
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    return windows;
}

std::string WithoutDate(const std::string& response) {
    static const std::string kHttpDate =
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT";
    // Each line keeps its own line end: the classic Date line's is CR LF.
    static const std::regex lines[] = {std::regex("\nLast-Modified: " + kHttpDate + "(\r?\n)"),
                                       std::regex("\nETag: \"[0-9a-f-]+\"(\r?\n)"),
                                       std::regex("\nDate: " + kHttpDate + "(\r?\n)")};
    // Paired by index with the patterns above, so both lists must keep the same order.
    static const std::string placeholders[] = {"\nLast-Modified: DATE", "\nETag: TAG", "\nDate: DATE"};
    // Only the header can hold these lines; the body may be anything.
    const std::size_t headEnd = response.find("\n\n");
    if (headEnd == std::string::npos) return response;
    // The added newline lets a pattern match the very first line too. For "A: b\n\nbody", headEnd
    // is 4 and head becomes "\nA: b\n"; the return then joins "A: b\n" and "\nbody".
    std::string head = "\n" + response.substr(0, headEnd + 1);
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        std::smatch match;
        if (!std::regex_search(head, match, lines[i])) continue;
        // The line end is the last group, whose number varies: 3 for the dated lines, 1 for ETag.
        // The right side is complete before head changes, which matters because match refers into
        // head.
        head = head.substr(0, static_cast<std::size_t>(match.position(0))) + placeholders[i] + match[match.size() - 1].str() +
               head.substr(static_cast<std::size_t>(match.position(0) + match.length(0)));
    }
    return head.substr(1) + response.substr(headEnd + 1);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zipcgi-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form reports file system errors instead of throwing them, as an exception
    // leaving a destructor would end the test program.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace fixture
