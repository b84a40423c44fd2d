#include "http/names.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "responses.hpp"

namespace {

// glibc's own code page 437 converter, to check the program's table against.
std::string Cp437ByIconv(unsigned char byte) {
    iconv_t convert = iconv_open("UTF-8", "CP437");
    // Failures come back as text in parentheses, which matches no converted name, so a missing
    // converter fails the comparison and says why.
    if (convert == reinterpret_cast<iconv_t>(-1)) return "(no CP437 in iconv)";
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* inAt = in;
    char* outAt = out;
    std::size_t inLeft = 1, outLeft = sizeof out;
    const std::size_t done = iconv(convert, &inAt, &inLeft, &outAt, &outLeft);
    iconv_close(convert);
    if (done == static_cast<std::size_t>(-1)) return "(iconv refused)";
    return std::string(out, sizeof out - outLeft);
}

TEST(NameAsUtf8, EveryByteBeyondAsciiReadsAsCodePage437) {
    for (int value = 0x80; value < 0x100; ++value) {
        // A lone byte from 0x80 up is never well-formed UTF-8, so with the flag off each of these
        // must go through the code page.
        const std::string byte(1, static_cast<char>(value));
        EXPECT_EQ(NameAsUtf8(byte, false), Cp437ByIconv(static_cast<unsigned char>(value))) << value;
    }
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the b and
    // e of "ber" would join \x81.
    EXPECT_EQ(NameAsUtf8("\x81" "ber.txt", false), "\xc3\xbc" "ber.txt");  // über.txt
    EXPECT_EQ(NameAsUtf8("R\x82sum\x82 \x9b.txt", false), "R\xc3\xa9sum\xc3\xa9 \xc2\xa2.txt");
    // Code page 437 agrees with ASCII below 0x80.
    EXPECT_EQ(NameAsUtf8("\x81/a b\x01~", false), "\xc3\xbc/a b\x01~");
}

TEST(NameAsUtf8, Utf8StaysAsItIsFlaggedOrNot) {
    for (const bool flag : {false, true}) {
        // C3 9C would also read as two code page characters, so the pass with the flag off shows
        // that well-formed UTF-8 wins over the code page.
        for (const std::string name : {"plain.txt", "\xc3\x9c" "bersicht", "\xe2\x82\xac", "\xf0\x9f\x98\x80.png", ""}) {
            EXPECT_EQ(NameAsUtf8(name, flag), name) << name;
        }
    }
    // Flagged but not UTF-8: each ill-formed byte becomes U+FFFD.
    EXPECT_EQ(NameAsUtf8("\x81" "ber.txt", true), "\xef\xbf\xbd" "ber.txt");
    EXPECT_EQ(NameAsUtf8("a\xc3\xa9\xc3", true), "a\xc3\xa9\xef\xbf\xbd");
}

TEST(IsUtf8, RefusesIllFormedSequences) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xed\x9f\xbf", true},      // U+D7FF
        {"\xc0\x80", false},         // overlong
        {"\xc1\xbf", false},
        {"\xe0\x80\x80", false},
        {"\xf0\x80\x80\x80", false},
        {"\xed\xa0\x80", false},  // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},
        {"\xc3", false},  // cut short
        {"\xe2\x82", false},
        {"\xc3\x28", false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUtf8(c.bytes), c.valid) << fixture::LinkEncoded(c.bytes);
        EXPECT_EQ(fixture::WellFormedUtf8(c.bytes), c.valid) << fixture::LinkEncoded(c.bytes);
    }
}

TEST(SaveDisposition, TokenNamesStayPlainOthersGetBothForms) {
    const struct {
        std::string stored;
        bool flag;
        std::string value;
    } cases[] = {
        {"docs/a.txt", false, "attachment;filename=a.txt"},
        {"readme", false, "attachment;filename=readme"},
        {"a!#$&'*+-.^_`|~1.tar.gz", false, "attachment;filename=a!#$&'*+-.^_`|~1.tar.gz"},
        {"docs/", false, "attachment;filename="},
        {"", false, "attachment;filename="},
        {"x\r\ny.txt", false, "attachment;filename=xy.txt"},
        {"my file.txt", false, "attachment;filename=\"my file.txt\";filename*=UTF-8''my%20file.txt"},
        {"a;filename=evil.exe", false,
         "attachment;filename=\"a;filename=evil.exe\";filename*=UTF-8''a%3Bfilename%3Devil.exe"},
        {"a.txt;filename*=UTF-8''evil.exe", false,
         "attachment;filename=\"a.txt;filename*=UTF-8''evil.exe\";filename*=UTF-8''a.txt%3Bfilename%2A%3DUTF-8%27%27evil.exe"},
        {"%41 is not A.txt", false, "attachment;filename=\"%41 is not A.txt\";filename*=UTF-8''%2541%20is%20not%20A.txt"},
        {"50%.txt", false, "attachment;filename=\"50%.txt\";filename*=UTF-8''50%25.txt"},
        {"say \"hi\"\\.txt", false,
         "attachment;filename=\"say \\\"hi\\\"\\\\.txt\";filename*=UTF-8''say%20%22hi%22%5C.txt"},
        {"\x81" "ber.txt", false, "attachment;filename=\"_ber.txt\";filename*=UTF-8''%C3%BCber.txt"},
        // The folder's bytes make the whole name code page 437, as the
        // listing shows it, though the last part alone reads as UTF-8.
        {"\x95/\xea\x97\x95.txt", false, "attachment;filename=\"___.txt\";filename*=UTF-8''%CE%A9%C3%B9%C3%B2.txt"},
        {"d/\xc3\x9c" "bersicht \xe2\x82\xac.zip", true,
         "attachment;filename=\"_bersicht _.zip\";filename*=UTF-8''%C3%9Cbersicht%20%E2%82%AC.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(SaveDisposition(c.stored, c.flag), c.value) << c.stored;
}

// Read as RFC 6266 says, the value gives the last part of the name as shown,
// and nothing else: no name can add or repeat a parameter.
TEST(SaveDisposition, ReadsBackAsTheNameWhateverItHolds) {
    std::vector<std::string> names = {
        "a;filename=evil.exe", "a.txt;filename*=UTF-8''evil.exe", "x\";filename=\"evil.exe", "\\\";a=b",
        "a\\", "'';%", "%41%", "=?UTF-8?B?ZXZpbA==?=", "tab\there", "\xc3\xbc\xff", "a,b.txt", "\xe2\x80\xae" "exe.txt",
    };
    for (int value = 1; value < 256; ++value) {
        if (value != '/') names.push_back("n" + std::string(1, static_cast<char>(value)) + "e");
    }
    for (const std::string& name : names) {
        for (const bool flag : {false, true}) {
            std::string expected = NameAsUtf8(name, flag);
            // The cast matters where char is signed: a byte such as 0xC3 would be negative, count
            // as below 0x20 and be erased. Erasing byte by byte cannot split a character, since
            // multi-byte UTF-8 uses only bytes from 0x80 up.
            std::erase_if(expected, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
            const std::string value = SaveDisposition("dir/" + name, flag);
            EXPECT_EQ(fixture::DispositionFileName(value), expected) << value;
        }
    }
}

}  // namespace
