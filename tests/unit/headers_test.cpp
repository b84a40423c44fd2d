/*
 * Checks the text put in front of and around an answer: HTML escaping, the block of transfer
 * header lines, its date and the error pages. Expected texts are compared byte for byte, line ends
 * included, except for the date in the transfer block, which depends on the clock and is matched
 * by a pattern. The date is in local time, so these tests set TZ for the whole process and put it
 * back to UTC when they have used another zone.
 */
#include "response/headers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

// An ampersand is escaped even where it already begins an entity, so "&amp;" grows to "&amp;amp;"
// and the browser shows the original text. The single quote stays, so attribute values made with
// this need double quotes.
TEST(HtmlEscape, EscapesTheFourSpecialCharacters) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"a&b", "a&amp;b"},
        {"<b>", "&lt;b&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"&amp;", "&amp;amp;"},
        {"caf\xc3\xa9 #1 %20", "caf\xc3\xa9 #1 %20"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HtmlEscape(std::string_view(c.in)), c.out);
        EXPECT_EQ(HtmlEscape(std::optional<std::string>(c.in)), c.out);
    }
    EXPECT_EQ(HtmlEscape(std::optional<std::string>()), "(null)");
}


// Line ends are mixed on purpose in the expected text: "\r\n" after the date and the length, a
// bare "\n" elsewhere, and "\n\n" as the end of the block.
TEST(TransferHeaders, WritesTheBlockWithItsExactLineEnds) {
    setenv("TZ", "UTC", 1);
    const std::string block = TransferHeaders(12);
    const std::regex expected(
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2[0-9]{3} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] UTC\r\n"
        "Server: Microsoft-IIS/5.1\nAccept-Ranges: bytes\nContent-Length: 12\r\n"
        "Connection: close\n\n");
    EXPECT_TRUE(std::regex_match(block, expected)) << block;
}

TEST(TransferHeaders, LengthsBeyondThirtyTwoBits) {
    const std::string zero = TransferHeaders(0);
    // The "\n" in front and the "\r\n" behind pin the whole line, so a longer number that merely
    // contains the digits does not pass.
    EXPECT_NE(zero.find("\nContent-Length: 0\r\n"), std::string::npos);
    // 5000000000 is above 4294967295; cut to 32 bits it would be written as 705032704.
    const std::string huge = TransferHeaders(5'000'000'000ULL);
    EXPECT_NE(huge.find("\nContent-Length: 5000000000\r\n"), std::string::npos);
}

TEST(TransferHeaders, UsesLocalTimeAndTheZoneName) {
    // A zone an hour ahead of UTC, without daylight saving, named "ZZZ".
    setenv("TZ", "ZZZ-1", 1);
    // No tzset call comes first, so TransferHeaders has to pick up the changed TZ itself for "ZZZ"
    // to appear. The offset in TZ counts westward, which makes "ZZZ-1" an hour ahead.
    const std::string block = TransferHeaders(1);
    EXPECT_TRUE(std::regex_search(block, std::regex(":[0-6][0-9] ZZZ\r\n"))) << block;
    setenv("TZ", "UTC", 1);
}

TEST(HeaderDate, IsWhatStrftimeGivesInTheClassicLocale) {
    // Instants whose fields take every width: single-digit days and hours,
    // the first and last day of a year, a leap day, Sunday and Saturday, a
    // five-digit year; in zones with and without daylight saving.
    const std::time_t instants[] = {0,          951782400,  951868799,   1704067199,  1709164800,
                                    1798761599, 1798761600, 1782863999,  4102444800,  253402300800};
    for (const char* zone : {"UTC", "ZZZ-1", "Asia/Tokyo", "America/New_York", "Europe/Berlin"}) {
        setenv("TZ", zone, 1);
        // localtime_r is not required to read TZ again, so without this call the fields could
        // still belong to the previous zone.
        tzset();
        for (const std::time_t instant : instants) {
            std::tm local{};
            ASSERT_NE(localtime_r(&instant, &local), nullptr);
            char expected[256];
            // strftime returns 0 when the text does not fit, and the buffer's content is then
            // unspecified, so the comparison must not be reached.
            ASSERT_GT(std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S %Z", &local), 0u);
            EXPECT_EQ(HeaderDate(local), expected) << zone << " " << instant;
        }
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(WriteErrorPage, WritesEachPageWithItsTextsEscaped) {
    const struct {
        ErrorPage kind;
        std::optional<std::string> first, second;
        std::string page;
    } cases[] = {
        {ErrorPage::NoArchive, "C:\\site\\a.zip", std::nullopt,
         "Content-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, <b>C:\\site\\a.zip</b> does not exist or "
         "is invalid.</BODY></HTML>"},
        {ErrorPage::NoArchive, std::nullopt, std::nullopt,
         "Content-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, <b>(null)</b> does not exist or is "
         "invalid.</BODY></HTML>"},
        {ErrorPage::NoEntry, "<b>", "/a&b.zip",
         "Content-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, <b>&lt;b&gt;</b> is not within "
         "<b>/a&amp;b.zip</b>.</BODY></HTML>"},
        {ErrorPage::NoMemory, "0big", "/a.zip",
         "Content-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, not able to allocate enough memory for "
         "<b>0big</b> within <b>/a.zip</b>.</BODY></HTML>"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        WriteErrorPage(c.kind, c.first, c.second);
        // The capture works on the file descriptor, so text still held in the stdio buffer has to
        // be pushed out before it is read back.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.page);
    }
}

}  // namespace
