// Archives that other zip tools and readers' test suites wrote, read in
// place from the shared corpus folder, and archives that the zip tools on
// this machine write: every request form, every entry, and every body that
// Python's zipfile or bsdtar reads too.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "checked_test.hpp"
#include "command.hpp"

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

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
}

// The lines that tests/support/reference_readers.py prints; empty when it
// fails.
std::vector<std::vector<std::string>> ReferenceReaders(const std::string& arguments) {
    const std::string command = "python3 " ZIPCGI_TEST_SUPPORT_DIR "/reference_readers.py " + arguments;
    const fixture::CommandResult read = fixture::RunCommand(command);
    if (read.status != 0) return {};
    const std::string& out = read.out;
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(Fields(line));
    return lines;
}

std::string Quoted(const std::filesystem::path& path) { return " '" + path.string() + "'"; }

// The methods the program decodes; entries of any other are not compared.
bool Decoded(int method) {
    return method == 0 || method == 8 || method == 9 || method == 12 || method == 14 || method == 93 || method == 95;
}

// The archives that Python's zipfile or bsdtar refuses as a whole, and why.
// The program's answers for them are checked by the other tests; here the
// table must name exactly the refusals seen.
struct Refusal {
    std::string archive, reader, why;
};
const Refusal kRefusals[] = {
    {"go/readme.notzip", "python", "not an archive: the end record's offsets were changed"},
    {"go/readme.notzip", "bsdtar", "not an archive: the end record's offsets were changed"},
    {"go/test-badbase.zip", "bsdtar", "the directory's offsets point before the archive"},
    {"go/test-baddirsz.zip", "python", "the end record states the wrong directory size"},
    {"go/test-baddirsz.zip", "bsdtar", "the end record states the wrong directory size"},
    {"libarchive/test_read_format_zip_bz2_hang.zip", "python", "no end record: a local header alone"},
    {"libarchive/test_read_format_zip_bz2_hang.zip", "bsdtar", "no end record: a local header alone"},
    {"libarchive/test_read_format_zip_encryption_header.zip", "python", "the directory itself is encrypted"},
    {"libarchive/test_read_format_zip_encryption_header.zip", "bsdtar", "the directory itself is encrypted"},
    {"libarchive/test_read_format_zip_extra_padding.zip", "python", "the end record's comment length is wrong"},
    {"libarchive/test_read_format_zip_lzma_alone_leak.zipx", "python", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_lzma_alone_leak.zipx", "bsdtar", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_malformed1.zip", "python", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_malformed1.zip", "bsdtar", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_ppmd8_crash_1.zipx", "python", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_ppmd8_crash_1.zipx", "bsdtar", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_ppmd8_crash_2.zipx", "python", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_ppmd8_crash_2.zipx", "bsdtar", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_symlink_unsupported_compression.zip", "bsdtar",
     "a symbolic link stored with a method bsdtar lacks"},
    {"libarchive/test_read_format_zip_zipx_lzma_oom.zipx", "python", "a fuzzed archive without an end record"},
    {"libarchive/test_read_format_zip_zipx_lzma_oom.zipx", "bsdtar", "a fuzzed archive without an end record"},
    {"python/zipdir_crlf_mangled.zip", "python", "CR LF conversion moved the directory"},
    {"python/zipdir_crlf_mangled.zip", "bsdtar", "CR LF conversion moved the directory"},
    // Python's zipfile takes the last end signature, which stands in the
    // comment (bsdtar takes it too, and lists nothing); the program, as
    // 7-Zip, takes the record whose comment ends with the file.
    {"written/crafted-end-signature-in-comment.zip", "python", "an end signature inside the comment"},
};

class Corpus : public fixture::CheckedTest {};

TEST_F(Corpus, EveryEntryPythonOrBsdtarReadsComesOutAlike) {
    const std::filesystem::path corpus = fixture::CorpusDir();
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no archive corpus at " << corpus;
    // Archives that other writers make here: Python, Info-ZIP (streams and
    // a self-extractor), 7-Zip, bsdtar, Go, and a few laid out by hand.
    const std::filesystem::path written = dir / "written";
    std::filesystem::create_directory(written);
    std::vector<std::filesystem::path> files = CorpusFiles(corpus);
    const std::size_t corpusFiles = files.size();
    for (const auto& line : ReferenceReaders("write" + Quoted(written))) {
        if (line.size() == 2 && line[0] == "W") files.emplace_back(line[1]);
    }
    ASSERT_GT(files.size(), corpusFiles + 10) << "hardly any archive written: are zip, 7z and bsdtar there?";
    std::string arguments = "read";
    for (const auto& file : files) arguments += Quoted(file);
    const auto lines = ReferenceReaders(arguments);
    ASSERT_FALSE(lines.empty()) << "the reference readers failed: is python3 there?";

    const auto label = [&](const std::string& path) {
        const std::filesystem::path file(path);
        return file.parent_path() == written ? "written/" + file.filename().string()
                                             : file.lexically_relative(corpus).string();
    };
    std::set<std::pair<std::string, std::string>> refused;
    std::map<std::pair<std::string, std::string>, int> methods;  // by archive and name
    for (const auto& line : lines) {
        if (line.size() == 4 && line[0] == "R") refused.insert({label(line[1]), line[2]});
        if (line.size() == 4 && line[0] == "M") methods[{line[1], FromHex(line[2])}] = std::stoi(line[3]);
    }
    const bool haveBsdtar = std::system("bsdtar --version >/dev/null 2>&1") == 0;
    std::set<std::pair<std::string, std::string>> expected;
    for (const Refusal& refusal : kRefusals) {
        if (refusal.reader != "bsdtar" || haveBsdtar) expected.insert({refusal.archive, refusal.reader});
    }
    for (const auto& [archive, reader] : refused) {
        EXPECT_TRUE(expected.contains({archive, reader})) << reader << " refuses " << archive << ", unlisted";
    }
    for (const auto& [archive, reader] : expected) {
        EXPECT_TRUE(refused.contains({archive, reader})) << reader << " no longer refuses " << archive;
    }

    // Each archive's listing, for the rule that a name finds the first
    // entry whose name folds alike.
    std::map<std::string, std::vector<fixture::ListedEntry>> listings;
    std::set<std::pair<std::string, std::string>> compared;
    std::size_t bytes = 0;
    for (const auto& line : lines) {
        if (line.size() != 5 || line[0] != "E") continue;
        const std::string& archive = line[1];
        const std::string name = FromHex(line[3]), body = FromHex(line[4]);
        if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos || name.ends_with('/')) continue;
        if (const auto method = methods.find({archive, name}); method != methods.end() && !Decoded(method->second)) {
            continue;
        }
        const std::string context = label(archive) + " entry " + name + " as " + line[2] + " reads it";
        if (!listings.contains(archive)) {
            // A large archive's address shows its top folder's pages: all of
            // them, for names without a '/', hold what the listing would.
            // Every page but the last holds a row, so an archive has no
            // more pages than entries: a paging fault that links a page to
            // itself fails here rather than at the time limit.
            const auto entries = static_cast<std::size_t>(
                std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.size() == 5 && l[1] == archive; }));
            std::vector<fixture::ListedEntry> rows;
            std::optional<std::string> query;
            std::size_t pages = 0;
            do {
                if (++pages > entries + 1) {
                    ADD_FAILURE() << label(archive) << ": more pages than entries";
                    break;
                }
                const auto listing = Answered(archive, query, label(archive));
                if (!listing) break;
                rows.insert(rows.end(), listing->rows.begin(), listing->rows.end());
                query = listing->answer == fixture::Answer::Folder ? listing->next : std::nullopt;
            } while (query);
            listings[archive] = std::move(rows);
        }
        const auto& rows = listings[archive];
        // The entry's row: by its name as stored, or, where the reader
        // decodes names (bsdtar turns a code page into UTF-8, a backslash
        // into '/'), by the name as the row shows it. A name no row has is
        // not one a link asks for.
        auto row = std::find_if(rows.begin(), rows.end(), [&](const fixture::ListedEntry& r) { return r.name == name; });
        if (row == rows.end()) {
            row = std::find_if(rows.begin(), rows.end(), [&](const fixture::ListedEntry& r) { return r.shown == name; });
        }
        if (row == rows.end()) {
            // The names written here are plain: each must be listed.
            EXPECT_NE(std::filesystem::path(archive).parent_path(), written) << context << ": not listed";
            continue;
        }
        const auto first = std::find_if(rows.begin(), rows.end(), [&](const fixture::ListedEntry& r) {
            return Folded(r.name) == Folded(row->name);
        });
        if (first != row) continue;  // an earlier entry takes the name
        if (!compared.insert({archive, row->name + '\0' + body}).second) continue;
        const auto response = Answered(archive, "1" + row->link, context);
        if (!response) continue;
        // A directory that claims gigabytes more than the data holds gets
        // no memory under the test's cap.
        if (response->answer == Answer::NoMemory && MemoryIsCapped()) continue;
        ASSERT_EQ(response->answer, Answer::Save) << context;
        EXPECT_TRUE(response->body == body) << context << ": " << response->body.size() << " bytes served, "
                                            << body.size() << " read";
        bytes += body.size();
    }
    EXPECT_GT(compared.size(), 500u);
    EXPECT_GT(bytes, 1'000'000u);
    // Every archive written here has entries compared, and so has the one
    // whose names are in Unicode Path fields; but the empty one, and the one
    // with an end signature in its comment: Python's zipfile refuses it and
    // bsdtar lists nothing (7-Zip reads it as the program does).
    std::set<std::string> archivesCompared;
    for (const auto& [archive, entry] : compared) archivesCompared.insert(label(archive));
    for (std::size_t i = corpusFiles; i < files.size(); ++i) {
        if (files[i].filename() == "crafted-empty.zip" || files[i].filename() == "crafted-end-signature-in-comment.zip") {
            continue;
        }
        EXPECT_TRUE(archivesCompared.contains(label(files[i].string()))) << label(files[i].string()) << ": nothing compared";
    }
    EXPECT_TRUE(archivesCompared.contains("libarchive/test_read_format_zip_7075_utf8_paths.zip"));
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
