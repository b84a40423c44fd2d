// The address of an archive kept at an HTTP origin: the administrator's
// prefix (ZIPCGI_ORIGIN) followed by the request's path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// `prefix` followed by `path` (the request's path as the server decoded
// it, PATH_INFO), each segment percent-encoded but for letters, digits and
// "-._~". Absent when the prefix is no http:// or https:// URL with a host
// (or carries a query or a fragment), or when the path could reach beyond
// the prefix or be read as another address by an origin or a proxy: it
// does not begin with "/", or it holds an empty segment ("//host"), a "."
// or ".." segment, a "@", a backslash, an encoded slash or backslash
// ("%2F", "%5C"), a control byte.
std::optional<std::string> OriginUrl(std::string_view prefix, std::string_view path);

// The prefix's scheme and host (with its port), without credentials: what
// the error log may name.
std::string OriginHostOf(std::string_view prefix);

// The TCP port the prefix's URL connects to: the one it names, or 80 for
// http and 443 for https.
unsigned OriginPort(std::string_view prefix);

// Where the prefix's requests go: "http" or "https", the host without
// credentials or port (an IPv6 address in its brackets), and the port.
// Absent when the prefix is no http:// or https:// URL with a host.
struct OriginPlace {
    std::string scheme, host;
    long port = 0;
};
std::optional<OriginPlace> OriginPlaceOf(std::string_view prefix);
