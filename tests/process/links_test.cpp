// Every link of the listing, for archive addresses and entry names holding
// the bytes that used to break them: it must percent-decode back to the
// address and query it stands for, and, sent on as a web server passes a
// query (raw, as the browser wrote it), serve its entry under its own name.
#include <regex>

#include <map>

#include "checked_test.hpp"

namespace {

using fixture::Answer;
using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::WithoutDate;

constexpr std::uint16_t kUtf8Flag = 0x0800;

struct Named {
    std::string stored;
    std::uint16_t flags = 0;
    std::string shown;  // the name as UTF-8, as the listing shows it
    std::string viewLines = "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n";
};

// Names that sit together on purpose: "a b.txt" beside "a%20b.txt", and
// "A is not A.txt" beside "%41 is not A.txt" and its link "%2541 is not
// A.txt", so a link that decodes too much or too little lands on the wrong
// one.
const std::vector<Named> kNames = {
    {"a b.txt", 0, "a b.txt"},
    {"a%20b.txt", 0, "a%20b.txt"},
    {"A is not A.txt", 0, "A is not A.txt"},
    {"%41 is not A.txt", 0, "%41 is not A.txt"},
    {"%2541 is not A.txt", 0, "%2541 is not A.txt"},  // the link of the one before, as a name
    {"C#1.txt", 0, "C#1.txt"},
    {"50% off.txt", 0, "50% off.txt"},
    {"100%25.txt", 0, "100%25.txt"},  // HTTP token characters only, '%' among them
    {"q?.txt", 0, "q?.txt"},
    {"a&b=c+d.txt", 0, "a&b=c+d.txt"},
    {"\"quoted\" 'single'.txt", 0, "\"quoted\" 'single'.txt"},
    {"<b>bold</b>.html", 0, "<b>bold</b>.html",
     "Content-Type: text/html; charset=utf-8\nX-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\n"},
    {"a;filename=evil.exe", 0, "a;filename=evil.exe",
     "Content-Type: application/x-msdos-program\nX-Content-Type-Options: nosniff\n"},
    {"a.txt;filename*=UTF-8''evil.exe", 0, "a.txt;filename*=UTF-8''evil.exe",
     "Content-Type: application/x-msdos-program\nX-Content-Type-Options: nosniff\n"},
    {"dir/\xc3\x9c" "bersicht \xe2\x82\xac.txt", kUtf8Flag, "dir/\xc3\x9c" "bersicht \xe2\x82\xac.txt"},
    {"na\xc3\xafve.txt", 0, "na\xc3\xafve.txt"},         // UTF-8 without the flag
    {"\x81" "ber.txt", 0, "\xc3\xbc" "ber.txt"},          // code page 437: über.txt
    {"docs/\x84rger \x94l.txt", 0, "docs/\xc3\xa4rger \xc3\xb6l.txt"},
    {"sub dir/x+y=z,1.txt", 0, "sub dir/x+y=z,1.txt"},
    {"tab\there.txt", 0, "tab\there.txt"},
};

std::string Body(std::size_t i) { return "entry " + std::to_string(i) + " of the link table\n"; }

std::string LastPart(const std::string& name) {
    std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    std::erase_if(last, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return last;
}

struct Address {
    std::string host, pathInfo;
};

class Links : public fixture::ProgramTest {
protected:
    std::filesystem::path archive;

    void SetUp() override {
        std::vector<fixture::RawEntry> entries;
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            entries.push_back(MakeStored(kNames[i].stored, Body(i)));
            entries.back().flags = kNames[i].flags;
        }
        archive = Archive("t.zip", AssembleZip(entries));
    }

    std::vector<std::string> Env(const Address& address, const std::optional<std::string>& https,
                                 const std::optional<std::string>& query = std::nullopt) const {
        std::vector<std::string> env = {"TZ=UTC", "PATH_TRANSLATED=" + fixture::ProgramPath(archive),
                                        "HTTP_HOST=" + address.host, "PATH_INFO=" + address.pathInfo};
        if (https) env.push_back("HTTPS=" + *https);
        if (query) env.push_back("QUERY_STRING=" + *query);
        return env;
    }

    // The listing's links, in page order, as written in the href attributes.
    static std::vector<std::string> Hrefs(const std::string& page) {
        static const std::regex href("href=\"([^\"]*)\"");
        std::vector<std::string> hrefs;
        for (auto it = std::sregex_iterator(page.begin(), page.end(), href); it != std::sregex_iterator(); ++it) {
            hrefs.push_back((*it)[1]);
        }
        return hrefs;
    }

    void CheckEveryLink(const Address& address, const std::optional<std::string>& https, const std::string& scheme) {
        const std::string context = address.host + address.pathInfo + " HTTPS=" + https.value_or("(absent)");
        const std::string page = Request(Env(address, https)).out;
        ASSERT_TRUE(fixture::WithoutDate(page).starts_with(
            "Content-Type: text/html; charset=utf-8\nLast-Modified: DATE\nETag: TAG\n\n"))
            << context;
        const std::vector<std::string> hrefs = Hrefs(page);
        // Some names hold a '/': the whole-archive link is followed by the
        // link to the top folder.
        ASSERT_EQ(hrefs.size(), 2 + 2 * kNames.size()) << context;

        const std::string base = scheme + address.host + address.pathInfo + "?";
        EXPECT_EQ(fixture::PercentDecoded(hrefs[0]), base + "download") << context;
        EXPECT_EQ(fixture::PercentDecoded(hrefs[1]), base + "/") << context;
        for (const std::string& href : hrefs) {
            // Nothing a browser would cut or read otherwise: the scheme,
            // then only unreserved bytes, '/', ':', '?' between address and
            // query, and whole %XX escapes.
            EXPECT_TRUE(href.starts_with(scheme)) << href;
            static const std::regex safe(
                "([A-Za-z0-9._~/:\\[\\]-]|%[0-9A-F]{2})*\\?([A-Za-z0-9._~/-]|%[0-9A-F]{2})*");
            EXPECT_TRUE(std::regex_match(href.substr(scheme.size()), safe)) << href;
        }
        // The address and its download link.
        const std::string download = hrefs[0].substr(hrefs[0].find('?') + 1);
        const auto whole = Request(Env(address, https, download));
        EXPECT_EQ(WithoutDate(whole.out),
                  "Content-Type: application/zip\n" + TransferBlock(fixture::ReadFile(archive).size()) +
                      fixture::ReadFile(archive))
            << context;

        for (std::size_t i = 0; i < kNames.size(); ++i) {
            const Named& name = kNames[i];
            const std::string& view = hrefs[2 + 2 * i];
            const std::string& save = hrefs[3 + 2 * i];
            EXPECT_EQ(fixture::PercentDecoded(view), base + "0" + name.stored) << context;
            EXPECT_EQ(fixture::PercentDecoded(save), base + "1" + name.stored) << context;
            EXPECT_NE(page.find("\">" + fixture::HtmlEscaped(name.shown) + "</a>"), std::string::npos)
                << "shown name " << name.shown;

            // The query is what follows the first '?': the address has none left.
            const std::string viewQuery = view.substr(view.find('?') + 1);
            const std::string saveQuery = save.substr(save.find('?') + 1);
            EXPECT_EQ(WithoutDate(Request(Env(address, https, viewQuery)).out),
                      name.viewLines + "Vary: Accept-Encoding\n" + TransferBlock(Body(i).size()) + Body(i))
                << context << " " << viewQuery;

            const auto saved = Request(Env(address, https, saveQuery));
            const fixture::RequestShape shape{fixture::ProgramPath(archive), address.host + address.pathInfo,
                                              saveQuery, scheme};
            std::string problem;
            const auto response = fixture::ParseResponse(saved.out, shape, problem);
            ASSERT_TRUE(response) << problem << "\n" << saved.out;
            EXPECT_EQ(response->answer, fixture::Answer::Save) << saveQuery;
            EXPECT_EQ(response->body, Body(i)) << saveQuery;
            EXPECT_EQ(response->saveName, LastPart(name.shown)) << response->disposition;
        }
    }
};

TEST_F(Links, EveryLinkLeadsToItsEntryAndSavesUnderItsName) {
    const Address addresses[] = {
        {"example.org", "/files/t.zip"},
        {"127.0.0.1:8080", "/dir with space/50% #1?.zip"},
        {"[::1]:8443", "/a&b/\"q\" 'x'/%41%20;p=1,2+3.zip"},
        {"h", "/%2e%2E/x%3F.zip"},
    };
    for (const Address& address : addresses) CheckEveryLink(address, std::nullopt, "http://");
}

// Raw bytes beyond ASCII in PATH_INFO, as Apache, nginx and IIS pass an
// address that a browser sent percent-encoded.
TEST_F(Links, NonAsciiArchiveAddress) {
    CheckEveryLink({"example.org", "/Ordner \xc3\xa4/\xc3\x9c" "bersicht 50% #1?.zip"}, std::nullopt, "http://");
    CheckEveryLink({"example.org", "/latin1 \xe4/x.zip"}, "on", "https://");
}

TEST_F(Links, HttpsOnOrOneMakesEveryLinkHttps) {
    const struct {
        std::optional<std::string> https;
        std::string scheme;
    } cases[] = {
        {"on", "https://"}, {"1", "https://"}, {"ON", "https://"},
        {"off", "http://"}, {std::nullopt, "http://"}, {"", "http://"},
    };
    for (const auto& c : cases) CheckEveryLink({"example.org:8443", "/files/t.zip"}, c.https, c.scheme);
}

// The title is the file's name, shown as UTF-8 like the entries.
TEST_F(Links, TitleIsShownAsUtf8) {
    const struct {
        std::string file, title;
    } cases[] = {
        {"\xc3\x9c" "bersicht 50% #1.zip", "\xc3\x9c" "bersicht 50% #1.zip"},
        {"\x81" "bersicht.zip", "\xc3\xbc" "bersicht.zip"},
    };
    for (const auto& c : cases) {
        const auto path = Archive(c.file, AssembleZip({MakeStored("a", "1")}));
        const auto page = Request(path, std::nullopt).out;
        EXPECT_NE(page.find("<TITLE>" + c.title + "</TITLE>"), std::string::npos) << page.substr(0, 200);
    }
}

// Names that are each other's links: "a%41.txt" is linked as "a%2541.txt",
// which is the next one's name, and the decoded link "a%41.txt" is the name
// "aA.txt" is linked by. A lookup that tries the link as a name first serves
// the wrong entry. Every link of the listing and of the folder pages, sent
// as written, serves its own entry, and each entry is linked once per page
// kind.
class OwnEntry : public fixture::CheckedTest {
protected:
    static std::string BodyOf(const std::string& name) { return "the entry " + name + "\n"; }
};

TEST_F(OwnEntry, EveryLinkServesItsOwnEntry) {
    const std::vector<std::string> names = {"a%41.txt",     "a%2541.txt",     "a%252541.txt", "aA.txt",
                                            "pct%41/x.txt", "pct%2541/x.txt", "pctA/x.txt",   "%41%42/%43.txt"};
    std::vector<fixture::RawEntry> entries;
    for (const std::string& name : names) entries.push_back(MakeStored(name, BodyOf(name)));
    const auto path = Archive("t.zip", AssembleZip(entries));

    // The links of a page: each entry's, in the order shown.
    std::map<std::string, int> listed, paged;
    const auto follow = [&](const fixture::Response& page, std::map<std::string, int>& linked) {
        for (const fixture::ListedEntry& row : page.rows) {
            ++linked[row.name];
            for (const char mode : {'0', '1'}) {
                const std::string query = mode + row.link;
                const auto answer = Answered(path, query, row.name);
                ASSERT_TRUE(answer);
                EXPECT_EQ(answer->answer, mode == '0' ? Answer::View : Answer::Save) << query;
                EXPECT_EQ(answer->body, BodyOf(row.name)) << query;
            }
        }
    };
    const auto listing = Answered(path, std::nullopt, "listing");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->answer, Answer::Listing);
    follow(*listing, listed);

    const auto top = Answered(path, "/", "top folder");
    ASSERT_TRUE(top);
    follow(*top, paged);
    std::vector<std::string> folders;
    for (const fixture::ListedFolder& sub : top->folders) {
        folders.push_back(sub.path);
        const auto page = Answered(path, "/" + sub.link, sub.path);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->answer, Answer::Folder) << sub.path;
        EXPECT_EQ(page->pathLinks, (std::vector<std::string>{"/", "/" + sub.path})) << sub.path;
        ASSERT_EQ(page->rows.size(), 1u) << sub.path;
        EXPECT_EQ(page->rows[0].name, sub.path + (sub.path == "%41%42/" ? "%43.txt" : "x.txt"));
        follow(*page, paged);
    }
    EXPECT_EQ(folders, (std::vector<std::string>{"%41%42/", "pct%2541/", "pct%41/", "pctA/"}));
    std::map<std::string, int> once;
    for (const std::string& name : names) once[name] = 1;
    EXPECT_EQ(listed, once);
    EXPECT_EQ(paged, once);
}

}  // namespace
