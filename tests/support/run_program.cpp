#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text == nullptr ? "" : text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::vector<std::string> CommandLine() {
    std::vector<std::string> command = Words(std::getenv("ZIPCGI_RUNNER"));
    const char* bin = std::getenv("ZIPCGI_BIN");
    command.emplace_back(bin != nullptr && *bin != '\0' ? bin : ZIPCGI_DEFAULT_BIN);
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

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void ExecChild(int outFd, int errFd, std::vector<std::string> command,
                            std::vector<std::string> environment, const RunOptions& options) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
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

// Drains both pipes together, so a child that fills one never blocks. An
// output descriptor of -1 is not drained.
void Drain(int outFd, int errFd, const RunOptions& options, Run& run) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = outFd < 0 ? 1 : 2;
    char buffer[1 << 16];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0 && i == 0) {
                const std::string_view piece(buffer, static_cast<std::size_t>(got));
                run.outSize += piece.size();
                const std::size_t room = options.keepOutput.value_or(std::string::npos) - run.out.size();
                run.out.append(piece.substr(0, room));
                if (options.onOutput) options.onOutput(piece);
            } else if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Standard output as the child left it in a regular file.
void ReadBack(int fd, const RunOptions& options, Run& run) {
    std::string written;
    char buffer[1 << 16];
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

Run RunZipcgi(const std::vector<std::string>& environment, const RunOptions& options) {
    std::vector<std::string> command = CommandLine();
    std::vector<std::string> childEnvironment = environment;
    if (command.size() > 1) {
        for (std::string& variable : RunnerVariables()) childEnvironment.push_back(variable);
    }

    int out[2];
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe");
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
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        close(out[0]);
        close(err[0]);
        ExecChild(out[1], err[1], command, childEnvironment, options);
    }
    close(out[1]);
    close(err[1]);

    Run run;
    const bool toFile = options.output == RunOptions::Output::File;
    Drain(toFile ? -1 : out[0], err[0], options, run);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    if (toFile) {
        ReadBack(out[0], options, run);
        close(out[0]);
    }
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.maxRssKiB = usage.ru_maxrss;
    return run;
}

bool WindowsPathStyle() {
    const char* style = std::getenv("ZIPCGI_PATH_STYLE");
    return style != nullptr && std::string(style) == "windows";
}

std::string ProgramPath(const std::filesystem::path& path) {
    if (!WindowsPathStyle()) return path.string();
    std::string windows = "Z:" + path.string();
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    return windows;
}

std::string WithoutDate(const std::string& response) {
    static const std::regex date(
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [^\r\n]*\r\n");
    std::smatch match;
    // Only the header can hold the Date line; the body may be anything.
    const std::string head = response.substr(0, response.find("\n\n") + 2);
    if (!std::regex_search(head, match, date)) return response;
    return response.substr(0, static_cast<std::size_t>(match.position(0))) + "Date: DATE\r\n" +
           response.substr(static_cast<std::size_t>(match.position(0) + match.length(0)));
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zipcgi-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace fixture
