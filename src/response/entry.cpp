#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "entry_data.hpp"
#include "platform_file.hpp"
#include "request/query_form.hpp"
#include "response/headers.hpp"
#include "response/links.hpp"
#include "response/names.hpp"
#include "response/responders.hpp"

namespace {

// minizip refuses to look up a name of this many bytes or more.
constexpr std::size_t kMaxLookupName = 256;

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// Makes the first entry whose name matches, ignoring the case of ASCII
// letters, the current one, and answers the name as stored. This is
// unzLocateFile's rule, walked here with a buffer that is always terminated:
// minizip's own compares an unterminated buffer when a stored name is long.
std::optional<std::string> LocateEntry(unzFile zip, std::string_view name) {
    if (name.size() >= kMaxLookupName) return std::nullopt;
    for (int walk = unzGoToFirstFile(zip); walk == UNZ_OK; walk = unzGoToNextFile(zip)) {
        char stored[kMaxLookupName + 1];
        unz_file_info64 entry{};
        if (!ReadCurrentEntry(zip, entry, stored)) return std::nullopt;
        if (EqualIgnoringAsciiCase(stored, name)) return std::string(stored);
    }
    return std::nullopt;
}

// Looks the name up as requested, then, if that finds nothing, fully
// decoded: the listing's links carry names percent-encoded. A decoded NUL
// could never match a stored name. Answers the stored name of the entry found.
std::optional<std::string> FindEntry(unzFile zip, std::string_view requested) {
    if (auto stored = LocateEntry(zip, requested)) return stored;
    const std::string decoded = PercentDecode(requested);
    if (decoded.size() == requested.size() || decoded.find('\0') != std::string::npos) return std::nullopt;
    return LocateEntry(zip, decoded);
}

void WriteContentType(RequestMode mode, std::string_view storedName, bool utf8Name) {
    if (mode == RequestMode::ViewEntry) {
        std::printf("%s text/html\n", "Content-Type:");
    } else {
        std::printf("%s application/octet-stream\nContent-disposition: %s\r\n",
                    "Content-Type:", SaveDisposition(storedName, utf8Name).c_str());
    }
}

}  // namespace

void SendEntry(Archive archive, const RequestInfo& info, RequestMode mode) {
    const std::string requested(ParseQuery(info.query).entryName);
    const std::optional<std::string> found = FindEntry(archive.zip.get(), requested);

    unz_file_info64 entry{};
    // The size must come from a record that was really read.
    if (!found || !ReadCurrentEntry(archive.zip.get(), entry)) {
        archive.Close();
        WriteErrorPage(ErrorPage::NoEntry, requested, info.archivePath);
        return;
    }

    const std::uint64_t size = entry.uncompressed_size;
    // Zeroed memory for the whole entry: whatever decompression does not
    // produce goes out as zeros, never as earlier memory contents.
    PageBuffer buffer(size);
    if (!buffer.IsValid()) {
        archive.Close();
        WriteErrorPage(ErrorPage::NoMemory, info.query, info.archivePath);
        return;
    }

    // Every header, Content-Length included, goes out before decompression:
    // the length is the one the directory states.
    WriteContentType(mode, *found, HasUtf8NameFlag(entry.flag));
    WriteTransferHeaders(size);

    ReadEntryData(archive, entry, buffer.bytes());
    archive.Close();

    buffer.WriteToOutput();
}
