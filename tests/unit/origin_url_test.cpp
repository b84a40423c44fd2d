// The origin's URL for a request's path: what is sent, and what is refused
// before any request.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "origin/origin_url.hpp"
#include "request/request_info.hpp"

namespace {

struct UrlCase {
    const char* prefix;
    const char* path;
    std::optional<std::string> url;
};

TEST(OriginUrl, JoinsThePrefixAndEachSegmentEncoded) {
    const UrlCase cases[] = {
        {"http://o.example", "/a.zip", "http://o.example/a.zip"},
        {"http://o.example/", "/a.zip", "http://o.example/a.zip"},
        {"https://o.example:8443/base", "/d/a.zip", "https://o.example:8443/base/d/a.zip"},
        {"https://o.example/base//", "/a.zip", "https://o.example/base/a.zip"},
        {"HTTP://o.example/b", "/a b+c&d=e;f:g.zip", "HTTP://o.example/b/a%20b%2Bc%26d%3De%3Bf%3Ag.zip"},
        {"http://o.example", "/%2e%2e/a.zip", "http://o.example/%252e%252e/a.zip"},
        {"http://o.example", "/?#.zip", "http://o.example/%3F%23.zip"},
        {"http://o.example", "/\xc3\xbc.zip", "http://o.example/%C3%BC.zip"},
        {"http://o.example", "/a~b_c-d.e.zip", "http://o.example/a~b_c-d.e.zip"},
        {"http://u:p@o.example/b", "/a.zip", "http://u:p@o.example/b/a.zip"},
        // Paths that could climb out or name another host.
        {"http://o.example/b", "/../a.zip", std::nullopt},
        {"http://o.example/b", "/x/../../a.zip", std::nullopt},
        {"http://o.example/b", "/./a.zip", std::nullopt},
        {"http://o.example/b", "//evil.example/a.zip", std::nullopt},
        {"http://o.example/b", "/http://evil.example/a.zip", std::nullopt},
        {"http://o.example/b", "/@evil.example/a.zip", std::nullopt},
        {"http://o.example/b", "/..%2Fa.zip", std::nullopt},
        {"http://o.example/b", "/..%2fa.zip", std::nullopt},
        {"http://o.example/b", "/..%5ca.zip", std::nullopt},
        {"http://o.example/b", "/..\\a.zip", std::nullopt},
        {"http://o.example/b", "/a\r\nHost: evil.zip", std::nullopt},
        {"http://o.example/b", "a.zip", std::nullopt},
        {"http://o.example/b", "", std::nullopt},
        {"http://o.example/b", "/a.zip/", std::nullopt},
        // Prefixes that are no http(s) URL with a host, or carry a query.
        {"ftp://o.example/", "/a.zip", std::nullopt},
        {"file:///srv", "/a.zip", std::nullopt},
        {"o.example/b", "/a.zip", std::nullopt},
        {"http:///b", "/a.zip", std::nullopt},
        {"http://o.example/b?x=1", "/a.zip", std::nullopt},
        {"http://o.example/b#f", "/a.zip", std::nullopt},
    };
    for (const UrlCase& c : cases) {
        EXPECT_EQ(OriginUrl(c.prefix, c.path), c.url) << c.prefix << " + " << c.path;
    }
}

TEST(OriginUrl, PortAndHostForTheLog) {
    EXPECT_EQ(OriginPort("http://o.example/b"), 80u);
    EXPECT_EQ(OriginPort("https://o.example"), 443u);
    EXPECT_EQ(OriginPort("http://o.example:8080/b"), 8080u);
    EXPECT_EQ(OriginPort("https://u:p@[::1]:9443/b"), 9443u);
    EXPECT_EQ(OriginPort("https://[::1]/b"), 443u);
    EXPECT_EQ(OriginPort("http://o.example:99999/"), 80u);
    EXPECT_EQ(OriginHostOf("https://user:secret@o.example:8443/base/"), "https://o.example:8443");
}

TEST(OriginUrl, SettingsFromTheEnvironment) {
    const char* const environment[] = {"ZIPCGI_ORIGIN=https://o.example/b", "ZIPCGI_ORIGIN_CONNECT_SECONDS=2.5",
                                       "ZIPCGI_ORIGIN_WAIT_SECONDS=30", "PATH_INFO=/a.zip", nullptr};
    const RequestInfo info = ReadRequestInfo(environment);
    EXPECT_EQ(info.origin, "https://o.example/b");
    EXPECT_EQ(info.requestPath, "/a.zip");
    EXPECT_EQ(info.originSettings.connectMilliseconds, 2500u);
    EXPECT_EQ(info.originSettings.waitMilliseconds, 30000u);
    // Nonsense, 0 and more than a day change nothing; an empty origin is none.
    const char* const odd[] = {"ZIPCGI_ORIGIN=", "ZIPCGI_ORIGIN_CONNECT_SECONDS=0",
                               "ZIPCGI_ORIGIN_WAIT_SECONDS=86401", nullptr};
    const RequestInfo defaults = ReadRequestInfo(odd);
    EXPECT_FALSE(defaults.origin);
    EXPECT_EQ(defaults.originSettings.connectMilliseconds, OriginSettings{}.connectMilliseconds);
    EXPECT_EQ(defaults.originSettings.waitMilliseconds, OriginSettings{}.waitMilliseconds);
}

// What a resident worker compares a request's origin with: scheme, host
// (credentials and case dropped, IPv6 kept in brackets) and port.
TEST(OriginUrl, PlaceOfThePrefix) {
    struct Case {
        const char* prefix;
        const char* scheme;
        const char* host;
        long port;
    };
    for (const Case& c : {Case{"http://O.Example/b", "http", "o.example", 80},
                          Case{"https://user:pass@o.example:8443/x/", "https", "o.example", 8443},
                          Case{"HTTPS://[::1]/b", "https", "[::1]", 443},
                          Case{"http://[::1]:81", "http", "[::1]", 81}}) {
        const std::optional<OriginPlace> place = OriginPlaceOf(c.prefix);
        ASSERT_TRUE(place) << c.prefix;
        EXPECT_EQ(place->scheme, c.scheme) << c.prefix;
        EXPECT_EQ(place->host, c.host) << c.prefix;
        EXPECT_EQ(place->port, c.port) << c.prefix;
    }
    for (const char* refused : {"ftp://o.example/", "o.example/b", "http:///b", "https://user@/b"}) {
        EXPECT_FALSE(OriginPlaceOf(refused)) << refused;
    }
}

}  // namespace
