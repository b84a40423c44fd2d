// Archives that other zip tools and readers' test suites wrote, read in
// place from the shared corpus folder: every request form, every entry, and
// every body that Python's zipfile reads too.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "checked_test.hpp"

namespace {

using fixture::Answer;
using fixture::Folded;
using fixture::SaveNameOf;


std::vector<std::filesystem::path> CorpusFiles(const std::filesystem::path& corpus) {
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(corpus)) {
        if (item.is_regular_file() && item.path().extension() != ".md") files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

struct ReadByPython {
    std::filesystem::path archive;
    std::size_t index;  // in the central directory
    std::string name;   // as stored
    std::string body;
};

// Every entry body Python's zipfile reads from `files`.
std::vector<ReadByPython> ReadWithPython(const std::vector<std::filesystem::path>& files) {
    std::string command = "python3 " ZIPCGI_TEST_SUPPORT_DIR "/python_zip_bodies.py";
    for (const auto& file : files) command += " '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    std::array<char, 65536> piece{};
    while (const std::size_t got = std::fread(piece.data(), 1, piece.size(), pipe)) out.append(piece.data(), got);
    if (pclose(pipe) != 0) return {};
    std::vector<ReadByPython> entries;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string archive, index, name, body;
        std::getline(fields, archive, '\t');
        std::getline(fields, index, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, body, '\t');
        entries.push_back({archive, std::stoul(index), FromHex(name), FromHex(body)});
    }
    return entries;
}

class Corpus : public fixture::CheckedTest {};

TEST_F(Corpus, EveryBodyPythonReadsIsServedAlike) {
    const std::filesystem::path corpus = fixture::CorpusDir();
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no archive corpus at " << corpus;
    const std::vector<ReadByPython> entries = ReadWithPython(CorpusFiles(corpus));
    ASSERT_GT(entries.size(), 100u) << "Python read almost nothing: is python3 there?";

    // The lookup finds the first of the names that fold alike, so only
    // that one of them is the entry a link serves.
    std::map<std::filesystem::path, std::set<std::string>> namesSeen;
    std::size_t compared = 0;
    for (const ReadByPython& entry : entries) {
        const bool first = namesSeen[entry.archive].insert(Folded(entry.name.substr(0, entry.name.find('\0')))).second;
        if (!first || entry.name.size() > 255 || entry.name.find('\0') != std::string::npos) continue;
        const std::string context = entry.archive.lexically_relative(corpus).string() + " entry " +
                                    std::to_string(entry.index) + " " + entry.name;
        const auto response = Answered(entry.archive, "0" + fixture::BrowserEscaped(entry.name), context);
        if (!response) continue;
        // A directory that claims gigabytes more than the data holds (as
        // one of these archives does) gets no memory under the test's cap.
        if (response->answer == Answer::NoMemory && MemoryIsCapped()) continue;
        ASSERT_EQ(response->answer, Answer::View) << context;
        if (response->contentLength == entry.body.size()) {
            EXPECT_TRUE(response->body == entry.body) << context << ": the bodies differ";
        } else {
            // The directory states another size than the data holds: the
            // answer ends short after what the data gives.
            EXPECT_TRUE(response->cutShort && fixture::IsTruePrefix(response->body, entry.body))
                << context << ": " << response->contentLength << " bytes announced, " << response->body.size()
                << " served, " << entry.body.size() << " read by Python";
        }
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}

TEST_F(Corpus, EveryRequestFormAnswersEveryArchive) {
    const std::filesystem::path corpus = fixture::CorpusDir();
    if (!std::filesystem::is_directory(corpus)) {
        GTEST_SKIP() << "no archive corpus at " << corpus << "; set ZIPCGI_CORPUS to its folder";
    }
    const std::vector<std::filesystem::path> files = CorpusFiles(corpus);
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
                    // A stored entry's length is its compressed size.
                    EXPECT_TRUE(response->contentLength == found->uncompressedSize ||
                                response->contentLength == found->compressedSize)
                        << context << ": " << response->contentLength;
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
