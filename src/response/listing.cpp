#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip_archive.hpp"
#include "platform/output.hpp"
#include "request/query_form.hpp"
#include "response/headers.hpp"
#include "response/links.hpp"
#include "response/names.hpp"
#include "response/output_buffer.hpp"
#include "response/responders.hpp"

namespace {

// The file name shown as the page title: whatever follows the last path
// separator. Both separators count, so a POSIX path is not shown whole.
std::string_view ArchiveTitle(std::string_view path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void AppendPageHead(OutputBuffer& out, const RequestInfo& info) {
    const std::string title = info.archivePath ? HtmlEscape(std::string_view(NameAsUtf8(ArchiveTitle(*info.archivePath), false)))
                                               : HtmlEscape(info.archivePath);
    // A percent-encoded link holds no byte that HTML would need escaped.
    const std::string download = Href(ArchiveHref(info.scheme, info.archiveAddress), kDownloadQuery);
    out.Append("Content-Type: text/html; charset=utf-8\n\n<HTML><HEAD><TITLE>");
    out.Append(title);
    out.Append("</TITLE><STYLE type=\"text/css\">.MainTable {width:100%;}.MainTable td {white-space:nowrap;}"
               "</STYLE></HEAD><BODY>Download Full ZIP: <a href=\"");
    out.Append(download);
    out.Append("\">");
    out.Append(HtmlEscape(info.archiveAddress));
    out.Append("</a><br><br><table class=\"MainTable\"><tr><th>Name</th><th>Save</th><th>Date</th>"
               "<th>Compressed Size</th><th>Uncompressed Size</th></tr>");
}

// The name as HtmlEscape writes it, straight into the page.
void AppendName(OutputBuffer& out, std::string_view name) {
    std::size_t plain = 0;  // where the bytes not yet written begin
    for (std::size_t at = 0; at < name.size(); ++at) {
        const std::string_view escaped = HtmlEntity(name[at]);
        if (escaped.empty()) continue;
        out.Append(name.substr(plain, at - plain));
        out.Append(escaped);
        plain = at + 1;
    }
    out.Append(name.substr(plain));
}

// What every row repeats: the markup around the name with the address in
// it, and room for the row's name as it stands in the links and as shown.
struct RowFrame {
    std::string beforeViewName;  // the row's start, up to the name in the view link
    std::string beforeSaveName;  // from the end of the shown name up to the name in the save link
    // Room reused from row to row for the name as each place writes it.
    std::string encodedName;
    std::string shownName;
};

RowFrame MakeRowFrame(const RequestInfo& info) {
    const std::string archive = ArchiveHref(info.scheme, info.archiveAddress);
    return {"<tr><td><a href=\"" + Href(archive, ViewQuery({})),
            "</a></td><td><a href=\"" + Href(archive, SaveQuery({})), {}, {}};
}

// The MS-DOS date and time as month/day/year hour:minute:second, every
// field as stored (an impossible month 0 shows as 00) and seconds in the
// format's steps of two.
void AppendDate(OutputBuffer& out, std::uint32_t dosDateTime) {
    const std::uint32_t date = dosDateTime >> 16, time = dosDateTime & 0xffff;
    out.AppendDecimal((date >> 5) & 0x0f, 2);
    out.Append('/');
    out.AppendDecimal(date & 0x1f, 2);
    out.Append('/');
    out.AppendDecimal((date >> 9) + 1980, 4);
    out.Append(' ');
    out.AppendDecimal(time >> 11, 2);
    out.Append(':');
    out.AppendDecimal((time >> 5) & 0x3f, 2);
    out.Append(':');
    out.AppendDecimal((time & 0x1f) * 2, 2);
}

void WriteRow(OutputBuffer& out, RowFrame& frame, const EntryRecord& entry) {
    const std::string_view name = ListedName(entry.name);
    // Whether the name is UTF-8 is judged on all of it: a long name cut at
    // 255 bytes may end inside a character.
    const bool utf8 = HasUtf8NameFlag(entry.flags) ||
                      (name.size() < entry.name.size() && IsUtf8(entry.name.substr(0, entry.name.find('\0'))));
    frame.encodedName.clear();
    AppendPercentEncoded(frame.encodedName, name);
    out.Append(frame.beforeViewName);
    out.Append(frame.encodedName);
    out.Append("\">");
    AppendName(out, NameAsUtf8(name, utf8, frame.shownName));
    out.Append(frame.beforeSaveName);
    out.Append(frame.encodedName);
    out.Append("\">Save</a></td><td>");
    AppendDate(out, entry.dosDateTime);
    out.Append("</td><td>");
    out.AppendDecimal(entry.compressedSize);
    out.Append("</td><td>");
    out.AppendDecimal(entry.uncompressedSize);
    out.Append("</td></tr>");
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
    RowFrame frame = MakeRowFrame(info);
    const std::uint64_t first = archive.directory().firstRecord, size = archive.fileSize();
    OutputBuffer out(PageCapacity(first < size ? size - first : 0, frame));
    AppendPageHead(out, info);
    // Rows are written as the central directory is walked; nothing is
    // collected, so memory does not grow with the number of entries.
    DirectoryWalk walk(archive);
    while (const EntryRecord* entry = walk.Next()) WriteRow(out, frame, *entry);

    out.Append("</TABLE></BODY></HTML>");
}
