#include "fastcgi/fastcgi.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "archive/index_cache.hpp"
#include "archive/decoder_memory.hpp"
#include "fastcgi/fiber.hpp"
#include "fastcgi/reader.hpp"
#include "fastcgi/records.hpp"
#include "fastcgi/settings.hpp"
#include "archive/seek_points.hpp"
#include "fastcgi/workers.hpp"
#include "origin/origin.hpp"
#include "platform/output.hpp"
#include "platform/sandbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using fastcgi::Settings;

std::optional<Clock::time_point> After(milliseconds limit) {
    if (limit.count() == 0) return std::nullopt;
    return Clock::now() + limit;
}

class Connection;

// One worker's event loop: its connections, the answers under way, and the
// listening socket while it takes more.
class Loop {
public:
    Loop(const Settings& settings, void (*answer)(const char* const*), int epoll)
        : settings_(settings), answer_(answer), epoll_(epoll) {}

    // Serves until the worker has answered its number of requests and its
    // last connection has ended.
    void Run();

    const Settings& settings() const { return settings_; }
    void Answer(const char* const* environment) const { answer_(environment); }
    int epoll() const { return epoll_; }
    // New requests are no longer begun: the worker ends once its
    // connections have.
    bool draining() const { return answered_ >= settings_.requestsPerWorker || stopped_; }

    // An answer may begin (within the bound on answers under way); it
    // counts towards the worker's requests.
    bool BeginAnswer() {
        if (answers_ >= settings_.maxAnswers) return false;
        ++answers_;
        ++answered_;
        return true;
    }
    void EndAnswer() { --answers_; }

private:
    void Accept();
    void UpdateListening(Clock::time_point now);
    // Answers waiting for decoder memory try again, in the order their
    // connections came: some was given back, or `timely`, their time may
    // be over.
    void WakeForMemory(bool timely);
    // Answers waiting for the origin look whether their transfer moved.
    void WakeForOrigin();

    const Settings& settings_;
    void (*answer_)(const char* const*);
    int epoll_;
    std::vector<std::unique_ptr<Connection>> connections_;
    unsigned answers_ = 0;   // under way
    unsigned answered_ = 0;  // begun by this worker
    bool stopped_ = false;   // the listening socket failed
    bool listening_ = false;
    Clock::time_point acceptPausedUntil_{};
    std::uint64_t releasesSeen_ = 0;  // of decoder memory, at the last wake-up
};

// The request's FCGI_STDOUT stream, put into its connection's queue as
// records. Small pieces (the header lines, a small page) gather here and
// become one record, which goes out with the request's end records in one
// write; larger ones become records of up to 64 KiB (fastcgi/records.hpp).
// When the connection holds its bound of output, the answer waits (its
// fiber yields to the loop) until the connection has taken some: a client
// that does not read costs that memory, not the worker.
class RequestSink final : public OutputSink {
public:
    RequestSink(Connection& connection, unsigned requestId) : connection_(connection), requestId_(requestId) {}

    bool Write(std::string_view bytes) override;

    // The request ends here, short of what its header promised, as a CGI
    // run that exits there: what was written goes out, then the end records,
    // and the connection closes. The server sees fewer bytes than the
    // Content-Length it passed on, and closes its client's connection
    // (nginx does so only on an end record, not on a connection that just
    // ends).
    void Abandon() override;

    // The line goes to the server's error log as the request's
    // FCGI_STDERR stream.
    void LogLine(std::string_view line) override;

    // The server asked to stop (FCGI_ABORT_REQUEST), or the connection is
    // lost: no more is written, and a waiting answer goes on to its end.
    void Stop(bool lost);

    // Ends the request's streams and the request; false when the
    // connection cannot go on.
    bool Finish();

    bool going() const { return state_ == State::kGoing; }
    // Waiting for room in the connection's queue.
    bool waiting() const { return waiting_; }

private:
    enum class State { kGoing, kAborted, kBroken };
    static constexpr std::size_t kGathered = fastcgi::kMaxRecordContent;

    bool Emit(std::string_view bytes);
    bool WaitForRoom();

    Connection& connection_;
    unsigned requestId_;
    State state_ = State::kGoing;
    bool waiting_ = false;
    bool finished_ = false;
    bool loggedErrors_ = false;
    std::string pending_;
};

// An answer under way: its sink, its own output state and its fiber.
struct Answer {
    Answer(Loop& loop, Connection& connection, unsigned requestId, const char* const* environment)
        : sink(connection, requestId),
          output{&sink, false},
          fiber([&loop, environment] { loop.Answer(environment); }) {}

    RequestSink sink;
    OutputState output;
    fastcgi::Fiber fiber;
    bool started = false;
    // Its decoder's memory did not fit beneath the worker's bound: it waits
    // for memory to be given back, until the deadline (set at its first
    // wait: an answer waits that long in all).
    bool memoryWaiting = false;
    std::uint64_t releasesSeen = 0;
    std::optional<Clock::time_point> memoryDeadline;
    // It waits for its transfer from the origin to move (*originProgress
    // to change), or for a look at its time limits at originWake.
    bool originWaiting = false;
    const std::uint64_t* originProgress = nullptr;
    std::uint64_t originSeen = 0;
    Clock::time_point originWake{};
};

// One connection from the web server, non-blocking, closed exactly once:
// the records it sends, read as they arrive; the output waiting for it;
// and at most one answer under way.
class Connection {
public:
    Connection(Loop& loop, int fd)
        : loop_(loop),
          fd_(fd),
          reader_(static_cast<unsigned>(std::min<unsigned long>(
              1UL << 30, static_cast<unsigned long>(loop.settings().maxConnections) * loop.settings().workers))),
          requestDeadline_(After(loop.settings().requestTimeout)) {}
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // epoll reported `events`.
    void OnReady(std::uint32_t events);
    // Ends what has gone on too long.
    void CheckTimes(Clock::time_point now);
    // Done with: the loop closes it (never while an answer is under way).
    bool closing() const { return closing_ && !answer_; }

    // Whole records to send, after those queued; `droppable`: a request's
    // FCGI_STDOUT content, which an abort drops while unsent.
    void Queue(std::string records, bool droppable);
    // An FCGI_STDOUT record of `content`, written at once when nothing waits
    // before it: only what the socket does not take now is copied into the
    // queue (a large answer's pieces were copied whole into every record).
    void QueueStdout(unsigned requestId, std::string_view content);
    std::size_t queued() const { return queued_; }
    std::size_t bound() const { return loop_.settings().connectionBuffer; }
    // After an abort: the request's unsent content goes (a record begun
    // still ends whole).
    void DropUnsent();
    void CloseWhenSent() { closeWhenSent_ = true; }
    // Ends the connection without another word; an answer under way ends
    // at the next look at the time limits.
    void Lose() { Broken(); }

    // From the answer's fiber: its decoder wants memory that does not fit.
    // Waits until some was given back; false when it should not be tried
    // again (the time to wait is over, or the answer is stopped).
    bool WaitForMemory();
    bool waitingForMemory() const { return answer_ && answer_->memoryWaiting; }
    // Memory was given back, or time went by: a waiting answer tries again.
    void WakeForMemory() { Advance(); }

    // From the answer's fiber: its transfer from the origin has nothing
    // new. Waits until it moved; false when the answer is stopped.
    bool WaitForOrigin(const std::uint64_t* progress);
    bool waitingForOrigin() const { return answer_ && answer_->originWaiting; }
    void WakeForOrigin() { Advance(); }

private:
    struct Chunk {
        std::string bytes;
        bool droppable;
    };

    void ReadArrived();
    void Discard();
    void Flush();
    void Advance();
    void Broken();
    void StartAnswer();
    void EndAnswer();
    void Resume();
    void UpdateInterest();

    Loop& loop_;
    int fd_;
    fastcgi::RequestReader reader_;
    std::unique_ptr<Answer> answer_;
    std::deque<Chunk> queue_;
    std::size_t queued_ = 0;      // bytes in the queue not yet sent
    std::size_t sentOfFirst_ = 0;  // of the first chunk
    std::uint32_t registered_ = EPOLLIN;
    std::optional<Clock::time_point> requestDeadline_;  // for a whole request, while one is read
    Clock::time_point lastProgress_{};                  // output last moved (or was queued)
    Clock::time_point answerStarted_{};
    std::uint64_t answerWritten_ = 0;
    Clock::time_point lingerUntil_{};
    bool ended_ = false;          // the server closed its side
    bool broken_ = false;         // a write failed: nothing more goes out
    bool closeWhenSent_ = false;  // ends once the queue is sent
    bool lingerAfter_ = false;    // ... and then lingers
    bool lingering_ = false;
    bool closing_ = false;
};

bool RequestSink::Write(std::string_view bytes) {
    if (state_ != State::kGoing) return false;
    if (pending_.size() + bytes.size() <= kGathered) {
        pending_.append(bytes);
        return true;
    }
    if (!Emit(pending_)) return false;
    pending_.clear();
    if (bytes.size() <= kGathered) {
        pending_.append(bytes);
        return true;
    }
    return Emit(bytes);
}

bool RequestSink::Emit(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!WaitForRoom()) return false;
        const std::size_t length = std::min(bytes.size(), fastcgi::kMaxRecordContent);
        connection_.QueueStdout(requestId_, bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return true;
}

bool RequestSink::WaitForRoom() {
    while (state_ == State::kGoing && connection_.queued() >= connection_.bound()) {
        waiting_ = true;
        fastcgi::Fiber::Yield();
        waiting_ = false;
    }
    return state_ == State::kGoing;
}

void RequestSink::Abandon() {
    if (state_ == State::kGoing) {
        Finish();
        connection_.CloseWhenSent();
    }
    state_ = State::kBroken;
}

void RequestSink::LogLine(std::string_view line) {
    if (state_ == State::kBroken || line.empty()) return;
    line = line.substr(0, fastcgi::kMaxRecordContent);
    connection_.Queue(fastcgi::Record(fastcgi::kStderr, requestId_, line), false);
    loggedErrors_ = true;
}

void RequestSink::Stop(bool lost) {
    if (lost) {
        state_ = State::kBroken;
    } else if (state_ == State::kGoing) {
        state_ = State::kAborted;
        connection_.DropUnsent();
    }
}

bool RequestSink::Finish() {
    if (finished_ || state_ == State::kBroken) {
        finished_ = true;
        return false;
    }
    finished_ = true;
    std::string end;
    if (state_ == State::kGoing && !pending_.empty()) end = fastcgi::Record(fastcgi::kStdout, requestId_, pending_);
    end += fastcgi::Record(fastcgi::kStdout, requestId_, {});
    if (loggedErrors_) end += fastcgi::Record(fastcgi::kStderr, requestId_, {});
    end += fastcgi::EndRequest(requestId_, 0, fastcgi::kRequestComplete);
    connection_.Queue(std::move(end), false);
    return true;
}

void Connection::Queue(std::string records, bool droppable) {
    if (broken_ || records.empty()) return;
    if (queue_.empty()) lastProgress_ = Clock::now();
    queued_ += records.size();
    queue_.push_back({std::move(records), droppable});
}

void Connection::QueueStdout(unsigned requestId, std::string_view content) {
    if (!queue_.empty() || broken_) {
        Queue(fastcgi::StdoutRecord(requestId, content), true);
        return;
    }
    const fastcgi::RecordHeader header = fastcgi::StdoutHeader(requestId, content.size());
    iovec pieces[2] = {{const_cast<unsigned char*>(header.data()), header.size()},
                       {const_cast<char*>(content.data()), content.size()}};
    ssize_t wrote = -1;
    do {
        wrote = writev(fd_, pieces, 2);
    } while (wrote < 0 && errno == EINTR);
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Queue(fastcgi::StdoutRecord(requestId, content), true);
        return;
    }
    if (wrote <= 0) {
        Broken();
        return;
    }
    lastProgress_ = Clock::now();
    const auto sent = static_cast<std::size_t>(wrote);
    answerWritten_ += sent;
    if (sent == header.size() + content.size()) return;
    // The record is begun: its rest goes whole, an abort notwithstanding.
    std::string rest;
    if (sent < header.size()) rest.assign(reinterpret_cast<const char*>(header.data()) + sent, header.size() - sent);
    rest.append(content.substr(sent < header.size() ? 0 : sent - header.size()));
    Queue(std::move(rest), false);
}

void Connection::DropUnsent() {
    // A first chunk begun stays, and with it how much of it went; any other
    // first chunk is whole, so that what is left begins unsent.
    std::deque<Chunk> kept;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        if (!queue_[i].droppable || (i == 0 && sentOfFirst_ > 0)) kept.push_back(std::move(queue_[i]));
    }
    queue_ = std::move(kept);
    queued_ = 0;
    for (const Chunk& chunk : queue_) queued_ += chunk.bytes.size();
    queued_ -= sentOfFirst_;
}

void Connection::ReadArrived() {
    while (!ended_) {
        const std::span<char> space = reader_.Space();
        if (space.empty()) break;
        const ssize_t got = read(fd_, space.data(), space.size());
        if (got > 0) {
            reader_.Received(static_cast<std::size_t>(got));
            // Less than there was room for: nothing more has arrived.
            if (static_cast<std::size_t>(got) < space.size()) break;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended_ = true;
    }
}

// After a refusal: what the server sends still is read for a moment, so
// that its unread bytes do not reset the connection before our last
// records arrive.
void Connection::Discard() {
    char discard[4096];
    while (true) {
        const ssize_t got = read(fd_, discard, sizeof discard);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closing_ = true;
        return;
    }
}

void Connection::Flush() {
    while (!broken_ && !queue_.empty()) {
        constexpr std::size_t kMostPieces = 64;
        iovec pieces[kMostPieces];
        std::size_t count = 0;
        for (auto chunk = queue_.begin(); chunk != queue_.end() && count < kMostPieces; ++chunk, ++count) {
            const std::size_t skip = count == 0 ? sentOfFirst_ : 0;
            pieces[count] = {chunk->bytes.data() + skip, chunk->bytes.size() - skip};
        }
        const ssize_t wrote = writev(fd_, pieces, static_cast<int>(count));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (wrote <= 0) {
            Broken();
            return;
        }
        lastProgress_ = Clock::now();
        auto left = static_cast<std::size_t>(wrote);
        answerWritten_ += left;
        queued_ -= left;
        while (left > 0) {
            const std::size_t rest = queue_.front().bytes.size() - sentOfFirst_;
            if (left < rest) {
                sentOfFirst_ += left;
                break;
            }
            left -= rest;
            queue_.pop_front();
            sentOfFirst_ = 0;
        }
    }
}

void Connection::Broken() {
    broken_ = true;
    queue_.clear();
    queued_ = 0;
    sentOfFirst_ = 0;
    // An answer under way goes on to its end, writing nothing, so that
    // what it holds is released.
    if (answer_) answer_->sink.Stop(true);
    closing_ = true;
}

void Connection::StartAnswer() {
    const unsigned id = reader_.requestId();
    if (loop_.BeginAnswer()) {
        answer_ = std::make_unique<Answer>(loop_, *this, id, reader_.environment());
        if (answer_->fiber.usable()) {
            answerStarted_ = Clock::now();
            answerWritten_ = 0;
            requestDeadline_.reset();
            return;
        }
        answer_.reset();  // no memory for its stack
        loop_.EndAnswer();
    }
    {
        // As many answers as the worker takes are under way (or no memory
        // is left for another): this one is refused, and the server may
        // try again.
        Queue(fastcgi::EndRequest(id, 0, fastcgi::kOverloaded), false);
        if (reader_.keepConnection()) {
            reader_.Answered();
            requestDeadline_ = After(loop_.settings().requestTimeout);
        } else {
            closeWhenSent_ = true;
        }
    }
}

// The connection whose answer runs now, for the decoders' waiter.
Connection* answering = nullptr;

bool WaitForDecoderMemory(std::uint64_t /*wanted*/) { return answering != nullptr && answering->WaitForMemory(); }

bool WaitForOrigin(const std::uint64_t* progress) { return answering != nullptr && answering->WaitForOrigin(progress); }

// How often an answer waiting for the origin looks at its time limits.
constexpr milliseconds kOriginLook{100};
// Answers waiting for the origin now: the loop looks for them only then.
unsigned originWaiters = 0;

bool Connection::WaitForOrigin(const std::uint64_t* progress) {
    Answer& answer = *answer_;
    if (!answer.sink.going()) return false;
    answer.originWaiting = true;
    answer.originProgress = progress;
    answer.originSeen = *progress;
    answer.originWake = Clock::now() + kOriginLook;
    ++originWaiters;
    fastcgi::Fiber::Yield();
    --originWaiters;
    answer.originWaiting = false;
    return answer.sink.going();
}

void Connection::Resume() {
    answer_->started = true;
    const OutputState outer = ExchangeOutputState(answer_->output);
    answering = this;
    answer_->fiber.Resume();
    answering = nullptr;
    answer_->output = ExchangeOutputState(outer);
}

bool Connection::WaitForMemory() {
    Answer& answer = *answer_;
    const auto now = Clock::now();
    if (!answer.memoryDeadline) answer.memoryDeadline = now + loop_.settings().decoderWait;
    if (!answer.sink.going() || now >= *answer.memoryDeadline) return false;
    answer.memoryWaiting = true;
    answer.releasesSeen = decoder_memory::Releases();
    fastcgi::Fiber::Yield();
    answer.memoryWaiting = false;
    return answer.sink.going();
}

void Connection::EndAnswer() {
    const bool going = answer_->sink.Finish();
    answer_.reset();
    loop_.EndAnswer();
    if (broken_) return;
    if (!going || !reader_.keepConnection() || loop_.draining()) {
        closeWhenSent_ = true;
        return;
    }
    reader_.Answered();
    requestDeadline_ = After(loop_.settings().requestTimeout);
}

void Connection::Advance() {
    while (!(closing_ && !answer_)) {
        Flush();
        if (answer_) {
            std::string replies;
            // Read as they arrive: an abort behind any other record is seen.
            if (reader_.TakeWhileAnswering(replies)) answer_->sink.Stop(false);
            Queue(std::move(replies), false);
            if (!answer_->fiber.finished()) {
                const RequestSink& sink = answer_->sink;
                const Answer& answer = *answer_;
                bool resumable = !answer.started;
                if (answer.originWaiting) {
                    resumable = resumable || *answer.originProgress != answer.originSeen || !sink.going() ||
                                Clock::now() >= answer.originWake;
                } else if (answer.memoryWaiting) {
                    resumable = resumable || decoder_memory::Releases() != answer.releasesSeen || !sink.going() ||
                                Clock::now() >= *answer.memoryDeadline;
                } else {
                    resumable = resumable || (sink.waiting() && (queued_ < bound() || !sink.going()));
                }
                if (!resumable) break;
                Resume();
                if (!answer_->fiber.finished()) {
                    // One turn a connection: the others are served between.
                    Flush();
                    break;
                }
            }
            EndAnswer();
            continue;
        }
        if (closing_ || lingering_) break;
        if (closeWhenSent_) {
            if (queue_.empty()) {
                if (lingerAfter_) {
                    shutdown(fd_, SHUT_WR);
                    lingering_ = true;
                    lingerUntil_ = Clock::now() + milliseconds(500);
                    Discard();
                } else {
                    closing_ = true;
                }
            }
            break;
        }
        std::string replies;
        const fastcgi::RequestReader::Step step = reader_.Next(replies);
        Queue(std::move(replies), false);
        if (step == fastcgi::RequestReader::Step::kRequest) {
            StartAnswer();
            continue;
        }
        if (step == fastcgi::RequestReader::Step::kClose) {
            closeWhenSent_ = true;
            lingerAfter_ = true;
            continue;
        }
        // Nothing more will arrive, or the worker is ending and nothing
        // of another request has.
        if (ended_ || (loop_.draining() && !reader_.Holding())) {
            closeWhenSent_ = true;
            continue;
        }
        break;
    }
    UpdateInterest();
}

void Connection::UpdateInterest() {
    std::uint32_t wanted = 0;
    if (!closing_) {
        if (lingering_) {
            wanted = EPOLLIN;
        } else {
            if (!ended_ && !reader_.Space().empty()) wanted |= EPOLLIN;
            if (!queue_.empty() || (answer_ && answer_->sink.waiting())) wanted |= EPOLLOUT;
        }
    }
    if (wanted == registered_) return;
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = this;
    if (epoll_ctl(loop_.epoll(), EPOLL_CTL_MOD, fd_, &event) == 0) registered_ = wanted;
}

void Connection::OnReady(std::uint32_t events) {
    if (closing_ && !answer_) return;
    if (lingering_) {
        Discard();
        UpdateInterest();
        return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadArrived();
    Advance();
}

void Connection::CheckTimes(Clock::time_point now) {
    if (closing_ && !answer_) return;
    if (broken_) {
        // Lost while out of memory: what is left of its answer ends now.
        Advance();
        return;
    }
    const Settings& settings = loop_.settings();
    if (lingering_) {
        if (now >= lingerUntil_) closing_ = true;
        return;
    }
    bool drop = false;
    // No progress in sending for the send time limit.
    if (!queue_.empty() && settings.sendTimeout.count() > 0 && now - lastProgress_ >= settings.sendTimeout) {
        drop = true;
    }
    // Progress too slow to finish: below the least rate on average, once
    // the send time limit (or 30 s) has passed since the answer began.
    if (answer_ && !queue_.empty() && settings.minRate > 0) {
        const milliseconds grace = settings.sendTimeout.count() > 0 ? settings.sendTimeout : milliseconds(30000);
        const auto elapsed = std::chrono::duration_cast<milliseconds>(now - answerStarted_);
        if (elapsed >= grace &&
            answerWritten_ * 1000 < settings.minRate * static_cast<std::uint64_t>(elapsed.count())) {
            std::fprintf(stderr,
                         "zipcgi: a connection took %llu bytes in %lld s, below ZIPCGI_FCGI_MIN_RATE=%lu; "
                         "its answer ends\n",
                         static_cast<unsigned long long>(answerWritten_),
                         static_cast<long long>(elapsed.count() / 1000), settings.minRate);
            drop = true;
        }
    }
    // A request's records too slow to arrive, or an idle connection of a
    // worker that is ending.
    if (!answer_ && queue_.empty()) {
        if (requestDeadline_ && now >= *requestDeadline_) drop = true;
        if (loop_.draining() && !reader_.Holding()) drop = true;
    }
    if (!drop) return;
    Broken();
    Advance();
}

void Loop::UpdateListening(Clock::time_point now) {
    const bool wanted = !draining() && connections_.size() < settings_.maxConnections && now >= acceptPausedUntil_;
    if (wanted == listening_) return;
    if (!wanted) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
        listening_ = false;
        return;
    }
    // Exclusive: a new connection wakes one worker waiting in its loop,
    // not all of them. A worker that a signal stops just then may take the
    // wake-up with it; the connection waits in the backlog until another
    // worker's next look at the socket (Run: ten times a second).
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = nullptr;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, STDIN_FILENO, &event) != 0) {
        // A kernel before 4.5 knows no exclusive waits.
        event.events = EPOLLIN;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, STDIN_FILENO, &event) != 0) {
            stopped_ = true;
            return;
        }
    }
    listening_ = true;
}

void Loop::Accept() {
    // A few at a time: the connections already held are served between.
    // None once the worker is ending: the others take them.
    for (int taken = 0; taken < 64 && connections_.size() < settings_.maxConnections && !draining(); ++taken) {
        const int fd = accept4(STDIN_FILENO, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Another worker took it first.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory for now: the others take
                // the new connections meanwhile.
                acceptPausedUntil_ = Clock::now() + milliseconds(100);
                return;
            }
            stopped_ = true;
            return;
        }
        auto connection = std::make_unique<Connection>(*this, fd);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = connection.get();
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) continue;
        Connection& added = *connection;
        connections_.push_back(std::move(connection));
        // The records usually arrive with the connection.
        added.OnReady(EPOLLIN);
    }
}

void Loop::WakeForMemory(bool timely) {
    if (!timely && decoder_memory::Releases() == releasesSeen_) return;
    releasesSeen_ = decoder_memory::Releases();
    for (const auto& connection : connections_) {
        if (!connection->waitingForMemory()) continue;
        try {
            connection->WakeForMemory();
        } catch (const std::bad_alloc&) {
            connection->Lose();
        }
    }
}

void Loop::WakeForOrigin() {
    if (originWaiters == 0) return;
    for (const auto& connection : connections_) {
        if (!connection->waitingForOrigin()) continue;
        try {
            connection->WakeForOrigin();
        } catch (const std::bad_alloc&) {
            connection->Lose();
        }
    }
}

// What the loop's descriptor tells apart: the transfers' sockets.
char originSockets;

void Loop::Run() {
    constexpr int kMostEvents = 256;
    epoll_event events[kMostEvents];
    Clock::time_point lastCheck = Clock::now();
    if (const int transfers = origin_events::Descriptor(); transfers >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &originSockets;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, transfers, &event);
    }
    while (true) {
        const auto now = Clock::now();
        // Time limits are looked at ten times a second.
        if (now - lastCheck >= milliseconds(100)) {
            // A connection whose wake-up went to a worker stopped since.
            if (listening_) {
                try {
                    Accept();
                } catch (const std::bad_alloc&) {
                    acceptPausedUntil_ = now + milliseconds(100);
                }
            }
            for (const auto& connection : connections_) {
                try {
                    connection->CheckTimes(now);
                } catch (const std::bad_alloc&) {
                    connection->Lose();
                }
            }
            WakeForMemory(true);
            lastCheck = now;
        }
        WakeForMemory(false);
        std::erase_if(connections_, [](const std::unique_ptr<Connection>& connection) { return connection->closing(); });
        UpdateListening(now);
        if (draining() && connections_.empty()) return;
        // Sooner when libcurl's timer is due.
        const long timer = origin_events::MillisecondsToTimer();
        const int timeout = timer >= 0 && timer < 100 ? static_cast<int>(timer) : 100;
        const int ready = epoll_wait(epoll_, events, kMostEvents, timeout);
        if (ready < 0 && errno != EINTR) return;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == &originSockets) {
                origin_events::OnSockets();
                continue;
            }
            auto* connection = static_cast<Connection*>(events[i].data.ptr);
            // Out of memory costs the connection at hand, or a pause in
            // accepting, not the worker's other connections.
            try {
                if (connection == nullptr) {
                    Accept();
                } else {
                    connection->OnReady(events[i].events);
                }
            } catch (const std::bad_alloc&) {
                if (connection == nullptr) {
                    acceptPausedUntil_ = Clock::now() + milliseconds(100);
                } else {
                    connection->Lose();
                }
            }
        }
        if (origin_events::Started()) {
            origin_events::OnTimer();
            WakeForOrigin();
        }
    }
}

void ServeAsWorker(void (*answer)(const char* const*), const Settings& settings) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        std::perror("zipcgi: cannot start the worker's event loop");
        std::exit(1);
    }
    Loop loop(settings, answer, epoll);
    // An answer's larger buffers (a small entry decoded whole, its records)
    // are taken and freed request after request: kept in the heap, not
    // handed back to the kernel each time and faulted in afresh by the next
    // request (those faults were two fifths of a 1 MB entry's time). Only
    // what lies free at the heap's top beyond 8 MiB goes back; pieces of
    // 4 MiB and more are mapped on their own, and unmapped when freed.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    SeekPointCache::OfProcess().SetBudget(settings.seekPointBytes);
    KeepDirectoryIndexes({settings.indexBytes, settings.indexLog});
    // All of the worker's answers share one bound on their decoders'
    // memory; one that does not fit waits on its fiber.
    decoder_memory::SetLimit(settings.decoderMemory);
    decoder_memory::SetWaiter(&WaitForDecoderMemory);
    // An origin's transfers, driven by this loop: set up while the worker
    // may still load libraries, look names up and read files.
    std::optional<std::uint16_t> fetching;
    if (!settings.origin.origin.empty()) {
        if (std::string why; origin_events::Start(settings.origin, why)) {
            origin_events::SetWaiter(&WaitForOrigin);
            fetching = origin_events::Port();
        } else {
            std::fprintf(stderr, "zipcgi: ZIPCGI_FCGI_ORIGIN: %s; requests naming an origin get the 502 page\n",
                         why.c_str());
        }
    }
    ConfineToServing(settings.roots, fetching);
    loop.Run();
}

}  // namespace

bool StartedAsFastCgi() {
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

namespace {
bool serving = false;
}  // namespace

bool ServingFastCgi() { return serving; }

void ServeFastCgi(void (*answer)(const char* const* environment)) {
    serving = true;
    const Settings settings = fastcgi::ReadSettings();
    // A server that drops a connection mid-answer must cost that answer
    // only: the write fails (EPIPE) instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!CheckServingConfinement(settings.roots, settings.rootsGiven)) return;
    // Every worker waits in its event loop, never in accept: the socket
    // must not block a worker that another beat to a connection. (It is
    // the workers' alone; systemd's NonBlocking=yes hands it over so.)
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) {
        std::perror("zipcgi: cannot make the listening socket non-blocking");
        return;
    }
    // Each connection is a descriptor: as many as the system lets this
    // user have.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (!fastcgi::RunWorkers(settings.workers)) return;
    ServeAsWorker(answer, settings);
}
