// A request's FCGI_STDOUT stream written straight to its connection, for the
// large pieces of an answer. libfcgi copies an answer through an 8 KiB
// buffer and writes each 8 KiB as a record of its own; here one writev
// carries up to 512 records of up to 65,535 bytes each.
#pragma once

#include <cstddef>
#include <string_view>

namespace fastcgi {

// The most content one record can carry (a 16-bit length).
inline constexpr std::size_t kMaxRecordContent = 65535;

// Writes `bytes` to `connection` as FCGI_STDOUT records of request
// `requestId` (1 to 65535), nothing for no bytes (an empty record would end
// the stream), going on after short writes, interruptions and a full
// non-blocking socket. False when the connection failed: then its sending
// side is shut, since a record cut short would make whatever follows it
// unreadable as records.
bool WriteStdoutRecords(int connection, unsigned requestId, std::string_view bytes);

}  // namespace fastcgi
