#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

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

void WritePageHead(const RequestInfo& info) {
    const std::string title = info.archivePath ? HtmlEscape(std::string_view(NameAsUtf8(ArchiveTitle(*info.archivePath), false)))
                                               : HtmlEscape(info.archivePath);
    const std::string address = HtmlEscape(info.archiveAddress);
    // A percent-encoded link holds no byte that HTML would need escaped.
    const std::string download = Href(ArchiveHref(info.scheme, info.archiveAddress), kDownloadQuery);
    std::printf(
        "%s text/html; charset=utf-8\n\n<HTML><HEAD><TITLE>%s</TITLE><STYLE type=\"text/css\">"
        ".MainTable {width:100%%;}.MainTable td {white-space:nowrap;}</STYLE></HEAD>"
        "<BODY>Download Full ZIP: <a href=\"%s\">%s</a><br><br>"
        "<table class=\"MainTable\"><tr><th>Name</th><th>Save</th><th>Date</th>"
        "<th>Compressed Size</th><th>Uncompressed Size</th></tr>",
        "Content-Type:", title.c_str(), download.c_str(), address.c_str());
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
    std::string viewLink;  // up to the name in the link that shows the entry
    std::string saveLink;  // from the end of the shown name to the name in the save link
    std::string linkName;
    std::string shownName;
};

RowFrame MakeRowFrame(const RequestInfo& info) {
    const std::string archive = ArchiveHref(info.scheme, info.archiveAddress);
    return {"<tr><td><a href=\"" + Href(archive, ViewQuery({})),
            "</a></td><td><a href=\"" + Href(archive, SaveQuery({})), {}, {}};
}

// As printf("%02u/%02u/%04u %02u:%02u:%02u") would write the date; minizip
// counts months from 0, the page from 1.
void AppendDate(OutputBuffer& out, const tm_unz& date) {
    out.AppendDecimal(date.tm_mon + 1, 2);
    out.Append('/');
    out.AppendDecimal(date.tm_mday, 2);
    out.Append('/');
    out.AppendDecimal(date.tm_year, 4);
    out.Append(' ');
    out.AppendDecimal(date.tm_hour, 2);
    out.Append(':');
    out.AppendDecimal(date.tm_min, 2);
    out.Append(':');
    out.AppendDecimal(date.tm_sec, 2);
}

void WriteRow(OutputBuffer& out, RowFrame& frame, std::string_view name, const unz_file_info64& entry) {
    frame.linkName.clear();
    AppendPercentEncoded(frame.linkName, name);
    out.Append(frame.viewLink);
    out.Append(frame.linkName);
    out.Append("\">");
    AppendName(out, NameAsUtf8(name, HasUtf8NameFlag(entry.flag), frame.shownName));
    out.Append(frame.saveLink);
    out.Append(frame.linkName);
    out.Append("\">Save</a></td><td>");
    AppendDate(out, entry.tmu_date);
    out.Append("</td><td>");
    out.AppendDecimal(entry.compressed_size);
    out.Append("</td><td>");
    out.AppendDecimal(entry.uncompressed_size);
    out.Append("</td></tr>");
}

}  // namespace

void SendListing(Archive archive, const RequestInfo& info) {
    WritePageHead(info);

    RowFrame frame = MakeRowFrame(info);
    OutputBuffer out;
    // Rows are written as the central directory is walked; nothing is
    // collected, so memory does not grow with the number of entries.
    for (int walk = unzGoToFirstFile(archive.zip.get()); walk == UNZ_OK;
         walk = unzGoToNextFile(archive.zip.get())) {
        // A longer name is shown cut to its first 255 bytes.
        char name[256];
        unz_file_info64 entry{};
        if (ReadCurrentEntry(archive.zip.get(), entry, name)) WriteRow(out, frame, name, entry);
    }

    out.Append("</TABLE></BODY></HTML>");
}
