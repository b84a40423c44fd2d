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
#include "response/media_type.hpp"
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

// A view is announced by what it is, never sniffed by the browser, and a
// document that can run scripts is sandboxed away from the site's origin.
// The classic mode announces every view as HTML, so sandboxes every one.
std::string ContentTypeLines(RequestMode mode, std::string_view storedName, bool utf8Name, const RequestInfo& info,
                             std::string_view firstPiece, bool pieceIsWholeEntry) {
    if (mode == RequestMode::ViewEntry) {
        const std::string type =
            info.classicView ? "text/html" : ViewMediaType(storedName, firstPiece, pieceIsWholeEntry);
        std::string lines = "Content-Type: " + type + "\nX-Content-Type-Options: nosniff\n";
        if (info.viewSandbox && NeedsSandbox(type)) lines += "Content-Security-Policy: sandbox\n";
        return lines;
    }
    return "Content-Type: application/octet-stream\nContent-disposition: " + SaveDisposition(storedName, utf8Name) +
           "\r\n";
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

    // Content-Length is the size the directory states, whatever decoding
    // makes of the data; the header goes out with the data, so that a small
    // answer is one write.
    ReadEntryData(archive, *entry, buffer);
    // The type is decided by the entry's first bytes as they go out.
    const std::string_view body(buffer.bytes().data(), buffer.bytes().size());
    const std::string header = ContentTypeLines(mode, storedName, HasUtf8NameFlag(entry->flags), info,
                                                body.substr(0, kTypeSniffBytes), body.size() <= kTypeSniffBytes) +
                               TransferHeaders(size);
    buffer.WriteToOutput(header);
}
