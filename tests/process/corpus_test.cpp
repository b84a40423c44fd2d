// Archives that other zip tools and readers' test suites wrote, read in
// place from the shared corpus folder: every request form, every entry.
#include <algorithm>
#include <cstdlib>

#include "checked_test.hpp"

namespace {

using fixture::Answer;
using fixture::Folded;
using fixture::SaveNameOf;

std::filesystem::path CorpusDir() {
    const char* dir = std::getenv("ZIPCGI_CORPUS");
    return dir != nullptr && *dir != '\0' ? dir : ZIPCGI_CORPUS_DIR;
}


class Corpus : public fixture::CheckedTest {};

TEST_F(Corpus, EveryRequestFormAnswersEveryArchive) {
    const std::filesystem::path corpus = CorpusDir();
    if (!std::filesystem::is_directory(corpus)) {
        GTEST_SKIP() << "no archive corpus at " << corpus << "; set ZIPCGI_CORPUS to its folder";
    }
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(corpus)) {
        if (item.is_regular_file() && item.path().extension() != ".md") files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << corpus;

    std::size_t opened = 0, served = 0;
    for (const auto& file : files) {
        const std::string name = file.lexically_relative(corpus).string();
        const auto listing = Answered(file, std::nullopt, name);
        const auto download = Answered(file, "download", name);
        if (!listing || !download) continue;
        if (listing->answer == Answer::NoArchive) {
            EXPECT_EQ(download->answer, Answer::NoArchive) << name << ": downloaded but not listed";
            continue;
        }
        ++opened;
        ASSERT_EQ(download->answer, Answer::WholeArchive) << name;
        EXPECT_EQ(download->body, fixture::ReadFile(file)) << name;

        const auto& rows = listing->rows;
        for (std::size_t i = 0; i < rows.size() && i < 40; ++i) {
            // The lookup takes the first entry whose name matches ignoring case.
            const auto found = std::find_if(rows.begin(), rows.end(), [&](const fixture::ListedEntry& row) {
                return Folded(row.name) == Folded(rows[i].name);
            });
            // Without the memory limit, a claim of gigabytes would be sent.
            if (!MemoryIsCapped() && found->uncompressedSize > kAddressSpace) continue;
            const bool findable = rows[i].name.find('%') == std::string::npos && rows[i].name.size() < 255;
            for (const std::string& query : {"0" + rows[i].link, "1" + rows[i].link,
                                             "0" + fixture::BrowserEscaped(rows[i].name)}) {
                const std::string context = name + " entry " + std::to_string(i);
                const auto response = Answered(file, query, context);
                if (!response) continue;
                EXPECT_NE(response->answer, Answer::NoArchive) << context;
                if (findable) {
                    EXPECT_NE(response->answer, Answer::NoEntry) << context << " query " << query;
                }
                if (response->answer == Answer::View || response->answer == Answer::Save) {
                    ++served;
                    EXPECT_EQ(response->contentLength, found->uncompressedSize) << context;
                }
                if (response->answer == Answer::Save) {
                    EXPECT_EQ(response->saveName, SaveNameOf(found->shown)) << context;
                }
            }
        }
    }
    // Most of the corpus is made of ordinary archives.
    EXPECT_GT(opened, files.size() / 2);
    EXPECT_GT(served, opened);
}

}  // namespace
