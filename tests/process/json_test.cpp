// The JSON listings ("?json", "?json/FOLDER/") read by Python's json and
// compared with what Python's zipfile reads (support/json_listing_check.py):
// every entry's name, stored bytes, sizes, method, CRC-32, time and links;
// every folder crawled page by page from the top by its "json" and "next"
// links, each child reached once.
#include <cstdio>
#include <deque>
#include <set>

#include "checked_test.hpp"
#include "command.hpp"
#include "folder_zip_check.hpp"

namespace {

using fixture::Answer;
using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;

constexpr std::uint16_t kUtf8Flag = 0x0800;
const std::string kBase = std::string("http://") + fixture::kHost + fixture::kPathInfo;

std::string RunChecker(const std::string& arguments) {
    const std::string command = "python3 '" ZIPCGI_TEST_SUPPORT_DIR "/json_listing_check.py' " + arguments + " 2>&1";
    fixture::CommandResult read = fixture::RunCommand(command);
    return read.ran ? std::move(read.out) : "cannot run python3";
}

std::string Quoted(const std::string& text) { return " '" + text + "'"; }

// The queries of every link under `key` in the JSON text, in order.
std::vector<std::string> LinkQueries(const std::string& json, const std::string& key) {
    std::vector<std::string> queries;
    const std::string start = "\"" + key + "\":\"" + kBase + "?";
    for (std::size_t at = 0; (at = json.find(start, at)) != std::string::npos;) {
        at += start.size();
        queries.push_back(json.substr(at, json.find('"', at) - at));
    }
    return queries;
}

class JsonListing : public fixture::CheckedTest {
protected:
    std::optional<std::string> Json(const std::filesystem::path& archive, const std::string& query) {
        const auto response = Answered(archive, query, archive.filename().string());
        if (!response) return std::nullopt;
        EXPECT_EQ(response->answer, Answer::Json) << query;
        return response->body;
    }

    // Checks ?json, then crawls every folder from the top, each page
    // checked against the model; answers the folders reached.
    std::size_t ExpectFaithful(const std::filesystem::path& archive) {
        const std::string name = archive.filename().string();
        const auto flat = Json(archive, "json");
        if (!flat) return 0;
        const auto file = dir / "flat.json";
        fixture::WriteFile(file, *flat);
        const std::string verdict = RunChecker(Quoted(archive.string()) + Quoted(kBase) + " flat" + Quoted(file.string()));
        EXPECT_TRUE(verdict.starts_with("checked ")) << name << ": " << verdict;

        std::deque<std::string> queue = {"json/"};
        std::set<std::string> reached;
        while (!queue.empty()) {
            const std::string first = queue.front();
            queue.pop_front();
            EXPECT_TRUE(reached.insert(first).second) << name << ": folder linked twice: " << first;
            std::string pages;
            std::optional<std::string> query = first;
            for (int number = 0; query && number < 100; ++number) {
                const auto page = Json(archive, *query);
                if (!page) return reached.size();
                const auto path = dir / ("page" + std::to_string(number) + ".json");
                fixture::WriteFile(path, *page);
                pages += Quoted(path.string());
                for (const std::string& sub : LinkQueries(*page, "json")) queue.push_back(sub);
                const std::vector<std::string> next = LinkQueries(*page, "next");
                query = next.empty() ? std::nullopt : std::optional(next.front());
            }
            const std::string folder = fixture::PercentDecoded(first.substr(5));
            const std::string checked = RunChecker(Quoted(archive.string()) + Quoted(kBase) + " folder '" +
                                                   fixture::Hex(folder) + "'" + pages);
            EXPECT_TRUE(checked.starts_with("checked ")) << name << ", folder " << first << ": " << checked;
        }
        return reached.size();
    }
};

TEST_F(JsonListing, EveryEntryAndFolderAsZipfileReadsThem) {
    const auto nested = dir / "nested.zip";
    fixture::WriteZip(nested, {{"docs/", ""},
                               {"docs/a.txt", "hello\n", true},
                               {"docs/img/r.bin", fixture::RandomBytes(5000, 3)},
                               {"docs/50% off #1 & \"quoted\" \\ more.txt", "odd", true},
                               {"docs/a.txt", "the same name again"},
                               {"top.txt", "t", false, {.year = 2107, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 58}}});

    // Names in a code page, flagged UTF-8, in a Unicode Path field, with a
    // control byte; an encrypted entry; times no calendar has.
    auto cp437 = MakeStored("dossier/caf\x82/x.txt", "cp437");
    auto utf8 = MakeDeflated("dossier/Gr\xc3\xbc\xc3\x9f" "e.txt", "utf-8");
    utf8.flags = kUtf8Flag;
    auto unicodePath = MakeStored("dossier/x?.txt", "unicode path");
    unicodePath.centralExtra = fixture::UnicodePathExtra("dossier/x?.txt", "dossier/\xc3\xbc.txt");
    auto control = MakeStored("dossier/tab\there\x01.txt", "c");
    auto encrypted = MakeStored("dossier/secret", "ciphertext");
    encrypted.flags = 0x01;
    auto noDate = MakeStored("dossier/no date", "0");
    noDate.dosDate = 0;
    noDate.dosTime = 0;
    auto leapless = MakeStored("dossier/29 february 2001", "x");
    leapless.dosDate = ((2001 - 1980) << 9) | (2 << 5) | 29;
    auto late = MakeStored("dossier/second 60", "x");
    late.dosTime = (23 << 11) | (59 << 5) | 30;
    const auto names = Archive("names.zip", AssembleZip({cp437, utf8, unicodePath, control, encrypted, noDate,
                                                         leapless, late}));

    // Sizes in zip64 fields, and a folder of three pages.
    const auto zip64 = dir / "zip64.zip";
    fixture::WriteLargeZip(zip64, {fixture::MakeLargeStored("big/z.bin", 100'000, "z"),
                                   fixture::MakeLargeDeflated("big/d.bin", 1'000'000, "d")},
                           0);
    std::vector<fixture::RawEntry> entries;
    for (int i = 0; i < 2'500; ++i) entries.push_back(MakeStored("many/f" + std::to_string(10'000 + i), "f"));
    for (int i = 0; i < 30; ++i) entries.push_back(MakeStored("many/sub" + std::to_string(i) + "/x", "xx"));
    const auto many = Archive("many.zip", AssembleZip(entries));

    EXPECT_EQ(ExpectFaithful(nested), 3u);   // the top, docs/, docs/img/
    EXPECT_EQ(ExpectFaithful(names), 3u);    // the top, dossier/, dossier/caf?/
    EXPECT_EQ(ExpectFaithful(zip64), 2u);
    EXPECT_EQ(ExpectFaithful(many), 32u);

    // A page's next link carries the last name shown, as the folder view's does.
    const auto first = Json(many, "json/many/");
    ASSERT_TRUE(first);
    EXPECT_EQ(LinkQueries(*first, "next"), std::vector<std::string>{"json/many/f10999"});
}

TEST_F(JsonListing, AnswersAsEveryPageDoes) {
    const auto path = dir / "t.zip";
    fixture::WriteZip(path, {{"docs/a.txt", "a"}});
    for (const std::string query : {"json", "json/", "json/docs/"}) {
        const fixture::Run run = Request(RequestFor(path, query));
        ASSERT_TRUE(run.out.starts_with("Content-Type: application/json\nLast-Modified: ")) << query;
        const std::size_t tagAt = run.out.find("\nETag: ") + 7;
        const std::string tag = run.out.substr(tagAt, run.out.find('\n', tagAt) - tagAt);
        // HEAD: the lines alone; the tag: 304.
        auto head = RequestFor(path, query);
        head.push_back("REQUEST_METHOD=HEAD");
        EXPECT_EQ(Request(head).out, run.out.substr(0, run.out.find("\n\n") + 2)) << query;
        auto conditional = RequestFor(path, query);
        conditional.push_back("HTTP_IF_NONE_MATCH=" + tag);
        EXPECT_TRUE(Request(conditional).out.starts_with("Status: 304 Not Modified\n")) << query;
    }
    // A folder no name makes is no entry; "jsonx" still saves "sonx".
    EXPECT_EQ(Request(RequestFor(path, "json/nowhere/")).out, NoEntryPage("nowhere/"));
    fixture::WriteZip(path, {{"sonx", "saved"}, {"son", "saved too"}});
    const auto saved = Answered(path, "jsonx", "t.zip");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->answer, Answer::Save);
    EXPECT_EQ(saved->body, "saved");
}

}  // namespace
