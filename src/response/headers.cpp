#include "response/headers.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform/output.hpp"

std::string TransferHeaders(std::uint64_t length) {
    // setlocale() is never called, so strftime() uses the classic locale's
    // English day and month names whatever LANG or LC_ALL say.
    char date[256] = "";
    const std::time_t now = std::time(nullptr);
    if (const std::tm* local = std::localtime(&now); local != nullptr) {
        if (std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", local) == 0) {
            date[0] = '\0';
        }
    }
    char lines[512];  // the date (under 256 bytes) and the rest always fit
    const int written = std::snprintf(lines, sizeof lines,
                                      "Date: %s\r\nServer: Microsoft-IIS/5.1\nAccept-Ranges: bytes\n"
                                      "Content-Length: %" PRIu64 "\r\nConnection: close\n\n",
                                      date, length);
    return written > 0 ? std::string(lines, std::min(static_cast<std::size_t>(written), sizeof lines - 1))
                       : std::string();
}

void WriteErrorPage(ErrorPage kind, const std::optional<std::string>& first,
                    const std::optional<std::string>& second) {
    const std::string shownFirst = HtmlEscape(first);
    switch (kind) {
        case ErrorPage::NoArchive:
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
        if (const std::string_view entity = HtmlEntity(c); !entity.empty()) {
            out += entity;
        } else {
            out += c;
        }
    }
    return out;
}

std::string HtmlEscape(const std::optional<std::string>& text) {
    return text ? HtmlEscape(std::string_view(*text)) : std::string("(null)");
}
