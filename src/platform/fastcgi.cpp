#include "platform/fastcgi.hpp"

#include <csignal>
#include <cstddef>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include <fcgiapp.h>

#include "platform/fastcgi_records.hpp"
#include "platform/output.hpp"
#include "platform/sandbox.hpp"

namespace {

// The request's FCGI_STDOUT stream. Small pieces (the header lines, a small
// page) gather in libfcgi's buffer, which frames them into records; a piece
// that does not fit goes, after whatever the buffer holds, straight to the
// connection in records of up to 64 KiB (fastcgi_records.hpp). The whole
// archive comes here in 1 MiB pieces, read from the file: records can only
// promise bytes that are in hand, and a file that shrinks while it is sent
// must end the answer early, as in CGI mode, not break the stream.
class StreamSink final : public OutputSink {
public:
    // ipcFd is below the line of FCGX_Request that libfcgi's header keeps
    // to itself, but it is the request's connection, the same field since
    // libfcgi 2.4.0.
    explicit StreamSink(FCGX_Request& request)
        : stream_(request.out),
          errors_(request.err),
          connection_(request.ipcFd),
          requestId_(static_cast<unsigned>(request.requestId)) {}

    bool Write(std::string_view bytes) override {
        if (bytes.size() <= static_cast<std::size_t>(stream_->stop - stream_->wrNext)) {
            return FCGX_PutStr(bytes.data(), static_cast<int>(bytes.size()), stream_) == static_cast<int>(bytes.size());
        }
        // What libfcgi's buffer holds goes first.
        if (FCGX_FFlush(stream_) != 0 || FCGX_GetError(stream_) != 0) return false;
        // On failure the connection's sending side is shut: libfcgi's
        // closing records then fail as well, and it closes the connection.
        return fastcgi::WriteStdoutRecords(connection_, requestId_, bytes);
    }

    // No end record may follow: with the connection shut, libfcgi's closing
    // records fail and it closes the connection, which the server reports
    // as a broken answer.
    void Abandon() override { shutdown(connection_, SHUT_RDWR); }

    void LogLine(std::string_view line) override {
        FCGX_PutStr(line.data(), static_cast<int>(line.size()), errors_);
        FCGX_FFlush(errors_);
    }

private:
    FCGX_Stream* stream_;
    FCGX_Stream* errors_;
    int connection_;
    unsigned requestId_;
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
        StreamSink sink(request);
        SetOutputSink(&sink);
        answer(request.envp);
        SetOutputSink(nullptr);
        // Ends the request (FCGI_END_REQUEST, status 0) and closes its
        // connection unless the server keeps it for the next one.
        FCGX_Finish_r(&request);
    }
}
