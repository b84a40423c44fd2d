// The pieces every answer's header lines are decided from: HTML escaping,
// HTTP dates, the Range field, validators and conditional fields, the
// accepted codings and the decided heads, and the error pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>

#include "http/accept_encoding.hpp"
#include "http/answer_head.hpp"
#include "http/byte_range.hpp"
#include "pages/error_pages.hpp"
#include "pages/html_escape.hpp"
#include "http/http_date.hpp"
#include "http/validators.hpp"

namespace {

// The apostrophe stays as it is, so escaped text fits element content and double-quoted attribute
// values but not single-quoted ones. Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so
// each text must be escaped exactly once.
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
        // The explicit types pick the two overloads, which must agree whenever there is a text.
        EXPECT_EQ(HtmlEscape(std::string_view(c.in)), c.out);
        EXPECT_EQ(HtmlEscape(std::optional<std::string>(c.in)), c.out);
    }
    // An absent text shows as "(null)", while an empty one stays empty. Error pages rely on this
    // when the archive's address is not set.
    EXPECT_EQ(HtmlEscape(std::optional<std::string>()), "(null)");
}

// The expected text comes from gmtime_r, which ignores the zone, so a conversion through local
// time would show up. For example, 1798761599 is 31 Dec 2026 23:59:59 GMT, but in Tokyo it is
// already 08:59:59 on 1 Jan 2027: day, month, year and weekday would all differ.
TEST(HttpDate, IsImfFixdateInGmtWhateverTheZone) {
    // Instants whose fields take every width: the epoch, single-digit days
    // and hours, the first and last second of a year, leap days (2000 is
    // one, 2100 is not), a date before 1970 and the largest four-digit year.
    const std::int64_t instants[] = {0,          951782400,  951868799,  1704067199, 1709164800,
                                     1798761599, 1798761600, 1782863999, 4102444800, 4107542400,
                                     -86400,     -2208988800, 253402300799};
    for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York"}) {
        // TZ takes effect through tzset, which makes the C library read it again. One zone lies
        // ahead of GMT and one behind, so a shift in either direction is caught.
        setenv("TZ", zone, 1);
        tzset();
        for (const std::int64_t instant : instants) {
            const auto time = static_cast<std::time_t>(instant);
            std::tm utc{};
            ASSERT_NE(gmtime_r(&time, &utc), nullptr);
            char expected[64];
            // strftime returns 0 when the text does not fit. A full date has 29 characters and its
            // terminator, well within the buffer.
            ASSERT_GT(std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &utc), 0u);
            EXPECT_EQ(HttpDate(instant), expected) << zone << " " << instant;
            // The way back must give the same second, also for negative instants and for the last
            // second of the year 9999.
            EXPECT_EQ(ParseHttpDate(expected), instant) << expected;
        }
    }
    // TZ belongs to the whole process, so without this the tests that run later would see the last
    // zone of the loop.
    setenv("TZ", "UTC", 1);
    tzset();
}

// The accepted forms are the fixed-length one, the older one with a full weekday and a two-digit
// year (94 is read as 1994), and that of asctime, which pads a one-digit day with a space.
// Anything else gives no value, even one trailing space or a missing leading zero. An entity tag
// gives none either, which matters because If-Range may carry a tag or a date.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    const std::int64_t nov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const struct {
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"Sun Nov 16 08:49:37 1994", nov6 + 10 * 86400},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"\"an-etag\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
}

// The three kinds lead to different answers: Parts to a partial one, Unsatisfiable to a 416, and
// Whole to the full body as if no field had been sent. A well-formed range outside the body is
// Unsatisfiable only if no other range of the field can be met, while a malformed one makes the
// whole field count for nothing.
TEST(ByteRange, ReadsRangesAsRfc9110Says) {
    using Kind = RangeAsked::Kind;
    // Positions count from 0, so the last byte is 999. A range "a-b" includes both ends and has
    // the length b - a + 1: "500-999" is 500 bytes from 500.
    constexpr std::uint64_t size = 1000;
    // Parts as "first+length", ascending.
    const struct {
        std::string field;
        Kind kind;
        // Rows of the other two kinds leave this empty, and it is compared for them too, so those
        // answers must carry no parts.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> parts = {};
    } cases[] = {
        {"bytes=0-499", Kind::Parts, {{0, 500}}},
        {"bytes=500-999", Kind::Parts, {{500, 500}}},
        {"bytes=500-", Kind::Parts, {{500, 500}}},
        {"bytes=-200", Kind::Parts, {{800, 200}}},
        {"bytes=0-0", Kind::Parts, {{0, 1}}},
        {"bytes=999-999", Kind::Parts, {{999, 1}}},
        {"bytes=900-5000", Kind::Parts, {{900, 100}}},               // the last position is cut to the end
        {"bytes=-5000", Kind::Parts, {{0, 1000}}},                   // a suffix longer than the body: all of it
        {"bytes=0-99999999999999999999999", Kind::Parts, {{0, 1000}}},  // saturates
        // Numbers just past 2^64, which would wrap to 0, 1, 3 and 5: each is
        // larger than every body, never a small position.
        {"bytes=0-18446744073709551616", Kind::Parts, {{0, 1000}}},
        {"bytes=-18446744073709551617", Kind::Parts, {{0, 1000}}},
        {"bytes=5-18446744073709551619", Kind::Parts, {{5, 995}}},
        {"bytes=18446744073709551621-", Kind::Unsatisfiable},
        {"bytes=18446744073709551621-18446744073709551622", Kind::Unsatisfiable},
        {"Bytes=1-2", Kind::Parts, {{1, 2}}},                        // the unit is case-insensitive
        {"bytes= 1-2 ", Kind::Parts, {{1, 2}}},
        {"bytes=,1-2,", Kind::Parts, {{1, 2}}},                      // empty list elements do not count
        // Several: ascending, overlapping and adjacent ones merged, those
        // past the end left out.
        {"bytes=0-0,-1", Kind::Parts, {{0, 1}, {999, 1}}},
        {"bytes=-1,0-0", Kind::Parts, {{0, 1}, {999, 1}}},
        {"bytes=0-1, 5-6", Kind::Parts, {{0, 2}, {5, 2}}},
        {"bytes=0-9,5-20", Kind::Parts, {{0, 21}}},
        {"bytes=0-9,10-19", Kind::Parts, {{0, 20}}},
        {"bytes=0-9,11-19", Kind::Parts, {{0, 10}, {11, 9}}},
        {"bytes=0-9,0-9", Kind::Parts, {{0, 10}}},
        {"bytes=500-,0-0,600-700", Kind::Parts, {{0, 1}, {500, 500}}},
        {"bytes=0-0,2000-3000", Kind::Parts, {{0, 1}}},
        {"bytes=0-0,-0", Kind::Parts, {{0, 1}}},
        {"bytes=0-1,2-3,4-5,6-7,8-9,10-11,12-13,14-15,16-17,18-19,20-21,22-23,24-25,26-27,28-29,30-31,32-33",
         Kind::Parts, {{0, 34}}},
        {"bytes=1000-", Kind::Unsatisfiable},
        {"bytes=1000-2000", Kind::Unsatisfiable},
        {"bytes=99999999999999999999999-", Kind::Unsatisfiable},
        {"bytes=-0", Kind::Unsatisfiable},
        {"bytes=1000-,2000-", Kind::Unsatisfiable},
        {"bytes=5-3", Kind::Whole},                             // invalid: the field is ignored
        {"bytes=0-1,5-3", Kind::Whole},                         // one invalid range: all of it ignored
        {"bytes=-", Kind::Whole},
        {"bytes=a-b", Kind::Whole},
        {"bytes=1 -2", Kind::Whole},
        {"bytes=+1-2", Kind::Whole},
        {"bytes=1-2;x", Kind::Whole},
        {"bytes 1-2", Kind::Whole},
        {"items=1-2", Kind::Whole},
        {"bytes=", Kind::Whole},
        {"bytes=,", Kind::Whole},
        {"", Kind::Whole},
    };
    for (const auto& c : cases) {
        const RangeAsked asked = ParseRange(c.field, size);
        EXPECT_EQ(asked.kind, c.kind) << c.field;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
        // Copied into pairs, which can be compared and printed as a list. The comparison minds the
        // order, so it also checks that parts come out ascending.
        for (const ByteRange& part : asked.parts) parts.emplace_back(part.first, part.length);
        EXPECT_EQ(parts, c.parts) << c.field;
    }
    // More parts than are answered after merging, or more ranges than are
    // read: the whole body. Up to the bound, each part.
    const auto spaced = [](std::size_t count, std::uint64_t step) {
        // Makes one-byte ranges at multiples of the step. Step 2 gives "0-0,2-2,4-4", where the
        // gaps keep the ranges apart; step 1 gives "0-0,1-1,2-2", which merges into a single part.
        std::string field = "bytes=";
        for (std::size_t i = 0; i < count; ++i) field += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
        return field;
    };
    // Each range has to lie inside the 1000 bytes, since ranges past the end are left out and
    // would lower the count. The next line's last range starts at 2 * kMostRangeParts, so both
    // checks hold only while that constant is below 500; a larger one needs a larger size here.
    EXPECT_EQ(ParseRange(spaced(kMostRangeParts, 2), size).parts.size(), kMostRangeParts);
    EXPECT_EQ(ParseRange(spaced(kMostRangeParts + 1, 2), size).kind, Kind::Whole);
    // The two bounds count different things. Here the most ranges that are read merge into one
    // part and are answered; one more gives the whole body, although it would merge into one part
    // as well.
    EXPECT_EQ(ParseRange(spaced(kMostRangesRead, 1), size).parts.size(), 1u);
    EXPECT_EQ(ParseRange(spaced(kMostRangesRead + 1, 1), size).kind, Kind::Whole);
    // An empty body is answered whole, whatever is asked of it.
    for (const char* field : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=5-", "bytes=0-0,-1", "bytes=-0"}) {
        // With no bytes there is no 416 either: "bytes=-0" is unsatisfiable for a body of 1000
        // bytes but is ignored here.
        EXPECT_EQ(ParseRange(field, 0).kind, Kind::Whole) << field;
    }
}

// The fourth value is the modification time in seconds, which has to come out as lastModified. The
// 4096 is the size of the archive file and is unrelated to the body length of 1000 used in the
// tests of the heads.
FileIdentity SomeArchive() { return {2049, 1234567, 4096, 1766718842, 123456789}; }

// A tag is made from the file's identity and a text that names the answer. Equal input must give
// an equal tag, or a client's copy would never be found current; a change in either must give
// another.
TEST(Validators, TagTellsVersionsAndAnswersApart) {
    const Validators base = MakeValidators(SomeArchive(), "view:identity:a.txt");
    EXPECT_EQ(base.lastModified, 1766718842);
    // The exact shape matters beyond this test: the multipart boundary is built from the tag
    // without its quotes, so its characters must be allowed there too.
    EXPECT_TRUE(std::regex_match(base.entityTag, std::regex("\"[0-9a-f]{16}-[0-9a-f]{16}\""))) << base.entityTag;
    EXPECT_EQ(MakeValidators(SomeArchive(), "view:identity:a.txt").entityTag, base.entityTag);
    EXPECT_NE(MakeValidators(SomeArchive(), "save:identity:a.txt").entityTag, base.entityTag);
    // The gzip form and the plain form of an entry are different bytes, so a strong tag may not be
    // shared between them.
    EXPECT_NE(MakeValidators(SomeArchive(), "view:gzip:a.txt").entityTag, base.entityTag);
    // Any change of the file's identity, down to the nanosecond of its time.
    FileIdentity changed[5] = {SomeArchive(), SomeArchive(), SomeArchive(), SomeArchive(), SomeArchive()};
    // Each copy differs from the base in one field only, so a field left out of the tag fails on
    // its own.
    changed[0].device += 1;
    changed[1].inode += 1;
    changed[2].size += 1;
    changed[3].modifiedSeconds += 1;
    changed[4].modifiedNanoseconds += 1;
    for (const FileIdentity& other : changed) {
        EXPECT_NE(MakeValidators(other, "view:identity:a.txt").entityTag, base.entityTag);
    }
}

TEST(Validators, ConditionalFieldsAsRfc9110Says) {
    const Validators v = MakeValidators(SomeArchive(), "archive");
    const std::string tag = v.entityTag, weak = "W/" + tag;
    const std::string lastModified = HttpDate(v.lastModified);
    // One second earlier is enough to make the client's copy stale, as HTTP dates have no finer
    // step.
    const std::string before = HttpDate(v.lastModified - 1), after = HttpDate(v.lastModified + 3600);
    const struct {
        std::string ifNoneMatch, ifModifiedSince;
        bool current;
    } cases[] = {
        {tag, "", true},
        {weak, "", true},  // If-None-Match compares weakly
        {"\"other\", " + tag, "", true},
        {"\"other\"," + weak + " ,\"x\"", "", true},
        {"*", "", true},
        {"\"other\"", "", false},
        {"\"other\"", after, false},  // If-None-Match wins over If-Modified-Since
        {"", lastModified, true},
        {"", after, true},
        {"", before, false},
        {"", "not a date", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        // An empty string stands for a field that was not sent. With neither field, or with a date
        // that cannot be read, the copy does not count as current and the full answer is sent.
        EXPECT_EQ(ClientCopyIsCurrent(c.ifNoneMatch, c.ifModifiedSince, v), c.current)
            << "[" << c.ifNoneMatch << "] [" << c.ifModifiedSince << "]";
    }
    // If-Range compares strongly, and a date must be Last-Modified itself.
    EXPECT_TRUE(IfRangeHolds("", v));
    EXPECT_TRUE(IfRangeHolds(tag, v));
    // A weak tag only promises an equivalent body, not the same bytes, and a client joins the part
    // it gets to bytes it already has. When the condition fails, the range is dropped and the
    // whole body sent.
    EXPECT_FALSE(IfRangeHolds(weak, v));
    EXPECT_FALSE(IfRangeHolds("\"other\"", v));
    EXPECT_TRUE(IfRangeHolds(lastModified, v));
    EXPECT_FALSE(IfRangeHolds(after, v));
    EXPECT_FALSE(IfRangeHolds("garbage", v));
}

// Any weight above zero accepts, so 0.001 does and 0.000 does not. Names are compared whole and
// without regard to case: "GZIP" counts, "gzipx" does not. In "*, gzip;q=0" the wildcard comes
// first, so reading may not stop at the first match. An empty field means no gzip.
TEST(AcceptsGzip, ReadsCodingsAndTheirWeights) {
    const struct {
        std::string field;
        bool accepted;
    } cases[] = {
        {"gzip", true},
        {"gzip, deflate, br, zstd", true},
        {"deflate, GZIP;q=0.5", true},
        {"x-gzip", true},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.001", true},
        {"*", true},
        {"*;q=0", false},
        {"br, *;q=0.1", true},
        {"*, gzip;q=0", false},  // named wins over the wildcard
        {"identity", false},
        {"deflate, br", false},
        {"gzipx", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.field), c.accepted) << c.field;
}

TEST(DecideBodyHead, WholePartUnsatisfiableAndHead) {
    const BodyAnswer answer{"Content-Type: application/zip\n", MakeValidators(SomeArchive(), "archive"), 1000};
    const std::string validators =
        "Last-Modified: " + HttpDate(answer.validators.lastModified) + "\nETag: " + answer.validators.entityTag + "\n";
    // The date is matched by its shape since it comes from the clock. The weekday and the month
    // are the first two groups, which makes Content-Length the third. The pattern ends with the
    // blank line, so nothing may follow it.
    const std::regex transfer(
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "2[0-9]{3} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n"
        "Server: Microsoft-IIS/5\\.1\nAccept-Ranges: bytes\nContent-Length: ([0-9]+)\r\nConnection: close\n\n");
    // The first lines are compared exactly and the rest must match the pattern as a whole, so an
    // extra or misplaced line fails. A failed ASSERT leaves only this lambda, and the checks after
    // it still run.
    const auto check = [&](const HttpFields& http, const std::string& lines, std::uint64_t length, bool body,
                           std::uint64_t first) {
        const BodyHead head = DecideBodyHead(http, answer);
        ASSERT_TRUE(head.lines.starts_with(lines)) << head.lines;
        std::smatch match;
        // Kept in a variable because the match results point into the string they were made from.
        const std::string rest = head.lines.substr(lines.size());
        ASSERT_TRUE(std::regex_match(rest, match, transfer)) << rest;
        EXPECT_EQ(match[3], std::to_string(length));
        EXPECT_EQ(head.withBody, body);
        // The part is compared only when a body is to be sent, so the last argument has no effect
        // in the HEAD and 416 checks.
        if (body) {
            EXPECT_EQ(head.part.first, first);
            EXPECT_EQ(head.part.length, length);
        }
    };
    // Without any fields the answer is as for GET. There is no Status line, which under CGI means
    // 200.
    check({}, "Content-Type: application/zip\n" + validators, 1000, true, 0);
    // HEAD gets the lines of GET, Content-Length included, and only the body is withheld.
    check({.method = "HEAD"}, "Content-Type: application/zip\n" + validators, 1000, false, 0);
    // The last 10 of 1000 bytes start at 990. Content-Range names the last position, not the
    // length: 990 + 10 - 1 = 999.
    check({.method = "GET", .range = "bytes=-10"},
          "Status: 206 Partial Content\nContent-Type: application/zip\n" + validators +
              "Content-Range: bytes 990-999/1000\n",
          10, true, 990);
    check({.method = "HEAD", .range = "bytes=10-"},
          "Status: 206 Partial Content\nContent-Type: application/zip\n" + validators +
              "Content-Range: bytes 10-999/1000\n",
          990, false, 10);
    check({.range = "bytes=1000-"},
          "Status: 416 Range Not Satisfiable\nContent-Range: bytes */1000\n"
          "Content-Type: text/html; charset=utf-8\n",
          0, false, 0);
    // A range for another version of the body gives the whole body.
    check({.range = "bytes=0-9", .ifRange = "\"stale\""}, "Content-Type: application/zip\n" + validators, 1000, true,
          0);
    // With the current tag in If-Range the range is honoured, the counterpart to the stale tag
    // above.
    check({.range = "bytes=0-9", .ifRange = answer.validators.entityTag},
          "Status: 206 Partial Content\nContent-Type: application/zip\n" + validators +
              "Content-Range: bytes 0-9/1000\n",
          10, true, 0);
}

// Content-Type moves from the head into each part, where the head gets the multipart type instead.
// The other lines of the answer stay in the head, once.
TEST(DecideBodyHead, SeveralRangesMakeOneMultipartAnswer) {
    const BodyAnswer answer{"Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n"
                            "Vary: Accept-Encoding\n",
                            MakeValidators(SomeArchive(), "view:typed:sandbox:identity:a.txt"), 1000};
    const std::string tag = answer.validators.entityTag;
    // Dropping the two quotes leaves 33 characters, and the prefix makes 40, within the 70 a
    // multipart boundary may have.
    const std::string boundary = "zipcgi-" + tag.substr(1, tag.size() - 2);
    for (const char* method : {"GET", "HEAD"}) {
        // Four ranges make three parts: 3-4 and 5-5 touch and become 3-5, and the last byte, asked
        // for first, is sorted to the end.
        const BodyHead head = DecideBodyHead({.method = method, .range = "bytes=-1,0-0,3-4,5-5"}, answer);
        const std::string start = "Status: 206 Partial Content\nContent-Type: multipart/byteranges; boundary=" +
                                  boundary + "\nX-Content-Type-Options: nosniff\nVary: Accept-Encoding\nLast-Modified: " +
                                  HttpDate(answer.validators.lastModified) + "\nETag: " + tag + "\n";
        ASSERT_TRUE(head.lines.starts_with(start)) << head.lines;
        // A Content-Range in the head would describe a single part; here each part has its own.
        EXPECT_EQ(head.lines.find("Content-Range"), std::string::npos) << head.lines;
        // The leading line break belongs to the delimiter and not to the data before it, so the
        // bytes of a part can end anywhere.
        const std::string part = "\r\n--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes ";
        ASSERT_EQ(head.parts.size(), 3u);
        EXPECT_EQ(head.parts[0].lines, part + "0-0/1000\r\n\r\n");
        EXPECT_EQ(head.parts[1].lines, part + "3-5/1000\r\n\r\n");
        EXPECT_EQ(head.parts[2].lines, part + "999-999/1000\r\n\r\n");
        EXPECT_EQ(head.closing, "\r\n--" + boundary + "--\r\n");
        // Content-Length counts the framing as well as the data: here 1 + 3 + 1 = 5 bytes of the
        // body, each part's lines and the closing delimiter. A wrong sum would leave the client
        // waiting or cut the answer short.
        std::uint64_t length = head.closing.size();
        for (const BodyPart& p : head.parts) length += p.lines.size() + p.range.length;
        EXPECT_NE(head.lines.find("\nContent-Length: " + std::to_string(length) + "\r\n"), std::string::npos)
            << head.lines;
        EXPECT_EQ(head.withBody, std::string_view(method) == "GET");
        // The span the parts lie in, for a responder that reads the body.
        EXPECT_EQ(head.part.first, 0u);
        // The span runs from the first part's start to the last part's end, so it covers 1000
        // bytes though only 5 of them are sent.
        EXPECT_EQ(head.part.length, 1000u);
        EXPECT_TRUE(ReachesEnd(head, answer.length));
    }
    // What counts is where the last part ends: 20 here, and 998 in the next line, one byte short
    // of the end.
    EXPECT_FALSE(ReachesEnd(DecideBodyHead({.range = "bytes=0-0,10-20"}, answer), answer.length));
    EXPECT_FALSE(ReachesEnd(DecideBodyHead({.range = "bytes=10-998"}, answer), answer.length));
    EXPECT_TRUE(ReachesEnd(DecideBodyHead({.range = "bytes=10-"}, answer), answer.length));
    EXPECT_TRUE(ReachesEnd(DecideBodyHead({}, answer), answer.length));
}

TEST(DecideBodyHead, RangesStartingPastTheirBoundGetTheWholeBody) {
    BodyAnswer answer{"Content-Type: application/octet-stream\n", MakeValidators(SomeArchive(), "save:a.bin"), 1000};
    // The bound applies to where a part starts, not to where it ends, and is itself allowed:
    // "500-" runs to 999 and is still answered in part, "501-" is not. A range past the body's end
    // stays a 416 whatever the bound.
    answer.rangesUpTo = 500;
    const struct {
        std::string range, status;
    } cases[] = {
        {"bytes=500-", "Status: 206 Partial Content\n"},
        {"bytes=0-0,500-500", "Status: 206 Partial Content\n"},
        {"bytes=501-", ""},
        {"bytes=-1", ""},
        {"bytes=0-0,501-501", ""},  // the parts are read forwards: the last one counts
        {"bytes=1000-", "Status: 416 Range Not Satisfiable\n"},
    };
    for (const auto& c : cases) {
        const BodyHead head = DecideBodyHead({.range = c.range}, answer);
        // An empty status means the head has no Status line and begins with the content type, as
        // for a plain 200.
        const std::string start = c.status.empty() ? "Content-Type: application/octet-stream\n" : c.status;
        EXPECT_TRUE(head.lines.starts_with(start)) << c.range << ": " << head.lines;
        // When the range is dropped, nothing of it may remain: the span is the whole body and
        // there are no parts left to frame.
        if (c.status.empty()) {
            EXPECT_EQ(head.part.first, 0u) << c.range;
            EXPECT_EQ(head.part.length, 1000u) << c.range;
            EXPECT_TRUE(head.parts.empty()) << c.range;
        }
    }
}

TEST(AnswerHeads, EndWhereFastCgiServersLookForTheEnd) {
    // Apache's mod_proxy_fcgi ends a header only at "\n\n" or "\r\n\r\n";
    // after "\r\n\n" it takes the header lines for the body.
    const Validators validators = MakeValidators(SomeArchive(), "listing");
    const BodyAnswer answer{"Content-Type: application/zip\n", validators, 1000};
    const struct {
        std::string name, lines;
    } heads[] = {
        {"page", PageHead(validators)},
        {"304", NotModifiedHead(validators)},
        {"404", ErrorPageHead(Status::NotFound)},
        {"405", MethodNotAllowedHead()},
        {"200", DecideBodyHead({}, answer).lines},
        {"206", DecideBodyHead({.range = "bytes=1-2"}, answer).lines},
        {"206 multipart", DecideBodyHead({.range = "bytes=1-2,5-6"}, answer).lines},
        {"416", DecideBodyHead({.range = "bytes=2000-"}, answer).lines},
    };
    for (const auto& head : heads) {
        EXPECT_TRUE(head.lines.ends_with("\n\n")) << head.name << ": " << head.lines;
        EXPECT_FALSE(head.lines.ends_with("\r\n\n")) << head.name << ": " << head.lines;
        // The first blank line must also be the last thing in the head; an earlier one would make
        // a server take the remaining header lines for the body.
        EXPECT_EQ(head.lines.find("\n\n"), head.lines.size() - 2) << head.name << ": " << head.lines;
    }
}

// Method names are case-sensitive, so "get" is refused. An empty method is let through and treated
// as GET.
TEST(AnsweredMethods, GetAndHeadOnly) {
    for (const char* method : {"", "GET", "HEAD"}) EXPECT_TRUE(IsAnsweredMethod({.method = method})) << method;
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "TRACE"}) {
        EXPECT_FALSE(IsAnsweredMethod({.method = method})) << method;
    }
}

// The path is set to something recognizable and the output is compared in full, so it cannot
// appear anywhere unnoticed. Pages show the archive's address instead, escaped: its "&" becomes
// "&amp;". The page for lack of memory names the query as sent, mode byte included, and HEAD gets
// the head alone.
TEST(WriteErrorPage, NamesWhatWasAskedForNeverThePath) {
    RequestInfo info;
    info.archivePath = "/var/www/secret/a.zip";
    info.archiveAddress = "example.org/a&b.zip";
    info.query = "0big";
    const std::string page = "Content-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, ";
    const struct {
        ErrorPage kind;
        std::string entry, method, out;
    } cases[] = {
        {ErrorPage::NoArchive, "", "GET",
         "Status: 404 Not Found\n" + page + "<b>example.org/a&amp;b.zip</b> does not exist or is invalid.</BODY></HTML>"},
        {ErrorPage::NoEntry, "<b>", "GET",
         "Status: 404 Not Found\n" + page +
             "<b>&lt;b&gt;</b> is not within <b>example.org/a&amp;b.zip</b>.</BODY></HTML>"},
        {ErrorPage::NoMemory, "", "GET",
         "Status: 500 Internal Server Error\n" + page +
             "not able to allocate enough memory for <b>0big</b> within <b>example.org/a&amp;b.zip</b>.</BODY></HTML>"},
        {ErrorPage::MethodNotAllowed, "", "POST",
         "Status: 405 Method Not Allowed\nAllow: GET, HEAD\n" + page +
             "<b>POST</b> is not answered here, only GET and HEAD.</BODY></HTML>"},
        {ErrorPage::NoEntry, "x", "HEAD", "Status: 404 Not Found\nContent-Type: text/html; charset=utf-8\n\n"},
    };
    for (const auto& c : cases) {
        info.http.method = c.method;
        testing::internal::CaptureStdout();
        WriteErrorPage(c.kind, info, c.entry);
        // The page has to leave the C library's buffer before the captured output is read.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
    info.archiveAddress.reset();
    // The last case left HEAD here, which would give no page to search for the name.
    info.http.method = "GET";
    testing::internal::CaptureStdout();
    WriteErrorPage(ErrorPage::NoArchive, info);
    std::fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("<b>(null)</b>"), std::string::npos);
}

}  // namespace
