// The input is an archive file. It gets the listing, the download, the
// view and save answers for the entries the listing links to and the top
// folder's page; each answer must be complete and agree with the listing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.hpp"
#include "minizip_walk.hpp"

namespace {

// Larger inputs add nothing a small one cannot show, only time.
constexpr std::size_t kMaxInput = 64 * 1024;
// Entries asked for per input: lookups walk the directory from its start.
constexpr std::size_t kEntriesTried = 4;
// A record may claim gigabytes, of which the program sends what the data
// gives before it ends the answer short; entries listed larger are not
// asked for (the tests cover them).
constexpr std::uint64_t kLargestEntryTried = 64u << 20;

const char* const kHost = "example.org";
const char* const kPathInfo = "/files/t.zip";


struct Target {
    std::string path = harness::WorkFolder() + "/input.zip";

    fixture::Response Ask(const std::optional<std::string>& query, harness::Output& output) const {
        std::vector<std::string> env = {"PATH_TRANSLATED=" + path, std::string("HTTP_HOST=") + kHost,
                                        std::string("PATH_INFO=") + kPathInfo};
        if (query) env.push_back("QUERY_STRING=" + *query);
        output = harness::RunRequestCaptured(env);
        return harness::Checked(output, {path, std::string(kHost) + kPathInfo, query, "http://", "GET", false});
    }
};

// For each entry, as minizip walks them: whether its name as stored is one
// that its link must find again, that is shorter than the listing's 255
// bytes, without a NUL byte (the page shows a name up to its first one) and
// without '%' (escapes are decoded). A Unicode Path name, which the reader
// lists instead, is not judged by the header's.
std::vector<bool> PlainNames(const std::optional<fixture::Walk>& minizip, const std::optional<fixture::Walk>& reader) {
    std::vector<bool> plain;
    if (!minizip || !reader || reader->entries.size() != minizip->entries.size()) return plain;
    for (std::size_t i = 0; i < minizip->entries.size(); ++i) {
        const fixture::WalkedEntry& entry = minizip->entries[i];
        plain.push_back(entry.storedNameLength < 255 && entry.name.size() == entry.storedNameLength &&
                        entry.name.find('%') == std::string::npos && !reader->entries[i].unicodePath);
    }
    return plain;
}

void WriteInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) {
        harness::Fail("cannot write the input file " + path, "");
    }
}

}  // namespace

// Allocations are held to what a test machine has to spare; a larger one
// fails, as it would for want of memory.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64:detect_stack_use_after_return=1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness::CaptureStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    static const Target target;
    WriteInput(target.path, data, size);
    const std::string input(reinterpret_cast<const char*>(data), size);

    harness::Output output;
    const fixture::Response listing = target.Ask(std::nullopt, output);
    const fixture::Response download = target.Ask("download", output);
    if ((listing.answer == fixture::Answer::NoArchive) != (download.answer == fixture::Answer::NoArchive)) {
        harness::Fail("listed and downloaded do not agree whether this is an archive", output.head);
    }
    // The program's reader against minizip's walk: where minizip opens the
    // archive and walks it to its end, both must see the same records,
    // unless the file's end is one that the two read differently on purpose.
    const auto minizip = fixture::MinizipWalk(target.path);
    const auto reader = fixture::ReaderWalk(target.path);
    const bool alike = fixture::MinizipReadsAlike(input);
    if (alike && minizip && !reader) harness::Fail("minizip opens the archive, the reader does not", output.head);
    if ((listing.answer == fixture::Answer::NoArchive) == reader.has_value()) {
        harness::Fail("the listing and the reader do not agree whether this is an archive", output.head);
    }
    if (alike && minizip && minizip->clean) {
        if (const std::string difference = fixture::WalkDifference(*minizip, *reader); !difference.empty()) {
            harness::Fail(difference, output.head);
        }
    }
    if (listing.answer == fixture::Answer::NoArchive) return 0;
    if (download.body != input) harness::Fail("download is not the file", output.head);
    if (listing.rows.size() != reader->entries.size()) harness::Fail("a row for each record", output.head);

    const auto& rows = listing.rows;
    const std::vector<bool> plain = alike ? PlainNames(minizip, reader) : std::vector<bool>{};
    for (std::size_t i = 0; i < rows.size() && i < kEntriesTried; ++i) {
        // The lookup takes the first entry whose name matches ignoring case.
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const fixture::ListedEntry& row) {
            return fixture::Folded(row.name) == fixture::Folded(rows[i].name);
        });
        if (found->uncompressedSize > kLargestEntryTried || rows[i].uncompressedSize > kLargestEntryTried) continue;
        const bool findable = plain.size() == rows.size() && plain[i];
        for (const std::string& query : {"0" + rows[i].link, "1" + rows[i].link}) {
            const fixture::Response response = target.Ask(query, output);
            if (response.answer == fixture::Answer::NoArchive) harness::Fail("listed archive not opened again", output.head);
            if (findable && response.answer == fixture::Answer::NoEntry) {
                harness::Fail("listed entry " + std::to_string(i) + " not found by its link", output.head);
            }
            if (response.answer == fixture::Answer::View || response.answer == fixture::Answer::Save) {
                // A stored entry's length is its compressed size, which is exact.
                if (response.contentLength != found->uncompressedSize &&
                    response.contentLength != found->compressedSize) {
                    harness::Fail("Content-Length is neither of the listed sizes", output.head);
                }
            }
            if (response.answer == fixture::Answer::Save && response.saveName != fixture::SaveNameOf(found->shown)) {
                harness::Fail("save name is not the last part of the entry's name", output.head);
            }
        }
    }

    // The top folder's page shows what the listing's names make of it: each
    // entry row a listed name without a '/', each sub-folder the start of one.
    const fixture::Response top = target.Ask("/", output);
    if (top.answer != fixture::Answer::Folder) harness::Fail("the top folder is not shown", output.head);
    const auto listed = [&](const auto& matches) { return std::any_of(rows.begin(), rows.end(), matches); };
    for (const fixture::ListedEntry& entry : top.rows) {
        if (entry.name.find('/') != std::string::npos ||
            !listed([&](const fixture::ListedEntry& row) { return row.name == entry.name; })) {
            harness::Fail("top folder row " + entry.name + " is no listed name in the top", output.head);
        }
    }
    for (const fixture::ListedFolder& folder : top.folders) {
        if (folder.path.find('/') + 1 != folder.path.size() ||
            !listed([&](const fixture::ListedEntry& row) { return row.name.starts_with(folder.path); })) {
            harness::Fail("top sub-folder " + folder.path + " begins no listed name", output.head);
        }
    }

    // The same folder in other orders and filtered: only rows the listing
    // has (in these orders each entry of a duplicated name is a row), no
    // sub-folder the page in name order lacks.
    const auto topRecords = static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [](const fixture::ListedEntry& row) { return row.name.find('/') == std::string::npos; }));
    for (const std::string query : {"/!s=-size", "/!s=date!q=a", "/!s=-name!q=%25"}) {
        const fixture::Response page = target.Ask(query, output);
        if (page.answer != fixture::Answer::Folder) harness::Fail("the top folder is not shown for " + query, output.head);
        if (page.rows.size() > topRecords || page.folders.size() > top.folders.size()) {
            harness::Fail("a sorted or filtered page of the top folder has more rows than the folder has", output.head);
        }
        for (const fixture::ListedFolder& sub : page.folders) {
            if (std::none_of(top.folders.begin(), top.folders.end(),
                             [&](const fixture::ListedFolder& f) { return f.path == sub.path; })) {
                harness::Fail("sub-folder " + sub.path + " of " + query + " is not on the page in name order", output.head);
            }
        }
        for (const fixture::ListedEntry& entry : page.rows) {
            if (!listed([&](const fixture::ListedEntry& row) { return row.name == entry.name; })) {
                harness::Fail("row " + entry.name + " of " + query + " is no listed name", output.head);
            }
        }
    }
    for (const std::string query : {"json", "json/"}) {
        if (target.Ask(query, output).answer != fixture::Answer::Json) harness::Fail(query + " is not JSON", output.head);
    }

    // The first sub-folder's zip: refused whole, or an archive that both
    // readers open and walk to its end, each of whose records is one of the
    // source's of that name, with its CRC-32 and method (the names keep the
    // folder's own, which is at the top).
    if (!top.folders.empty()) {
        const fixture::ListedFolder& folder = top.folders.front();
        const fixture::Response zip = target.Ask("zip/" + folder.link, output);
        if (zip.answer != fixture::Answer::FolderZip && zip.answer != fixture::Answer::NotCopyable) {
            harness::Fail("the zip of " + folder.path + " is neither sent nor refused", output.head);
        }
        if (zip.answer == fixture::Answer::FolderZip && !zip.cutShort && zip.body.size() == zip.contentLength) {
            const std::string copy = harness::WorkFolder() + "/folder.zip";
            WriteInput(copy, reinterpret_cast<const std::uint8_t*>(zip.body.data()), zip.body.size());
            const auto copied = fixture::ReaderWalk(copy);
            const auto copiedByMinizip = fixture::MinizipWalk(copy);
            if (!copied || !copiedByMinizip || !copiedByMinizip->clean) {
                harness::Fail("the zip of " + folder.path + " does not open again", output.head);
            }
            if (const std::string difference = fixture::WalkDifference(*copiedByMinizip, *copied); !difference.empty()) {
                harness::Fail("the zip of " + folder.path + ": " + difference, output.head);
            }
            for (const fixture::WalkedEntry& entry : copied->entries) {
                const bool fromSource = entry.name.starts_with(folder.path) &&
                    std::any_of(reader->entries.begin(), reader->entries.end(), [&](const fixture::WalkedEntry& source) {
                        // A Unicode Path name is what the folder holds; the walk has the header's.
                        return (source.name == entry.name || source.unicodePath) && source.crc == entry.crc &&
                               source.method == entry.method;
                    });
                if (!fromSource) harness::Fail("the zip of " + folder.path + " holds " + entry.name + " of no source record", output.head);
            }
        }
    }
    return 0;
}
