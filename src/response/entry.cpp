#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/entry_data.hpp"
#include "archive/zip_archive.hpp"
#include "platform/output.hpp"
#include "platform/page_buffer.hpp"
#include "request/query_form.hpp"
#include "response/headers.hpp"
#include "response/links.hpp"
#include "response/names.hpp"
#include "response/responders.hpp"

namespace {

// Looks the name up as requested, then, if that finds nothing, fully
// decoded: the listing's links carry names percent-encoded. A decoded NUL
// could never match a stored name. Answers the record of the entry found
// and its stored name.
std::optional<EntryRecord> LookUp(const ZipArchive& archive, std::string_view requested, std::string& storedName) {
    if (auto entry = FindEntry(archive, requested, storedName)) return entry;
    const std::string decoded = PercentDecode(requested);
    if (decoded.size() == requested.size() || decoded.find('\0') != std::string::npos) return std::nullopt;
    return FindEntry(archive, decoded, storedName);
}

void WriteContentType(RequestMode mode, std::string_view storedName, bool utf8Name) {
    if (mode == RequestMode::ViewEntry) {
        WriteFormatted("%s text/html\n", "Content-Type:");
    } else {
        WriteFormatted("%s application/octet-stream\nContent-disposition: %s\r\n", "Content-Type:",
                       SaveDisposition(storedName, utf8Name).c_str());
    }
}

}  // namespace

void SendEntry(ZipArchive archive, const RequestInfo& info, RequestMode mode) {
    const std::string requested(ParseQuery(info.query).entryName);
    std::string storedName;
    const std::optional<EntryRecord> entry = LookUp(archive, requested, storedName);
    if (!entry) {
        WriteErrorPage(ErrorPage::NoEntry, requested, info.archivePath);
        return;
    }

    // Zeroed memory for the whole entry: whatever decoding does not produce
    // goes out as zeros, never as earlier memory contents.
    const std::uint64_t size = entry->uncompressedSize;
    PageBuffer buffer(size);
    if (!buffer.IsValid()) {
        WriteErrorPage(ErrorPage::NoMemory, info.query, info.archivePath);
        return;
    }

    // Every header, Content-Length included, goes out before decoding: the
    // length is the one the directory states.
    WriteContentType(mode, storedName, HasUtf8NameFlag(entry->flags));
    WriteTransferHeaders(size);

    ReadEntryData(archive, *entry, buffer);
    buffer.WriteToOutput();
}
