// Pieces every response shares: the transfer header block that precedes a
// file body, the three error pages, and escaping for text put into HTML.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

enum class ErrorPage {
    NoArchive,  // the archive cannot be opened
    NoEntry,    // the named entry is not in the archive
    NoMemory,   // no memory for the entry's data
};

// `time` as the Date line gives it: "Fri, 25 Dec 2026 09:30:00 JST".
std::string HeaderDate(const std::tm& time);

// The Date, Server, Accept-Ranges, Content-Length and Connection lines and
// the empty line that ends the header.
std::string TransferHeaders(std::uint64_t length);

// Writes one complete error page. `second` is used by NoEntry and NoMemory.
void WriteErrorPage(ErrorPage kind, const std::optional<std::string>& first,
                    const std::optional<std::string>& second = std::nullopt);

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

// Escapes & < > and " for HTML; an absent text reads "(null)".
std::string HtmlEscape(std::string_view text);
std::string HtmlEscape(const std::optional<std::string>& text);
