#include "http/links.hpp"

#include <algorithm>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view bytes, std::string_view alsoKept) {
    // Bytes that stand for themselves go out in runs: most names are made
    // of nothing else, and the listing encodes every one of them.
    std::size_t plain = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (IsUnreserved(c) || c == '/' || alsoKept.find(c) != std::string_view::npos) continue;
        const auto byte = static_cast<unsigned char>(c);
        out.append(bytes.substr(plain, at - plain));
        const char escaped[3] = {'%', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
        out.append(escaped, sizeof escaped);
        plain = at + 1;
    }
    out.append(bytes.substr(plain));
}

std::string PercentEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    AppendPercentEncoded(out, bytes);
    return out;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string ArchiveHref(std::string_view scheme, const std::optional<std::string>& address) {
    std::string href(scheme);
    if (!address) {
        href += "(null)";
        return href;
    }
    const std::string_view whole(*address);
    const std::size_t pathStart = std::min(whole.find('/'), whole.size());
    AppendPercentEncoded(href, whole.substr(0, pathStart), ":[]");
    AppendPercentEncoded(href, whole.substr(pathStart));
    return href;
}

std::string Href(std::string_view archiveHref, std::string_view query) {
    std::string href(archiveHref);
    href += '?';
    href += query;
    return href;
}
