// FCGI_STDOUT records written straight to a connection
// (src/fastcgi/records.cpp), read back from the far end of a
// socket pair by a strict reader: well-formed records of the request, their
// contents the bytes given, whatever the length and however the kernel
// takes the writes (short, interrupted, a full non-blocking socket).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "archives.hpp"
#include "fastcgi/records.hpp"

namespace {

using fastcgi::kMaxRecordContent;
using fastcgi::WriteStdoutRecords;

// Its two bytes differ, so that bytes written the wrong way round show.
constexpr unsigned kRequestId = 0x1234;

struct Parsed {
    std::string content;
    std::size_t records = 0;
    std::string error;  // the first thing wrong, if any
};

// Reads `stream` as FCGI_STDOUT records of kRequestId and nothing else.
Parsed Parse(std::string_view stream) {
    Parsed parsed;
    while (!stream.empty()) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(stream[i]); };
        const std::string where = "record " + std::to_string(parsed.records) + ": ";
        if (stream.size() < 8) {
            parsed.error = where + "a header cut short";
            break;
        }
        if (byte(0) != 1 || byte(1) != 6 || ((byte(2) << 8) | byte(3)) != kRequestId || byte(7) != 0) {
            parsed.error = where + "not a version 1 FCGI_STDOUT header of the request";
            break;
        }
        const std::size_t length = (std::size_t{byte(4)} << 8) | byte(5);
        const std::size_t padding = byte(6);
        if (length == 0) {
            parsed.error = where + "an empty record, which would end the stream";
            break;
        }
        if (stream.size() < 8 + length + padding) {
            parsed.error = where + "content cut short";
            break;
        }
        parsed.content.append(stream.substr(8, length));
        ++parsed.records;
        stream.remove_prefix(8 + length + padding);
    }
    return parsed;
}

// A socket pair whose far end a thread reads until the near end is closed.
class Connection {
public:
    struct Options {
        bool nonBlocking = false;       // the writing end
        int sendBuffer = 0;             // SO_SNDBUF of the writing end, when set
        std::chrono::milliseconds delay{0};  // before the first read
        std::size_t piece = 1 << 16;    // bytes a read asks for
        std::chrono::microseconds pause{0};  // after each read
        std::optional<std::size_t> hangUpAfter;  // close the far end after this many bytes
    };

    explicit Connection(const Options& options) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        near_ = ends[0];
        far_ = ends[1];
        if (options.sendBuffer > 0) {
            setsockopt(near_, SOL_SOCKET, SO_SNDBUF, &options.sendBuffer, sizeof options.sendBuffer);
        }
        if (options.nonBlocking) fcntl(near_, F_SETFL, fcntl(near_, F_GETFL) | O_NONBLOCK);
        reader_ = std::thread([this, options] {
            std::this_thread::sleep_for(options.delay);
            std::string piece(options.piece, '\0');
            while (true) {
                const ssize_t got = read(far_, piece.data(), piece.size());
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                received_.append(piece.data(), static_cast<std::size_t>(got));
                if (options.hangUpAfter && received_.size() >= *options.hangUpAfter) break;
                if (options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
            }
            close(far_);
        });
    }
    ~Connection() { Finish(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int near() const { return near_; }

    // Closes the near end and answers everything the far end read.
    const std::string& Finish() {
        if (near_ >= 0) close(near_);
        near_ = -1;
        if (reader_.joinable()) reader_.join();
        return received_;
    }

private:
    int near_ = -1;
    int far_ = -1;
    std::thread reader_;
    std::string received_;
};

// Lengths at and around the record's limit, and past the 512 records that
// one writev carries.
constexpr std::size_t kLengths[] = {
    1,
    kMaxRecordContent - 1,
    kMaxRecordContent,
    kMaxRecordContent + 1,
    3 * kMaxRecordContent,
    (std::size_t{1} << 20) + 1,
    512 * kMaxRecordContent,
    512 * kMaxRecordContent + 1,
};

// As many full records as it takes, the last one with the rest.
std::size_t FewestRecords(std::size_t length) { return (length + kMaxRecordContent - 1) / kMaxRecordContent; }

void ExpectRecordsOf(const std::string& received, const std::string& bytes, const std::string& context) {
    const Parsed parsed = Parse(received);
    EXPECT_EQ(parsed.error, "") << context;
    EXPECT_EQ(parsed.content.size(), bytes.size()) << context;
    EXPECT_TRUE(parsed.content == bytes) << context << ": the records carry other bytes";
    EXPECT_EQ(parsed.records, FewestRecords(bytes.size())) << context;
}

TEST(StdoutRecords, CarryTheBytesInFullRecordsWhateverTheLength) {
    const std::string all = fixture::RandomBytes(kLengths[std::size(kLengths) - 1], 7);
    for (const std::size_t length : kLengths) {
        Connection connection({});
        const std::string bytes = all.substr(0, length);
        ASSERT_TRUE(WriteStdoutRecords(connection.near(), kRequestId, bytes)) << length;
        ExpectRecordsOf(connection.Finish(), bytes, std::to_string(length) + " bytes");
    }
}

TEST(StdoutRecords, NoBytesWriteNothing) {
    // Not even an empty record: that would end the request's stream.
    Connection connection({});
    ASSERT_TRUE(WriteStdoutRecords(connection.near(), kRequestId, {}));
    EXPECT_EQ(connection.Finish(), "");
}

TEST(StdoutRecords, WaitForRoomInAFullNonBlockingConnection) {
    // A small buffer that a slow reader empties in small pieces: most
    // writes find it full (EAGAIN) or take only part of a record.
    const std::string bytes = fixture::RandomBytes((std::size_t{1} << 20) + 12345, 8);
    Connection connection({.nonBlocking = true,
                           .sendBuffer = 4096,
                           .delay = std::chrono::milliseconds(50),
                           .piece = 1000});
    ASSERT_TRUE(WriteStdoutRecords(connection.near(), kRequestId, bytes));
    ExpectRecordsOf(connection.Finish(), bytes, "non-blocking");
}

std::atomic<int> signalsSeen{0};
void CountSignal(int) { signalsSeen.fetch_add(1); }

TEST(StdoutRecords, GoOnAfterInterruptedAndShortWrites) {
    // A handler without SA_RESTART: a signal that arrives while a write
    // waits for room ends that write early, with part of it written or none
    // (EINTR).
    struct sigaction handler {};
    handler.sa_handler = CountSignal;
    sigemptyset(&handler.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &before), 0);
    signalsSeen = 0;

    // The reader is slower than the signals come, so that some find a
    // write that has taken nothing yet (EINTR) and others one that has
    // taken part of its pieces (a short write).
    const std::string bytes = fixture::RandomBytes(std::size_t{1} << 20, 9);
    Connection connection({.sendBuffer = 4096, .piece = 4096, .pause = std::chrono::microseconds(500)});
    const pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    const bool written = WriteStdoutRecords(connection.near(), kRequestId, bytes);
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &before, nullptr);

    ASSERT_TRUE(written);
    EXPECT_GT(signalsSeen.load(), 0) << "no write was interrupted: the test did not test";
    ExpectRecordsOf(connection.Finish(), bytes, "interrupted");
}

TEST(StdoutRecords, FailWhenTheReaderGoesAway) {
    // The program ignores SIGPIPE; so must the test, to see the failure.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    const std::string bytes = fixture::RandomBytes(std::size_t{4} << 20, 10);
    Connection connection({.hangUpAfter = 100'000});
    const bool written = WriteStdoutRecords(connection.near(), kRequestId, bytes);
    const std::string received = connection.Finish();
    sigaction(SIGPIPE, &before, nullptr);

    EXPECT_FALSE(written);
    // What did arrive is records of the request, with the bytes' beginning.
    const Parsed parsed = Parse(received.substr(0, received.size() - received.size() % (8 + kMaxRecordContent)));
    EXPECT_EQ(parsed.error, "");
    EXPECT_TRUE(bytes.starts_with(parsed.content));
}

}  // namespace
