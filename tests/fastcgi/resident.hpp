// One resident program in FastCGI mode for a test: started as a FastCGI
// process manager starts it, and ended with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_program.hpp"

namespace fixture {

// The program started as a FastCGI process manager starts it: standard
// input a listening socket, an environment of its own that no request sees.
// The socket listens before the program starts, so a request may be sent at
// once: it waits in the backlog until the program accepts it.
class Resident {
public:
    Resident(const std::filesystem::path& socket, const std::filesystem::path& errors) : socket_(socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 16) != 0) {
            throw std::runtime_error("cannot listen on " + socket.string());
        }
        const std::string program = fixture::ProgramFile();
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
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            // AddressSanitizer keeps freed memory back (256 MiB by default)
            // to catch late uses; a small quarantine is full well before
            // the warm-up ends, so growth after it is the program's own.
            // (The plain program does not read the variable.)
            char* const envp[] = {const_cast<char*>("TZ=UTC"), const_cast<char*>("ASAN_OPTIONS=quarantine_size_mb=16"),
                                  nullptr};
            execve(argv[0], argv, envp);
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

    const std::string& socket() const { return socket_; }

    // Still running: it has not ended, nor been replaced (no process
    // manager here would start another).
    bool Alive() const {
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }

    long RssKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return -1;
    }

    std::vector<std::string> Descriptors() const {
        std::vector<std::string> open;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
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

// The descriptors once the last connection is gone: libfcgi ends one by
// reading until the client has closed its end too, which may come a moment
// after the client has its answer. A leak never goes away; this waits two
// seconds at most.
inline std::vector<std::string> DescriptorsOnceIdle(const Resident& resident) {
    std::vector<std::string> open = resident.Descriptors();
    for (int tries = 0; tries < 200 && open.size() > 3; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open = resident.Descriptors();
    }
    return open;
}

}  // namespace fixture
