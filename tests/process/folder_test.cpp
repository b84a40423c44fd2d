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

// Every order and filter of the folder page, crawled forwards by its
// "Next page" links and back by its "Previous page" links, against the rows
// Python's zipfile makes of the same archive (support/python_zip_rows.py).
class FolderOrders : public FolderView {
protected:
    struct ModelRow {
        Row row;            // as the page has it: kind, child, two numbers
        std::string shown;  // the child's name as shown (UTF-8)
        std::uint64_t index = 0, date = 0;
        bool first = true;  // an entry: the first of its name
    };
    using RowModel = std::map<std::string, std::vector<ModelRow>>;  // folder -> its rows

    static RowModel PythonRows(const std::filesystem::path& archive) {
        const fixture::CommandResult read = fixture::RunCommand(
            "python3 '" ZIPCGI_TEST_SUPPORT_DIR "/python_zip_rows.py' '" + archive.string() + "'");
        EXPECT_EQ(read.status, 0) << "python3 could not read " << archive;
        RowModel model;
        std::size_t start = 0;
        for (std::size_t end; (end = read.out.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::vector<std::string> f = Fields(read.out.substr(start, end - start));
            if (f[0] == "F" && f.size() == 2) {
                model[FromHex(f[1])];
            } else if (f[0] == "D" && f.size() == 6) {
                model[FromHex(f[1])].push_back(
                    {{'D', FromHex(f[2]), std::stoull(f[4]), std::stoull(f[5])}, FromHex(f[3]), 0, 0, true});
            } else if (f[0] == "E" && f.size() == 9) {
                model[FromHex(f[1])].push_back({{'E', FromHex(f[2]), std::stoull(f[5]), std::stoull(f[6])},
                                                FromHex(f[3]), std::stoull(f[4]), std::stoull(f[7]), f[8] == "1"});
            } else {
                ADD_FAILURE() << "model line malformed: " << read.out.substr(start, end - start);
            }
        }
        return model;
    }

    static std::string AsciiLowered(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }

    // The query of a folder's first page in an order, with a filter: written
    // here from the query grammar, not taken from a page.
    static std::string FirstQuery(const std::string& folder, const std::string& order, const std::string& filter) {
        std::string query = "/" + LinkEncoded(folder);
        if (order != "name") query += "!s=" + order;
        if (!filter.empty()) {
            std::string encoded = LinkEncoded(filter);
            for (std::size_t at; (at = encoded.find('/')) != std::string::npos;) encoded.replace(at, 1, "%2F");
            query += "!q=" + encoded;
        }
        return query;
    }

    // The rows of the folder in page order, as the model has them. In name
    // order a page lists its sub-folders before its files, so only the set of
    // rows and the order of names across pages are fixed: those are checked
    // by the crawl instead.
    static std::vector<Row> Expected(const std::vector<ModelRow>& rows, const std::string& order,
                                     const std::string& filter, std::uint64_t& bytes) {
        const bool descending = order.starts_with('-');
        const std::string by = descending ? order.substr(1) : order;
        std::vector<const ModelRow*> folders, files;
        bytes = 0;
        for (const ModelRow& r : rows) {
            if (AsciiLowered(r.shown).find(AsciiLowered(filter)) == std::string::npos) continue;
            // The files beneath the rows the filter lets through, every
            // entry of a duplicated name too.
            bytes += r.row.second;
            if (r.row.kind == 'D') {
                folders.push_back(&r);
            } else if (by != "name" || r.first) {
                files.push_back(&r);
            }
        }
        std::vector<Row> expected;
        if (by == "name") {
            for (const auto* r : folders) expected.push_back(r->row);
            for (const auto* r : files) expected.push_back(r->row);
            std::sort(expected.begin(), expected.end());
            return expected;
        }
        std::sort(folders.begin(), folders.end(), [](auto* a, auto* b) { return a->row.child < b->row.child; });
        std::sort(files.begin(), files.end(), [&](auto* a, auto* b) {
            const std::uint64_t va = by == "size" ? a->row.second : a->date;
            const std::uint64_t vb = by == "size" ? b->row.second : b->date;
            const auto ka = std::tie(va, a->row.child, a->index), kb = std::tie(vb, b->row.child, b->index);
            return descending ? kb < ka : ka < kb;
        });
        for (const auto* r : folders) expected.push_back(r->row);
        for (const auto* r : files) expected.push_back(r->row);
        return expected;
    }

    struct Page {
        std::string query;
        std::vector<Row> rows;                     // sub-folders, then files, as shown
        std::vector<std::string> names;            // the page's child names, each once
        std::string position;
        std::optional<std::string> previous, next;
    };

    std::optional<Page> Fetch(const std::filesystem::path& archive, const std::string& query,
                              const std::string& where) {
        const auto answer = Answered(archive, query, where);
        if (!answer) return std::nullopt;
        EXPECT_EQ(answer->answer, Answer::Folder) << where;
        Page page{query, {}, {}, answer->position, answer->previous, answer->next};
        std::set<std::string> names;
        for (const auto& sub : answer->folders) {
            const std::string child = sub.path.substr(sub.path.rfind('/', sub.path.size() - 2) + 1);
            page.rows.push_back({'D', child.substr(0, child.size() - 1), sub.files, sub.bytes});
        }
        for (const auto& entry : answer->rows) {
            page.rows.push_back({'E', entry.name.substr(entry.name.rfind('/') + 1), entry.compressedSize,
                                 entry.uncompressedSize});
        }
        for (const Row& r : page.rows) names.insert(r.child);
        page.names.assign(names.begin(), names.end());
        EXPECT_LE(page.rows.size(), 1000u) << where;
        return page;
    }

    // Follows one kind of link from `query` on; the pages in the order met.
    std::vector<Page> Follow(const std::filesystem::path& archive, std::string query, bool forwards,
                             const std::string& where, std::size_t maxPages) {
        std::vector<Page> pages;
        while (pages.size() <= maxPages) {
            auto page = Fetch(archive, query, where + ", query " + query);
            if (!page) return pages;
            const auto link = forwards ? page->next : page->previous;
            pages.push_back(std::move(*page));
            if (!link) return pages;
            query = *link;
        }
        ADD_FAILURE() << where << ": more than " << maxPages << " pages";
        return pages;
    }

    static std::string Grouped(std::uint64_t value) {
        std::string digits = std::to_string(value);
        for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
        return digits;
    }

    // The folder in one order and filter: forwards from its first page, then
    // back from the last, each row met exactly once and as the model orders it.
    void CheckCrawl(const std::filesystem::path& archive, const std::string& folder, const std::vector<ModelRow>& rows,
                    const std::string& order, const std::string& filter, const std::string& context) {
        const std::string where = context + ", folder " + folder + ", order " + order + ", filter " + filter;
        std::uint64_t bytes = 0;
        const std::vector<Row> expected = Expected(rows, order, filter, bytes);
        const std::size_t maxPages = expected.size() / 500 + 2;
        const std::vector<Page> forwards = Follow(archive, FirstQuery(folder, order, filter), true, where, maxPages);
        ASSERT_FALSE(forwards.empty()) << where;
        EXPECT_FALSE(forwards.front().previous) << where << ": the first page links a previous one";
        std::vector<Page> backwards = Follow(archive, forwards.back().query, false, where + " (back)", maxPages);
        std::reverse(backwards.begin(), backwards.end());

        for (const std::vector<Page>* crawl : {&forwards, const_cast<const std::vector<Page>*>(&backwards)}) {
            const std::string way = crawl == &forwards ? " (forwards)" : " (backwards)";
            std::vector<Row> met;
            std::uint64_t before = 0;
            for (std::size_t i = 0; i < crawl->size(); ++i) {
                const Page& page = (*crawl)[i];
                // Where the page is, counted as the model counts.
                const std::string size = " \xc2\xb7 " + fixture::ReadableSize(bytes);
                const std::size_t n = page.rows.size();
                const std::string position =
                    expected.empty() ? "no entries" + size
                    : n == 0         ? "no entries here, of " + Grouped(expected.size()) + size
                    : n == 1         ? "entry " + Grouped(before + 1) + " of " + Grouped(expected.size()) + size
                                     : "entries " + Grouped(before + 1) + "\xe2\x80\x93" + Grouped(before + n) +
                                   " of " + Grouped(expected.size()) + size;
                EXPECT_EQ(page.position, position) << where << way << ", query " << page.query;
                // In name order each page's names follow the page before's.
                if (i > 0 && order.ends_with("name") && !page.names.empty() && !(*crawl)[i - 1].names.empty()) {
                    const bool descending = order.starts_with('-');
                    const std::string& last = descending ? (*crawl)[i - 1].names.front() : (*crawl)[i - 1].names.back();
                    const std::string& next = descending ? page.names.back() : page.names.front();
                    EXPECT_TRUE(descending ? next < last : last < next) << where << way << ", query " << page.query;
                }
                met.insert(met.end(), page.rows.begin(), page.rows.end());
                before += n;
            }
            if (order.ends_with("name")) std::sort(met.begin(), met.end());
            EXPECT_EQ(met, expected) << where << way;
        }
        // Every page but the last is full (in name order a name's two rows
        // may leave one place free).
        for (std::size_t i = 0; i + 1 < forwards.size(); ++i) EXPECT_GE(forwards[i].rows.size(), 999u) << where;
        EXPECT_EQ(backwards.size(), forwards.size()) << where;
    }
};

const std::string kOrders[] = {"name", "-name", "size", "-size", "date", "-date"};

std::vector<Named> ManyNames(int count) {
    std::vector<Named> names;
    for (int i = 0; i < count; ++i) {
        // Sizes and dates that tie often, names that need encoding now and then.
        char name[64];
        std::snprintf(name, sizeof name, i % 97 == 0 ? "big/n %05d&#%%.txt" : "big/n%05d.txt", (i * 7919) % count);
        names.push_back({name});
    }
    for (int i = 0; i < 500; ++i) names.push_back({"big/sub" + std::to_string(i) + "/x.txt"});
    return names;
}

// The table of archives: the folder view's own, and four entries of one
// name (the first and the fourth of one size, the first and the third of
// one date), one archive a test.
std::vector<std::pair<std::string, std::vector<Named>>> OrderArchives() {
    std::vector<std::pair<std::string, std::vector<Named>>> archives;
    for (const auto& archive : kArchives) archives.emplace_back(archive.name, archive.entries);
    archives.emplace_back("duplicates",
                          std::vector<Named>{{"d/x.txt"}, {"d/x.txt"}, {"d/x.txt"}, {"d/x.txt"}, {"d/y"}, {"d/y/"}, {"d/y/z"}});
    return archives;
}

class FolderOrdersTable : public FolderOrders, public testing::WithParamInterface<std::size_t> {};

TEST_P(FolderOrdersTable, EveryOrderAndFilterReachesEveryRowOnceBothWays) {
    const auto archives = OrderArchives();
    ASSERT_LT(GetParam(), archives.size());
    const auto& [name, entries] = archives[GetParam()];
    std::vector<fixture::RawEntry> raw;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Named& named = entries[i];
        // Bodies of a length and dates that vary with the place, so that
        // duplicates differ in size and ties occur.
        raw.push_back(MakeStored(named.name, named.name.ends_with('/') ? "" : std::string(1 + i % 3, 'x')));
        raw.back().flags = named.flags;
        raw.back().dosTime = static_cast<std::uint16_t>(0x70a4 + (i % 2) * 0x20);
    }
    const auto path = Archive("orders.zip", AssembleZip(raw));
    const RowModel model = PythonRows(path);
    for (const auto& [folder, rows] : model) {
        for (const std::string& order : kOrders) {
            for (const std::string filter : {"", "a", "T", "%", "&", "\xc3\xa9", "\xc3\xbc", "nothing"}) {
                CheckCrawl(path, folder, rows, order, filter, name);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, FolderOrdersTable, testing::Range(std::size_t{0}, std::size(kArchives) + 1));

TEST_F(FolderOrders, ThirteenThousandFiveHundredRowsInEveryOrder) {
    std::vector<Named> names = ManyNames(13'000);
    std::shuffle(names.begin(), names.end(), std::mt19937(11));
    std::vector<fixture::RawEntry> raw;
    for (std::size_t i = 0; i < names.size(); ++i) {
        raw.push_back(MakeStored(names[i].name, std::string(i * 31 % 700, 'z')));
        raw.back().dosDate = static_cast<std::uint16_t>(0x38c3 + i % 40);
    }
    const auto path = Archive("many.zip", AssembleZip(raw));
    const RowModel model = PythonRows(path);
    for (const std::string& order : kOrders) {
        for (const std::string filter : {"", "7", "N 0"}) CheckCrawl(path, "big/", model.at("big/"), order, filter, "13,500");
    }
}

// The filter form's query shows the page its fields name, as the options'
// form does; a form field it does not know is passed over.
TEST_F(FolderOrders, FilterFormAsksForThePageOfItsFields) {
    const auto path = Archive("t.zip", ArchiveOf(kArchives[3].entries));
    const struct {
        std::string form, options;
    } cases[] = {
        {"folder=&q=a", "/!q=a"},
        {"folder=50%2525%2F&s=-size&q=", "/50%25/!s=-size"},
        {"folder=caf%25C3%25A9%2F&q=%C3%A9&x=1", "/caf%C3%A9/!q=%C3%A9"},
        {"folder=%2Fsp+ace&q=A%09B", "/sp%20ace/!q=a%09b"},
        {"folder=A%2F&s=bogus", "/A/"},
    };
    for (const auto& c : cases) {
        const auto form = Answered(path, c.form, c.form);
        const auto options = Answered(path, c.options, c.options);
        ASSERT_TRUE(form && options);
        EXPECT_EQ(form->answer, Answer::Folder) << c.form;
        EXPECT_EQ(form->pathLinks, options->pathLinks) << c.form;
        EXPECT_EQ(form->position, options->position) << c.form;
        std::vector<std::string> a, b;
        for (const auto& row : form->rows) a.push_back(row.name);
        for (const auto& row : options->rows) b.push_back(row.name);
        for (const auto& sub : form->folders) a.push_back(sub.path);
        for (const auto& sub : options->folders) b.push_back(sub.path);
        EXPECT_EQ(a, b) << c.form;
        EXPECT_FALSE(a.empty()) << c.form;
    }
}

// Sizes in units, each rounded from the exact count, and the count itself in
// the title, on the page of entries of those sizes.
TEST_F(FolderOrders, SizesReadInUnitsWithTheExactCountInTheTitle) {
    const struct {
        std::uint64_t bytes;
        std::string shown;
    } cases[] = {{0, "0 B"}, {999, "999 B"}, {1000, "1.0 kB"}, {1049, "1.0 kB"}, {1050, "1.1 kB"},
                 {99'949, "99.9 kB"}, {99'950, "100 kB"}, {123'450, "123 kB"}, {123'500, "124 kB"},
                 {999'499, "999 kB"}, {999'500, "1.0 MB"}, {1'400'000, "1.4 MB"}, {2'100'000'000, "2.1 GB"},
                 {18'446'744'073'709'551'615u, "18.4 EB"}};
    for (const auto& c : cases) EXPECT_EQ(fixture::ReadableSize(c.bytes), c.shown) << c.bytes;
    // The page: the parser checks every cell's text against its title.
    std::vector<fixture::RawEntry> raw;
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{999}, std::uint64_t{1050}, std::uint64_t{99'950}}) {
        raw.push_back(MakeStored("s" + std::to_string(size), std::string(size, 'q')));
    }
    const auto path = Archive("sizes.zip", AssembleZip(raw));
    const auto page = Answered(path, "/!s=size", "sizes");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows.size(), 4u);
    EXPECT_EQ(page->rows[3].uncompressedSize, 99'950u);
    EXPECT_EQ(page->position, "entries 1\xe2\x80\x93" "4 of 4 \xc2\xb7 102 kB");
}

// A large archive's address says why it shows the top folder; a folder
// query does not.
TEST_F(FolderOrders, TopFolderInPlaceOfTheListingSaysWhy) {
    std::vector<Named> names;
    for (int i = 0; i < 10'001; ++i) names.push_back({"d/e" + std::to_string(i)});
    const auto path = Archive("big.zip", ArchiveOf(names));
    const auto address = Answered(path, std::nullopt, "address");
    const auto folder = Answered(path, "/", "folder");
    ASSERT_TRUE(address && folder);
    ASSERT_TRUE(address->note);
    EXPECT_NE(address->note->find("more than 10,000 entries"), std::string::npos) << *address->note;
    EXPECT_FALSE(folder->note);
}

// The JSON page takes the same options: its entries in the HTML page's order,
// and its "next" and "previous" links the HTML page's with "json" before.
TEST_F(FolderOrders, JsonPageInTheSameOrderWithTheSameLinks) {
    std::vector<fixture::RawEntry> raw;
    for (int i = 0; i < 2500; ++i) raw.push_back(MakeStored("k/e" + std::to_string(i), std::string(i % 13, 'j')));
    const auto path = Archive("j.zip", AssembleZip(raw));
    for (const std::string query : {"/k/!s=-size", "/k/!s=size!q=1!a=f.5.1005.e1005", "/k/!s=-name!b=e3"}) {
        const auto html = Answered(path, query, query);
        const auto json = Answered(path, "json" + query, query);
        ASSERT_TRUE(html && json);
        ASSERT_EQ(json->answer, Answer::Json) << query;
        std::vector<std::string> fromJson;
        for (std::size_t at = 0; (at = json->body.find("{\"name\":\"", at)) != std::string::npos;) {
            at += 9;
            fromJson.push_back(json->body.substr(at, json->body.find('"', at) - at));
        }
        std::vector<std::string> fromHtml;
        for (const auto& row : html->rows) fromHtml.push_back(row.name);
        EXPECT_EQ(fromJson, fromHtml) << query;
        EXPECT_FALSE(fromHtml.empty()) << query;
        const auto link = [&](const std::optional<std::string>& q) {
            return q ? "\"http://" + std::string(fixture::kHost) + fixture::kPathInfo + "?json" + *q + "\"" : "null";
        };
        EXPECT_NE(json->body.find("\"next\":" + link(html->next) + ",\"previous\":" + link(html->previous)),
                  std::string::npos)
            << query << "\n" << json->body.substr(json->body.size() - 300);
    }
}

// Rows told apart by their names' hashes up to 50,000 names: past them the
// position line says so rather than guess; entries in size order are
// counted one by one, exactly, however many.
TEST_F(FolderOrders, PositionPastFiftyThousandNamesSaysMoreThan) {
    std::vector<Named> names;
    for (int i = 0; i < 50'001; ++i) names.push_back({"w/" + std::to_string(i)});
    const auto path = Archive("wide.zip", ArchiveOf(names));
    const struct {
        std::string query, position;
    } cases[] = {
        {"/w/", "1,000 entries shown, of more than 50,000"},
        {"/w/!s=size", "entries 1\xe2\x80\x93" "1,000 of 50,001"},
        {"/w/!s=date!b=f.0.0.0", "no entries here, of 50,001"},      // nothing is older than 1980
        {"/w/!s=-date!b=f.0.0.0", "entries 49,002\xe2\x80\x93" "50,001 of 50,001"},  // all of them newer
    };
    for (const auto& c : cases) {
        const auto page = Answered(path, c.query, c.query);
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->position.starts_with(c.position + " \xc2\xb7 ")) << c.query << ": " << page->position;
    }
}

}  // namespace
