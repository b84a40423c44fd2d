#include "http/links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

bool IsUnreservedOrSlash(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/").find(c) != std::string_view::npos;
}

TEST(PercentEncode, EveryByteValueComesBackFromTheDecoder) {
    std::string all;
    for (int value = 0; value < 256; ++value) {
        // Built from a count and a byte, so that value 0 gives a string of one NUL byte and not an
        // empty one.
        const std::string byte(1, static_cast<char>(value));
        all += byte;
        const std::string encoded = PercentEncode(byte);
        if (IsUnreservedOrSlash(byte[0])) {
            EXPECT_EQ(encoded, byte) << value;
        } else {
            char expected[4];
            // The int is printed and not the char: a negative char would widen to "FFFFFF81"
            // instead of "81". Four bytes hold '%', two digits and the end mark.
            std::snprintf(expected, sizeof expected, "%%%02X", value);
            EXPECT_EQ(encoded, expected) << value;
        }
        EXPECT_EQ(PercentDecode(encoded), byte) << value;
    }
    EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
}

TEST(PercentEncode, NamesThatBrokeLinks) {
    const struct {
        std::string name, encoded;
    } cases[] = {
        {"docs/a-b_c.~1.TXT", "docs/a-b_c.~1.TXT"},
        {"my file.txt", "my%20file.txt"},
        {"a%20b.txt", "a%2520b.txt"},
        {"%41 is not A.txt", "%2541%20is%20not%20A.txt"},
        {"q?.txt", "q%3F.txt"},
        {"C#.txt", "C%23.txt"},
        {"a&b=c+d;e", "a%26b%3Dc%2Bd%3Be"},
        {"\"it's\"", "%22it%27s%22"},
        {"<b>", "%3Cb%3E"},
        {"\xc3\x9c" "bersicht", "%C3%9Cbersicht"},
        {"\x81" "ber.txt", "%81ber.txt"},
        {"\xff\xfe", "%FF%FE"},
        {"back\\slash", "back%5Cslash"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PercentEncode(c.name), c.encoded) << c.name;
        EXPECT_EQ(PercentDecode(c.encoded), c.name) << c.encoded;
    }
}

// A '%' without two hex digits after it stays, and reading goes on at the next byte: in "%%41" the
// first '%' is kept and "%41" becomes 'A'. '+' is not turned into a space.
TEST(PercentDecode, OnlyWholeEscapesAreDecoded) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"%41%42", "AB"},
        {"%c3%a9", "\xc3\xa9"},  // either case of hex digit
        {"%", "%"},
        {"%4", "%4"},
        {"a%4", "a%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"%2541", "%41"},  // decoded once, not again
        {"%00", std::string(1, '\0')},
        {"100%", "100%"},
        {"+", "+"},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

// Up to the first '/' the address is the host, where ':' and brackets stay; after it ':' becomes
// "%3A". An absent address gives "(null)" unencoded, as encoding would turn its parentheses into
// "%28" and "%29".
TEST(ArchiveHref, TheAddressIsEncodedButItsHostKeepsPortAndBrackets) {
    const struct {
        std::string_view scheme;
        std::optional<std::string> address;
        std::string href;
    } cases[] = {
        {"http://", "example.org/files/t.zip", "http://example.org/files/t.zip"},
        {"https://", "example.org:8443/d \xc3\xbc/\xc3\x9c 50% #1?.zip",
         "https://example.org:8443/d%20%C3%BC/%C3%9C%2050%25%20%231%3F.zip"},
        {"http://", "[::1]:8080/a:b.zip", "http://[::1]:8080/a%3Ab.zip"},
        {"http://", "h\"</x#y.zip", "http://h%22%3C/x%23y.zip"},
        {"http://", "/only/path.zip", "http:///only/path.zip"},
        {"http://", "hostonly:1", "http://hostonly:1"},
        {"http://", std::nullopt, "http://(null)"},
        {"https://", std::nullopt, "https://(null)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ArchiveHref(c.scheme, c.address), c.href) << c.address.value_or("(absent)");
    }
    // Href joins with '?' and does not encode again, so the query must come already encoded; a
    // second pass would turn "%20" into "%2520".
    EXPECT_EQ(Href("http://h/a.zip", "0a%20b"), "http://h/a.zip?0a%20b");
}

}  // namespace
