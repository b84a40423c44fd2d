#include "request/query_form.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ChooseMode, QueryDecidesTheAnswer) {
    const struct {
        std::optional<std::string> query;
        RequestMode mode;
    } cases[] = {
        {std::nullopt, RequestMode::Listing},
        {"download", RequestMode::WholeArchive},
        {"Download", RequestMode::SaveEntry},   // only the exact word sends the archive
        {"DOWNLOAD", RequestMode::SaveEntry},
        {"download ", RequestMode::SaveEntry},
        {"downloads", RequestMode::SaveEntry},
        {"0", RequestMode::ViewEntry},
        {"0docs/a.txt", RequestMode::ViewEntry},
        {"1docs/a.txt", RequestMode::SaveEntry},
        {"xdocs/a.txt", RequestMode::SaveEntry},
        {"1", RequestMode::SaveEntry},
        {" ", RequestMode::SaveEntry},
        {"/", RequestMode::FolderView},  // saved the entry after the '/' once; no link used it
        {"/docs/", RequestMode::FolderView},
        {"/docs/a.txt", RequestMode::FolderView},
        {"//", RequestMode::FolderView},
        {"zip/", RequestMode::FolderZip},  // saved "ip/..." once; no link used it
        {"zip/docs/", RequestMode::FolderZip},
        {"zip", RequestMode::SaveEntry},
        {"zipper.txt", RequestMode::SaveEntry},
        {"Zip/", RequestMode::SaveEntry},
        {"json", RequestMode::JsonListing},
        {"json/", RequestMode::JsonFolder},
        {"json/docs/b.txt", RequestMode::JsonFolder},
        {"jsonx", RequestMode::SaveEntry},
        {"json ", RequestMode::SaveEntry},
        {"JSON", RequestMode::SaveEntry},
        {"folder=", RequestMode::FolderView},  // the filter form's; saved "older=" once
        {"folder=docs%2F&q=a", RequestMode::FolderView},
        {"folder", RequestMode::SaveEntry},
        {"folders=x", RequestMode::SaveEntry},
        {"Folder=", RequestMode::SaveEntry},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseMode(c.query), c.mode) << "query: " << c.query.value_or("(absent)");
    }
}

// The first byte is cut off whatever it is, so "ownload" saves "wnload". An entry name is not
// percent-decoded here: "0%30a" gives "%30a", unlike the paths of folder queries.
TEST(ParseQuery, NameIsEverythingAfterTheModeByte) {
    const struct {
        std::optional<std::string> query;
        RequestMode mode;
        std::string_view name;
    } cases[] = {
        {std::nullopt, RequestMode::Listing, ""},
        {"download", RequestMode::WholeArchive, ""},
        {"0docs/a.txt", RequestMode::ViewEntry, "docs/a.txt"},
        {"1docs/a.txt", RequestMode::SaveEntry, "docs/a.txt"},
        {"ownload", RequestMode::SaveEntry, "wnload"},
        {"0", RequestMode::ViewEntry, ""},
        {"00", RequestMode::ViewEntry, "0"},
        {"0%30a", RequestMode::ViewEntry, "%30a"},
    };
    for (const auto& c : cases) {
        const QueryForm form = ParseQuery(c.query);
        EXPECT_EQ(form.mode, c.mode) << c.query.value_or("(absent)");
        EXPECT_EQ(form.entryName, c.name) << c.query.value_or("(absent)");
    }
}

// The queries a listing writes are read back as what they were made for.
TEST(ParseQuery, ReadsBackTheQueriesOfTheLinks) {
    // The names are picked to collide with the query syntax. If SaveQuery put a 'd' in front,
    // "ownload" would become "download" and fetch the whole archive. "dir/x%20y" has to come back
    // with its escape untouched.
    for (const std::string name : {"", "a.txt", "download", "0", "dir/x%20y", "ownload"}) {
        EXPECT_EQ(ParseQuery(ViewQuery(name)).mode, RequestMode::ViewEntry) << name;
        EXPECT_EQ(ParseQuery(ViewQuery(name)).entryName, name);
        EXPECT_EQ(ParseQuery(SaveQuery(name)).mode, RequestMode::SaveEntry) << name;
        EXPECT_EQ(ParseQuery(SaveQuery(name)).entryName, name);
    }
    EXPECT_EQ(ParseQuery(std::string(kDownloadQuery)).mode, RequestMode::WholeArchive);
}

// A folder query: after the '/', percent-decoded, the folder's path up to
// its last '/' and the name the page starts after; and the same two parts
// as typed, each cut at the query's own last '/'.
TEST(ParseQuery, FolderQueryIsItsPathAndTheNameAfterWhichThePageStarts) {
    const struct {
        std::string query;
        std::string folderPath, after;
        std::string typedFolderPath, typedAfter;
    } cases[] = {
        {"/", "", "", "", ""},
        {"/docs/", "docs/", "", "docs/", ""},
        {"/docs/img/", "docs/img/", "", "docs/img/", ""},
        {"/docs/b.txt", "docs/", "b.txt", "docs/", "b.txt"},
        {"/b.txt", "", "b.txt", "", "b.txt"},
        {"/a//", "a//", "", "a//", ""},
        {"/%25/%23/", "%/#/", "", "%25/%23/", ""},
        {"/100%/x", "100%/", "x", "100%/", "x"},        // a '%' before no hex digits stays
        {"/a%2Fb", "a/", "b", "", "a%2Fb"},            // the links never encode '/'
        {"/caf%C3%A9/", "caf\xc3\xa9/", "", "caf%C3%A9/", ""},
        {"/pct%41/x%41", "pctA/", "xA", "pct%41/", "x%41"},
        {"/a b/", "a b/", "", "a b/", ""},            // as DecodeSpaces leaves "%20"
    };
    for (const auto& c : cases) {
        const std::optional<std::string> query = c.query;  // the typed parts are views into it
        const QueryForm form = ParseQuery(query);
        EXPECT_EQ(form.mode, RequestMode::FolderView) << c.query;
        EXPECT_EQ(form.folderPath, c.folderPath) << c.query;
        EXPECT_EQ(form.after, c.after) << c.query;
        EXPECT_EQ(form.typedFolderPath, c.typedFolderPath) << c.query;
        EXPECT_EQ(form.typedAfter, c.typedAfter) << c.query;
        EXPECT_EQ(form.entryName, "") << c.query;
    }
}

TEST(ParseQuery, ReadsBackTheFolderQueriesOfTheLinks) {
    // FolderQuery has to be given a folder path that is empty or ends in '/', or the split would
    // fall elsewhere. The '%' in "x%20y" must be written as "%25", or the name would come back as
    // "x y". The literals "\x81" "ber/" are kept apart because 'b' and 'e' would be read as
    // further hex digits.
    const struct {
        std::string folderPath, after;
    } cases[] = {
        {"", ""}, {"docs/", ""}, {"docs/", "b.txt"}, {"50%/#1 ?&/", "x%20y"}, {"a//", ""},
        {"\x81" "ber/", "\x84" "rger.txt"}, {"download/", "0"},
    };
    for (const auto& c : cases) {
        const std::string query = FolderQuery(c.folderPath, c.after);
        // Only unreserved bytes, '/' and escapes: nothing a browser or a
        // server would change.
        EXPECT_EQ(query.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/%"),
                  std::string::npos)
            << query;
        const QueryForm form = ParseQuery(query);
        EXPECT_EQ(form.mode, RequestMode::FolderView) << query;
        EXPECT_EQ(form.folderPath, c.folderPath) << query;
        EXPECT_EQ(form.after, c.after) << query;
    }
}

// "zip/" and the folder's path, percent-decoded, its last '/' supplied; the
// JSON page's query is "json" and the folder page's.
TEST(ParseQuery, ReadsBackTheZipAndJsonQueriesOfTheLinks) {
    const struct {
        std::string folderPath, after;
    } cases[] = {
        {"", ""}, {"docs/", ""}, {"docs/", "b.txt"}, {"50%/#1 ?&/", "x%20y"}, {"a//", ""},
        {"\x81" "ber/", "\x84" "rger.txt"}, {"zip/", "json"},
    };
    for (const auto& c : cases) {
        const QueryForm zip = ParseQuery(FolderZipQuery(c.folderPath));
        EXPECT_EQ(zip.mode, RequestMode::FolderZip) << c.folderPath;
        EXPECT_EQ(zip.folderPath, c.folderPath);
        const std::string query = JsonFolderQuery(c.folderPath, c.after);
        const QueryForm json = ParseQuery(query);
        EXPECT_EQ(json.mode, RequestMode::JsonFolder) << query;
        EXPECT_EQ(json.folderPath, c.folderPath) << query;
        EXPECT_EQ(json.after, c.after) << query;
    }
    EXPECT_EQ(ParseQuery(std::string("zip/docs")).folderPath, "docs/");
    EXPECT_EQ(ParseQuery(std::string("zip/%64ocs/")).folderPath, "docs/");
    EXPECT_EQ(ParseQuery(std::string(kJsonQuery)).mode, RequestMode::JsonListing);
}

// The options' queries read back as written, whatever bytes the names and
// the filter hold; each is made of bytes no browser or server changes.
TEST(ParseQuery, ReadsBackTheOptionsOfTheLinks) {
    FolderOptions sized;
    sized.sortBy = SortBy::Size;
    sized.descending = true;
    sized.filter = "a/b!c%d e&\xc3\xa9";
    sized.after = FolderCursor{true, 1400, 17, "x!.png"};
    FolderOptions dated;
    dated.sortBy = SortBy::Date;
    dated.before = FolderCursor{false, 0, 0, "sub.d"};
    FolderOptions named;
    named.descending = true;
    named.before = FolderCursor{false, 0, 0, "n!=1"};
    FolderOptions filtered;
    filtered.filter = "!";
    filtered.after = FolderCursor{false, 0, 0, "z"};
    for (const FolderOptions& options : {sized, dated, named, filtered}) {
        for (const std::string folder : {"", "docs/", "50%/!s=size/"}) {
            for (const bool json : {false, true}) {
                const std::string query = json ? JsonFolderPageQuery(folder, options) : FolderPageQuery(folder, options);
                EXPECT_EQ(query.find_first_not_of(
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/%!="),
                          std::string::npos)
                    << query;
                const QueryForm form = ParseQuery(query);
                EXPECT_EQ(form.mode, json ? RequestMode::JsonFolder : RequestMode::FolderView) << query;
                EXPECT_EQ(form.folderPath, folder) << query;
                EXPECT_TRUE(form.after.empty()) << query;
                EXPECT_EQ(form.options.sortBy, options.sortBy) << query;
                EXPECT_EQ(form.options.descending, options.descending) << query;
                EXPECT_EQ(form.options.filter, options.filter) << query;
                const auto same = [](const std::optional<FolderCursor>& a, const std::optional<FolderCursor>& b) {
                    return a.has_value() == b.has_value() &&
                           (!a || (a->isFile == b->isFile && a->value == b->value && a->index == b->index &&
                                   a->name == b->name));
                };
                EXPECT_TRUE(same(form.options.after, options.after)) << query;
                EXPECT_TRUE(same(form.options.before, options.before)) << query;
            }
        }
    }
    // The default order without a filter keeps the old form.
    FolderOptions plain;
    plain.after = FolderCursor{false, 0, 0, "b.txt"};
    EXPECT_EQ(FolderPageQuery("docs/", plain), "/docs/b.txt");
    EXPECT_EQ(FolderPageQuery("docs/", {}), "/docs/");
}

// A part after the last '/' that starts with '!' but does not read as
// options is the old form's name, as before.
TEST(ParseQuery, MalformedOptionsAreTheOldFormsName) {
    for (const std::string after : {"!", "!x=1", "!s=weight", "!s=size!s=name", "!a=z!b=y", "!s=size!a=g.1.2.n",
                                    "!s=size!a=f.1.n", "!s=size!a=f.x.2.n", "!q", "!s=-size!a=f.1.2", "!!"}) {
        const QueryForm form = ParseQuery("/docs/" + after);
        EXPECT_EQ(form.mode, RequestMode::FolderView) << after;
        EXPECT_EQ(form.folderPath, "docs/") << after;
        EXPECT_FALSE(form.options.Ordered()) << after;
        EXPECT_TRUE(form.options.filter.empty()) << after;
        EXPECT_FALSE(form.options.after || form.options.before) << after;
    }
    EXPECT_EQ(ParseQuery("/docs/!x=1").after, "!x=1");
    EXPECT_EQ(ParseQuery("/docs/!s=size").options.sortBy, SortBy::Size);
    EXPECT_EQ(ParseQuery("/docs/!s=-date").options.descending, true);
}

// The filter form: its fields in any order after the first, '+' a space,
// the folder percent-encoded once more; unknown fields and orders passed by.
TEST(ParseQuery, FilterFormQuery) {
    const struct {
        std::string query, folderPath, filter;
        SortBy by;
        bool descending;
    } cases[] = {
        {"folder=&q=png", "", "png", SortBy::Name, false},
        {"folder=docs%2F&s=-size&q=a+b", "docs/", "a b", SortBy::Size, true},
        {"folder=50%2525%2F&q=%25&s=date", "50%/", "%", SortBy::Date, false},
        {"folder=%2Fdocs&x=y&s=bogus&q=", "docs/", "", SortBy::Name, false},
        {"folder=a%2Fb%2F&q=%C3%A9", "a/b/", "\xc3\xa9", SortBy::Name, false},
    };
    for (const auto& c : cases) {
        const QueryForm form = ParseQuery(c.query);
        EXPECT_EQ(form.mode, RequestMode::FolderView) << c.query;
        EXPECT_EQ(form.folderPath, c.folderPath) << c.query;
        EXPECT_EQ(form.options.filter, c.filter) << c.query;
        EXPECT_EQ(form.options.sortBy, c.by) << c.query;
        EXPECT_EQ(form.options.descending, c.descending) << c.query;
        EXPECT_FALSE(form.typedToo) << c.query;
    }
}

}  // namespace
