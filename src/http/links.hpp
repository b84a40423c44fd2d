// The listing's links: the archive's address and the entry names written so
// that a browser sends back exactly the bytes they stand for, and read back
// on the way in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Appends `bytes` with every byte outside RFC 3986's unreserved characters
// (A-Z a-z 0-9 - . _ ~), '/' and `alsoKept` written as %XX (upper-case hex).
void AppendPercentEncoded(std::string& out, std::string_view bytes, std::string_view alsoKept = {});

// The same bytes written at `to`, which has room for 3 * bytes.size();
// returns their end.
char* WritePercentEncoded(char* to, std::string_view bytes, std::string_view alsoKept = {});

// The bytes as AppendPercentEncoded writes them.
std::string PercentEncode(std::string_view bytes);

// Every %XX escape (either case of hex digit) turned into its byte; a '%'
// not followed by two hex digits stays as it is. Never longer than `text`,
// and shorter exactly when something was decoded.
std::string PercentDecode(std::string_view text);

// The start of every link: scheme, then the archive's address, encoded.
// The host part (up to the first '/') keeps ':' and the brackets of an IPv6
// literal, so a port and an address in brackets stay what they are; an
// absent address reads "(null)".
std::string ArchiveHref(std::string_view scheme, const std::optional<std::string>& address);

// A whole link: the archive's link, '?' and the query, which must already be
// in link form (see query_form.hpp and PercentEncode).
std::string Href(std::string_view archiveHref, std::string_view query);
