#include "http/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Text that is UTF-8 throughout, with umlauts and a script element.
constexpr std::string_view kUtf8Text = "Gr\xc3\xbc\xc3\x9f" "e <script>x()</script>\n";
constexpr std::string_view kLatin1Text = "Gr\xfc\xdf" "e\n";

TEST(ViewMediaType, NamesTakeTheirTypeFromDebiansList) {
    const struct {
        std::string_view name, type;
    } cases[] = {
        {"photo.png", "image/png"},
        {"IMG_0001.JPG", "image/jpeg"},  // ASCII case ignored
        {"a.Jpeg", "image/jpeg"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"data.json", "application/json; charset=utf-8"},
        {"feed.xml", "application/xml; charset=utf-8"},
        {"drawing.svg", "image/svg+xml; charset=utf-8"},
        {"page.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"table.csv", "text/csv; charset=utf-8"},
        {"clip.mp4", "video/mp4"},
        {"paper.pdf", "application/pdf"},
        {"release.tar.gz", "application/gzip"},   // the last extension
        {"dir.d/README", "text/plain; charset=utf-8"},  // a dot in a folder is no extension
        {"README", "text/plain; charset=utf-8"},
        {"file.weird", "text/plain; charset=utf-8"},
        {"ends-in-dot.", "text/plain; charset=utf-8"},
        {".", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {"x.gpkg.tar", "application/x-tar"},     // the list's two-part extensions are not looked for
        {"build.sh", "text/x-sh; charset=utf-8"},  // listed twice: the later type, as Apache reads the list
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ViewMediaType(c.name, kUtf8Text, true), c.type) << c.name;
    }
}

TEST(ViewMediaType, FirstPieceDecidesTheCharsetOfTextAndTheTypeOfUnknownNames) {
    const std::string latin1 = std::string(kLatin1Text);
    const std::string cut = "ok \xe2\x82";  // the first two bytes of U+20AC
    const std::string nul = std::string("a\0b", 3);
    const struct {
        std::string_view piece;
        bool whole;
        std::string_view text, unknown;
    } cases[] = {
        {kUtf8Text, true, "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        {"", true, "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        {latin1, true, "text/plain", "application/octet-stream"},
        {latin1, false, "text/plain", "application/octet-stream"},
        // A sequence cut off by the piece's end is UTF-8 that goes on, but
        // not when the piece is all of the entry.
        {cut, false, "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        {cut, true, "text/plain", "application/octet-stream"},
        {"ok \xf0\x9f\x98", false, "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        {"ok \xf0", false, "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        {"ok \xe0", false, "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        // No continuation can complete these: an overlong start, a surrogate,
        // past U+10FFFF, a byte that never starts a sequence.
        {"ok \xe0\x80", false, "text/plain", "application/octet-stream"},
        {"ok \xed\xa0", false, "text/plain", "application/octet-stream"},
        {"ok \xf4\x90", false, "text/plain", "application/octet-stream"},
        {"ok \xc1", false, "text/plain", "application/octet-stream"},
        {"ok \xff", false, "text/plain", "application/octet-stream"},
        {"\xc3\xbc\x80", false, "text/plain", "application/octet-stream"},  // a stray continuation
        {"bad \xfc then \xe2\x82", false, "text/plain", "application/octet-stream"},
        // A NUL is UTF-8, but text with one is no text to show.
        {nul, true, "text/plain; charset=utf-8", "application/octet-stream"},
        {"\x89PNG\r\n\x1a\n", false, "text/plain", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ViewMediaType("a.txt", c.piece, c.whole), c.text) << testing::PrintToString(std::string(c.piece));
        EXPECT_EQ(ViewMediaType("a.weird", c.piece, c.whole), c.unknown)
            << testing::PrintToString(std::string(c.piece));
        // Types that are not text get no charset whatever the piece holds.
        EXPECT_EQ(ViewMediaType("a.png", c.piece, c.whole), "image/png");
    }
}

TEST(NeedsSandbox, DocumentsThatRunScriptsAndNothingElse) {
    const struct {
        std::string_view type;
        bool sandbox;
    } cases[] = {
        {"text/html", true},
        {"text/html; charset=utf-8", true},
        {"TEXT/HTML", true},
        {"application/xhtml+xml", true},
        {"image/svg+xml; charset=utf-8", true},
        {"application/xml", true},
        {"text/xml", true},
        {"application/atom+xml", true},
        {"application/CDFX+XML", true},
        {"text/plain; charset=utf-8", false},
        {"text/javascript; charset=utf-8", false},  // a script file is shown, not run
        {"image/png", false},
        {"application/pdf", false},  // shown by the browser's own viewer, no page script
        {"video/mp4", false},
        {"application/octet-stream", false},
        {"text/htmlx", false},
        {"application/xml-dtd", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NeedsSandbox(c.type), c.sandbox) << c.type;
    }
    EXPECT_TRUE(NeedsSandbox(ViewMediaType("page.HTM", "<p>", true)));
    EXPECT_TRUE(NeedsSandbox(ViewMediaType("page.xhtml", "<p>", true)));
    EXPECT_FALSE(NeedsSandbox(ViewMediaType("page.txt", "<script>", true)));
}

}  // namespace
