// FastCGI 1.0 records: the protocol's numbers, one record framed, and a
// request's FCGI_STDOUT stream written straight to its connection. One
// writev carries up to 512 records of up to 65,535 bytes each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fastcgi {

inline constexpr unsigned char kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
// The most content one record can carry (a 16-bit length), and padding.
inline constexpr std::size_t kMaxRecordContent = 65535;
inline constexpr std::size_t kMaxPadding = 255;

enum RecordType : unsigned char {
    kBeginRequest = 1,
    kAbortRequest = 2,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
    kData = 8,
    kGetValues = 9,
    kGetValuesResult = 10,
    kUnknownType = 11,
};

inline constexpr unsigned kResponder = 1;
inline constexpr unsigned char kKeepConnection = 1;

enum ProtocolStatus : unsigned char {
    kRequestComplete = 0,
    kCantMultiplex = 1,
    kOverloaded = 2,
    kUnknownRole = 3,
};

// One record of `type` for `requestId` with `content` (at most
// kMaxRecordContent bytes), padded to a multiple of 8 as the protocol
// recommends.
std::string Record(RecordType type, unsigned requestId, std::string_view content);

// One FCGI_STDOUT record of `requestId` carrying `content` (1 to
// kMaxRecordContent bytes), unpadded: a reader takes records of any length.
std::string StdoutRecord(unsigned requestId, std::string_view content);
// The header of such a record of `length` bytes, for a writer that sends its
// content from where it lies.
using RecordHeader = std::array<unsigned char, kHeaderSize>;
RecordHeader StdoutHeader(unsigned requestId, std::size_t length);

// FCGI_END_REQUEST for `requestId`.
std::string EndRequest(unsigned requestId, std::uint32_t appStatus, ProtocolStatus status);

// What the writer does when the connection has no room for more.
enum class Wait {
    kRetry,   // room now: go on
    kFinish,  // stop: send the rest of the record begun, then no more
    kFail,    // the connection is lost
};

enum class Written { kAll, kStopped, kFailed };

// Writes `bytes` to `connection` as FCGI_STDOUT records of request
// `requestId` (1 to 65535), nothing for no bytes (an empty record would end
// the stream), going on after short writes and interruptions, and asking
// `wait` whenever the socket is full. kStopped: `wait` said kFinish and the
// stream ends on a record's end. kFailed: the connection failed, and its
// sending side is shut, since a record cut short would make whatever
// follows it unreadable as records.
Written WriteStdoutRecords(int connection, unsigned requestId, std::string_view bytes,
                           const std::function<Wait()>& wait);

// The same, waiting for room as long as it takes.
bool WriteStdoutRecords(int connection, unsigned requestId, std::string_view bytes);

// Writes all of `bytes` (whole records), asking `wait` when the socket is
// full; kFinish counts as kRetry here, since records must end whole.
bool WriteRecords(int connection, std::string_view bytes, const std::function<Wait()>& wait);

}  // namespace fastcgi
