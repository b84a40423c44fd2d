
#include "program_test.hpp"
#include "http/media_type.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::RandomBytes;
using fixture::WithoutDate;

// Expected for text whose first bytes pass as UTF-8; text that does not pass is announced as a
// bare "text/plain".
const std::string kTextType = "text/plain; charset=utf-8";

class Entry : public fixture::ProgramTest {
protected:
    // Must stay the same string for the whole test, since it is both packed into the archive and
    // compared with the body that comes back.
    const std::string binary = RandomBytes(100'000);
    const std::string text = "hello world\n";
    std::filesystem::path path;

    void SetUp() override {
        // The same text is held once stored and once deflated, so both methods can be checked
        // against one expected response. "docs/" is a directory entry with an empty body.
        path = Archive("t.zip", AssembleZip({MakeStored("docs/", ""), MakeStored("docs/a.txt", text),
                                             MakeDeflated("bin/data.bin", binary),
                                             MakeStored("readme", "read me"),
                                             MakeDeflated("docs/deflated.txt", text)}));
    }

    // A name of HTTP token characters only stands as it is.
    std::string Saved(const std::string& saveName, const std::string& body) const {
        return SavedAs("attachment;filename=" + saveName, body);
    }

    // Takes the disposition whole, for names that need quotes or a filename* part. The type is
    // octet-stream whatever the entry is. The comparison is byte for byte, so the mix of "\n" and
    // "\r\n" line ends is part of what is expected.
    std::string SavedAs(const std::string& disposition, const std::string& body) const {
        return "Content-Type: application/octet-stream\nContent-disposition: " + disposition + "\r\nVary: Accept-Encoding\n" +
               TransferBlock(body.size()) + body;
    }
};

TEST_F(Entry, ViewAnnouncesEachEntryByItsName) {
    EXPECT_EQ(WithoutDate(Request(path, "0docs/a.txt").out), Viewed(kTextType, text));
    EXPECT_EQ(WithoutDate(Request(path, "0docs/deflated.txt").out), Viewed(kTextType, text));
    EXPECT_EQ(WithoutDate(Request(path, "0bin/data.bin").out), Viewed("application/octet-stream", binary));
}

TEST_F(Entry, ViewTypeComesFromTheNameAndCharsetFromTheFirstBytes) {
    const std::string script = "<p>page</p><script>document.title='ran'</script>";
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
    // The literal is split because a hex escape takes as many hex digits as follow, so "\xdfe"
    // would swallow the 'e'. 0xFC cannot occur in UTF-8, which is why this entry gets no charset.
    const std::string latin1 = "Gr\xfc\xdf" "e\n";
    // UTF-8 text whose first sniffed bytes end inside a character.
    const std::string cut = std::string(kTypeSniffBytes - 1, 'a') + "\xe2\x82\xac" + "\xfc";
    // Used under two names, pic.png and blob.weird: the same bytes give image/png and
    // application/octet-stream, so the signature does not decide the type.
    const std::string png = "\x89PNG\r\n\x1a\n" + RandomBytes(200);
    const auto archive =
        Archive("types.zip", AssembleZip({MakeStored("page.HTML", script), MakeDeflated("draw.svg", svg),
                                          MakeStored("latin1.txt", latin1), MakeDeflated("long.txt", cut),
                                          MakeStored("pic.png", png), MakeStored("README", "read me\n"),
                                          MakeStored("blob.weird", png), MakeStored("paper.pdf", "%PDF-1.4\n")}));
    // The sandbox is expected for HTML and SVG, the two types here that can carry scripts. The
    // upper-case extension of page.HTML shows that the extension is matched ignoring case.
    const struct {
        std::string query, type;
        bool sandboxed;
        std::string body;
    } cases[] = {
        {"0page.HTML", "text/html; charset=utf-8", true, script},
        {"0draw.svg", "image/svg+xml; charset=utf-8", true, svg},
        {"0latin1.txt", "text/plain", false, latin1},
        // Only the first bytes decide: the stray byte at the end is not seen.
        {"0long.txt", kTextType, false, cut},
        {"0pic.png", "image/png", false, png},
        {"0README", kTextType, false, "read me\n"},
        {"0blob.weird", "application/octet-stream", false, png},
        {"0paper.pdf", "application/pdf", false, "%PDF-1.4\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WithoutDate(Request(archive, c.query).out), Viewed(c.type, c.body, c.sandboxed)) << c.query;
        // Saving is unchanged whatever the entry is.
        const std::string name = c.query.substr(1);
        // These names have no folder part, so the name without its mode byte is also the expected
        // save name.
        EXPECT_EQ(WithoutDate(Request(archive, "1" + name).out), Saved(name, c.body)) << c.query;
    }
}

// The classic mode announces every view as HTML, byte for byte as before
// but for the two lines that keep it from being sniffed or running scripts
// with the site's origin; the sandbox can be turned off apart.
TEST_F(Entry, ClassicViewIsHtmlForEveryEntryAndSandboxedUnlessTurnedOff) {
    // Runs one request with extra variables added after the usual ones. RequestFor builds a new
    // list at each call, so settings do not leak from one check to the next.
    const auto withVariables = [&](const std::string& query, std::vector<std::string> variables) {
        std::vector<std::string> env = RequestFor(path, query);
        env.insert(env.end(), variables.begin(), variables.end());
        return WithoutDate(Request(env).out);
    };
    // The list needs pairs of one type. The first two deduce a std::string body from the members,
    // so the third literal is wrapped; otherwise it would deduce const char* and not compile.
    for (const auto& [query, body] : {std::pair{"0docs/a.txt", text}, std::pair{"0bin/data.bin", binary},
                                      std::pair{"0readme", std::string("read me")}}) {
        const std::string classic = TransferBlock(body.size()) + body;
        // Classic mode drops both the type found from the name and the charset, even for plain
        // text and binary data.
        EXPECT_EQ(withVariables(query, {"ZIPCGI_CLASSIC_VIEW=on"}), ViewLines("text/html", true) + classic) << query;
        EXPECT_EQ(withVariables(query, {"ZIPCGI_CLASSIC_VIEW=1", "ZIPCGI_VIEW_SANDBOX=off"}),
                  ViewLines("text/html") + classic)
            << query;
        // "off" must act like an unset variable, not merely like one that is present.
        EXPECT_EQ(withVariables(query, {"ZIPCGI_CLASSIC_VIEW=off"}), withVariables(query, {})) << query;
        const std::string name = std::string(query).substr(1);
        // For "docs/a.txt" rfind gives 4 and the save name is "a.txt". For "readme" it gives npos,
        // and adding 1 wraps to 0, which keeps the whole name.
        EXPECT_EQ(withVariables("1" + name, {"ZIPCGI_CLASSIC_VIEW=on"}), Saved(name.substr(name.rfind('/') + 1), body))
            << query;
    }
    const auto html = Archive("page.zip", AssembleZip({MakeStored("index.html", "<b>hi</b>")}));
    std::vector<std::string> env = RequestFor(html, "0index.html");
    // Without classic mode the sandbox switch works on its own: the type keeps its charset and
    // just the sandbox goes.
    env.push_back("ZIPCGI_VIEW_SANDBOX=off");
    EXPECT_EQ(WithoutDate(Request(env).out), Viewed("text/html; charset=utf-8", "<b>hi</b>"));
    // The listing is unchanged by either variable.
    std::vector<std::string> listing = RequestFor(path, std::nullopt);
    // Taken before the variables are added to the same list, so it is the reference for the run
    // after them.
    const std::string plain = Request(listing).out;
    listing.insert(listing.end(), {"ZIPCGI_CLASSIC_VIEW=on", "ZIPCGI_VIEW_SANDBOX=off"});
    EXPECT_EQ(Request(listing).out, plain);
}

// The folder part is dropped from the save name. For "docs/" nothing follows the last slash, so
// the filename is expected to be empty.
TEST_F(Entry, SaveNamesTheAttachmentAfterTheLastPartOfTheName) {
    const struct {
        std::string query, saveName, body;
    } cases[] = {
        {"1docs/a.txt", "a.txt", text},
        {"xdocs/a.txt", "a.txt", text},  // any mode byte but '0' saves
        {"1bin/data.bin", "data.bin", binary},
        {"1readme", "readme", "read me"},
        {"1README", "readme", "read me"},  // found ignoring case, saved under the stored name
        {"1docs/", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WithoutDate(Request(path, c.query).out), Saved(c.saveName, c.body)) << c.query;
    }
}

// The name is shown HTML-escaped, with its trailing space kept and at full length, even at 300
// characters. "docs" is missing although "docs/" is there: the slash belongs to the name.
TEST_F(Entry, MissingEntryNamesTheRequestWithoutItsModeByte) {
    const std::string shown = fixture::ProgramPath(path);
    const struct {
        std::string query, shownName;
    } cases[] = {
        {"0missing.txt", "missing.txt"},
        {"0", ""},
        {"1docs", "docs"},
        {"0<b>", "&lt;b&gt;"},
        {"0docs/a.txt ", "docs/a.txt "},
        {"0" + std::string(300, 'x'), std::string(300, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Request(path, c.query).out, NoEntryPage(c.shownName)) << c.query;
    }
}

TEST_F(Entry, LookupIgnoresOnlyAsciiCaseAndTakesTheFirstMatch) {
    const auto both = Archive("both.zip", AssembleZip({MakeStored("A.txt", "upper"), MakeStored("a.txt", "lower"),
                                                       MakeStored("\xc3\xa9.txt", "e-acute")}));
    // "a.txt" would match the second entry exactly, yet the first in the archive wins, because a
    // match ignoring case counts as much as an exact one.
    EXPECT_EQ(WithoutDate(Request(both, "0a.txt").out), Viewed(kTextType, "upper"));
    EXPECT_EQ(WithoutDate(Request(both, "0A.TXT").out), Viewed(kTextType, "upper"));
    // Bytes beyond ASCII must match exactly: 0xC3 0x89 is not 0xC3 0xA9.
    EXPECT_EQ(Request(both, "0\xc3\x89.txt").out, NoEntryPage("\xc3\x89.txt"));
}

TEST_F(Entry, SpacesArriveEscapedAndAreDecoded) {
    const auto spaced = Archive("s.zip", AssembleZip({MakeStored("my  file.txt", "spaced")}));
    // The stored name has two spaces in a row; both must survive, whether they come escaped or, as
    // in the next request, one raw and one escaped.
    EXPECT_EQ(WithoutDate(Request(spaced, "0my%20%20file.txt").out), Viewed(kTextType, "spaced"));
    EXPECT_EQ(WithoutDate(Request(spaced, "0my %20file.txt").out), Viewed(kTextType, "spaced"));
}

TEST_F(Entry, EscapesAreDecodedFirstAndTheNameAsGivenIsLookedForWhenNothingHasTheDecodedOne) {
    const auto names = Archive(
        "n.zip", AssembleZip({MakeStored("docs/caf\xc3\xa9 #1.txt", "cafe"), MakeStored("a%41.txt", "literal"),
                              MakeStored("aA.txt", "decoded"), MakeStored("it's.txt", "quote"),
                              MakeStored("b%42.txt", "typed"), MakeStored("c%43.txt", "first typed"),
                              MakeStored("C%43.TXT", "second typed")}));
    const std::string shown = fixture::ProgramPath(names);
    // What a browser sends for the listing's links to these names.
    EXPECT_EQ(WithoutDate(Request(names, "0docs/caf%C3%A9%20%231.txt").out), Viewed(kTextType, "cafe"));
    EXPECT_EQ(WithoutDate(Request(names, "1docs/caf%c3%a9%20%231.txt").out),
              SavedAs("attachment;filename=\"caf_ #1.txt\";filename*=UTF-8''caf%C3%A9%20#1.txt", "cafe"));
    EXPECT_EQ(WithoutDate(Request(names, "0it%27s.txt").out), Viewed(kTextType, "quote"));
    EXPECT_EQ(WithoutDate(Request(names, "0a%2541.txt").out), Viewed(kTextType, "literal"));
    // The decoded name wins over a name that matches as given: the links
    // are written encoded, so "a%41.txt" is the link of "aA.txt".
    EXPECT_EQ(WithoutDate(Request(names, "0a%41.txt").out), Viewed(kTextType, "decoded"));
    EXPECT_EQ(WithoutDate(Request(names, "0A%41.TXT").out), Viewed(kTextType, "decoded"));
    // Typed by hand: nothing has the decoded name, so the first entry that
    // has the name as given answers.
    EXPECT_EQ(WithoutDate(Request(names, "0b%42.txt").out), Viewed(kTextType, "typed"));
    EXPECT_EQ(WithoutDate(Request(names, "0C%43.txt").out), Viewed(kTextType, "first typed"));
    // Neither form there: the page names the request as it came, spaces decoded.
    EXPECT_EQ(Request(names, "0caf%C3%A9%20x").out, NoEntryPage("caf%C3%A9 x"));
    EXPECT_EQ(Request(names, "0d%41.txt").out, NoEntryPage("d%41.txt"));
    // A decoded NUL cannot name an entry.
    EXPECT_EQ(Request(names, "0a%00.txt").out, NoEntryPage("a%00.txt"));
}

TEST_F(Entry, SaveNameCannotAddHeaderLines) {
    // Holds CR, LF, DEL and 0x01. They are expected to be dropped rather than replaced, so "x" and
    // "Set-Cookie" join into one word on one header line.
    const std::string evil = "x\r\nSet-Cookie: a=1\x7f\x01.txt";
    const auto archive = Archive("e.zip", AssembleZip({MakeStored("dir/" + evil, "evil")}));
    const std::string expected =
        SavedAs("attachment;filename=\"xSet-Cookie: a=1.txt\";filename*=UTF-8''xSet-Cookie%3A%20a%3D1.txt", "evil");
    // The raw name and its escaped form must give the same header: cleaning has to apply to the
    // name however it was requested.
    EXPECT_EQ(WithoutDate(Request(archive, "1dir/" + evil).out), expected);
    EXPECT_EQ(WithoutDate(Request(archive, "1dir/x%0D%0ASet-Cookie:%20a=1%7F%01.txt").out), expected);
}

// The directory states the length, and the headers go out before the data
// is read; data that cannot give all of it (cut, lying, damaged) ends the
// answer short, with only the bytes it decoded, and a wrong CRC-32
// withholds the last byte. Damage found in the first piece, before the
// headers go out, gets the damaged-entry page instead (the next test), and
// an entry encrypted or of a method this program does not know its own.
TEST_F(Entry, DamagedEntriesEndShortOfTheirAnnouncedLength) {
    auto stored = MakeStored("stored.txt", "0123456789");
    stored.uncompressedSize = 100;  // a stored entry's compressed size is exact
    // Damage past the first piece that the reader decodes ahead, in text
    // that compresses (16 letters): damage to it stops a decoder.
    std::string large = RandomBytes(300'000);
    for (char& c : large) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
    auto corrupt = MakeDeflated("corrupt.txt", large);
    corrupt.stored.replace(corrupt.stored.size() * 3 / 4, 8, "\xff\xff\xff\xff\xff\xff\xff\xff");
    auto unsupported = MakeStored("method99.txt", "plain");
    unsupported.method = 99;
    auto encrypted = MakeStored("secret.txt", std::string(12, 'h') + "cipher");
    encrypted.flags = 1;
    encrypted.uncompressedSize = 6;
    auto badCrc = MakeStored("badcrc.txt", large);
    badCrc.crc ^= 1;
    auto truncatedDeflate = MakeDeflated("truncated.txt", large);
    truncatedDeflate.stored.resize(truncatedDeflate.stored.size() * 3 / 4);
    truncatedDeflate.compressedSize = static_cast<std::uint32_t>(truncatedDeflate.stored.size());
    const auto archive = Archive(
        "lies.zip", AssembleZip({stored, corrupt, unsupported, encrypted, badCrc, truncatedDeflate}));
    const auto cut = [](std::uint64_t length, const std::string& body) {
        return ViewHead(kTextType, length) + body;
    };

    EXPECT_EQ(WithoutDate(Request(archive, "0stored.txt").out), Viewed(kTextType, "0123456789"));
    // Nothing of an entry that cannot be read here would go out: its page.
    for (const std::string name : {"method99.txt", "secret.txt"}) {
        const auto run = Request(archive, "0" + name);
        EXPECT_EQ(run.out, "Status: 500 Internal Server Error\nContent-Type: text/html; charset=utf-8\n\n"
                           "<HTML><BODY>Error, <b>" + name + "</b> within <b>" + fixture::kAddress +
                               "</b> is encrypted, or compressed by a method this program does not read.</BODY></HTML>");
        EXPECT_EQ(run.err, "zipcgi: " + fixture::ProgramPath(archive) + ": " + name +
                               ": encrypted, or compressed by a method this program does not read\n");
    }
    const auto badCrcRun = Request(archive, "0badcrc.txt");
    EXPECT_TRUE(WithoutDate(badCrcRun.out) == cut(large.size(), large.substr(0, large.size() - 1)));
    EXPECT_NE(badCrcRun.err.find("badcrc.txt: the data does not match its CRC-32"), std::string::npos) << badCrcRun.err;

    // Corrupt or cut deflate data: at most what zlib decodes before it stops.
    for (const auto* entry : {&corrupt, &truncatedDeflate}) {
        const std::string query = "0" + entry->name;
        const std::size_t size = entry->uncompressedSize;
        const auto run = Request(archive, query);
        const std::string out = WithoutDate(run.out);
        const std::string head = ViewLines(kTextType) + TransferBlock(size);
        ASSERT_TRUE(out.starts_with(head)) << query;
        const std::string body = out.substr(head.size());
        const std::string decoded = fixture::RawInflatePrefix(entry->stored, size);
        ASSERT_LT(decoded.size(), size) << query << ": the damage must stop zlib";
        EXPECT_GT(body.size(), 64'000u) << query << ": the damage lies past the first piece";
        EXPECT_LE(body.size(), decoded.size()) << query;
        EXPECT_TRUE(decoded.starts_with(body)) << query;
        EXPECT_NE(run.err.find(entry->name + ": "), std::string::npos) << run.err;
    }
}

// Damage known before any byte is sent: the first piece decoded ahead
// breaks off or is corrupt, the whole entry was read and its CRC-32 does
// not match, or an entry whose stated size is 0 has a CRC-32 that is not 0.
// Each gets the damaged-entry page, a 500, and a log line naming the entry
// and the reason: never a 200, even an empty one. Python's zipfile refuses
// every one of them.
TEST_F(Entry, DamageKnownBeforeTheFirstByteGetsTheDamagedPage) {
    const std::string data = "some text that an entry holds\n";
    const std::string deflatedData = fixture::RawDeflate(data);
    const std::string kShort = "the data ends before the stated size, or is damaged";
    const std::string kCrc = "the data does not match its CRC-32";
    const std::string kEmptyCrc = "its stated size is 0, but its CRC-32 is not that of no bytes";

    auto corrupt = MakeDeflated("corrupt.txt", std::string(5000, 'c'));
    corrupt.stored.replace(corrupt.stored.size() / 2, 8, "\xff\xff\xff\xff\xff\xff\xff\xff");
    auto truncated = MakeDeflated("truncated.txt", RandomBytes(4000));
    truncated.stored.resize(100);
    truncated.compressedSize = 100;
    auto badCrc = MakeStored("badcrc.txt", "payload");
    badCrc.crc ^= 1;
    // The record says less than the data holds, and its CRC-32 is the data's.
    auto longer = MakeDeflated("more.txt", std::string(1000, 'm'));
    longer.uncompressedSize = 10;
    // Zero-length answers whose record disagrees: a deflated entry stated
    // empty, the bytes of its stream behind it not counted (compressed size 0);
    // stated empty with a stream that holds the data; an empty entry whose
    // CRC-32 is 1; a stored one whose compressed size 0 leaves its bytes out.
    auto deflatedNoSize = MakeDeflated("nosize.txt", data);
    deflatedNoSize.compressedSize = 0;
    deflatedNoSize.uncompressedSize = 0;
    auto deflatedEmptyClaim = MakeDeflated("emptyclaim.txt", data);
    deflatedEmptyClaim.uncompressedSize = 0;
    auto crcOne = MakeStored("crcone.txt", "");
    crcOne.crc = 1;
    auto storedNoSize = MakeStored("storednosize.txt", data);
    storedNoSize.compressedSize = 0;

    const struct {
        const fixture::RawEntry* entry;
        std::string reason;
    } cases[] = {
        {&corrupt, kShort}, {&truncated, kShort},           {&badCrc, kCrc},          {&longer, kCrc},
        {&deflatedNoSize, kEmptyCrc}, {&deflatedEmptyClaim, kEmptyCrc}, {&crcOne, kEmptyCrc}, {&storedNoSize, kEmptyCrc},
    };
    std::vector<fixture::RawEntry> entries;
    for (const auto& c : cases) entries.push_back(*c.entry);
    const auto archive = Archive("damaged.zip", AssembleZip(entries));
    for (const auto& c : cases) {
        const std::string& name = c.entry->name;
        EXPECT_EQ(fixture::ZipfileRead(archive, name), std::nullopt) << name << ": Python reads it";
        for (const char* mode : {"0", "1"}) {
            for (const std::vector<std::string>& fields :
                 {std::vector<std::string>{}, {"HTTP_ACCEPT_ENCODING=gzip"}, {"REQUEST_METHOD=HEAD"}}) {
                auto env = RequestFor(archive, mode + name);
                env.insert(env.end(), fields.begin(), fields.end());
                const auto run = Request(env);
                const std::string page = "Status: 500 Internal Server Error\nContent-Type: text/html; charset=utf-8\n\n";
                const std::string body = fields.empty() || fields[0] != "REQUEST_METHOD=HEAD"
                                             ? "<HTML><BODY>Error, <b>" + name + "</b> within <b>" + fixture::kAddress +
                                                   "</b> is damaged.</BODY></HTML>"
                                             : "";
                EXPECT_EQ(run.out, page + body) << mode << name;
                EXPECT_EQ(run.err, "zipcgi: " + fixture::ProgramPath(archive) + ": " + name + ": " + c.reason + "\n")
                    << mode << name;
            }
        }
    }
}

// An empty entry whose record agrees, and a folder: a complete empty 200,
// with or without gzip asked, and Python reads each as empty.
TEST_F(Entry, SoundEmptyEntriesAreCompleteEmptyAnswers) {
    auto deflatedEmpty = MakeDeflated("deflated-empty.txt", "");
    ASSERT_EQ(deflatedEmpty.stored, std::string("\x03\x00", 2));
    auto deflatedNoStream = MakeDeflated("nostream.txt", "");
    deflatedNoStream.stored.clear();
    deflatedNoStream.compressedSize = 0;
    const std::vector<fixture::RawEntry> entries = {MakeStored("empty.txt", ""), deflatedEmpty, deflatedNoStream,
                                                    MakeStored("folder/", "")};
    const auto archive = Archive("empty.zip", AssembleZip(entries));
    for (const auto& entry : entries) {
        EXPECT_EQ(fixture::ZipfileRead(archive, entry.name), "") << entry.name;
        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{}, {"HTTP_ACCEPT_ENCODING=gzip"}}) {
            auto env = RequestFor(archive, "1" + entry.name);
            env.insert(env.end(), fields.begin(), fields.end());
            const auto run = Request(env);
            EXPECT_EQ(WithoutDate(run.out), SavedAs("attachment;filename=" + fixture::SaveNameOf(entry.name), ""))
                << entry.name;
            EXPECT_EQ(run.err, "") << entry.name;
        }
    }
}

TEST_F(Entry, RecordThatClaimsLessThanTheDataHoldsSendsOnlyTheClaim) {
    // The claim's bytes are the data's first, and the CRC-32 the record
    // states is theirs: the claim is the entry. (With the data's own CRC-32,
    // the previous test's more.txt, it is damaged.)
    auto longer = MakeDeflated("more.txt", std::string(1000, 'm'));
    longer.uncompressedSize = 10;
    longer.crc = fixture::Crc32(std::string(10, 'm'));
    const auto archive = Archive("m.zip", AssembleZip({longer}));
    EXPECT_EQ(WithoutDate(Request(archive, "0more.txt").out), Viewed(kTextType, std::string(10, 'm')));
}

}  // namespace
