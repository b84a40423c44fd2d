// The process tests' runner in FastCGI mode: sends one request, its own
// environment as the parameters, to the program listening on a Unix socket,
// passes FCGI_STDOUT on to standard output as it arrives and FCGI_STDERR to
// standard error, and exits with the application's status. Any record that
// is not well formed (tests/support/fastcgi_client.cpp checks them), or an
// answer without its end, is an error on standard error and status 1.
//
//     fastcgi_request SOCKET [ignored...]
//
// (The test support puts the program's path last; the resident program is
// already running.) cgi-fcgi, libfcgi's own bridge, cannot be the runner:
// it reads a record header that arrives in two pieces into the wrong place
// and gives up (status 253), which any answer in records larger than its
// 8 KiB reads can make happen.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi_client.hpp"

namespace {

void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = write(fd, bytes.data(), bytes.size());
        if (wrote > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, -1);
        } else {
            throw std::runtime_error("cannot write to descriptor " + std::to_string(fd));
        }
    }
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    if (argc < 2) {
        std::fputs("usage: fastcgi_request SOCKET [ignored...]\n", stderr);
        return 2;
    }
    std::vector<std::string> environment;
    for (char** variable = envp; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    try {
        const fixture::FastCgiAnswer answer =
            fixture::AskFastCgi(argv[1], environment, [](std::string_view piece) { WriteAll(STDOUT_FILENO, piece); });
        WriteAll(STDERR_FILENO, answer.err);
        if (!answer.ended) throw std::runtime_error("the connection ended before FCGI_END_REQUEST");
        if (answer.protocolStatus != 0) {
            throw std::runtime_error("protocol status " + std::to_string(answer.protocolStatus));
        }
        return answer.appStatus;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fastcgi_request: %s\n", error.what());
        return 1;
    }
}
