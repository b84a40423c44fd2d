// The short HTML pages of a request that cannot be served. They name what
// the visitor asked for (the archive's address, the entry), never where the
// archive lies in the file system: that goes to the server's error log.
#pragma once

#include <string_view>

#include "request/request_info.hpp"

enum class ErrorPage {
    NoArchive,         // 404: the archive cannot be opened
    NoEntry,           // 404: the named entry is not in the archive
    NoMemory,          // 500: no memory for the entry's data
    Damaged,           // 500: the entry's data is known to be damaged before any of it is sent
    Unreadable,        // 500: the entry is encrypted, or compressed by a method not read here
    MethodNotAllowed,  // 405: only GET and HEAD are answered
    NotCopyable,       // 409: an entry cannot go into its folder's zip as it is
    OriginFailed,      // 502: the archive's origin cannot be reached or read
    OriginTimedOut,    // 504: the archive's origin did not answer in time
};

// Writes the complete page; `entryName` is what NoEntry, Damaged, Unreadable
// and NotCopyable name, `reason` why NotCopyable refuses. HEAD gets the header lines alone.
void WriteErrorPage(ErrorPage kind, const RequestInfo& request, std::string_view entryName = {},
                    std::string_view reason = {});
