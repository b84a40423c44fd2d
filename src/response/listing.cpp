#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/directory_index.hpp"
#include "archive/zip_archive.hpp"
#include "request/query_form.hpp"
#include "http/links.hpp"
#include "pages/output_buffer.hpp"
#include "pages/page_parts.hpp"
#include "response/conditional.hpp"
#include "response/responders.hpp"

namespace {

// Above this many entries the flat page would run to megabytes that no
// browser shows usefully; the archive's address then shows its top folder.
// The build sets it (the benchmark raises it to time a large flat listing).
#ifndef ZIPCGI_FLAT_LISTING_MOST
#define ZIPCGI_FLAT_LISTING_MOST 10000
#endif
constexpr std::uint64_t kFlatListingMostEntries = ZIPCGI_FLAT_LISTING_MOST;

struct Overview {
    bool manyEntries = false;  // more than kFlatListingMostEntries
    bool folders = false;      // some listed name holds a '/'
};

// What the page head depends on, from a walk of at most one record past
// kFlatListingMostEntries, which costs next to nothing beside the page. The
// records are counted, not taken from the end record, whose count may lie
// or read 0xFFFF after an overflow.
Overview LookOver(const ZipArchive& archive) {
    Overview overview;
    DirectorySource walk(archive);
    std::uint64_t count = 0;
    while (const EntryRecord* entry = walk.Next()) {
        if (++count > kFlatListingMostEntries) {
            overview.manyEntries = true;
            break;
        }
        if (!overview.folders) overview.folders = ListedName(entry->name).find('/') != std::string_view::npos;
    }
    return overview;
}

void AppendPageHead(OutputBuffer& out, std::string_view head, const RequestInfo& info, bool linkFolders) {
    AppendPageStart(out, head, info, EscapedArchiveTitle(info));
    if (linkFolders) {
        out.Append(" | <a href=\"");
        out.Append(Href(ArchiveHref(info.scheme, info.archiveAddress), FolderQuery({})));
        out.Append("\">Browse by folder</a>");
    }
    out.Append("<br><br>");
    out.Append(kEntryTableStart);
}

// Room for the whole page of an archive whose directory takes `directory`
// bytes, so that a small listing is one write, up to the 1 MiB blocks that
// a large one is written in. A row is its frame, a few numbers and its name
// three times (encoded for two links, escaped once: at most 12 bytes for
// each of the name's), and every record takes at least 46 bytes.
std::size_t PageCapacity(std::uint64_t directory, const RowFrame& frame) {
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 20, kRecordAtLeast = 46, kRowRest = 128;
    const std::uint64_t rows = std::min(directory, kBlock) / kRecordAtLeast + 1;
    const std::uint64_t row = frame.beforeViewName.size() + frame.beforeSaveName.size() + kRowRest;
    return static_cast<std::size_t>(std::min(kBlock, 4096 + rows * row + 12 * std::min(directory, kBlock)));
}

}  // namespace

void SendListing(ZipArchive archive, const RequestInfo& info) {
    const std::optional<std::string> head = PageHeadToSend(archive, info);
    if (!head) return;
    const Overview overview = LookOver(archive);
    if (overview.manyEntries) {
        SendFolderView(std::move(archive), info, kFlatListingMostEntries);
        return;
    }
    RowFrame frame = MakeRowFrame(info);
    const std::uint64_t first = archive.directory().firstRecord, size = archive.fileSize();
    OutputBuffer out(PageCapacity(first < size ? size - first : 0, frame));
    AppendPageHead(out, *head, info, overview.folders);
    // Rows are written as the central directory is walked (or its kept
    // index read); nothing is collected, so memory does not grow with the
    // number of entries.
    DirectorySource walk(archive);
    while (const EntryRecord* entry = walk.Next()) WriteRow(out, frame, *entry);

    out.Append("</TABLE></BODY></HTML>");
}
