/*
 * Frames FastCGI records and writes them to a connected socket. The framing functions return whole
 * records as strings, while the stream writer leaves the caller's bytes where they lie and puts
 * headers between them through an iovec array. Both kinds of writing end in WriteAll, which keeps
 * its place across short writes and consults the `wait` callback when the socket is full. Stopping
 * early depends on the pieces alternating header, content, so that the stream can still end
 * between two records.
 */
#include "fastcgi/records.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/output.hpp"

namespace fastcgi {
namespace {

// A header and a piece for each record, within the 1024 pieces (IOV_MAX)
// that one writev takes.
constexpr std::size_t kRecordsPerCall = 512;

using Header = std::array<unsigned char, kHeaderSize>;

// Both 16-bit fields go high byte first: a length of 300 becomes 1, 44. Higher bits are dropped,
// so callers must keep the id and the length within 65535.
Header MakeHeader(RecordType type, unsigned requestId, std::size_t length, std::size_t padding) {
    return {kVersion,
            type,
            static_cast<unsigned char>(requestId >> 8),
            static_cast<unsigned char>(requestId),
            static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length),
            static_cast<unsigned char>(padding),
            0};
}

// Writes every byte of `count` pieces, going on after short writes. When
// `wait` says kFinish, only what is left of the record under way (a
// header and its content: pieces in pairs) is written.
Written WriteAll(int fd, iovec* pieces, std::size_t count, bool pairs, const std::function<Wait()>& wait) {
    // With pairs, an even count means that `pieces` points at a header, an odd one at a content
    // piece.
    std::size_t sent = 0;  // pieces wholly written
    bool stopping = false;
    while (count > 0) {
        const ssize_t wrote = writev(fd, pieces, static_cast<int>(count));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Written::kFailed;
            const Wait next = wait();
            if (next == Wait::kFail) return Written::kFailed;
            // Once `count` has been cut down, a further kFinish only tries the write again, so the
            // record under way still goes out whole.
            if (next == Wait::kFinish && pairs && !stopping) {
                stopping = true;
                // A header not begun ends the stream here; else the record
                // under way ends with its content piece (odd positions).
                if (sent % 2 == 1) {
                    count = 1;
                } else {
                    // A partly sent header has had its iov_len reduced below, so a full length
                    // here means that none of its bytes have gone.
                    count = pieces->iov_len == kHeaderSize ? 0 : 2;
                }
            }
            continue;
        }
        if (wrote == 0) return Written::kFailed;  // no piece is empty: nothing moved
        auto left = static_cast<std::size_t>(wrote);
        // Steps over the pieces that went out whole. With pieces of 8 and 100 bytes and 50
        // written, the header is passed, and the content piece moves on by 42 with 58 left.
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            ++sent;
            --count;
        }
        if (left > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return stopping ? Written::kStopped : Written::kAll;
}

}  // namespace

std::string Record(RecordType type, unsigned requestId, std::string_view content) {
    // The outer remainder turns 8 into 0 for content already aligned: 13 bytes get 3 of padding,
    // 16 get none.
    const std::size_t padding = (8 - content.size() % 8) % 8;
    const Header header = MakeHeader(type, requestId, content.size(), padding);
    std::string record(header.begin(), header.end());
    record.append(content);
    record.append(padding, '\0');
    return record;
}

RecordHeader StdoutHeader(unsigned requestId, std::size_t length) { return MakeHeader(kStdout, requestId, length, 0); }

std::string StdoutRecord(unsigned requestId, std::string_view content) {
    const Header header = MakeHeader(kStdout, requestId, content.size(), 0);
    std::string record;
    record.reserve(kHeaderSize + content.size());
    record.append(header.begin(), header.end());
    record.append(content);
    return record;
}

std::string EndRequest(unsigned requestId, std::uint32_t appStatus, ProtocolStatus status) {
    const char body[8] = {static_cast<char>(appStatus >> 24), static_cast<char>(appStatus >> 16),
                          static_cast<char>(appStatus >> 8),  static_cast<char>(appStatus),
                          static_cast<char>(status),          0, 0, 0};
    return Record(kEndRequest, requestId, {body, sizeof body});
}

Written WriteStdoutRecords(int connection, unsigned requestId, std::string_view bytes,
                           const std::function<Wait()>& wait) {
    std::array<Header, kRecordsPerCall> headers;
    // The pieces point into `headers`, and WriteAll changes them in place, so each batch fills
    // both arrays anew.
    std::array<iovec, 2 * kRecordsPerCall> pieces;
    while (!bytes.empty()) {
        std::size_t records = 0;
        // No padding: a reader takes records of any length.
        for (; records < kRecordsPerCall && !bytes.empty(); ++records) {
            // 100,000 bytes become one record of 65,535 and one of 34,465.
            const std::size_t length = std::min(bytes.size(), kMaxRecordContent);
            headers[records] = MakeHeader(kStdout, requestId, length, 0);
            pieces[2 * records] = {headers[records].data(), kHeaderSize};
            pieces[2 * records + 1] = {const_cast<char*>(bytes.data()), length};
            bytes.remove_prefix(length);
        }
        const Written written = WriteAll(connection, pieces.data(), 2 * records, true, wait);
        if (written == Written::kFailed) shutdown(connection, SHUT_WR);
        if (written != Written::kAll) return written;
    }
    return Written::kAll;
}

bool WriteStdoutRecords(int connection, unsigned requestId, std::string_view bytes) {
    const auto waitForRoom = [connection] { return WaitForRoom(connection) ? Wait::kRetry : Wait::kFail; };
    return WriteStdoutRecords(connection, requestId, bytes, waitForRoom) == Written::kAll;
}

bool WriteRecords(int connection, std::string_view bytes, const std::function<Wait()>& wait) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    // An empty piece would make writev return 0, which WriteAll takes for a failure.
    if (bytes.empty()) return true;
    return WriteAll(connection, &piece, 1, false, wait) != Written::kFailed;
}

}  // namespace fastcgi
