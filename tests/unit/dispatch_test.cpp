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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseMode(c.query), c.mode) << "query: " << c.query.value_or("(absent)");
    }
}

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
    for (const std::string name : {"", "a.txt", "download", "0", "dir/x%20y", "ownload"}) {
        EXPECT_EQ(ParseQuery(ViewQuery(name)).mode, RequestMode::ViewEntry) << name;
        EXPECT_EQ(ParseQuery(ViewQuery(name)).entryName, name);
        EXPECT_EQ(ParseQuery(SaveQuery(name)).mode, RequestMode::SaveEntry) << name;
        EXPECT_EQ(ParseQuery(SaveQuery(name)).entryName, name);
    }
    EXPECT_EQ(ParseQuery(std::string(kDownloadQuery)).mode, RequestMode::WholeArchive);
}

}  // namespace
