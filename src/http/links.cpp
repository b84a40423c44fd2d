/*
 * Builds link text by percent-encoding bytes, and decodes such text again. The encoders share one
 * writer that fills memory its caller has sized; ArchiveHref encodes an address in two pieces with
 * different rules, and Href joins a query to the result.
 */
#include "http/links.hpp"

#include <algorithm>
#include <array>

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

// The caller must provide room for three times the input's size. No terminator is written; the
// returned pointer is one past the last byte written.
char* WritePercentEncoded(char* to, std::string_view bytes, std::string_view alsoKept) {
    static constexpr auto kKept = [] {
        std::array<bool, 256> kept{};
        for (int c = 0; c < 256; ++c) kept[c] = IsUnreserved(static_cast<char>(c)) || c == '/';
        return kept;
    }();
    for (const char c : bytes) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        if (kKept[static_cast<unsigned char>(c)] ||
            (!alsoKept.empty() && alsoKept.find(c) != std::string_view::npos)) {
            *to++ = c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        *to++ = '%';
        *to++ = kHexDigits[byte >> 4];
        *to++ = kHexDigits[byte & 15];
    }
    return to;
}

void AppendPercentEncoded(std::string& out, std::string_view bytes, std::string_view alsoKept) {
    // Written in place, room made for the longest result first: the
    // listing and the folder pages encode every name, and a name beyond
    // ASCII is mostly bytes to escape.
    const std::size_t start = out.size();
    out.resize(start + 3 * bytes.size());
    // Taken after the resize, which may move the string's storage. For "a b", 9 bytes are made
    // ready, "a%20b" fills 5, and the next resize drops the other 4.
    char* const first = out.data() + start;
    out.resize(start + static_cast<std::size_t>(WritePercentEncoded(first, bytes, alsoKept) - first));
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
        // A "%" without two hex digits after it is kept as it stands. Decoding is a single pass:
        // "%2541" gives "%41", not "A".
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
    // Without a slash the whole address counts as the part before the path.
    const std::size_t pathStart = std::min(whole.find('/'), whole.size());
    // Colons and square brackets stay only before the first slash, where ports and IPv6 literals
    // need them: "host:8080/a:b" becomes "host:8080/a%3Ab".
    AppendPercentEncoded(href, whole.substr(0, pathStart), ":[]");
    AppendPercentEncoded(href, whole.substr(pathStart));
    return href;
}

std::string Href(std::string_view archiveHref, std::string_view query) {
    std::string href(archiveHref);
    href += '?';
    // The query goes in unchanged, so its values must already be encoded.
    href += query;
    return href;
}
