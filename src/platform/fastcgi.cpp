#include "platform/fastcgi.hpp"

#include <climits>
#include <csignal>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include <fcgiapp.h>

#include "platform/output.hpp"
#include "platform/sandbox.hpp"

namespace {

// The request's FCGI_STDOUT stream; libfcgi frames it into records.
class StreamSink final : public OutputSink {
public:
    explicit StreamSink(FCGX_Stream* stream) : stream_(stream) {}

    bool Write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const int piece = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
            if (FCGX_PutStr(bytes.data(), piece, stream_) != piece) return false;
            bytes.remove_prefix(static_cast<std::size_t>(piece));
        }
        return true;
    }

private:
    FCGX_Stream* stream_;
};

}  // namespace

bool StartedAsFastCgi() {
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

void ServeFastCgi(void (*answer)(const char* const* environment)) {
    if (FCGX_Init() != 0) return;
    // A server that drops a connection mid-answer must cost that answer
    // only: the write fails (EPIPE) instead of ending the process. (libfcgi
    // installs a handler that does nothing; this does not depend on it.)
    std::signal(SIGPIPE, SIG_IGN);
    FCGX_Request request;
    if (FCGX_InitRequest(&request, STDIN_FILENO, 0) != 0) return;
    ConfineToServing();
    while (FCGX_Accept_r(&request) >= 0) {
        StreamSink sink(request.out);
        SetOutputSink(&sink);
        answer(request.envp);
        SetOutputSink(nullptr);
        // Ends the request (FCGI_END_REQUEST, status 0) and closes its
        // connection unless the server keeps it for the next one.
        FCGX_Finish_r(&request);
    }
}
