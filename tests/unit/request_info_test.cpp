#include "request/request_info.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using Env = std::vector<const char*>;

// Takes the list by value, so the null added here never reaches a caller's table; the array lives
// only until this returns.
RequestInfo Read(Env env) {
    env.push_back(nullptr);
    return ReadRequestInfo(env.data());
}

// In 0%%2020 the first percent sign is followed by %2, which is no match, and stays; the next
// three characters become a space, and 20 is left over. %25 stays as it is.
TEST(DecodeSpaces, ReplacesEveryPercentTwentyAndNothingElse) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"0my%20file.txt", "0my file.txt"},
        {"1a%20%20b", "1a  b"},
        {"0%%2020", "0% 20"},         // the result's "%20"-looking text is not decoded again
        {"0100%25.txt", "0100%25.txt"},
        {"%20", " "},
        {"a+b", "a+b"},
        {"%2", "%2"},
        {"x%20", "x "},
        {"%2%20", "%2 "},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        DecodeSpaces(text);
        EXPECT_EQ(text, c.out) << "input: " << c.in;
    }
}

TEST(ReadRequestInfo, TakesTheFourVariables) {
    // PATH begins like two of the names looked for and must leave no trace.
    const RequestInfo info = Read({"PATH=/bin", "PATH_TRANSLATED=/srv/a.zip", "QUERY_STRING=0x%20y",
                                   "HTTP_HOST=example.org", "PATH_INFO=/a.zip"});
    EXPECT_EQ(info.archivePath, "/srv/a.zip");
    EXPECT_EQ(info.query, "0x y");
    EXPECT_EQ(info.archiveAddress, "example.org/a.zip");
}

TEST(ReadRequestInfo, NothingSetLeavesEveryFieldAbsent) {
    const RequestInfo info = Read({"HOME=/root"});
    EXPECT_EQ(info.archivePath, std::nullopt);
    EXPECT_EQ(info.query, std::nullopt);
    EXPECT_EQ(info.archiveAddress, std::nullopt);
}

TEST(ReadRequestInfo, NullEnvironmentIsAnEmptyRequest) {
    const RequestInfo info = ReadRequestInfo(nullptr);
    // Each optional counts as true once it holds a value, even an empty string, so this asks for
    // absence and not for emptiness.
    EXPECT_FALSE(info.archivePath || info.query || info.archiveAddress);
}

TEST(ReadRequestInfo, EmptyQueryStringMeansNoQuery) {
    EXPECT_EQ(Read({"QUERY_STRING="}).query, std::nullopt);
    // An empty value does not clear an earlier one either.
    EXPECT_EQ(Read({"QUERY_STRING=0a", "QUERY_STRING="}).query, "0a");
    EXPECT_EQ(Read({"QUERY_STRING=0a", "QUERY_STRING=1b"}).query, "1b");
    // Emptiness is judged on the value as sent: %20 is not empty, so the query is a single space.
    EXPECT_EQ(Read({"QUERY_STRING=%20"}).query, " ");
}

// The results fit a string that takes each host at its front and each path at its end: a, /p, b
// grows as "a", "a/p", "ba/p". Repeats therefore add up instead of replacing.
TEST(ReadRequestInfo, AddressPutsHostFirstWhateverTheOrder) {
    const struct {
        Env env;
        std::optional<std::string> address;
    } cases[] = {
        {{"HTTP_HOST=h", "PATH_INFO=/p"}, "h/p"},
        {{"PATH_INFO=/p", "HTTP_HOST=h"}, "h/p"},
        {{"HTTP_HOST=a", "HTTP_HOST=b", "PATH_INFO=/p"}, "ba/p"},
        {{"PATH_INFO=/p", "HTTP_HOST=a", "HTTP_HOST=b"}, "ba/p"},
        {{"HTTP_HOST=a", "PATH_INFO=/p", "HTTP_HOST=b"}, "ba/p"},
        {{"PATH_INFO=/x", "PATH_INFO=/y"}, "/x/y"},
        {{"HTTP_HOST="}, ""},  // present and empty, not absent
        {{"PATH_INFO="}, ""},
        {{"path_info=/x", "PATH_INFO_X=/x", "HTTP_HOSTNAME=h", "http_host=h"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Read(c.env).archiveAddress, c.address) << "first variable: " << c.env.front();
    }
}

TEST(ReadRequestInfo, LastPathTranslatedWinsEvenWhenEmpty) {
    EXPECT_EQ(Read({"PATH_TRANSLATED=/a.zip", "PATH_TRANSLATED=/b.zip"}).archivePath, "/b.zip");
    // Unlike the query, an empty path replaces the earlier one and counts as present.
    EXPECT_EQ(Read({"PATH_TRANSLATED=/a.zip", "PATH_TRANSLATED="}).archivePath, "");
}

TEST(ReadRequestInfo, NamesMatchOnlyWithTheirEqualsSignAndCase) {
    const RequestInfo info =
        Read({"PATH_TRANSLATEDX=/a", "Path_Translated=/b", "QUERY_STRINGS=0c", "query_string=0d"});
    EXPECT_EQ(info.archivePath, std::nullopt);
    EXPECT_EQ(info.query, std::nullopt);
}

TEST(ReadRequestInfo, ValueMayHoldEqualsSigns) {
    EXPECT_EQ(Read({"QUERY_STRING=0a=b"}).query, "0a=b");
    // The value starts after the first equals sign; later ones belong to it.
    EXPECT_EQ(Read({"PATH_TRANSLATED==x"}).archivePath, "=x");
}

}  // namespace

namespace {

// The whole value must be on or 1: a trailing space or a second 1 leaves http, as does yes.
TEST(ReadRequestInfo, HttpsOnOrOneInAnyCaseMakesTheLinksHttps) {
    const struct {
        Env env;
        std::string_view scheme;
    } cases[] = {
        {{}, "http://"},
        {{"HTTPS=on"}, "https://"},
        {{"HTTPS=ON"}, "https://"},
        {{"HTTPS=On"}, "https://"},
        {{"HTTPS=1"}, "https://"},
        {{"HTTPS=off"}, "http://"},  // IIS says so on a plain port
        {{"HTTPS=OFF"}, "http://"},
        {{"HTTPS=0"}, "http://"},
        {{"HTTPS="}, "http://"},
        {{"HTTPS=yes"}, "http://"},
        {{"HTTPS=on "}, "http://"},
        {{"HTTPS=11"}, "http://"},
        {{"https=on"}, "http://"},     // names are matched in their case
        {{"HTTPS_KEYSIZE=1"}, "http://"},
        {{"HTTPSX=on"}, "http://"},
        {{"HTTP_HTTPS=on"}, "http://"},
        {{"HTTPS=on", "HTTPS=off"}, "http://"},  // the last one counts
        {{"HTTPS=off", "HTTPS=1"}, "https://"},
    };
    for (const auto& c : cases) {
        Env env = c.env;
        env.push_back("HTTP_HOST=h");
        const RequestInfo info = Read(env);
        // front() on an empty list is undefined, and the first case has no variables.
        EXPECT_EQ(info.scheme, c.scheme) << (c.env.empty() ? "(none)" : c.env.front());
        EXPECT_EQ(info.archiveAddress, "h");  // nothing else changes
        EXPECT_FALSE(info.query);
    }
}

}  // namespace

namespace {

// The defaults point opposite ways, classic view off and sandbox on, and an unknown word leaves a
// switch at its default: "of", one letter short of off, keeps the sandbox on.
TEST(ReadRequestInfo, SiteSwitchesForTheViewTakeOnAndOffInAnyCase) {
    const struct {
        Env env;
        bool classicView, viewSandbox;
    } cases[] = {
        {{}, false, true},
        {{"ZIPCGI_CLASSIC_VIEW=on"}, true, true},
        {{"ZIPCGI_CLASSIC_VIEW=1"}, true, true},
        {{"ZIPCGI_CLASSIC_VIEW=ON"}, true, true},
        {{"ZIPCGI_CLASSIC_VIEW=off"}, false, true},
        {{"ZIPCGI_CLASSIC_VIEW="}, false, true},
        {{"ZIPCGI_CLASSIC_VIEW=yes"}, false, true},  // not a word the switch knows: the default
        {{"ZIPCGI_VIEW_SANDBOX=off"}, false, false},
        {{"ZIPCGI_VIEW_SANDBOX=Off"}, false, false},
        {{"ZIPCGI_VIEW_SANDBOX=0"}, false, false},
        {{"ZIPCGI_VIEW_SANDBOX=on"}, false, true},
        {{"ZIPCGI_VIEW_SANDBOX=of"}, false, true},
        {{"ZIPCGI_VIEW_SANDBOX=off", "ZIPCGI_VIEW_SANDBOX=on"}, false, true},  // the last one counts
        {{"ZIPCGI_CLASSIC_VIEW=on", "ZIPCGI_VIEW_SANDBOX=off"}, true, false},
        {{"zipcgi_classic_view=on", "HTTP_ZIPCGI_VIEW_SANDBOX=off"}, false, true},  // a client's header cannot
    };
    for (const auto& c : cases) {
        const RequestInfo info = Read(c.env);
        const std::string shown = c.env.empty() ? "(none)" : c.env.back();
        EXPECT_EQ(info.classicView, c.classicView) << shown;
        EXPECT_EQ(info.viewSandbox, c.viewSandbox) << shown;
        EXPECT_EQ(info.scheme, "http://") << shown;
    }
}

}  // namespace

namespace {

TEST(ReadRequestInfo, RangeDecodeSecondsToTheMillisecondOrOff) {
    constexpr std::uint64_t kOff = std::numeric_limits<std::uint64_t>::max();
    const struct {
        Env env;
        std::uint64_t milliseconds;
    } cases[] = {
        {{}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=2"}, 2000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=0"}, 0},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=0.25"}, 250},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=1.5"}, 1500},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=0.001"}, 1},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=86400"}, 86'400'000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=off"}, kOff},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=OFF"}, kOff},
        // Not a number of seconds it reads: nothing changes.
        {{"ZIPCGI_RANGE_DECODE_SECONDS="}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=1."}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=.5"}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=-1"}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=0.0001"}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=1e3"}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS= 2"}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=9999999999"}, 1000},
        {{"ZIPCGI_RANGE_DECODE_SECONDS=3", "ZIPCGI_RANGE_DECODE_SECONDS=4"}, 4000},
        {{"HTTP_ZIPCGI_RANGE_DECODE_SECONDS=off"}, 1000},  // a client's header cannot
    };
    for (const auto& c : cases) {
        const std::string shown = c.env.empty() ? "(none)" : c.env.back();
        EXPECT_EQ(Read(c.env).rangeDecodeMilliseconds, c.milliseconds) << shown;
    }
}

}  // namespace
