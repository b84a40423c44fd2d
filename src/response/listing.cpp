#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip_archive.hpp"
#include "platform/output.hpp"
#include "response/headers.hpp"
#include "response/output_buffer.hpp"
#include "response/responders.hpp"

namespace {

// The file name shown as the page title: whatever follows the last path
// separator. Both separators count, so a POSIX path is not shown whole.
std::string_view ArchiveTitle(std::string_view path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A link's query is the name as stored, but a browser ends a link at '#', so
// in an entry's links that one byte is written escaped; the server hands
// "%23" back unchanged and the entry lookup decodes it.
std::string EscapeHashes(std::string escaped) {
    for (std::size_t at = escaped.find('#'); at != std::string::npos;
         at = escaped.find('#', at + 3)) {
        escaped.replace(at, 1, "%23");
    }
    return escaped;
}

void WritePageHead(const RequestInfo& info) {
    const std::string title =
        info.archivePath ? HtmlEscape(ArchiveTitle(*info.archivePath)) : HtmlEscape(info.archivePath);
    const std::string address = HtmlEscape(info.archiveAddress);
    WriteFormatted(
        "%s text/html\n\n<HTML><HEAD><TITLE>%s</TITLE><STYLE type=\"text/css\">"
        ".MainTable {width:100%%;}.MainTable td {white-space:nowrap;}</STYLE></HEAD>"
        "<BODY>Download Full ZIP: <a href=\"http://%s?download\">%s</a><br><br>"
        "<table class=\"MainTable\"><tr><th>Name</th><th>Save</th><th>Date</th>"
        "<th>Compressed Size</th><th>Uncompressed Size</th></tr>",
        "Content-Type:", title.c_str(), address.c_str(), address.c_str());
}

// The name as HtmlEscape writes it, straight into the page; in a link a '#'
// also becomes "%23", as EscapeHashes does.
void AppendName(OutputBuffer& out, std::string_view name, bool inLink) {
    std::size_t plain = 0;  // where the bytes not yet written begin
    for (std::size_t at = 0; at < name.size(); ++at) {
        const std::string_view escaped = inLink && name[at] == '#' ? "%23" : HtmlEntity(name[at]);
        if (escaped.empty()) continue;
        out.Append(name.substr(plain, at - plain));
        out.Append(escaped);
        plain = at + 1;
    }
    out.Append(name.substr(plain));
}

// What every row repeats: the markup around the name with the address in it.
struct RowFrame {
    std::string viewLink;  // up to the name in the link that shows the entry
    std::string saveLink;  // from the end of the shown name to the name in the save link
};

RowFrame MakeRowFrame(const RequestInfo& info) {
    const std::string address = EscapeHashes(HtmlEscape(info.archiveAddress));
    return {"<tr><td><a href=\"http://" + address + "?0",
            "</a></td><td><a href=\"http://" + address + "?1"};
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

void WriteRow(OutputBuffer& out, const RowFrame& frame, const EntryRecord& entry) {
    const std::string_view name = ListedName(entry.name);
    out.Append(frame.viewLink);
    AppendName(out, name, true);
    out.Append("\">");
    AppendName(out, name, false);
    out.Append(frame.saveLink);
    AppendName(out, name, true);
    out.Append("\">Save</a></td><td>");
    AppendDate(out, entry.dosDateTime);
    out.Append("</td><td>");
    out.AppendDecimal(entry.compressedSize);
    out.Append("</td><td>");
    out.AppendDecimal(entry.uncompressedSize);
    out.Append("</td></tr>");
}

}  // namespace

void SendListing(ZipArchive archive, const RequestInfo& info) {
    WritePageHead(info);

    const RowFrame frame = MakeRowFrame(info);
    OutputBuffer out;
    // Rows are written as the central directory is walked; nothing is
    // collected, so memory does not grow with the number of entries.
    DirectoryWalk walk(archive);
    while (const EntryRecord* entry = walk.Next()) WriteRow(out, frame, *entry);

    out.Append("</TABLE></BODY></HTML>");
}
