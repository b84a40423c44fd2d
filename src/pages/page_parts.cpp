#include "pages/page_parts.hpp"

#include "request/query_form.hpp"
#include "platform/output.hpp"
#include "http/answer_head.hpp"
#include "pages/html_escape.hpp"
#include "http/links.hpp"
#include "http/names.hpp"

namespace {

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

}  // namespace

// Both separators count, so a POSIX path is not shown whole.
std::string_view ArchiveTitle(std::string_view path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string EscapedArchiveTitle(const RequestInfo& info) {
    return info.archivePath ? HtmlEscape(std::string_view(NameAsUtf8(ArchiveTitle(*info.archivePath), false)))
                            : HtmlEscape(info.archivePath);
}

void AppendPageStart(OutputBuffer& out, std::string_view head, const RequestInfo& info, std::string_view escapedTitle) {
    // A percent-encoded link holds no byte that HTML would need escaped.
    const std::string download = Href(ArchiveHref(info.scheme, info.archiveAddress), kDownloadQuery);
    out.Append(head);
    out.Append("<HTML><HEAD><TITLE>");
    out.Append(escapedTitle);
    out.Append("</TITLE><STYLE type=\"text/css\">.MainTable {width:100%;}.MainTable td {white-space:nowrap;}"
               "</STYLE></HEAD><BODY>Download Full ZIP: <a href=\"");
    out.Append(download);
    out.Append("\">");
    out.Append(HtmlEscape(info.archiveAddress));
    out.Append("</a>");
}

RowFrame MakeRowFrame(const RequestInfo& info) {
    const std::string archive = ArchiveHref(info.scheme, info.archiveAddress);
    return {"<tr><td><a href=\"" + Href(archive, ViewQuery({})),
            "</a></td><td><a href=\"" + Href(archive, SaveQuery({})), {}, {}};
}

void WriteRow(OutputBuffer& out, RowFrame& frame, const EntryRecord& entry, bool lastPartOnly) {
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
    std::string_view shown = NameAsUtf8(name, utf8, frame.shownName);
    if (lastPartOnly) shown.remove_prefix(shown.rfind('/') + 1);  // all of it when there is no '/'
    AppendHtmlEscaped(out, shown);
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
