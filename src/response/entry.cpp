#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "archive/entry_data.hpp"
#include "archive/zip_archive.hpp"
#include "platform/output.hpp"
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

std::string ContentTypeLines(RequestMode mode, std::string_view storedName, bool utf8Name) {
    if (mode == RequestMode::ViewEntry) return "Content-Type: text/html\n";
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

    EntryReader reader(archive, *entry);
    constexpr std::uint64_t kLargestPiece = std::uint64_t{1} << 20;
    const auto pieceSize = static_cast<std::size_t>(std::clamp<std::uint64_t>(reader.length(), 1, kLargestPiece));
    const std::unique_ptr<char[]> piece(new (std::nothrow) char[pieceSize]);
    if (reader.ending() == EntryReader::Ending::NoMemory || !piece) {
        WriteErrorPage(ErrorPage::NoMemory, info.query, info.archivePath);
        return;
    }

    // Content-Length is the length the directory states; the header goes
    // out with the first piece, so that a small answer is one write. Data
    // that cannot give all of it ends the answer short.
    std::string header = ContentTypeLines(mode, storedName, HasUtf8NameFlag(entry->flags)) +
                         TransferHeaders(reader.length());
    std::uint64_t sent = 0;
    for (;;) {
        const std::size_t count = reader.Read({piece.get(), pieceSize});
        if (count == 0) break;
        WriteOutput(header, {piece.get(), count});
        header.clear();
        sent += count;
    }
    if (!header.empty()) WriteOutput(header);
    if (sent < reader.length()) AbandonAnswer();
}
