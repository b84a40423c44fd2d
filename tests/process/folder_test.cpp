// The folder view, crawled from the top as a visitor would click through it
// and compared with the folders Python's zipfile reads from the same names
// (support/python_zip_folders.py): every folder reached once, each page's
// sub-folders, counts, sizes and entries as the model has them, every link
// leading to a page or an entry that exists.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "checked_test.hpp"
#include "command.hpp"

namespace {

using fixture::Answer;
using fixture::AssembleZip;
using fixture::LinkEncoded;
using fixture::MakeStored;

constexpr std::uint16_t kUtf8Flag = 0x0800;

// One row of a folder as the model or a page has it: a sub-folder with its
// files and their size, or an entry with its compressed and uncompressed size.
struct Row {
    char kind;  // 'D' sub-folder, 'E' entry
    std::string child;
    std::uint64_t first, second;
    auto operator<=>(const Row&) const = default;
};

using Folders = std::map<std::string, std::vector<Row>>;  // folder path -> its rows, sorted

std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The model: what python_zip_folders.py reads from the archive.
Folders PythonModel(const std::filesystem::path& archive) {
    const std::string command =
        "python3 '" ZIPCGI_TEST_SUPPORT_DIR "/python_zip_folders.py' '" + archive.string() + "'";
    Folders model;
    const fixture::CommandResult read = fixture::RunCommand(command);
    EXPECT_EQ(read.status, 0) << "python3 could not read " << archive;
    const std::string& out = read.out;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::vector<std::string> f = Fields(out.substr(start, end - start));
        if (f.size() != 6) {
            ADD_FAILURE() << "model line malformed: " << out.substr(start, end - start);
            continue;
        }
        std::vector<Row>& rows = model[FromHex(f[1])];
        if (f[2] != "F") rows.push_back({f[2][0], FromHex(f[3]), std::stoull(f[4]), std::stoull(f[5])});
    }
    for (auto& [folder, rows] : model) std::sort(rows.begin(), rows.end());
    return model;
}

// What a crawl from the top found.
struct Crawl {
    Folders folders;
    std::map<std::string, std::vector<std::size_t>> pageRows;  // folder -> rows on each of its pages
    std::map<std::string, int> entries;                        // entry name -> how often a page linked it
    std::map<std::string, std::string> links;                  // entry name -> its view link's name part
};

class FolderView : public fixture::CheckedTest {
protected:
    // Visits the top folder and every folder a page links to, each page of
    // each, checking what every page must hold: the path links of its folder,
    // at most 1,000 rows, names in order and after those of the page before,
    // a next link naming its last name.
    // Folders deeper than `maxDepth` (the top is at 0) are not visited.
    // A page whose names do not come after the page before, and more pages
    // than `maxPages` in all, end the crawl with a failure: a paging fault
    // must not run the test into its time limit.
    Crawl CrawlFromTop(const std::filesystem::path& archive, const std::string& context,
                       std::size_t maxDepth = std::string::npos, std::size_t maxPages = 10'000) {
        Crawl crawl;
        std::size_t pages = 0;
        std::deque<std::string> queue = {""};
        std::set<std::string> visited;
        while (!queue.empty()) {
            const std::string folder = queue.front();
            queue.pop_front();
            EXPECT_TRUE(visited.insert(folder).second) << context << ": folder linked twice: " << folder;
            std::vector<std::string> ancestors = {"/"};
            for (std::size_t cut = 0; (cut = folder.find('/', cut)) != std::string::npos; ++cut) {
                ancestors.push_back("/" + folder.substr(0, cut + 1));
            }
            crawl.folders[folder];
            std::optional<std::string> query = "/" + LinkEncoded(folder);
            std::optional<std::string> last;  // the last name of the page before
            while (query) {
                const std::string where = context + ", query " + *query;
                if (++pages > maxPages) {
                    ADD_FAILURE() << where << ": more than " << maxPages << " pages";
                    return crawl;
                }
                const auto page = Answered(archive, *query, where);
                if (!page) return crawl;
                EXPECT_EQ(page->answer, Answer::Folder) << where;
                EXPECT_EQ(page->pathLinks, ancestors) << where;
                EXPECT_EQ(page->zipLink, "zip/" + LinkEncoded(folder)) << where;
                const std::size_t rows = page->folders.size() + page->rows.size();
                EXPECT_LE(rows, 1000u) << where;
                crawl.pageRows[folder].push_back(rows);
                std::set<std::string> names;
                std::vector<std::string> folderNames, fileNames;
                for (const auto& sub : page->folders) {
                    EXPECT_TRUE(sub.path.starts_with(folder) && sub.path.ends_with('/')) << where << " " << sub.path;
                    const std::string child = sub.path.substr(folder.size(), sub.path.size() - folder.size() - 1);
                    EXPECT_EQ(child.find('/'), std::string::npos) << where << " " << sub.path;
                    crawl.folders[folder].push_back({'D', child, sub.files, sub.bytes});
                    folderNames.push_back(child);
                    names.insert(child);
                    if (static_cast<std::size_t>(std::count(sub.path.begin(), sub.path.end(), '/')) <= maxDepth) {
                        queue.push_back(sub.path);
                    }
                }
                for (const auto& entry : page->rows) {
                    EXPECT_TRUE(entry.name.starts_with(folder)) << where << " " << entry.name;
                    const std::string child = entry.name.substr(folder.size());
                    EXPECT_EQ(child.find('/'), std::string::npos) << where << " " << entry.name;
                    crawl.folders[folder].push_back({'E', child, entry.compressedSize, entry.uncompressedSize});
                    ++crawl.entries[entry.name];
                    crawl.links[entry.name] = entry.link;
                    fileNames.push_back(child);
                    names.insert(child);
                }
                EXPECT_TRUE(std::is_sorted(folderNames.begin(), folderNames.end())) << where;
                EXPECT_TRUE(std::is_sorted(fileNames.begin(), fileNames.end())) << where;
                if (last && !names.empty()) {
                    EXPECT_GT(*names.begin(), *last) << where;
                    if (*names.begin() <= *last) return crawl;
                }
                if (page->next) {
                    EXPECT_FALSE(names.empty()) << where;
                    if (names.empty()) break;
                    EXPECT_EQ(*page->next, "/" + LinkEncoded(folder + *names.rbegin())) << where;
                    last = *names.rbegin();
                }
                query = page->next;
            }
        }
        for (auto& [folder, rows] : crawl.folders) std::sort(rows.begin(), rows.end());
        return crawl;
    }
};

struct Named {
    std::string name;
    std::uint16_t flags = 0;
};

std::string BodyOf(const std::string& name) { return "the entry " + name + "\n"; }

std::string ArchiveOf(const std::vector<Named>& names) {
    std::vector<fixture::RawEntry> entries;
    for (const Named& named : names) {
        entries.push_back(MakeStored(named.name, named.name.ends_with('/') ? "" : BodyOf(named.name)));
        entries.back().flags = named.flags;
    }
    return AssembleZip(entries);
}

const struct {
    std::string name;
    std::vector<Named> entries;
} kArchives[] = {
    {"flat", {{"c.txt"}, {"a.txt"}, {"b b.txt"}}},
    {"deep with directory entries",
     {{"docs/"}, {"docs/img/"}, {"docs/img/a.png"}, {"docs/b.txt"}, {"top.txt"}, {"empty/"}, {"empty/deeper/"}}},
    {"deep without directory entries", {{"a/b/c/d.txt"}, {"a/b/e.txt"}, {"a/f.txt"}, {"g/h.txt"}, {"a/b/c/i.txt"}}},
    {"names that need encoding",
     {{"50%/#1/x.txt"},
      {"50%/y z.txt"},
      {"%41/a.txt"},  // beside "A/": a link that decodes too much lands there
      {"A/b.txt"},
      {"q?&<b>/\"r\".txt"},
      {"caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt", kUtf8Flag},
      {"na\xc3\xafve/x.txt"},           // UTF-8 without the flag
      {"\x81" "ber/\x84rger.txt"},       // code page 437: über/ärger.txt
      {"sp ace/ta\tb.txt"}}},
    {"a name with //", {{"a//b.txt"}, {"a/c.txt"}, {"//root.txt"}, {"x///y"}}},
    {"an entry named like a folder",
     {{"docs"}, {"docs/a.txt"}, {"x/y"}, {"x/y/"}, {"x/y/z.txt"}, {"x/y/z.txt/"}, {"dup.txt"}, {"dup.txt"}}},
};

TEST_F(FolderView, EveryFolderAsTheNamesMakeIt) {
    for (const auto& archive : kArchives) {
        const auto path = Archive("t.zip", ArchiveOf(archive.entries));
        const Folders model = PythonModel(path);
        const Crawl crawl = CrawlFromTop(path, archive.name);
        EXPECT_EQ(crawl.folders, model) << archive.name;

        // Every entry that is not a directory entry, reached exactly once,
        // and its link shows it.
        std::set<std::string> files;
        for (const Named& named : archive.entries) {
            if (!named.name.ends_with('/')) files.insert(named.name);
        }
        EXPECT_EQ(crawl.entries.size(), files.size()) << archive.name;
        for (const auto& [name, times] : crawl.entries) {
            EXPECT_EQ(times, 1) << archive.name << ": " << name;
            EXPECT_TRUE(files.contains(name)) << archive.name << ": " << name;
            const auto viewed = Answered(path, "0" + crawl.links.at(name), archive.name);
            ASSERT_TRUE(viewed);
            EXPECT_EQ(viewed->answer, Answer::View) << archive.name << ": " << name;
            EXPECT_EQ(viewed->body, BodyOf(name)) << archive.name << ": " << name;
        }
    }
}

TEST_F(FolderView, NamesShowAsTheListingShowsThem) {
    const auto path = Archive("t.zip", ArchiveOf(kArchives[3].entries));
    const auto top = Answered(path, "/", "top");
    ASSERT_TRUE(top);
    std::vector<std::string> shown;
    for (const auto& sub : top->folders) shown.push_back(sub.shown);
    // Byte order of the stored names: '%', '5', 'A', 'c', 'n', 'q', 's', 0x81.
    EXPECT_EQ(shown, (std::vector<std::string>{"%41", "50%", "A", "caf\xc3\xa9", "na\xc3\xafve", "q?&<b>", "sp ace",
                                               "\xc3\xbc" "ber"}));
    const auto inner = Answered(path, "/" + LinkEncoded("\x81" "ber/"), "über");
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->rows.size(), 1u);
    EXPECT_EQ(inner->rows[0].shown, "\xc3\xa4rger.txt");
    EXPECT_EQ(inner->rows[0].name, "\x81" "ber/\x84rger.txt");
}

TEST_F(FolderView, FolderThatNoNameMakesIsNoEntry) {
    const auto path = Archive("t.zip", ArchiveOf(kArchives[1].entries));
    for (const std::string query : {"/nothing/", "/doc/", "/DOCS/", "/docs/b.txt/"}) {
        const auto answer = Answered(path, query, query);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->answer, Answer::NoEntry) << query;
    }
}

// The links write every '%' of a folder as %25, so a folder query is
// decoded first; typed by hand undecoded, it still finds a folder whose name
// holds the escape when no folder has the decoded name.
TEST_F(FolderView, FolderQueryIsDecodedFirstAndTakenAsTypedWhenNoFolderHasTheDecodedName) {
    const auto literal = Archive("literal.zip", ArchiveOf({{"pct%41/x.txt"}, {"pct%41/sub/y.txt"}}));
    const auto both = Archive("both.zip", ArchiveOf({{"pct%41/x.txt"}, {"pctA/z.txt"}}));
    const struct {
        std::filesystem::path archive;
        std::string query;
        std::vector<std::string> pathLinks, folders, files;
    } cases[] = {
        {literal, "/pct%2541/", {"/", "/pct%41/"}, {"pct%41/sub/"}, {"pct%41/x.txt"}},
        {literal, "/pct%41/", {"/", "/pct%41/"}, {"pct%41/sub/"}, {"pct%41/x.txt"}},
        {literal, "/pct%41/sub", {"/", "/pct%41/"}, {}, {"pct%41/x.txt"}},  // the next page, as typed
        {literal, "/pct%41/sub/", {"/", "/pct%41/", "/pct%41/sub/"}, {}, {"pct%41/sub/y.txt"}},
        {both, "/pct%41/", {"/", "/pctA/"}, {}, {"pctA/z.txt"}},
        {both, "/pct%2541/", {"/", "/pct%41/"}, {}, {"pct%41/x.txt"}},
    };
    for (const auto& c : cases) {
        const auto page = Answered(c.archive, c.query, c.query);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->answer, Answer::Folder) << c.query;
        EXPECT_EQ(page->pathLinks, c.pathLinks) << c.query;
        std::vector<std::string> folders, files;
        for (const auto& sub : page->folders) folders.push_back(sub.path);
        for (const auto& row : page->rows) files.push_back(row.name);
        EXPECT_EQ(folders, c.folders) << c.query;
        EXPECT_EQ(files, c.files) << c.query;
        // Every link of the page leads to what it shows.
        for (const auto& row : page->rows) {
            const auto viewed = Answered(c.archive, "0" + row.link, c.query);
            ASSERT_TRUE(viewed);
            EXPECT_EQ(viewed->body, BodyOf(row.name)) << c.query;
        }
    }
    // Neither form names a folder.
    for (const std::string query : {"/pct%42/", "/pct%2542/", "/pct%2541/nothing/"}) {
        const auto answer = Answered(literal, query, query);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->answer, Answer::NoEntry) << query;
    }
}

// 2,500 entries in one folder, and 1,500 sub-folders of two entries each in
// another, in a shuffled directory order: pages of at most 1,000 rows, each
// starting after the last name of the one before.
class FolderPages : public FolderView {
protected:
    static std::string FileName(int i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%04d.txt", i);
        return name;
    }

    std::filesystem::path MakeArchive() {
        std::vector<Named> names;
        for (int i = 0; i < 2500; ++i) names.push_back({FileName(i)});
        for (int i = 0; i < 1500; ++i) {
            char folder[32];
            std::snprintf(folder, sizeof folder, "subs/d%04d/", i);
            names.push_back({std::string(folder) + "one"});
            names.push_back({std::string(folder) + "deeper/two"});
        }
        std::shuffle(names.begin(), names.end(), std::mt19937(7));
        return Archive("pages.zip", ArchiveOf(names));
    }
};

TEST_F(FolderPages, PagesOfAThousandCoverTheFolderOnce) {
    const auto path = MakeArchive();
    // The top, many/ and subs/: the 1,500 folders inside subs/ are counted
    // on its pages, and each is like the next.
    const Crawl crawl = CrawlFromTop(path, "pages", 1);
    Folders model = PythonModel(path);
    std::erase_if(model, [&](const auto& folder) { return !crawl.folders.contains(folder.first); });
    EXPECT_EQ(crawl.folders.size(), 3u);
    EXPECT_EQ(crawl.folders, model);
    EXPECT_EQ(crawl.pageRows.at("many/"), (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(crawl.pageRows.at("subs/"), (std::vector<std::size_t>{1000, 500}));
    EXPECT_EQ(crawl.entries.size(), 2500u);
    for (const auto& [name, times] : crawl.entries) EXPECT_EQ(times, 1) << name;
}

TEST_F(FolderPages, CursorThatNamesNoChildContinuesAfterItInNameOrder) {
    const auto path = MakeArchive();
    const auto names = [&](const std::string& query) {
        std::vector<std::string> shown;
        const auto page = Answered(path, query, query);
        if (!page) return shown;
        EXPECT_EQ(page->answer, Answer::Folder) << query;
        for (const auto& entry : page->rows) shown.push_back(entry.name);
        return shown;
    };
    std::vector<std::string> second;
    for (int i = 1000; i < 2000; ++i) second.push_back(FileName(i));
    // "f0999x" sorts after "f0999.txt" ('.' < 'x') and before "f1000.txt".
    EXPECT_EQ(names("/many/f0999x"), second);
    EXPECT_EQ(names("/many/f0999.txt"), second);
    EXPECT_EQ(names("/many/" + LinkEncoded("f0999.txt")), second);
    const std::vector<std::string> third = names("/many/f1999.txt");
    ASSERT_EQ(third.size(), 500u);
    EXPECT_EQ(third.front(), FileName(2000));
    // After the last name: a page without rows and without a next link.
    const auto end = Answered(path, "/many/f2499.txt", "end");
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->rows.empty() && end->folders.empty() && !end->next);
    // Before the first: the whole first page.
    EXPECT_EQ(names("/many/a").size(), 1000u);
}

// Every name of the folder both an entry and a sub-folder: two rows each,
// kept on one page, so a page holds 500 names.
TEST_F(FolderView, NameThatIsBothEntryAndFolderKeepsItsTwoRowsOnOnePage) {
    std::vector<Named> names;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "k/n" + std::to_string(1000 + i);
        names.push_back({name});
        names.push_back({name + "/inside.txt"});
    }
    std::shuffle(names.begin(), names.end(), std::mt19937(3));
    const auto path = Archive("both.zip", ArchiveOf(names));
    const Crawl crawl = CrawlFromTop(path, "both", 1);
    Folders model = PythonModel(path);
    std::erase_if(model, [&](const auto& folder) { return !crawl.folders.contains(folder.first); });
    EXPECT_EQ(crawl.folders, model);
    EXPECT_EQ(crawl.pageRows.at("k/"), (std::vector<std::size_t>{1000, 1000}));
}

TEST_F(FolderView, AddressOfMoreThanTenThousandEntriesShowsTheTopFolder) {
    for (const int count : {10'000, 10'001}) {
        std::vector<Named> names;
        for (int i = 0; i < count; ++i) names.push_back({"d" + std::to_string(i % 3) + "/e" + std::to_string(i)});
        const auto path = Archive("big.zip", ArchiveOf(names));
        const auto answer = Answered(path, std::nullopt, std::to_string(count));
        ASSERT_TRUE(answer);
        if (count > 10'000) {
            EXPECT_EQ(answer->answer, Answer::Folder);
            EXPECT_EQ(answer->folders.size(), 3u);
        } else {
            EXPECT_EQ(answer->answer, Answer::Listing);
            EXPECT_TRUE(answer->folderLink);
            EXPECT_EQ(answer->rows.size(), 10'000u);
        }
    }
}

}  // namespace
