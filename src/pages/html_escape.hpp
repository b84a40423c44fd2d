// Escaping for text put into HTML: the one escaper every page uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// The entity that stands for `c` in HTML text and attributes, or nothing
// when the byte stands for itself.
constexpr std::string_view HtmlEntity(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        default: return {};
    }
}

// The longest entity: the room escaping may need for each byte.
inline constexpr std::size_t kHtmlEntityMost = 6;

// A byte's entity looked up only for the four that have one: the test of
// every other byte is one load.
inline constexpr auto kHtmlEscaped = [] {
    std::array<bool, 256> escaped{};
    for (int c = 0; c < 256; ++c) escaped[c] = !HtmlEntity(static_cast<char>(c)).empty();
    return escaped;
}();

// Appends `text` with & < > and " escaped to anything with Append(string_view)
// (a string, the page buffer), in runs rather than byte by byte.
template <typename Out>
void AppendHtmlEscaped(Out& out, std::string_view text) {
    constexpr const auto& kEscaped = kHtmlEscaped;
    std::size_t plain = 0;  // where the bytes not yet written begin
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!kEscaped[static_cast<unsigned char>(text[at])]) continue;
        const std::string_view entity = HtmlEntity(text[at]);
        out.append(text.substr(plain, at - plain));
        out.append(entity);
        plain = at + 1;
    }
    out.append(text.substr(plain));
}

// The same bytes written at `to`, which has room for kHtmlEntityMost *
// text.size(); returns their end.
inline char* WriteHtmlEscaped(char* to, std::string_view text) {
    for (const char c : text) {
        if (!kHtmlEscaped[static_cast<unsigned char>(c)]) {
            *to++ = c;
            continue;
        }
        const std::string_view entity = HtmlEntity(c);
        std::memcpy(to, entity.data(), entity.size());
        to += entity.size();
    }
    return to;
}

// Escapes & < > and " for HTML; an absent text reads "(null)".
std::string HtmlEscape(std::string_view text);
std::string HtmlEscape(const std::optional<std::string>& text);
