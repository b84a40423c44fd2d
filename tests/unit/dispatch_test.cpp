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

}  // namespace
