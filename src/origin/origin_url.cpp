/*
 * Joins an origin prefix and a request path into one URL, and takes a prefix apart into scheme,
 * host and port. Each public function first measures the scheme and then works on the text after
 * it; a measured length of 8 also serves as the sign of https. OriginUrl refuses a doubtful path
 * outright rather than normalizing it, while OriginPort falls back to the scheme's standard port
 * when the named one is unusable.
 */
#include "origin/origin_url.hpp"

#include "text/ascii.hpp"

namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && EqualsIgnoringAsciiCase(text.substr(0, start.size()), start);
}

// "http://" or "https://", or 0 when the prefix has neither.
std::size_t SchemeLength(std::string_view prefix) {
    if (StartsWithIgnoringCase(prefix, "http://")) return 7;
    if (StartsWithIgnoringCase(prefix, "https://")) return 8;
    return 0;
}

// Spelled out as ASCII ranges so that no locale plays a part: a byte from 0x80 up is never a
// letter here and gets encoded.
bool Unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The empty case also refuses the path "/" and any path ending in a slash, since both leave an
// empty last segment.
bool RefusedSegment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return true;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // names would be refused as control bytes.
        const auto c = static_cast<unsigned char>(segment[i]);
        if (c < 0x20 || c == 0x7f || c == '@' || c == '\\') return true;
        // A server that decodes its path once more would see a slash here.
        if (c == '%' && segment.size() - i >= 3) {
            const std::string_view code = segment.substr(i + 1, 2);
            if (EqualsIgnoringAsciiCase(code, "2f") || EqualsIgnoringAsciiCase(code, "5c")) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> OriginUrl(std::string_view prefix, std::string_view path) {
    const std::size_t scheme = SchemeLength(prefix);
    // After a "?" or "#" the appended path would land in the query or fragment instead of the
    // URL's path.
    if (scheme == 0 || prefix.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    const std::string_view rest = prefix.substr(scheme);
    const std::size_t hostEnd = std::min(rest.find('/'), rest.size());
    if (hostEnd == 0 || rest.substr(0, hostEnd).find_first_of(" \t\r\n\\") != std::string_view::npos) {
        return std::nullopt;
    }
    if (!path.starts_with('/')) return std::nullopt;
    std::string url(prefix);
    while (url.size() > scheme + hostEnd && url.back() == '/') url.pop_back();
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string_view left = path.substr(1);
    while (true) {
        const std::size_t end = std::min(left.find('/'), left.size());
        const std::string_view segment = left.substr(0, end);
        if (RefusedSegment(segment)) return std::nullopt;
        url += '/';
        for (const char byte : segment) {
            const auto c = static_cast<unsigned char>(byte);
            if (Unreserved(c)) {
                url += byte;
            } else {
                // A "%" in the path is encoded too, because the path is already decoded: "%41" is
                // sent as "%2541" and still names the same file.
                url += '%';
                url += kHex[c >> 4];
                url += kHex[c & 15];
            }
        }
        // No slash was left, so this was the last segment. After a trailing slash `left` becomes
        // empty and the next round refuses it.
        if (end == left.size()) break;
        left = left.substr(end + 1);
    }
    return url;
}

std::string OriginHostOf(std::string_view prefix) {
    const std::size_t scheme = SchemeLength(prefix);
    const std::string_view rest = prefix.substr(scheme);
    std::string_view host = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    // The last "@" ends the credentials, so a password that holds one is cut off whole: "u:p@ss@h"
    // leaves "h".
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    return std::string(prefix.substr(0, scheme)) + std::string(host);
}

unsigned OriginPort(std::string_view prefix) {
    const std::size_t scheme = SchemeLength(prefix);
    const unsigned standard = scheme == 8 ? 443 : 80;
    std::string_view host = prefix.substr(scheme);
    host = host.substr(0, std::min(host.find_first_of("/?#"), host.size()));
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // Cuts an IPv6 address away first, so that its own colons are not taken for the port's:
    // "[::1]:8080" leaves ":8080".
    if (const std::size_t bracket = host.rfind(']'); bracket != std::string_view::npos) host = host.substr(bracket + 1);
    const std::size_t colon = host.rfind(':');
    // At most five digits may follow the colon, which keeps the sum below within 99999 and free of
    // overflow.
    if (colon == std::string_view::npos || colon + 1 == host.size() || host.size() - colon > 6) return standard;
    unsigned port = 0;
    for (const char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9') return standard;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port > 0 && port <= 65535 ? port : standard;
}

std::optional<OriginPlace> OriginPlaceOf(std::string_view prefix) {
    const std::size_t scheme = SchemeLength(prefix);
    if (scheme == 0) return std::nullopt;
    std::string_view host = prefix.substr(scheme);
    host = host.substr(0, std::min(host.find_first_of("/?#"), host.size()));
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    const std::size_t bracket = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    // A colon before the bracket belongs to the IPv6 address: "[::1]" stays whole, "[::1]:8080"
    // loses its port.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    std::string lowered;
    // Host names ignore case, so lowering them lets two spellings of one host compare equal.
    for (const char c : host) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return OriginPlace{scheme == 8 ? "https" : "http", lowered, static_cast<long>(OriginPort(prefix))};
}
