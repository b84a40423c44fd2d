// What differs between the platforms the program runs on: how the server
// spells the archive's path, and whether standard output passes every byte
// as written. Under wine (ZIPCGI_PATH_STYLE=windows) the paths are Windows
// paths and the output goes through the Windows C runtime.
#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::ProgramPath;
using fixture::WithoutDate;

using fixture::kListingTail;

class ArchivePath : public fixture::ProgramTest {
protected:
    std::string archiveBytes;

    void SetUp() override {
        std::filesystem::create_directory(dir / "site files");
        archiveBytes = AssembleZip({MakeStored("docs/a.txt", "hello\n")});
        fixture::WriteFile(dir / "site files" / "pics.zip", archiveBytes);
    }

    static std::vector<std::string> RequestWithPath(const std::string& path, const std::optional<std::string>& query) {
        std::vector<std::string> env = {"TZ=UTC", "PATH_TRANSLATED=" + path, "HTTP_HOST=example.org",
                                        "PATH_INFO=/files/pics.zip"};
        if (query) env.push_back("QUERY_STRING=" + *query);
        return env;
    }

    struct Spelling {
        std::string path;   // PATH_TRANSLATED, naming site files/pics.zip
        std::string title;  // the listing's title
    };

    // The ways a server may name the same file. Windows takes either slash
    // and any letter case, and the \\?\ prefix for long paths.
    std::vector<Spelling> Spellings() const {
        const std::string base = ProgramPath(dir.path());
        if (!fixture::WindowsPathStyle()) {
            return {
                {base + "/site files/pics.zip", "pics.zip"},
                {base + "//site files//pics.zip", "pics.zip"},
                {base + "/./site files/../site files/pics.zip", "pics.zip"},
            };
        }
        std::string forward = base;
        for (char& c : forward) {
            if (c == '\\') c = '/';
        }
        std::string lowerDrive = base;
        lowerDrive[0] = 'z';
        return {
            {base + "\\site files\\pics.zip", "pics.zip"},
            {lowerDrive + "\\site files\\pics.zip", "pics.zip"},
            {forward + "/site files/pics.zip", "pics.zip"},
            {base + "\\site files/pics.zip", "pics.zip"},
            {base + "\\.\\site files\\..\\site files\\pics.zip", "pics.zip"},
            {base + "\\SITE FILES\\PICS.ZIP", "PICS.ZIP"},
            {"\\\\?\\" + base + "\\site files\\pics.zip", "pics.zip"},
        };
    }
};

TEST_F(ArchivePath, EverySpellingOpensAndTheTitleIsItsLastPart) {
    for (const Spelling& s : Spellings()) {
        const std::string page = WithoutDate(Request(RequestWithPath(s.path, std::nullopt)).out);
        EXPECT_TRUE(page.starts_with("Content-Type: text/html; charset=utf-8\nLast-Modified: DATE\nETag: TAG\n\n"
                                     "<HTML><HEAD><TITLE>" + s.title + "</TITLE>"))
            << s.path << "\n" << page;
        EXPECT_TRUE(page.ends_with(
            "<tr><td><a href=\"http://example.org/files/pics.zip?0docs/a.txt\">docs/a.txt</a></td>"
            "<td><a href=\"http://example.org/files/pics.zip?1docs/a.txt\">Save</a></td>"
            "<td>06/03/2008 14:05:08</td><td>6</td><td>6</td></tr>" + kListingTail))
            << s.path << "\n" << page;

        EXPECT_EQ(WithoutDate(Request(RequestWithPath(s.path, "0docs/a.txt")).out),
                  Viewed("text/plain; charset=utf-8", "hello\n"))
            << s.path;
        EXPECT_EQ(WithoutDate(Request(RequestWithPath(s.path, "download")).out),
                  "Content-Type: application/zip\n" + TransferBlock(archiveBytes.size()) + archiveBytes)
            << s.path;
    }
}

TEST_F(ArchivePath, ErrorPagesNeverShowThePathAndTheLogShowsItAsGiven) {
    for (const Spelling& s : Spellings()) {
        const std::string missing = s.path.substr(0, s.path.size() - s.title.size()) + "gone.zip";
        const auto run = Request(RequestWithPath(missing, std::nullopt));
        EXPECT_EQ(run.out, NoArchivePage("example.org/files/pics.zip"));
        EXPECT_EQ(run.err, "zipcgi: " + missing + ": no such file\n");
        EXPECT_EQ(Request(RequestWithPath(s.path, "0gone.txt")).out, NoEntryPage("gone.txt", "example.org/files/pics.zip"));
    }
}

// Text-mode output would turn each LF into CR LF (and text-mode input would
// stop at the first Ctrl-Z and fold CR LF to LF), so the bytes most at risk
// are sent through every kind of answer and compared exactly.
class OutputBytes : public fixture::ProgramTest {};

TEST_F(OutputBytes, LineEndsAndBinaryBodiesArriveUnchanged) {
    std::string every;
    for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
    const std::string risky = "dos\r\nunix\nold mac\r\x1a after ctrl-z\n\n\r\r\n" + every + "\r";
    const std::string archive = AssembleZip({MakeStored("raw.bin", risky), MakeDeflated("packed.txt", risky)},
                                            {.prefix = "\r\n\x1a", .suffix = "\n\x1a\r"});
    const auto path = Archive("bytes.zip", archive);
    const std::string block = TransferBlock(risky.size());

    const struct {
        std::string query, expected;
    } cases[] = {
        {"0raw.bin", ViewLines("application/octet-stream") + block + risky},
        // Every byte value is no UTF-8: text, but no charset to announce.
        {"0packed.txt", ViewLines("text/plain") + block + risky},
        {"1packed.txt",
         "Content-Type: application/octet-stream\nContent-disposition: attachment;filename=packed.txt\r\n"
         "Vary: Accept-Encoding\n" + block + risky},
        {"download", "Content-Type: application/zip\n" + TransferBlock(archive.size()) + archive},
    };
    for (const auto& c : cases) {
        const std::string out = Request(path, c.query).out;
        // The Date line must end in CR LF for WithoutDate to find it.
        EXPECT_NE(WithoutDate(out), out) << c.query;
        EXPECT_EQ(WithoutDate(out), c.expected) << c.query;
    }

    // The listing's page holds no CR at all: a single one would be a
    // widened LF. Its header lines end as written.
    const std::string listing = WithoutDate(Request(path, std::nullopt).out);
    const std::string head = "Content-Type: text/html; charset=utf-8\nLast-Modified: DATE\nETag: TAG\n\n";
    EXPECT_TRUE(listing.starts_with(head + "<HTML><HEAD><TITLE>bytes.zip</TITLE>")) << listing;
    EXPECT_EQ(listing.find('\r', head.size()), std::string::npos);
    EXPECT_TRUE(listing.ends_with(kListingTail));
}

}  // namespace
