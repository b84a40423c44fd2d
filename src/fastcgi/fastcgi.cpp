#include "fastcgi/fastcgi.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi/reader.hpp"
#include "fastcgi/records.hpp"
#include "fastcgi/workers.hpp"
#include "platform/output.hpp"
#include "platform/sandbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The process's own variables (a request's are not read here).
struct Settings {
    fastcgi::Pool pool;
    unsigned requestsPerWorker = 10000;
    milliseconds requestTimeout{10000};  // for a request's records to arrive
    milliseconds sendTimeout{30000};     // for an answer to make progress
    std::vector<std::string> roots;      // beneath which archives are read
    bool rootsGiven = false;             // ZIPCGI_ARCHIVE_ROOTS is set, even to nothing
};

// A whole number from the variable `name`, or `fallback` when it is unset
// or not a number in [least, most] (said on standard error).
unsigned long Number(const char* name, unsigned long fallback, unsigned long least, unsigned long most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text == '-' || value < least || value > most) {
        std::fprintf(stderr, "zipcgi: %s=%s is not a number from %lu to %lu; using %lu\n", name, text, least, most,
                     fallback);
        return fallback;
    }
    return value;
}

Settings ReadSettings() {
    Settings settings;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned long defaultWorkers = cores > 0 ? static_cast<unsigned long>(cores) : 1;
    settings.pool.workers = static_cast<unsigned>(Number("ZIPCGI_FCGI_WORKERS", defaultWorkers, 1, 4096));
    settings.pool.most = static_cast<unsigned>(
        Number("ZIPCGI_FCGI_MAX_WORKERS", std::max(256UL, 4UL * settings.pool.workers), settings.pool.workers, 65535));
    settings.requestsPerWorker = static_cast<unsigned>(Number("ZIPCGI_FCGI_MAX_REQUESTS", 10000, 1, 1UL << 31));
    // Seconds; 0 waits without limit.
    settings.requestTimeout = std::chrono::seconds(Number("ZIPCGI_FCGI_REQUEST_TIMEOUT", 10, 0, 86400));
    settings.sendTimeout = std::chrono::seconds(Number("ZIPCGI_FCGI_SEND_TIMEOUT", 30, 0, 86400));
    // Folders separated by ':', as in PATH.
    if (const char* roots = std::getenv("ZIPCGI_ARCHIVE_ROOTS"); roots != nullptr) {
        settings.rootsGiven = true;
        std::string_view rest = roots;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (const std::string_view root = rest.substr(0, colon); !root.empty()) settings.roots.emplace_back(root);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return settings;
}

// Milliseconds left until `deadline` for poll: at least 0, and -1 for no
// limit.
int Left(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

std::optional<Clock::time_point> After(milliseconds limit) {
    if (limit.count() == 0) return std::nullopt;
    return Clock::now() + limit;
}

// One connection from the web server, non-blocking, closed exactly once.
class Connection {
public:
    Connection(int fd, const Settings& settings)
        : fd_(fd), settings_(settings), reader_(settings.pool.most) {}
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Answers request after request until the connection ends or `most`
    // have been answered; returns how many were.
    unsigned Serve(void (*answer)(const char* const*), unsigned most);

    int fd() const { return fd_; }
    fastcgi::RequestReader& reader() { return reader_; }
    const Settings& settings() const { return settings_; }

    // Sends whole records, waiting for room up to the send time limit.
    bool Send(std::string_view records);

    // Reads what has arrived into the reader, without waiting: how many
    // bytes did.
    std::size_t ReadArrived();
    // The server has closed its side: nothing more will arrive.
    bool ended() const { return ended_; }

private:
    // Reads until a request is whole; false when the connection must end.
    bool ReadRequest();
    // Ends the connection after a refusal: what the server sends still is
    // read for a moment, so that its unread bytes do not reset the
    // connection before our last records arrive.
    void Linger();

    int fd_;
    const Settings& settings_;
    fastcgi::RequestReader reader_;
    bool ended_ = false;  // the server closed its side
};

bool Connection::Send(std::string_view records) {
    const auto wait = [this] {
        return WaitForRoom(fd_, Left(After(settings_.sendTimeout))) ? fastcgi::Wait::kRetry : fastcgi::Wait::kFail;
    };
    return fastcgi::WriteRecords(fd_, records, wait);
}

std::size_t Connection::ReadArrived() {
    std::size_t arrived = 0;
    while (!ended_) {
        const std::span<char> space = reader_.Space();
        if (space.empty()) break;
        const ssize_t got = read(fd_, space.data(), space.size());
        if (got > 0) {
            reader_.Received(static_cast<std::size_t>(got));
            arrived += static_cast<std::size_t>(got);
            // Less than there was room for: nothing more has arrived.
            if (static_cast<std::size_t>(got) < space.size()) break;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended_ = true;
    }
    return arrived;
}

bool Connection::ReadRequest() {
    const auto deadline = After(settings_.requestTimeout);
    std::string replies;
    while (true) {
        const fastcgi::RequestReader::Step step = reader_.Next(replies);
        if (!replies.empty() && !Send(replies)) return false;
        replies.clear();
        if (step == fastcgi::RequestReader::Step::kRequest) return true;
        if (step == fastcgi::RequestReader::Step::kClose) {
            Linger();
            return false;
        }
        // The records have usually arrived with the connection: read
        // first, and wait only when nothing had.
        if (ReadArrived() > 0) continue;
        if (ended_) return false;
        pollfd input{fd_, POLLIN, 0};
        const int ready = poll(&input, 1, Left(deadline));
        if (ready == 0) return false;  // too slow: the connection is dropped
        if (ready < 0 && errno != EINTR) return false;
    }
}

void Connection::Linger() {
    shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + milliseconds(500);
    char discard[4096];
    for (pollfd input{fd_, POLLIN, 0}; poll(&input, 1, Left(deadline)) > 0;) {
        if (read(fd_, discard, sizeof discard) <= 0) break;
    }
}

// The request's FCGI_STDOUT stream. Small pieces (the header lines, a
// small page) gather here and go out with the request's end records in one
// write; larger ones go straight to the connection in records of up to
// 64 KiB (fastcgi/records.hpp). The whole archive comes here in 1 MiB
// pieces, read from the file: records can only promise bytes that are in
// hand, and a file that shrinks while it is sent must end the answer early,
// as in CGI mode, not break the stream.
class RequestSink final : public OutputSink {
public:
    explicit RequestSink(Connection& connection)
        : connection_(connection), requestId_(connection.reader().requestId()) {}

    bool Write(std::string_view bytes) override {
        if (state_ != State::kGoing) return false;
        if (pending_.size() + bytes.size() <= kGathered) {
            pending_.append(bytes);
            return true;
        }
        if (!Put(pending_)) return false;
        pending_.clear();
        if (bytes.size() <= kGathered) {
            pending_.append(bytes);
            return true;
        }
        return Put(bytes);
    }

    // The request ends here, short of what its header promised, as a CGI
    // run that exits there: what was written goes out, then the end records,
    // and the connection closes. The server sees fewer bytes than the
    // Content-Length it passed on, and closes its client's connection
    // (nginx does so only on an end record, not on a connection that just
    // ends).
    void Abandon() override {
        if (state_ == State::kGoing) {
            Finish();
            shutdown(connection_.fd(), SHUT_RDWR);
        }
        state_ = State::kBroken;
    }

    // The line goes to the server's error log as the request's
    // FCGI_STDERR stream, at once.
    void LogLine(std::string_view line) override {
        if (state_ == State::kBroken || line.empty()) return;
        line = line.substr(0, fastcgi::kMaxRecordContent);
        if (connection_.Send(fastcgi::Record(fastcgi::kStderr, requestId_, line))) loggedErrors_ = true;
    }

    // Ends the request's streams and the request; false when the
    // connection cannot go on.
    bool Finish() {
        if (state_ == State::kBroken) return false;
        std::string end;
        if (state_ == State::kGoing && !pending_.empty()) end = fastcgi::Record(fastcgi::kStdout, requestId_, pending_);
        end += fastcgi::Record(fastcgi::kStdout, requestId_, {});
        if (loggedErrors_) end += fastcgi::Record(fastcgi::kStderr, requestId_, {});
        end += fastcgi::EndRequest(requestId_, 0, fastcgi::kRequestComplete);
        return connection_.Send(end);
    }

private:
    enum class State { kGoing, kAborted, kBroken };
    static constexpr std::size_t kGathered = fastcgi::kMaxRecordContent;

    bool Put(std::string_view bytes) {
        if (bytes.empty()) return true;
        // The server may have asked to stop while the last piece went out.
        connection_.ReadArrived();
        if (connection_.reader().AbortArrived()) {
            state_ = State::kAborted;
            return false;
        }
        const fastcgi::Written written =
            fastcgi::WriteStdoutRecords(connection_.fd(), requestId_, bytes, [this] { return WaitWhileFull(); });
        if (written == fastcgi::Written::kStopped) state_ = State::kAborted;
        if (written == fastcgi::Written::kFailed) state_ = State::kBroken;
        return written == fastcgi::Written::kAll;
    }

    // The connection is full: waits for room, up to the send time limit,
    // and meanwhile reads what the server sends, for its
    // FCGI_ABORT_REQUEST.
    fastcgi::Wait WaitWhileFull() {
        const auto deadline = After(connection_.settings().sendTimeout);
        while (true) {
            bool readable = false;
            const bool canRead = !connection_.reader().Space().empty() && !connection_.ended();
            if (!WaitForRoom(connection_.fd(), Left(deadline), canRead ? &readable : nullptr)) {
                return fastcgi::Wait::kFail;
            }
            if (!readable) return state_ == State::kAborted ? fastcgi::Wait::kFinish : fastcgi::Wait::kRetry;
            connection_.ReadArrived();
            if (connection_.reader().AbortArrived()) state_ = State::kAborted;
        }
    }

    Connection& connection_;
    unsigned requestId_;
    State state_ = State::kGoing;
    bool loggedErrors_ = false;
    std::string pending_;
};

unsigned Connection::Serve(void (*answer)(const char* const*), unsigned most) {
    unsigned answered = 0;
    while (answered < most && ReadRequest()) {
        RequestSink sink(*this);
        SetOutputSink(&sink);
        answer(reader_.environment());
        SetOutputSink(nullptr);
        ++answered;
        if (!sink.Finish() || !reader_.keepConnection()) break;
        reader_.Answered();
    }
    return answered;
}

// The next connection on the listening socket (standard input), or -1 when
// there will be none, or when this worker has waited a while and is not
// needed (the rush it was started for is over).
int Accept(const fastcgi::Worker& worker) {
    while (true) {
        // A worker beyond those kept waits a second at a time, then asks
        // whether it is still needed.
        pollfd listening{STDIN_FILENO, POLLIN, 0};
        if (worker.Extra() && poll(&listening, 1, 1000) == 0) {
            if (worker.Surplus()) return -1;
            continue;
        }
        const int fd = accept4(STDIN_FILENO, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // A listening socket handed over non-blocking: another worker took
        // the connection first.
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            poll(nullptr, 0, 100);  // out of descriptors or memory for now
            continue;
        }
        return -1;
    }
}

void ServeAsWorker(void (*answer)(const char* const*), const Settings& settings, fastcgi::Worker& worker) {
    unsigned answered = 0;
    while (answered < settings.requestsPerWorker) {
        worker.Waiting();
        const int fd = Accept(worker);
        if (fd < 0) return;
        worker.Busy();
        Connection connection(fd, settings);
        answered += connection.Serve(answer, settings.requestsPerWorker - answered);
        if (worker.Surplus()) return;
    }
}

}  // namespace

bool StartedAsFastCgi() {
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

void ServeFastCgi(void (*answer)(const char* const* environment)) {
    const Settings settings = ReadSettings();
    // A server that drops a connection mid-answer must cost that answer
    // only: the write fails (EPIPE) instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!CheckServingConfinement(settings.roots, settings.rootsGiven)) return;
    fastcgi::Worker worker;
    if (!RunWorkers(settings.pool, worker)) return;
    ConfineToServing(settings.roots);
    ServeAsWorker(answer, settings, worker);
}
