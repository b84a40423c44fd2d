/*
 * Produces response text: a header block with the local date and a body length, and complete error
 * pages. TransferHeaders reads the clock, has HeaderDate spell it out and appends the length.
 * WriteErrorPage escapes its texts with HtmlEscape before they enter the markup.
 */
#include "response/headers.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "platform/output.hpp"

namespace {

// Keeps the last two decimal digits of a non-negative value: 9 gives "09", and 123 would give
// "23".
void AppendTwoDigits(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// The zone's name, as strftime's %Z gives it: glibc keeps it in the tm
// itself, the Windows runtime only behind strftime.
void AppendZoneName(std::string& out, const std::tm& time) {
#ifdef _WIN32
    char zone[256];
    // strftime returns 0 when the name does not fit, leaving the buffer's content unspecified;
    // appending by the returned count then adds nothing.
    out.append(zone, std::strftime(zone, sizeof zone, "%Z", &time));
#else
    if (time.tm_zone != nullptr) out += time.tm_zone;
#endif
}

}  // namespace

std::string HeaderDate(const std::tm& time) {
    // What strftime("%a, %d %b %Y %H:%M:%S %Z") gives in the classic locale
    // (English names whatever LANG says), without a general formatter.
    static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string date;
    date.reserve(32);
    // The range check keeps a tm with an odd weekday from indexing past the table; "?" stands in,
    // and likewise for the month.
    date += time.tm_wday >= 0 && time.tm_wday < 7 ? kDays[time.tm_wday] : "?";
    date += ", ";
    AppendTwoDigits(date, time.tm_mday);
    date += ' ';
    date += time.tm_mon >= 0 && time.tm_mon < 12 ? kMonths[time.tm_mon] : "?";
    date += ' ';
    char year[16];
    // tm_year counts from 1900, and the long long constant keeps the sum from overflowing an int.
    // For 126 this writes "2026".
    const auto end = std::to_chars(year, year + sizeof year, 1900LL + time.tm_year).ptr;
    // Pads to four characters without ever cutting: "987" gets one zero, while a five-digit year
    // gets none because the min caps the subtraction at 0.
    date.append(4 - std::min<std::ptrdiff_t>(4, end - year), '0').append(year, end);
    date += ' ';
    AppendTwoDigits(date, time.tm_hour);
    date += ':';
    AppendTwoDigits(date, time.tm_min);
    date += ':';
    AppendTwoDigits(date, time.tm_sec);
    date += ' ';
    AppendZoneName(date, time);
    return date;
}

std::string TransferHeaders(std::uint64_t length) {
    std::string lines = "Date: ";
    const std::time_t now = std::time(nullptr);
    // A zone name too long for a header line leaves the date out.
    if (const std::tm* local = std::localtime(&now); local != nullptr) {
        if (std::string date = HeaderDate(*local); date.size() < 256) lines += date;
    }
    // The largest 64-bit length has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    lines += "\r\nServer: Microsoft-IIS/5.1\nAccept-Ranges: bytes\nContent-Length: ";
    lines.append(digits, end);
    lines += "\r\nConnection: close\n\n";
    return lines;
}

void WriteErrorPage(ErrorPage kind, const std::optional<std::string>& first,
                    const std::optional<std::string>& second) {
    const std::string shownFirst = HtmlEscape(first);
    switch (kind) {
        case ErrorPage::NoArchive:
            // The texts are passed as arguments, never as part of the format, so a '%' in a name
            // is printed as it stands.
            WriteFormatted(
                "%s text/html; charset=utf-8\n\n<HTML><BODY>Error, <b>%s</b> does not exist or is "
                "invalid.</BODY></HTML>",
                "Content-Type:", shownFirst.c_str());
            return;
        case ErrorPage::NoEntry:
            WriteFormatted(
                "%s text/html; charset=utf-8\n\n<HTML><BODY>Error, <b>%s</b> is not within "
                "<b>%s</b>.</BODY></HTML>",
                "Content-Type:", shownFirst.c_str(), HtmlEscape(second).c_str());
            return;
        case ErrorPage::NoMemory:
            WriteFormatted(
                "%s text/html; charset=utf-8\n\n<HTML><BODY>Error, not able to allocate enough memory "
                "for <b>%s</b> within <b>%s</b>.</BODY></HTML>",
                "Content-Type:", shownFirst.c_str(), HtmlEscape(second).c_str());
            return;
    }
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Only the four characters known to HtmlEntity are replaced, so the bytes of a multi-byte
        // UTF-8 character pass through unchanged.
        if (const std::string_view entity = HtmlEntity(c); !entity.empty()) {
            out += entity;
        } else {
            out += c;
        }
    }
    return out;
}

std::string HtmlEscape(const std::optional<std::string>& text) {
    // The explicit string_view picks the other overload; a plain std::string converts to either
    // parameter type, and the call would be ambiguous.
    return text ? HtmlEscape(std::string_view(*text)) : std::string("(null)");
}
