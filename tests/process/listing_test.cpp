/*
 * Checks the HTML page the program returns for an archive when the request carries no query, from
 * the head down to the closing tail. The tests build a small archive, run the program on it and
 * compare its output with text put together from the head constants, Row and kListingTail. Most
 * archives are assembled entry by entry, so a test can set a size, date or entry count that the
 * contents do not bear out. Where the head is compared, WithoutDate runs first, because the date
 * and tag vary and the constants hold DATE and TAG in their place.
 */
#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;

// The head of a listing whose names hold no '/'; with one, the whole-archive
// link is followed by the link to the top folder (kFolderHead).
const std::string kHeadUpToDownload =
    "Content-Type: text/html; charset=utf-8\nLast-Modified: DATE\nETag: TAG\n\n<HTML><HEAD><TITLE>t.zip</TITLE><STYLE type=\"text/css\">"
    ".MainTable {width:100%;}.MainTable td {white-space:nowrap;}</STYLE></HEAD><BODY>"
    "Download Full ZIP: <a href=\"http://example.org/files/t.zip?download\">example.org/files/"
    "t.zip</a>";
// Kept apart from the text before it because the folder link, when there is one, stands between
// the two.
const std::string kTableHead =
    "<br><br><table class=\"MainTable\"><tr><th>Name</th><th>Save</th><th>Date</th>"
    "<th>Compressed Size</th><th>Uncompressed Size</th></tr>";
// Built from the two constants above, so it must stay below them: strings at namespace scope are
// initialized in the order they are defined. The title and address in it fit only an archive named
// t.zip requested at example.org/files/t.zip.
const std::string kHead = kHeadUpToDownload + kTableHead;
const std::string kFolderHead =
    kHeadUpToDownload + " | <a href=\"http://example.org/files/t.zip?/\">Browse by folder</a>" + kTableHead;
using fixture::kListingTail;

// Builds one expected table row. The caller passes the name twice, percent-encoded as `link` and
// HTML-escaped as `text`, since nothing is encoded here. Both links carry the same name and differ
// only in the digit before it, 0 to view and 1 to save.
std::string Row(const std::string& link, const std::string& text, const std::string& date,
                std::uint64_t compressed, std::uint64_t uncompressed,
                const std::string& address = "example.org/files/t.zip") {
    return "<tr><td><a href=\"http://" + address + "?0" + link + "\">" + text +
           "</a></td><td><a href=\"http://" + address + "?1" + link + "\">Save</a></td><td>" + date +
           "</td><td>" + std::to_string(compressed) + "</td><td>" + std::to_string(uncompressed) +
           "</td></tr>";
}

class Listing : public fixture::ProgramTest {};

TEST_F(Listing, ListsEveryEntryInDirectoryOrder) {
    auto notes = MakeDeflated("notes.txt", std::string(1000, 'n'));
    // DOS times hold the hour in the top five bits, then six bits of minutes and five of seconds
    // halved: 9, 3 and 3 here, and the last 3 reads as 6 seconds.
    notes.dosTime = 0x4863;  // 09:03:06
    notes.dosDate = 0x382f;  // 2008-01-15
    // Taken from the fixture, so the expected row does not depend on how well zlib packs the
    // thousand bytes.
    const auto deflatedSize = notes.compressedSize;
    const auto path = Archive("t.zip", AssembleZip({MakeStored("docs/", ""),
                                                    MakeStored("docs/a.txt", "hello world\n"), notes}));

    const auto run = Request(path, std::nullopt);

    EXPECT_EQ(fixture::WithoutDate(run.out), kFolderHead + Row("docs/", "docs/", "06/03/2008 14:05:08", 0, 0) +
                           Row("docs/a.txt", "docs/a.txt", "06/03/2008 14:05:08", 12, 12) +
                           Row("notes.txt", "notes.txt", "01/15/2008 09:03:06", deflatedSize, 1000) +
                           kListingTail);
}

TEST_F(Listing, ArchiveWrittenByMinizipShowsItsDates) {
    const auto path = dir / "t.zip";
    // The seconds are even because a DOS time counts them in steps of two; an odd value would not
    // come back unchanged.
    fixture::WriteZip(path, {{"a b.txt", "spaced", false, {1999, 12, 31, 23, 59, 58}},
                             {"z.bin", std::string(5000, 'z'), true, {2030, 1, 2, 3, 4, 6}}});
    const auto run = Request(path, std::nullopt);
    EXPECT_NE(run.out.find(Row("a%20b.txt", "a b.txt", "12/31/1999 23:59:58", 6, 6)), std::string::npos)
        << run.out;
    // The compressed size of z.bin is left out of the comparison; this covers the row up to its
    // date, and the check below covers the uncompressed size.
    EXPECT_NE(run.out.find("?0z.bin\">z.bin</a></td><td><a href=\"http://example.org/files/t.zip?1z.bin\">"
                           "Save</a></td><td>01/02/2030 03:04:06</td>"),
              std::string::npos);
    EXPECT_TRUE(run.out.ends_with("<td>5000</td></tr>" + kListingTail));
}

TEST_F(Listing, EscapesNamesAndPercentEncodesThemInLinks) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("<b>&\"x\"#1.txt", "x")}));
    const auto run = Request(path, std::nullopt);
    // The link needs '#' as %23, or a browser would cut the query there, while the text shows it
    // as it is.
    EXPECT_EQ(fixture::WithoutDate(run.out), kHead +
                           Row("%3Cb%3E%26%22x%22%231.txt", "&lt;b&gt;&amp;&quot;x&quot;#1.txt",
                               "06/03/2008 14:05:08", 1, 1) +
                           kListingTail);
}

TEST_F(Listing, EmptyArchiveBehindAStubListsNoRows) {
    // The stub's 17 bytes move the end record away from offset 0, which is what sets this archive
    // apart from the refused one below.
    const auto path = Archive("t.zip", AssembleZip({}, {.prefix = "#!/bin/sh\nexit 0\n"}));
    EXPECT_EQ(fixture::WithoutDate(Request(path, std::nullopt).out), kHead + kListingTail);
}

TEST_F(Listing, BareEmptyArchiveIsRefusedByTheLibrary) {
    // Its end record stands at offset 0, which minizip does not accept.
    const auto path = Archive("t.zip", AssembleZip({}));
    ASSERT_EQ(fixture::ReadFile(path).size(), 22u);
    EXPECT_EQ(Request(path, std::nullopt).out, NoArchivePage());
}

TEST_F(Listing, WithoutHostOrPathInfoTheAddressReadsNull) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    const auto run = Request({"PATH_TRANSLATED=" + fixture::ProgramPath(path)});
    // With both variables absent, one "(null)" stands for the whole address, not one for each
    // part.
    EXPECT_NE(run.out.find("<a href=\"http://(null)?download\">(null)</a>"), std::string::npos);
    EXPECT_NE(run.out.find(Row("a", "a", "06/03/2008 14:05:08", 1, 1, "(null)")), std::string::npos);
}

TEST_F(Listing, AddressIsEncodedInLinksAndEscapedInText) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    const auto run = Request({"PATH_TRANSLATED=" + fixture::ProgramPath(path), "HTTP_HOST=h\"<",
                              "PATH_INFO=/x#y.zip"});
    EXPECT_NE(run.out.find("<a href=\"http://h%22%3C/x%23y.zip?download\">h&quot;&lt;/x#y.zip</a>"),
              std::string::npos);
    EXPECT_NE(run.out.find(Row("a", "a", "06/03/2008 14:05:08", 1, 1, "h%22%3C/x%23y.zip")),
              std::string::npos);
}

TEST_F(Listing, TitleIsTheLastPartOfThePath) {
    const struct {
        std::string file, title;
    } cases[] = {
        {"t.zip", "t.zip"},
        {"dir\\pics.zip", "pics.zip"},  // a backslash separates, as in Windows paths
        {"ends-in\\", ""},
        {"a&b.zip", "a&amp;b.zip"},
    };
    for (const auto& c : cases) {
        const auto path = Archive(c.file, AssembleZip({MakeStored("a", "1")}));
        const auto run = Request(path, std::nullopt);
        EXPECT_NE(run.out.find("<TITLE>" + c.title + "</TITLE>"), std::string::npos) << c.file;
    }
}

TEST_F(Listing, LongNameIsShownAndLinkedAsItsFirst255Bytes) {
    const std::string name(300, 'n');
    const auto path = Archive("t.zip", AssembleZip({MakeStored(name, "x")}));
    const auto run = Request(path, std::nullopt);
    const std::string cut(255, 'n');
    EXPECT_EQ(fixture::WithoutDate(run.out), kHead + Row(cut, cut, "06/03/2008 14:05:08", 1, 1) + kListingTail);
    // The cut name is not the stored one, so its link finds nothing.
    EXPECT_EQ(Request(path, "0" + cut).out, NoEntryPage(cut));
}

TEST_F(Listing, LargeSizesAreNeverNegative) {
    auto threeGiB = MakeStored("three.bin", "");
    // 3221225472 fits an unsigned 32-bit field but would read as -1073741824 if taken as signed.
    threeGiB.uncompressedSize = 3u << 30;
    auto zip64 = MakeStored("huge.bin", "");
    // All ones in a 32-bit size field sends the reader to the zip64 extra field, which holds the
    // uncompressed size first; the row shows the compressed one first.
    zip64.uncompressedSize = zip64.compressedSize = 0xffffffff;
    zip64.centralExtra = fixture::Zip64SizesExtra(5'000'000'000ULL, 4'500'000'000ULL);
    const auto path = Archive("t.zip", AssembleZip({threeGiB, zip64}));
    const auto run = Request(path, std::nullopt);
    EXPECT_EQ(fixture::WithoutDate(run.out), kHead + Row("three.bin", "three.bin", "06/03/2008 14:05:08", 0, 3221225472) +
                           Row("huge.bin", "huge.bin", "06/03/2008 14:05:08", 4500000000, 5000000000) +
                           kListingTail);
}

TEST_F(Listing, ImpossibleDatesAreShownAsStored) {
    auto entry = MakeStored("a", "1");
    entry.dosDate = 0x0000;  // month 0, day 0, 1980
    // All bits set gives hour 31, minute 63 and 31 two-second steps, hence 62; the values are
    // printed without being brought into range.
    entry.dosTime = 0xffff;  // 31:63:62
    const auto path = Archive("t.zip", AssembleZip({entry}));
    EXPECT_NE(Request(path, std::nullopt).out.find("<td>00/00/1980 31:63:62</td>"), std::string::npos);
}

TEST_F(Listing, WalkEndsEarlyOnADamagedDirectory) {
    // The end record claims three entries but the directory holds two; the
    // rows read before the damage are still shown, and the page is complete.
    const auto path =
        Archive("t.zip", AssembleZip({MakeStored("a", "1"), MakeStored("b", "2")}, {.claimedEntries = 3}));
    const auto run = Request(path, std::nullopt);
    // Only the head with the first row, and the tail below, are fixed; what stands between them is
    // left open.
    EXPECT_TRUE(fixture::WithoutDate(run.out).starts_with(kHead + Row("a", "a", "06/03/2008 14:05:08", 1, 1))) << run.out;
    EXPECT_TRUE(run.out.ends_with(kListingTail));
}

}  // namespace
