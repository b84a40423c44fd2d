/*
 * Sorts a program's raw output into one kind of answer to a known request, and fills a Response or
 * says in `problem` why the output fits none. ParseResponse chooses the kinds the method and query
 * allow, then hands pages to ParsePage, transfers to ParseTransfer and bare headers to
 * ParseHeaderOnly. Beneath them small readers share one cursor, a string_view passed by reference
 * that a match moves forward, so checks must run in the order of the output. Names in links are
 * decoded and encoded again, which refuses any other spelling of the same name. The text helpers
 * keep no state between calls.
 */
#include "responses.hpp"

#include <algorithm>
#include <charconv>

namespace fixture {

// Works in one pass over the input, so the '&' of an entity just written is not escaped again:
// "a<b&" becomes "a&lt;b&amp;". A single quote passes unchanged, which holds only while attributes
// are written in double quotes.
std::string HtmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c; break;
        }
    }
    return out;
}

// Worked in 128 bits from the exact count: value = bytes / 1000^k as a
// fraction, rounded half up to tenths and to a whole number.
std::string ReadableSize(std::uint64_t bytes) {
    // 64 bits would not do: the largest count times 20 is about 3.7e20, and a uint64_t ends near
    // 1.8e19.
    __extension__ typedef unsigned __int128 Wide;
    if (bytes < 1000) return std::to_string(bytes) + " B";
    const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    Wide scale = 1000;
    for (int unit = 0; unit < 6; ++unit, scale *= 1000) {
        // Adding half the scale before dividing rounds half up without floating point: 1,500 bytes
        // give (3,000 + 1,000) / 2,000 = 2, and 1,499 give 1.
        const Wide whole = (Wide{bytes} * 2 + scale) / (scale * 2);
        // A value that rounds to 1000 moves to the next unit: 999,500 bytes would be "1000 kB" and
        // becomes "1.0 MB". EB has no next unit and needs none, since a 64-bit count stays below
        // 19 EB.
        if (whole >= 1000 && unit < 5) continue;
        const Wide tenths = (Wide{bytes} * 20 + scale) / (scale * 2);
        // One decimal is kept while the value rounds below 100.0. 99,949 bytes give 999 tenths,
        // "99.9 kB"; 99,950 give 1000 tenths and fall through to the whole number, "100 kB".
        if (tenths < 1000) {
            return std::to_string(static_cast<unsigned>(tenths / 10)) + "." +
                   std::to_string(static_cast<unsigned>(tenths % 10)) + " " + units[unit];
        }
        return std::to_string(static_cast<std::uint64_t>(whole)) + " " + units[unit];
    }
    // Not reached: the last unit cannot take the `continue`, so the loop has returned by then. The
    // line satisfies the compiler.
    return {};
}

namespace {

// Undoes HtmlEscaped in a single pass from left to right, so text made by a replacement is not
// looked at again: "&amp;lt;" gives "&lt;" and not "<". An '&' that begins none of the four
// entities is copied as it stands; callers find such text by escaping the result again and
// comparing.
std::string Unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.substr(i).starts_with(entity)) {
                out += c;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would match at each position and keep growing the
// text.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Reads the expected text at the cursor and moves past it.
bool Take(std::string_view& rest, std::string_view expected) {
    // A mismatch leaves the cursor where it was, so callers can try one alternative after another
    // with ||, and an optional piece costs nothing when it is absent.
    if (!rest.starts_with(expected)) return false;
    rest.remove_prefix(expected.size());
    return true;
}

// Reads the text up to (not including) `end`, and moves past `end`.
std::optional<std::string_view> TakeUntil(std::string_view& rest, std::string_view end) {
    const std::size_t at = rest.find(end);
    // When `end` is missing the cursor stays put. The returned view points into the same output as
    // the cursor and is valid only as long as that output lives.
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view taken = rest.substr(0, at);
    rest.remove_prefix(at + end.size());
    return taken;
}

// Accepts digits alone, filling the whole text: a sign, a space or a trailing letter leaves
// from_chars short of the end. Twenty digits is the length of the largest 64-bit number, and a
// 20-digit value above it comes back as an error from from_chars, so nothing wraps.
std::optional<std::uint64_t> Decimal(std::string_view digits) {
    std::uint64_t value = 0;
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// '9' stands for a digit, 'X' for a letter; every other byte for itself.
bool MatchesPattern(std::string_view text, std::string_view pattern) {
    // Equal length is demanded first, so a match covers the whole text and pattern[i] stays in
    // range. A stray CR at the end of a line therefore fails the date patterns.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        const bool letter = (text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z');
        if (pattern[i] == '9' ? !digit : pattern[i] == 'X' ? !letter : text[i] != pattern[i]) return false;
    }
    return true;
}

// Builds the complete expected output, header and body, so callers compare with == and one byte
// too many or too few is a mismatch. `html` goes in as given: names in it must already be escaped.
std::string ErrorPage(std::string_view status, std::string_view html) {
    return "Status: " + std::string(status) + "\nContent-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, " +
           std::string(html) + "</BODY></HTML>";
}

// The validators every answer from an archive carries.
bool TakeValidators(std::string_view& rest) {
    // Both lines are taken before either is judged, so the cursor may have moved even when the
    // result is false. Callers treat that as the end of parsing. These lines end in a bare LF.
    const auto modified = TakeUntil(rest, "\n");
    const auto tag = TakeUntil(rest, "\n");
    return modified && MatchesPattern(*modified, "Last-Modified: XXX, 99 XXX 9999 99:99:99 GMT") &&
           tag && tag->starts_with("ETag: \"") && tag->ends_with("\"") && tag->find_first_of("\r\n") == std::string_view::npos;
}

// Lines between the content lines and the transfer block: the kinds this
// program writes, each whole.
bool TakeOptionalLines(std::string_view& rest) {
    static constexpr std::string_view kNames[] = {"Content-Encoding: ", "Vary: "};
    // Goes round until a pass takes nothing, which lets the lines come in any order, and returns
    // true when there are none. Only a line of a known name that lacks its LF or holds a CR makes
    // it fail.
    for (bool took = true; took;) {
        took = false;
        for (const std::string_view name : kNames) {
            if (!rest.starts_with(name)) continue;
            const std::size_t end = rest.find('\n');
            if (end == std::string_view::npos || rest.substr(0, end).find('\r') != std::string_view::npos) return false;
            rest.remove_prefix(end + 1);
            took = true;
        }
    }
    return true;
}

// Gives -1 for a byte that is not a hex digit, so a test for >= 0 must come before the value is
// used. Both cases are read, though the encoders here write capitals only.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps letters, digits, "-._~" and whatever `kept` lists, and writes every other byte as '%' and
// two capital hex digits. It works on bytes, not characters, so a two-byte "é" becomes "%C3%A9",
// and names that are not UTF-8 can be encoded too.
std::string EncodedKeeping(std::string_view bytes, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kUnreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string out;
    for (const char c : bytes) {
        if (c != '\0' && (kUnreserved.find(c) != std::string_view::npos || kept.find(c) != std::string_view::npos)) {
            out += c;
        } else {
            // The byte must be unsigned before the shift: as a negative char, 0xC3 would give a
            // negative index into kHex.
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

// The entries' rows, in the listing's form; `lastPartOnly` for a folder
// page, whose rows show what follows the name's last '/'.
bool ParseEntryRows(std::string_view& rest, const std::string& hrefAddress, bool lastPartOnly, Response& response,
                    std::string& problem) {
    // The digit after '?' is part of the fixed text, so `link` below holds the encoded name alone
    // and can be compared with what follows "?1" in the Save link.
    const std::string rowStart = "<tr><td><a href=\"" + hrefAddress + "?0";
    while (rest.starts_with(rowStart)) {
        rest.remove_prefix(rowStart.size());
        const auto link = TakeUntil(rest, "\">");
        const auto text = TakeUntil(rest, "</a></td><td><a href=\"");
        if (!link || !text || !Take(rest, hrefAddress + "?1") || !Take(rest, *link) ||
            !Take(rest, "\">Save</a></td><td>")) {
            problem = "listing row links malformed";
            return false;
        }
        const std::string name = PercentDecoded(*link);
        const std::string shown = Unescape(*text);
        // Encoding the decoded name must give back the same link. This catches lower-case escapes,
        // needless ones and bytes left bare, any of which would still decode to a plausible name.
        if (LinkEncoded(name) != *link) {
            problem = "row link is not the name percent-encoded: " + std::string(*link);
            return false;
        }
        // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole name is expected.
        const std::string expected = lastPartOnly ? name.substr(name.rfind('/') + 1) : name;
        // The text may differ from the name only when the name is not valid UTF-8. It must then
        // still be valid UTF-8 itself and correctly escaped, but is not compared with the name.
        if (HtmlEscaped(shown) != *text || !WellFormedUtf8(shown) || (WellFormedUtf8(name) && shown != expected)) {
            problem = "row text is not escaped, not UTF-8 or not the name: " + std::string(*text);
            return false;
        }
        const auto date = TakeUntil(rest, "</td><td>");
        const auto compressed = TakeUntil(rest, "</td><td>");
        const auto uncompressed = TakeUntil(rest, "</td></tr>");
        if (!date || !MatchesPattern(*date, "99/99/9999 99:99:99") || !compressed || !Decimal(*compressed) ||
            !uncompressed || !Decimal(*uncompressed)) {
            problem = "listing row date or sizes malformed";
            return false;
        }
        response.rows.push_back({name, std::string(*link), shown, *Decimal(*compressed), *Decimal(*uncompressed)});
    }
    // Stopping at the first text that is not a row is no error here, and a table without rows
    // passes. The caller must check that what remains is exactly the end of the table.
    return true;
}

const std::string kTableStart =
    "<table class=\"MainTable\"><tr><th>Name</th><th>Save</th><th>Date</th>"
    "<th>Compressed Size</th><th>Uncompressed Size</th></tr>";

// "1,234" as its number; the groups of three digits every page writes.
std::optional<std::uint64_t> Grouped(std::string_view text) {
    // Positions are judged from the right, where each group of three digits and its comma take
    // four places. In "1,234" the comma has three characters after it, and 3 % 4 is 3, so it is in
    // place. "1234" fails at its first digit, which has 4 characters left from itself on. Empty
    // text fails in Decimal.
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',') {
            if (i == 0 || (text.size() - i - 1) % 4 != 3) return std::nullopt;
            continue;
        }
        if ((text.size() - i) % 4 == 0) return std::nullopt;  // a digit where a comma belongs
        digits += text[i];
    }
    return Decimal(digits);
}

// A size cell after its class: ` title="N bytes">READABLE</td>`; the
// readable text must be the exact count's unit form.
std::optional<std::uint64_t> TakeSizeCell(std::string_view& rest) {
    // The title's exact count is what is returned; the visible text is only checked against it.
    // For 1,500 bytes the cell must read ` title="1,500 bytes">1.5 kB</td>`. Both "byte" and
    // "bytes" are accepted for any count.
    if (!Take(rest, " title=\"")) return std::nullopt;
    const auto exact = TakeUntil(rest, " byte");
    if (!exact || !(Take(rest, "s\">") || Take(rest, "\">"))) return std::nullopt;
    const auto readable = TakeUntil(rest, "</td>");
    const auto bytes = exact ? Grouped(*exact) : std::nullopt;
    if (!bytes || !readable || *readable != ReadableSize(*bytes)) return std::nullopt;
    return bytes;
}

// A link `<a href="ADDRESS?QUERY"ATTRIBUTES>TEXT</a>` at the cursor: its
// query as written and its text.
bool TakeLink(std::string_view& rest, const std::string& hrefAddress, std::string_view queryStart,
              std::string_view attributes, std::string& query, std::string& text) {
    // `queryStart` is only looked at, not consumed, so `query` comes back with it, as in "0name"
    // or "zip/docs/". With empty `attributes` the '>' must follow the closing quote at once, so an
    // unexpected attribute is refused.
    if (!Take(rest, "<a href=\"" + hrefAddress + "?") || !rest.starts_with(queryStart)) return false;
    const auto written = TakeUntil(rest, "\"");
    if (!written || !Take(rest, attributes) || !Take(rest, ">")) return false;
    const auto shown = TakeUntil(rest, "</a>");
    if (!shown) return false;
    // Set only when the whole link matched; on failure `query` and `text` keep their earlier
    // values while the cursor may have moved. The text is still HTML-escaped.
    query = std::string(*written);
    text = std::string(*shown);
    return true;
}

// A folder page's query as written ("/docs/!s=size"): the folder's path as
// written and percent-decoded, and the options that follow its last '/'.
struct FolderQueryParts {
    std::string written, path, options;
};
FolderQueryParts SplitFolderQuery(std::string_view query) {
    // The query must not be empty, as its leading '/' is dropped unseen. "/docs/!s=size" gives
    // "docs/" and "!s=size"; the top folder's "/" gives three empty strings, because npos + 1 is
    // 0. The cut is made before decoding, so a '/' written as %2F does not end the path.
    query.remove_prefix(1);
    const std::size_t cut = query.rfind('/') + 1;
    return {std::string(query.substr(0, cut)), PercentDecoded(query.substr(0, cut)), std::string(query.substr(cut))};
}

// A folder page from the end of its head on: the path links, the tools, a
// note, the filter form, the position, the table and the page links.
bool ParseFolderPage(std::string_view rest, const std::string& hrefAddress, Response& response,
                     std::string& problem) {
    // Captures the cursor by reference, so the message quotes up to 160 bytes from where reading
    // stopped, not from the start of the page.
    const auto fail = [&](std::string why) {
        problem = std::move(why) + " at: " + std::string(rest.substr(0, 160));
        return false;
    };
    if (!Take(rest, "<header><h1>")) return fail("folder page header missing");
    std::string query, text;
    // The first link is demanded before "</h1>" is looked for, so a page with no path link is
    // malformed. Links are kept with the leading '/' that SplitFolderQuery dropped, which makes
    // the top folder "/".
    while (true) {
        if (!TakeLink(rest, hrefAddress, "/", "", query, text)) return fail("folder page path link malformed");
        const auto [written, path, options] = SplitFolderQuery(query);
        if (LinkEncoded(path) != written) {
            return fail("folder page path link not percent-encoded");
        }
        response.pathLinks.push_back("/" + path);
        if (Take(rest, "</h1>")) break;
        if (!Take(rest, " / ")) return fail("folder page path links not separated by \" / \"");
    }
    if (!Take(rest, "<p class=\"tools\"><a href=\"" + hrefAddress + "?download\">Download the whole archive</a> \xc2\xb7 ") ||
        !TakeLink(rest, hrefAddress, "zip/", "", query, text) || text != "Zip of this folder" ||
        !Take(rest, " \xc2\xb7 ")) {
        return fail("folder page tools malformed");
    }
    response.zipLink = query;
    if (!TakeLink(rest, hrefAddress, "json/", "", query, text) || text != "JSON" || !Take(rest, "</p>")) {
        return fail("folder page JSON link malformed");
    }
    // The note is optional; when the paragraph is absent, `response.note` is left as it was and
    // parsing goes on at the form.
    if (Take(rest, "<p class=\"note\">")) {
        const auto note = TakeUntil(rest, "</p>");
        if (!note) return fail("note malformed");
        response.note = std::string(*note);
    }
    // Only the form's opening tag and its end are fixed. What lies between, and likewise the
    // caption's text further down, is skipped without a check.
    if (!Take(rest, "<form action=\"" + hrefAddress + "\" method=\"get\" role=\"search\">") ||
        !TakeUntil(rest, "</form></header><main><p class=\"where\">")) {
        return fail("folder page form malformed");
    }
    const auto where = TakeUntil(rest, "</p>");
    if (!where) return fail("position line malformed");
    response.position = std::string(*where);
    if (!Take(rest, "<table><caption>") || !TakeUntil(rest, "</caption><thead><tr>")) {
        return fail("folder page caption malformed");
    }
    const auto heading = TakeUntil(rest, "</tr></thead><tbody>");
    if (!heading) return fail("folder page table head malformed");
    // Walks a copy of the heading view: each round jumps to the next link to this archive and
    // keeps its query. Headings without such a link are passed over, and exactly three links must
    // be found in all.
    for (std::string_view h = *heading; TakeUntil(h, "<a href=\"" + hrefAddress + "?");) {
        const auto link = TakeUntil(h, "\"");
        if (!link) return fail("sort link malformed");
        response.sortLinks.emplace_back(*link);
    }
    if (response.sortLinks.size() != 3) return fail("not three sorting headings");

    const std::string folderRowStart = "<tr class=\"folder\"><th scope=\"row\">";
    // Folder rows are read to the end before the first entry row. A folder row after an entry
    // would match neither loop and fail at the table's end, so the order of the two groups is
    // checked as well.
    while (Take(rest, folderRowStart)) {
        if (!TakeLink(rest, hrefAddress, "/", "", query, text) || !text.ends_with('/') ||
            !Take(rest, " <span class=\"files\">")) {
            return fail("folder row link malformed");
        }
        const auto [written, path, options] = SplitFolderQuery(query);
        const std::string shown = Unescape(text.substr(0, text.size() - 1));
        const auto count = TakeUntil(rest, " file");
        const auto files = count ? Grouped(*count) : std::nullopt;
        // The singular "file" is accepted only for a count of 1, so "2 file" is refused.
        if (!files || !(Take(rest, "s</span></th>") || (*files == 1 && Take(rest, "</span></th>")))) {
            return fail("folder row file count malformed");
        }
        if (!Take(rest, "<td class=\"num\"")) return fail("folder row size missing");
        const auto bytes = TakeSizeCell(rest);
        std::string zipQuery, zipText;
        if (!bytes || !Take(rest, "<td class=\"num packed\"></td><td class=\"date\"></td><td class=\"save\">") ||
            !TakeLink(rest, hrefAddress, "zip/", " title=\"this folder as one zip archive\"", zipQuery, zipText) ||
            zipText != "Zip" || !Take(rest, "</td></tr>")) {
            return fail("folder row cells malformed");
        }
        // The row has two links for one folder, and both must spell it alike: for the path "a b/"
        // the view query holds "a%20b/" and the zip query must be "zip/a%20b/". The visible text
        // lost its final '/' above, before it was unescaped.
        if (LinkEncoded(path) != written || !path.ends_with('/') ||
            zipQuery != "zip/" + LinkEncoded(path) || HtmlEscaped(shown) != text.substr(0, text.size() - 1) ||
            !WellFormedUtf8(shown)) {
            return fail("folder row link, text or zip link malformed: " + query);
        }
        response.folders.push_back({path, written, shown, *files, *bytes});
    }
    const std::string rowStart = "<tr><th scope=\"row\">";
    while (Take(rest, rowStart)) {
        std::string view, shownText, save, saveText;
        // On success `view` starts with '0', and `save` below starts with '1', since TakeLink
        // demands it. That makes the substr(1) calls on them valid.
        if (!TakeLink(rest, hrefAddress, "0", "", view, shownText) || !Take(rest, "</th><td class=\"num\"")) {
            return fail("entry row view link malformed");
        }
        const auto size = TakeSizeCell(rest);
        if (!size || !Take(rest, "<td class=\"num packed\"")) return fail("entry row size malformed");
        const auto packed = TakeSizeCell(rest);
        if (!packed || !Take(rest, "<td class=\"date\">")) return fail("entry row compressed size malformed");
        const auto date = TakeUntil(rest, "</td><td class=\"save\">");
        // The length is tested first so that substr(16, 19) cannot run past a shorter text: 16
        // bytes of `<time datetime="`, 19 of timestamp, 2 of `">`, 19 of visible date and 7 of
        // `</time>` make 63. The visible date must be the same moment with a space for the 'T'. A
        // date without the element is accepted too, in the form with a space.
        const bool iso = date && date->size() == 63 && MatchesPattern(date->substr(16, 19), "9999-99-99T99:99:99") &&
                         *date == "<time datetime=\"" + std::string(date->substr(16, 19)) + "\">" +
                                      ReplaceAll(std::string(date->substr(16, 19)), "T", " ") + "</time>";
        if (!date || !(iso || MatchesPattern(*date, "9999-99-99 99:99:99"))) return fail("entry row date malformed");
        // The two queries may differ only in their first character, so viewing and saving lead to
        // the same entry.
        if (!TakeLink(rest, hrefAddress, "1", "", save, saveText) || saveText != "Save" || save.substr(1) != view.substr(1) ||
            !Take(rest, "</td></tr>")) {
            return fail("entry row save link malformed");
        }
        const std::string link = view.substr(1);
        const std::string name = PercentDecoded(link);
        const std::string shown = Unescape(shownText);
        if (LinkEncoded(name) != link) return fail("row link is not the name percent-encoded: " + link);
        if (HtmlEscaped(shown) != shownText || !WellFormedUtf8(shown) ||
            (WellFormedUtf8(name) && shown != name.substr(name.rfind('/') + 1))) {
            return fail("row text is not escaped, not UTF-8 or not the name: " + shownText);
        }
        // The page shows the full size before the compressed one, while a row takes the compressed
        // size first, as ParseEntryRows stores it. Swapping these two would compile and mix up the
        // sizes.
        response.rows.push_back({name, link, shown, *packed, *size});
    }
    if (!Take(rest, "</tbody></table>")) return fail("folder page table does not end right after its last row");
    if (Take(rest, "<nav class=\"pages\" aria-label=\"pages\">")) {
        // Looks ahead to see whether the first link is the one to the previous page: its rel must
        // appear before that link ends. If there is none, find gives npos, the largest value, and
        // the comparison is false. The link is then left for the check of the next page.
        if (rest.starts_with("<a href=\"" + hrefAddress + "?") && rest.find(" rel=\"prev\">") < rest.find("</a>")) {
            if (!TakeLink(rest, hrefAddress, "", " rel=\"prev\"", query, text) || text != "\xe2\x86\x90 Previous page") {
                return fail("previous page link malformed");
            }
            response.previous = query;
        }
        if (rest.starts_with("<a href=")) {
            if (!TakeLink(rest, hrefAddress, "", " rel=\"next\"", query, text) || text != "Next page \xe2\x86\x92") {
                return fail("next page link malformed");
            }
            response.next = query;
        }
        // A page with a single direction is fine, but a navigation block with no link at all is
        // refused.
        if (!Take(rest, "</nav>") || (!response.previous && !response.next)) return fail("page links malformed");
    }
    // Comparing all that remains, not just its start, catches anything written after the page.
    if (rest != "</main></body></html>\n") return fail("folder page does not end right after its table and page links");
    response.answer = Answer::Folder;
    return true;
}

// The listing or, for a folder query or a large archive, a folder page.
bool ParsePage(std::string_view rest, const RequestShape& request, Response& response, std::string& problem) {
    // The title is the file's name without its folders, and either slash separates them. Below,
    // only the start of the page's title is compared; what follows it up to the closing tag is
    // not.
    const std::size_t cut = request.path.find_last_of("\\/");
    const std::string title = HtmlEscaped(cut == std::string::npos ? request.path : request.path.substr(cut + 1));
    // A request without an address is expected to show the literal "(null)", both in the text and
    // in the links. The first form is escaped for HTML, the second percent-encoded for use in an
    // href.
    const std::string address = request.address ? HtmlEscaped(*request.address) : "(null)";
    const std::string hrefAddress =
        request.scheme + (request.address ? AddressLinkEncoded(*request.address) : std::string("(null)"));
    const bool folderQuery = request.query && (request.query->starts_with('/') || request.query->starts_with("folder="));
    if (!Take(rest, "Content-Type: text/html; charset=utf-8\n") || !TakeValidators(rest) || !Take(rest, "\n")) {
        problem = "page header lines differ";
        return false;
    }
    // The doctype tells the two pages apart. A folder page may answer a query that asked for no
    // folder, but the listing further down may not answer a folder query.
    if (Take(rest, "<!DOCTYPE html>\n")) {
        if (!Take(rest, "<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                        "content=\"width=device-width, initial-scale=1\"><title>" + title) ||
            !TakeUntil(rest, "</title><style>") || !TakeUntil(rest, "</style></head><body>")) {
            problem = "folder page head differs";
            return false;
        }
        return ParseFolderPage(rest, hrefAddress, response, problem);
    }
    if (!Take(rest, "<HTML><HEAD><TITLE>" + title) ||
        !TakeUntil(rest, "</TITLE>") ||
        !Take(rest, "<STYLE type=\"text/css\">.MainTable {width:100%;}.MainTable td {white-space:nowrap;}"
                    "</STYLE></HEAD><BODY>Download Full ZIP: <a href=\"" + hrefAddress + "?download\">" + address +
                        "</a>")) {
        problem = "page head differs";
        return false;
    }
    if (folderQuery) {
        problem = "a folder query answered by the listing";
        return false;
    }
    // The link is optional, and whether it was there is recorded. Take moves past it only if it is
    // complete.
    response.folderLink = Take(rest, " | <a href=\"" + hrefAddress + "?/\">Browse by folder</a>");
    if (!Take(rest, "<br><br>" + kTableStart)) {
        problem = "listing head differs";
        return false;
    }
    if (!ParseEntryRows(rest, hrefAddress, false, response, problem)) return false;
    // Equality and not a prefix test: a malformed further row, which ends the loop in
    // ParseEntryRows quietly, shows up here as text before the tail.
    if (rest != kListingTail) {
        problem = "listing does not end with its table's close right after the last row";
        return false;
    }
    response.answer = Answer::Listing;
    return true;
}

bool ParseTransfer(std::string_view rest, std::string_view contentType, Response& response, std::string& problem,
                   std::optional<std::uint64_t> totalSize) {
    // Must be taken before the cursor moves: the header's size is found later as this value less
    // what is left. `response.answer` must also be set by the caller, as it decides which lines
    // are expected.
    const std::size_t outputSize = rest.size();
    if (!Take(rest, contentType)) {
        problem = "content-type line differs";
        return false;
    }
    if (response.answer == Answer::View) {
        const auto type = TakeUntil(rest, "\n");
        if (!type || type->empty() || type->find_first_of("\r\0") != std::string_view::npos ||
            !Take(rest, "X-Content-Type-Options: nosniff\n")) {
            problem = "view's Content-Type or X-Content-Type-Options line malformed";
            return false;
        }
        response.contentType = std::string(*type);
        // The sandbox line is optional, and its presence is recorded and not judged, since this
        // function is not told which types need it.
        response.sandboxed = Take(rest, "Content-Security-Policy: sandbox\n");
    }
    if (response.answer == Answer::Save || response.answer == Answer::FolderZip) {
        // This line ends in CR LF, unlike the lines just before it. A lone CR or LF stays inside
        // the value, where the test for control bytes refuses it.
        const auto value = TakeUntil(rest, "\r\n");
        if (!value) {
            problem = "no Content-disposition line end";
            return false;
        }
        const auto isControl = [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        };
        const auto name = DispositionFileName(*value);
        // The raw value and the decoded name are tested separately, because "%0A" in a filename*
        // looks harmless as written and becomes a line feed only once decoded. A '/' is refused in
        // the name alone.
        if (std::any_of(value->begin(), value->end(), isControl) || !name ||
            std::any_of(name->begin(), name->end(), isControl) || name->find('/') != std::string::npos) {
            problem = "Content-disposition malformed, or its name holds a control byte or a slash: " +
                      std::string(*value);
            return false;
        }
        response.disposition = std::string(*value);
        response.saveName = *name;
    }
    // Only a look ahead; it must come before TakeOptionalLines, which moves past this line and
    // reports nothing about it.
    response.gzip = rest.starts_with("Content-Encoding: gzip\n");
    if (!TakeOptionalLines(rest) || !TakeValidators(rest)) {
        problem = "lines before the validators malformed, or no validators";
        return false;
    }
    const auto date = TakeUntil(rest, "\r\n");
    if (!date || !MatchesPattern(*date, "Date: XXX, 99 XXX 9999 99:99:99 GMT")) {
        problem = "Date line malformed";
        return false;
    }
    if (!Take(rest, "Server: Microsoft-IIS/5.1\nAccept-Ranges: bytes\nContent-Length: ")) {
        problem = "transfer block lines differ";
        return false;
    }
    const auto length = TakeUntil(rest, "\r\n");
    if (!length || !Decimal(*length) || !Take(rest, "Connection: close\n\n")) {
        problem = "Content-Length or Connection line malformed";
        return false;
    }
    response.contentLength = *Decimal(*length);
    const std::uint64_t headerSize = outputSize - rest.size();
    // With `totalSize` the output in hand is only the beginning of a longer one, so the body is
    // counted from the total. With a 300-byte header, 1,300 bytes in all and 800 kept, the body is
    // 1,000 bytes although `rest` holds 500.
    const std::uint64_t bodySize = totalSize ? *totalSize - headerSize : rest.size();
    // An entry whose data cannot give its stated length ends short; the
    // archive itself never does.
    response.cutShort = bodySize < response.contentLength && response.answer != Answer::WholeArchive;
    // A longer body is an error for every kind, and for the whole archive a shorter one is too, as
    // `cutShort` is then false.
    if (bodySize != response.contentLength && !response.cutShort) {
        problem = "body holds " + std::to_string(bodySize) + " bytes, Content-Length says " +
                  std::to_string(response.contentLength);
        return false;
    }
    // Holds the part of the body that was kept, which may be less than the `bodySize` just
    // checked.
    response.body = rest;
    return true;
}

}  // namespace

namespace {

// A whole header of "Name: value" lines that ends in LF LF, and after it no
// body (HEAD) or as many bytes as its Content-Length says, or fewer.
bool ParseHeaderOnly(std::string_view out, bool head, Response& response, std::string& problem,
                     std::optional<std::uint64_t> totalSize) {
    const std::size_t end = out.find("\n\n");
    if (end == std::string_view::npos) {
        problem = "no end of the header";
        return false;
    }
    std::optional<std::uint64_t> length;
    // The view includes the first LF of the blank line, so each line in it has an end and find
    // cannot give npos. Output that starts with the blank line yields an empty line and is refused
    // for want of a colon.
    for (std::string_view lines = out.substr(0, end + 1); !lines.empty();) {
        const std::size_t eol = lines.find('\n');
        std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol + 1);
        // One CR before the LF is allowed, since the program mixes both line ends; a CR elsewhere
        // in the line is not.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos || colon == 0 || line.find('\r') != std::string_view::npos) {
            problem = "header line malformed: " + std::string(line);
            return false;
        }
        // A value that is not a plain number leaves `length` empty, and the body's size is then
        // not checked.
        if (line.starts_with("Content-Length: ")) length = Decimal(line.substr(16));
    }
    const std::uint64_t body = (totalSize ? *totalSize : out.size()) - (end + 2);
    // For HEAD nothing may follow the blank line. Otherwise only too much is an error: with a
    // Content-Length of 10, a body of 4 bytes passes and one of 11 does not.
    if (head ? body != 0 : (length && body > *length)) {
        problem = "body of " + std::to_string(body) + " bytes after the header";
        return false;
    }
    response.answer = Answer::HeadOnly;
    return true;
}

}  // namespace

std::optional<Response> ParseResponse(std::string_view out, const RequestShape& request, std::string& problem,
                                      std::optional<std::uint64_t> totalSize) {
    Response response;
    // An empty method counts as GET. Any other method must be answered by the 405 page whatever
    // the address or query, which is why this comes before all else.
    if (!request.method.empty() && request.method != "GET" && request.method != "HEAD") {
        if (out != "Status: 405 Method Not Allowed\nAllow: GET, HEAD\nContent-Type: text/html; charset=utf-8\n\n"
                   "<HTML><BODY>Error, <b>" + HtmlEscaped(request.method) +
                   "</b> is not answered here, only GET and HEAD.</BODY></HTML>") {
            problem = "not the 405 page";
            return std::nullopt;
        }
        response.answer = Answer::MethodNotAllowed;
        return response;
    }
    // These answers are the HTTP unit tests' to check byte for byte; here
    // they must be whole headers.
    if (request.method == "HEAD" || (request.httpFields && out.starts_with("Status: ") &&
                                     !out.starts_with("Status: 404") && !out.starts_with("Status: 500"))) {
        // These answers come back as HeadOnly without a look at the query. A GET with HTTP fields
        // gets here only with a status other than 404 and 500, whose pages are compared in full
        // below.
        if (!ParseHeaderOnly(out, request.method == "HEAD", response, problem, totalSize)) return std::nullopt;
        return response;
    }
    // Only a body may lie beyond the part of the output that was kept.
    if (totalSize && *totalSize != out.size() && !out.starts_with("Content-Type: application/") &&
        !(out.starts_with("Content-Type: ") && out.substr(0, out.find("\n\n")).find("\nDate: ") != std::string_view::npos)) {
        // Pages are compared to their last byte, which cannot be done on a shortened copy. A
        // "Date: " line inside the header marks a transfer, since the header lines ParsePage
        // accepts have none.
        problem = "a page longer than the output kept";
        return std::nullopt;
    }
    const std::string address = request.address ? HtmlEscaped(*request.address) : "(null)";
    if (out == ErrorPage("404 Not Found", "<b>" + address + "</b> does not exist or is invalid.")) {
        response.answer = Answer::NoArchive;
        return response;
    }
    // From here on the query holds at least one character, which the substr(1) and front() calls
    // below rely on.
    if (!request.query || request.query->empty()) {
        if (!ParsePage(out, request, response, problem)) return std::nullopt;
        return response;
    }
    // Only escaped spaces are undone at this point, because the error pages are expected to show
    // the query in that form. Other escapes stay until a branch decodes them.
    const std::string query = ReplaceAll(*request.query, "%20", " ");
    if (query == "download") {
        response.answer = Answer::WholeArchive;
        if (!ParseTransfer(out, "Content-Type: application/zip\n", response, problem, totalSize)) return std::nullopt;
        return response;
    }
    if (out == ErrorPage("404 Not Found", "<b>" + HtmlEscaped(query.substr(1)) + "</b> is not within <b>" + address + "</b>.")) {
        response.answer = Answer::NoEntry;
        return response;
    }
    // This page names the whole query, while the one for a missing entry leaves out its first
    // character: for "0a.txt" the pages say "0a.txt" and "a.txt".
    if (out == ErrorPage("500 Internal Server Error", "not able to allocate enough memory for <b>" + HtmlEscaped(query) +
                                                          "</b> within <b>" + address + "</b>.")) {
        response.answer = Answer::NoMemory;
        return response;
    }
    if (out == ErrorPage("500 Internal Server Error", "<b>" + HtmlEscaped(query.substr(1)) + "</b> within <b>" + address +
                                                          "</b> is damaged.")) {
        response.answer = Answer::Damaged;
        return response;
    }
    if (out == ErrorPage("500 Internal Server Error", "<b>" + HtmlEscaped(query.substr(1)) + "</b> within <b>" + address +
                                                          "</b> is encrypted, or compressed by a method this program "
                                                          "does not read.")) {
        response.answer = Answer::Unreadable;
        return response;
    }
    if (query == "json" || query.starts_with("json/")) {
        // After "json/" comes a folder, perhaps with more behind its last '/'. "json/docs/!s=size"
        // decodes to "docs/!s=size", and the error page must name "docs/" only.
        const std::string decoded = query == "json" ? std::string() : PercentDecoded(query.substr(5));
        if (query != "json" &&
            out == ErrorPage("404 Not Found", "<b>" + HtmlEscaped(decoded.substr(0, decoded.rfind('/') + 1)) +
                                                  "</b> is not within <b>" + address + "</b>.")) {
            response.answer = Answer::NoEntry;
            return response;
        }
        // The JSON is the JSON tests' to read; here it must be one object
        // after the page's header lines.
        std::string_view rest = out;
        if (!Take(rest, "Content-Type: application/json\n") || !TakeValidators(rest) || !Take(rest, "\n{") ||
            !rest.ends_with("}\n")) {
            problem = "JSON listing's header lines or framing differ";
            return std::nullopt;
        }
        response.answer = Answer::Json;
        // The cursor has already passed the opening brace, so the body is cut from the full output
        // after its first blank line.
        response.body = std::string(out.substr(out.find("\n\n") + 2));
        return response;
    }
    if (query.starts_with("zip/")) {
        // The error page names a folder with its final '/', even if the query left it out:
        // "zip/docs" is looked for as "docs/". An empty rest stands for the top folder and stays
        // empty.
        std::string folder = PercentDecoded(query.substr(4));
        if (!folder.empty() && !folder.ends_with('/')) folder += '/';
        if (out == ErrorPage("404 Not Found", "<b>" + HtmlEscaped(folder) + "</b> is not within <b>" + address + "</b>.")) {
            response.answer = Answer::NoEntry;
            return response;
        }
        // Refused whole, naming an entry and why, in a page of the form:
        std::string refusedStart = ErrorPage("409 Conflict", "<b>");
        // Cuts the closing tags off a page made by ErrorPage, so what is left ends in "Error, <b>"
        // and serves as a prefix. The entry's name and the reason differ from case to case and are
        // not compared.
        refusedStart.resize(refusedStart.size() - std::string_view("</BODY></HTML>").size());
        const std::string refusedMiddle = "</b> within <b>" + address + "</b> cannot be copied into a zip of its folder: ";
        if (out.starts_with(refusedStart) && out.ends_with(".</BODY></HTML>") &&
            out.find(refusedMiddle, refusedStart.size()) != std::string_view::npos) {
            response.answer = Answer::NotCopyable;
            return response;
        }
        response.answer = Answer::FolderZip;
        if (!ParseTransfer(out, "Content-Type: application/zip\nContent-disposition: ", response, problem, totalSize)) {
            return std::nullopt;
        }
        return response;
    }
    if (query.front() == '/' || query.starts_with("folder=")) {
        // The folder named: the form's field; else the decoded query up to
        // its last '/', or, when what follows the typed query's last '/' is
        // a set of options, the typed path before them, decoded.
        const std::string decoded = PercentDecoded(query.substr(1));
        // rfind gives the index of the last '/', which is also the number of characters from index
        // 1 through that slash. "/docs/!s=size" has it at 5, and substr(1, 5) is "docs/".
        const std::string typed(query.substr(1, query.rfind('/')));
        const std::vector<std::string> named =
            query.front() == '/'
                ? std::vector<std::string>{decoded.substr(0, decoded.rfind('/') + 1), PercentDecoded(typed)}
                : std::vector<std::string>{FormFolder(query)};
        const auto notWithin = [&](const std::string& folder) {
            return out == ErrorPage("404 Not Found",
                                    "<b>" + HtmlEscaped(folder) + "</b> is not within <b>" + address + "</b>.");
        };
        // Either reading of the folder is accepted. They part when an escaped slash follows the
        // last written one: "/docs/x%2Fy" gives "docs/x/" decoded first and "docs/" cut first.
        if (std::any_of(named.begin(), named.end(), notWithin)) {
            response.answer = Answer::NoEntry;
            return response;
        }
        if (!ParsePage(out, request, response, problem)) return std::nullopt;
        return response;
    }
    // Reached only by queries no branch above took. '0' asks for a view, and any other first
    // character is treated as a save. The kind is set before ParseTransfer runs because that
    // function reads it.
    response.answer = query.front() == '0' ? Answer::View : Answer::Save;
    const std::string_view type = response.answer == Answer::View
                                      ? "Content-Type: "
                                      : "Content-Type: application/octet-stream\n"
                                        "Content-disposition: ";
    if (!ParseTransfer(out, type, response, problem, totalSize)) return std::nullopt;
    return response;
}

// Escapes only spaces, control bytes, DEL and bytes from 0x80 up. '%' is left alone, so a link
// that is already encoded does not change: "a b%20c" becomes "a%20b%20c", where LinkEncoded would
// turn the '%' into "%25".
std::string BrowserEscaped(std::string_view link) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : link) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps '/' so that a name's folders stay visible in the link. PercentDecoded gives back the exact
// bytes, because a '%' in the name is itself written as "%25".
std::string LinkEncoded(std::string_view bytes) { return EncodedKeeping(bytes, "/"); }

std::string AddressLinkEncoded(std::string_view address) {
    // The host keeps ':' and brackets for ports and IPv6 addresses, and the path does not:
    // "[::1]:8080/a:b" becomes "[::1]:8080/a%3Ab". With no '/' at all, min turns npos into the
    // size and the path is empty.
    const std::size_t path = std::min(address.find('/'), address.size());
    return EncodedKeeping(address.substr(0, path), ":[]") + EncodedKeeping(address.substr(path), "/");
}

std::string FormFolder(std::string_view query) {
    std::string folder;
    // `start` passes the size after the last field, which ends the loop. When "folder=" is given
    // more than once, the last one wins.
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view field = query.substr(start, end - start);
        if (field.starts_with("folder=")) {
            std::string value(field.substr(7));
            // Must come before the decoding: a '+' stands for a space, but one written as "%2B"
            // has to survive as a plus sign.
            std::replace(value.begin(), value.end(), '+', ' ');
            // Decodes twice, so a value that was encoded before the form encoded it again is
            // resolved: "a%2520b" becomes "a%20b" and then "a b".
            folder = PercentDecoded(PercentDecoded(value));
        }
        start = end + 1;
    }
    while (folder.starts_with('/')) folder.erase(0, 1);
    // Gives the folder the form used elsewhere, "docs/" with no leading and one added final slash.
    // A value of slashes alone ends up empty, the top folder.
    if (!folder.empty() && !folder.ends_with('/')) folder += '/';
    return folder;
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there and valid; otherwise the '%' is copied as an ordinary byte, so
        // "100%" and "%zz" stay as they are. A '+' is not touched, and the result is not decoded
        // again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
            out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool WellFormedUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
        const unsigned char lead = at(i);
        // The lead byte fixes the length. 0x80 to 0xC1 and 0xF5 upward get 0: they are
        // continuation bytes, starts of overlong forms, or leads beyond the Unicode range.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
        // Tested before the loop reads ahead, so a sequence cut off at the end is refused without
        // reading past it. Empty input never gets here and counts as well-formed.
        if (length == 0 || i + length > bytes.size()) return false;
        // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((at(i + k) & 0xC0) != 0x80) return false;
            code = code << 6 | (at(i + k) & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // The lead alone does not rule out all bad values. E0 80 80 decodes to 0, below the
        // three-byte minimum of 0x800; ED A0 80 gives the surrogate D800; F4 90 80 80 gives
        // 0x110000, past the last code point.
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Reads the header value strictly from left to right; the small functions below all move the same
// `value` forward. It returns nothing for a syntax error, an unknown or repeated parameter, or no
// filename at all, which is not the same as a filename that is present and empty.
std::optional<std::string> DispositionFileName(std::string_view value) {
    static constexpr std::string_view kTokenChars =
        "!#$%&'*+-.^_`|~ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The token characters without '*', the single quote and '%'. The quote separates the parts of
    // an extended value and '%' starts an escape, so neither may appear bare in it.
    static constexpr std::string_view kAttrChars =
        "!#$&+-.^_`|~ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const auto skipSpace = [&] {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    };
    const auto token = [&] {
        std::size_t n = 0;
        while (n < value.size() && kTokenChars.find(value[n]) != std::string_view::npos) ++n;
        const std::string_view taken = value.substr(0, n);
        value.remove_prefix(n);
        return taken;
    };
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return out;
    };

    if (lower(token()) != "attachment") return std::nullopt;
    std::optional<std::string> plain, extended;
    for (skipSpace(); !value.empty(); skipSpace()) {
        // Each parameter needs its own ';' before it. A ';' at the very end fails further down, as
        // no name and '=' follow it.
        if (!Take(value, ";")) return std::nullopt;
        skipSpace();
        const std::string name = lower(token());
        skipSpace();
        if (!Take(value, "=")) return std::nullopt;
        skipSpace();
        std::string parameter;
        const bool quoted = Take(value, "\"");
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, so "a\"b" is read as a"b
            // and does not end early. Running out of text before the closing quote is an error.
            for (;;) {
                if (value.empty()) return std::nullopt;
                char c = value.front();
                value.remove_prefix(1);
                if (c == '"') break;
                if (c == '\\') {
                    if (value.empty()) return std::nullopt;
                    c = value.front();
                    value.remove_prefix(1);
                }
                parameter += c;
            }
        } else {
            // Empty for an entry whose name ends in '/': the program keeps
            // "filename=" with nothing after it, and browsers then use the URL.
            parameter = token();
        }
        // Browsers percent-decode a plain filename (not a filename*), so
        // one holding '%' would not be saved as written.
        if (name == "filename" && parameter.find('%') != std::string::npos && !quoted) return std::nullopt;
        // The test for an empty `plain` is what refuses repetition: a second filename matches
        // neither this branch nor the next and ends in the last one.
        if (name == "filename" && !plain) {
            plain = parameter;
        } else if (name == "filename*" && !extended) {
            // charset ' [language] ' value-chars, the charset UTF-8.
            const std::size_t first = parameter.find('\'');
            // A missing first quote is passed on as npos, so the single test below covers both. In
            // "UTF-8''a%20b.txt" the quotes are at 5 and 6, the language is empty, and the name
            // decodes to "a b.txt".
            const std::size_t second = first == std::string::npos ? first : parameter.find('\'', first + 1);
            if (second == std::string::npos || lower(parameter.substr(0, first)) != "utf-8") return std::nullopt;
            const std::string chars = parameter.substr(second + 1);
            for (std::size_t i = 0; i < chars.size(); ++i) {
                // Only a complete escape may hold a '%'. A broken one falls to the other branch
                // and is refused there, where PercentDecoded alone would have let it through as
                // text.
                if (chars[i] == '%' && i + 2 < chars.size() && Hex(chars[i + 1]) >= 0 && Hex(chars[i + 2]) >= 0) {
                    i += 2;
                } else if (kAttrChars.find(chars[i]) == std::string_view::npos) {
                    return std::nullopt;
                }
            }
            extended = PercentDecoded(chars);
            if (!WellFormedUtf8(*extended)) return std::nullopt;
        } else {
            return std::nullopt;  // another parameter, or one given twice
        }
    }
    // The extended name wins regardless of order, as RFC 6266 asks, since the plain one may be
    // only an approximation for older clients.
    return extended ? extended : plain;
}

// The order of the arguments matters: the body may be shorter than the truth but not longer. An
// empty body passes, so callers that need some data must check that separately.
bool IsTruePrefix(std::string_view body, std::string_view truth) { return truth.starts_with(body); }

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters lie above 'z' when unsigned and
// are negative as signed chars, so they pass through untouched either way.
std::string Folded(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return text;
}

// A name ending in '/' gives an empty string. Control bytes are dropped, not replaced, so a tab
// between "a" and "b.txt" leaves "ab.txt"; they are the same bytes ParseTransfer refuses in a
// saved name.
std::string SaveNameOf(const std::string& name) {
    std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    std::erase_if(last, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return last;
}

}  // namespace fixture
