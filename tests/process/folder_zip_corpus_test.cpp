// Archives that other tools write (Python, Info-ZIP, 7-Zip with each of its
// methods, bsdtar, Go) and the shared real-world corpus, each zipped whole
// and, where it has folders, folder by folder; each zip read back against
// its source by support/folder_zip_check.py.
#include <algorithm>
#include <cstdio>
#include <set>

#include "checked_test.hpp"
#include "command.hpp"
#include "folder_zip_check.hpp"

namespace {

using fixture::Answer;
using fixture::LinkEncoded;

std::vector<std::filesystem::path> WrittenArchives(const std::filesystem::path& folder) {
    const std::string command = "python3 " ZIPCGI_TEST_SUPPORT_DIR "/reference_readers.py write '" + folder.string() + "'";
    std::vector<std::filesystem::path> archives;
    const std::string listed = fixture::RunCommand(command).out;
    for (std::size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1) {
        if (listed.compare(start, 2, "W\t") == 0) archives.emplace_back(listed.substr(start + 2, end - start - 2));
    }
    return archives;
}

// Sources that Python's zipfile refuses, so the check cannot follow: it
// takes the end signature inside the first one's comment, and the second's
// stated directory size.
const std::set<std::string> kZipfileRefuses = {"crafted-end-signature-in-comment.zip", "test-baddirsz.zip"};

class FolderZipCorpus : public fixture::CheckedTest {};

TEST_F(FolderZipCorpus, EveryFolderOfOtherWritersArchivesComesOutAlike) {
    const std::filesystem::path written = dir / "written";
    std::filesystem::create_directory(written);
    std::vector<std::filesystem::path> archives = WrittenArchives(written);
    ASSERT_GT(archives.size(), 10u) << "hardly any archive written: are zip, 7z and bsdtar there?";
    const std::filesystem::path corpus = fixture::CorpusDir();
    if (std::filesystem::is_directory(corpus)) {
        for (const auto& item : std::filesystem::recursive_directory_iterator(corpus)) {
            if (item.is_regular_file() && item.path().extension() == ".zip") archives.push_back(item.path());
        }
    }
    std::sort(archives.begin(), archives.end());

    std::size_t checked = 0, folders = 0, refused = 0;
    for (const auto& archive : archives) {
        const std::string name = archive.filename().string();
        // The top, and each sub-folder of the top that its page shows.
        std::vector<std::string> paths = {""};
        if (const auto top = Answered(archive, "/", name); top && top->answer == Answer::Folder) {
            for (const auto& folder : top->folders) paths.push_back(folder.path);
        }
        for (const std::string& path : paths) {
            const std::string where = name + ", folder \"" + path + "\"";
            const auto response = Answered(archive, "zip/" + LinkEncoded(path), where);
            // An archive the program cannot open is no archive for any query.
            if (!response || response->answer == Answer::NoArchive) continue;
            if (response->answer == Answer::NotCopyable) {
                // Only encrypted entries and data the directory misplaces
                // (Go's test of a wrong base offset) are refused; the page
                // and its log line are the refusal tests' to check.
                ++refused;
                EXPECT_TRUE(name.find("encryption") != std::string::npos || name.find("aes") != std::string::npos ||
                            name == "test-badbase.zip")
                    << where << " refused";
                continue;
            }
            ASSERT_EQ(response->answer, Answer::FolderZip) << where;
            EXPECT_FALSE(response->cutShort) << where;
            const auto result = dir / "result.zip";
            fixture::WriteFile(result, response->body);
            const std::string verdict = fixture::FolderZipChecked(archive, path, result);
            if (kZipfileRefuses.contains(name) && verdict.starts_with("zipfile refuses the source")) continue;
            EXPECT_TRUE(verdict.starts_with("checked ") && verdict.find('\n') == verdict.size() - 1)
                << where << ": " << verdict;
            ++checked;
            folders += !path.empty();
        }
    }
    EXPECT_GT(checked, 60u);
    EXPECT_GT(folders, 10u);
    EXPECT_GT(refused, 5u) << "the corpus's encrypted archives were not refused";
}

}  // namespace
