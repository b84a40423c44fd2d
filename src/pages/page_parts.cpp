#include "pages/page_parts.hpp"

#include <cstring>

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

namespace {

// Light by default, dark when the reader's system asks for it; on narrow
// screens each row folds into two lines (the name, then its facts), so no
// page scrolls sideways. No script: every control is a link or a form.
constexpr std::string_view kFolderStyle =
    ":root{color-scheme:light dark;--fg:#1b1b1b;--bg:#fff;--muted:#5c5c5c;--line:#dcdcdc;--head:#f3f3f3;"
    "--link:#0645ad;--visited:#5a3696}"
    "@media (prefers-color-scheme:dark){:root{--fg:#e6e6e6;--bg:#161616;--muted:#a8a8a8;--line:#383838;"
    "--head:#222;--link:#8ab4f8;--visited:#c58af9}}"
    "*{box-sizing:border-box}"
    "body{margin:0 auto;max-width:72rem;padding:1rem;font:1rem/1.45 system-ui,-apple-system,\"Segoe UI\","
    "Roboto,sans-serif;color:var(--fg);background:var(--bg)}"
    "a{color:var(--link)}a:visited{color:var(--visited)}"
    "h1{font-size:1.35rem;margin:0 0 .5rem;overflow-wrap:anywhere}"
    "p{margin:.4rem 0}.tools,.where,.note{color:var(--muted)}"
    ".note{border-left:.25rem solid var(--line);padding-left:.6rem}"
    "form{margin:.6rem 0;display:flex;flex-wrap:wrap;gap:.4rem;align-items:center}"
    "input[type=search]{flex:1 1 8rem;min-width:0;max-width:24rem;font:inherit;padding:.3rem .5rem;"
    "color:inherit;background:var(--bg);border:1px solid var(--muted);border-radius:.3rem}"
    "button{font:inherit;padding:.3rem .8rem}"
    "table{width:100%;border-collapse:collapse;margin:.5rem 0}"
    "caption{text-align:left;color:var(--muted);padding:.3rem 0}"
    "th,td{padding:.35rem .5rem;border-bottom:1px solid var(--line);vertical-align:top;text-align:left}"
    "thead th{background:var(--head);white-space:nowrap}"
    "tbody th{font-weight:normal;overflow-wrap:anywhere}"
    ".num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}"
    "td.date{white-space:nowrap;font-variant-numeric:tabular-nums}"
    ".files{color:var(--muted);white-space:nowrap}"
    "nav.pages{display:flex;flex-wrap:wrap;gap:1rem;margin:.6rem 0}"
    "@media (max-width:40rem){"
    "table,thead,tbody,caption{display:block}"
    "thead tr{display:flex;flex-wrap:wrap;gap:.3rem 1rem;padding:.3rem 0}"
    "thead tr::before{content:\"Sort by\";color:var(--muted)}"
    "thead th{background:none}"
    "thead th.nosort{display:none}"
    "tbody tr{display:flex;flex-wrap:wrap;align-items:baseline;column-gap:1rem;padding:.45rem 0;"
    "box-shadow:0 1px 0 var(--line)}"
    "th,td{display:block;border:0;padding:0}"
    "tbody th{flex:1 0 100%;font-weight:600}"
    "td.num{text-align:left}"
    "td.packed,td.num:empty,td.date:empty{display:none}"
    "td.save{margin-left:auto}"
        "}";

}  // namespace

void AppendModernPageStart(OutputBuffer& out, std::string_view head, std::string_view escapedTitle) {
    out.Append(head);
    out.Append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>");
    out.Append(escapedTitle);
    out.Append("</title><style>");
    out.Append(kFolderStyle);
    out.Append("</style></head><body>");
}

namespace {

// Room for any number's digits, grouped or not, and a unit.
using NumberText = char[40];

// `value`'s digits, ending at `end`, a comma before each group of three when
// `grouped`; returns where they start.
char* DigitsBefore(char* end, std::uint64_t value, bool grouped) {
    int count = 0;
    do {
        if (grouped && count != 0 && count % 3 == 0) *--end = ',';
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
        ++count;
    } while (value != 0);
    return end;
}

// ReadableSize's text, written into `text`; the view of it.
std::string_view FormatReadableSize(NumberText& text, std::uint64_t bytes) {
    char* const end = text + sizeof text;
    const auto with = [&](char* first, std::string_view unit) {
        std::memcpy(end - unit.size(), unit.data(), unit.size());
        char* const unitStart = end - unit.size();
        // The number's digits were written just before the unit.
        return std::string_view(first, static_cast<std::size_t>(unitStart - first) + unit.size());
    };
    if (bytes < 1000) return with(DigitsBefore(end - 2, bytes, false), " B");
    static constexpr std::string_view kUnits[] = {" kB", " MB", " GB", " TB", " PB", " EB"};
    // Each rounded half up, from the exact count (never from a rounded
    // figure): the first unit in which the whole number is below 1000
    // ("1.0 MB", not "1000 kB"), with a tenth when that is below 100.
    const auto rounded = [bytes](std::uint64_t divisor) {
        return bytes / divisor + (bytes % divisor >= divisor / 2 ? 1 : 0);
    };
    std::uint64_t divisor = 1000;
    for (std::size_t unit = 0;; ++unit, divisor *= 1000) {
        const std::uint64_t whole = rounded(divisor);
        if (whole >= 1000 && unit + 1 < std::size(kUnits)) continue;
        const std::string_view name = kUnits[unit];
        char* const unitStart = end - name.size();
        const std::uint64_t tenths = rounded(divisor / 10);
        if (tenths < 1000) {
            char* first = unitStart;
            *--first = static_cast<char>('0' + tenths % 10);
            *--first = '.';
            return with(DigitsBefore(first, tenths / 10, false), name);
        }
        return with(DigitsBefore(unitStart, whole, false), name);
    }
}

}  // namespace

void AppendGrouped(OutputBuffer& out, std::uint64_t value) {
    NumberText text;
    char* const end = text + sizeof text;
    const char* const first = DigitsBefore(end, value, true);
    out.Append(std::string_view(first, static_cast<std::size_t>(end - first)));
}

std::string ReadableSize(std::uint64_t bytes) {
    NumberText text;
    return std::string(FormatReadableSize(text, bytes));
}

namespace {

char* Put(char* to, std::string_view bytes) {
    std::memcpy(to, bytes.data(), bytes.size());
    return to + bytes.size();
}

}  // namespace

char* WriteSizeCell(char* to, std::uint64_t bytes) {
    // 8 + 26 (20 digits, 6 commas) + 8 + the readable size's few bytes
    to = Put(to, " title=\"");
    NumberText text;
    char* const end = text + sizeof text;
    to = Put(to, std::string_view(DigitsBefore(end, bytes, true), end));
    to = Put(to, bytes == 1 ? " byte\">" : " bytes\">");
    return Put(to, FormatReadableSize(text, bytes));
}

void AppendSizeCell(OutputBuffer& out, std::uint64_t bytes) {
    char text[kSizeCellMost];
    out.Append(std::string_view(text, WriteSizeCell(text, bytes)));
}

bool IsRealDosDateTime(std::uint32_t dosDateTime) {
    const std::uint32_t date = dosDateTime >> 16, time = dosDateTime & 0xffff;
    const std::uint32_t year = (date >> 9) + 1980, month = (date >> 5) & 0x0f, day = date & 0x1f;
    const std::uint32_t hour = time >> 11, minute = (time >> 5) & 0x3f, second = (time & 0x1f) * 2;
    static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0) &&
           hour <= 23 && minute <= 59 && second <= 59;
}

namespace {

// The fields as "2024-03-05T14:22:08" (each fits its digits: a year of
// 1980 to 2107, the others at most 63), `between` standing for the "T".
using DosDateTimeText = char[19];

void FormatDosDateTime(DosDateTimeText& text, std::uint32_t dosDateTime, char between) {
    const std::uint32_t date = dosDateTime >> 16, time = dosDateTime & 0xffff;
    const auto two = [&](std::size_t at, std::uint32_t value) {
        text[at] = static_cast<char>('0' + value / 10);
        text[at + 1] = static_cast<char>('0' + value % 10);
    };
    const std::uint32_t year = (date >> 9) + 1980;
    two(0, year / 100);
    two(2, year % 100);
    text[4] = '-';
    two(5, (date >> 5) & 0x0f);
    text[7] = '-';
    two(8, date & 0x1f);
    text[10] = between;
    two(11, time >> 11);
    text[13] = ':';
    two(14, (time >> 5) & 0x3f);
    text[16] = ':';
    two(17, (time & 0x1f) * 2);
}

}  // namespace

void AppendDosDateTime(OutputBuffer& out, std::uint32_t dosDateTime, char between) {
    DosDateTimeText text;
    FormatDosDateTime(text, dosDateTime, between);
    out.Append(std::string_view(text, sizeof text));
}

char* WriteIsoDateCell(char* to, std::uint32_t dosDateTime) {
    // 16 + 19 + 2 + 19 + 7 bytes at most
    DosDateTimeText text;
    FormatDosDateTime(text, dosDateTime, ' ');
    const std::string_view shown(text, sizeof text);
    if (!IsRealDosDateTime(dosDateTime)) return Put(to, shown);
    to = Put(to, "<time datetime=\"");
    text[10] = 'T';
    to = Put(to, shown);
    to = Put(to, "\">");
    text[10] = ' ';
    to = Put(to, shown);
    return Put(to, "</time>");
}

void AppendIsoDateCell(OutputBuffer& out, std::uint32_t dosDateTime) {
    char text[kIsoDateCellMost];
    out.Append(std::string_view(text, WriteIsoDateCell(text, dosDateTime)));
}
