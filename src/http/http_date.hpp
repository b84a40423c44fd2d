// HTTP dates (RFC 9110 section 5.6.7): the form every answer writes, and the
// three forms a client may send back in If-Modified-Since and If-Range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Seconds since the epoch as IMF-fixdate: "Sat, 26 Dec 2026 03:14:02 GMT".
// Computed here, not by the C library, so that no time zone is ever read.
std::string HttpDate(std::int64_t seconds);

// IMF-fixdate, the obsolete RFC 850 form ("Saturday, 26-Dec-26 03:14:02
// GMT") or asctime's ("Sat Dec 26 03:14:02 2026"), as seconds since the
// epoch; absent for anything else.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The current time as HttpDate writes it.
std::string HttpDateNow();
