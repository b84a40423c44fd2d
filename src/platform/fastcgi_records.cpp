#include "platform/fastcgi_records.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace fastcgi {
namespace {

constexpr unsigned char kVersion = 1;
constexpr unsigned char kStdout = 6;
constexpr std::size_t kHeaderSize = 8;
// A header and a piece for each record, within the 1024 pieces (IOV_MAX)
// that one writev takes.
constexpr std::size_t kRecordsPerCall = 512;

using Header = std::array<unsigned char, kHeaderSize>;

// No padding: a reader takes records of any length.
Header StdoutHeader(unsigned requestId, std::size_t length) {
    return {kVersion,
            kStdout,
            static_cast<unsigned char>(requestId >> 8),
            static_cast<unsigned char>(requestId),
            static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length),
            0,
            0};
}

// A server may make the connection non-blocking: then this waits for room.
bool WaitForRoom(int fd) {
    pollfd output{fd, POLLOUT, 0};
    while (true) {
        const int ready = poll(&output, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        return ready == 1 && (output.revents & POLLOUT) != 0;
    }
}

// Writes every byte of `count` pieces, going on after short writes.
bool WriteAll(int fd, iovec* pieces, std::size_t count) {
    while (count > 0) {
        const ssize_t wrote = writev(fd, pieces, static_cast<int>(count));
        if (wrote < 0) {
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom(fd))) continue;
            return false;
        }
        if (wrote == 0) return false;  // no piece is empty: nothing moved
        auto left = static_cast<std::size_t>(wrote);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (left > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

bool WriteStdoutRecords(int connection, unsigned requestId, std::string_view bytes) {
    std::array<Header, kRecordsPerCall> headers;
    std::array<iovec, 2 * kRecordsPerCall> pieces;
    while (!bytes.empty()) {
        std::size_t records = 0;
        for (; records < kRecordsPerCall && !bytes.empty(); ++records) {
            const std::size_t length = std::min(bytes.size(), kMaxRecordContent);
            headers[records] = StdoutHeader(requestId, length);
            pieces[2 * records] = {headers[records].data(), kHeaderSize};
            pieces[2 * records + 1] = {const_cast<char*>(bytes.data()), length};
            bytes.remove_prefix(length);
        }
        if (!WriteAll(connection, pieces.data(), 2 * records)) {
            shutdown(connection, SHUT_WR);
            return false;
        }
    }
    return true;
}

}  // namespace fastcgi
