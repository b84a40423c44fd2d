#include "http/answer_head.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "http/field_text.hpp"
#include "http/http_date.hpp"
#include "http/media_type.hpp"
#include "http/names.hpp"

namespace {

// Every line added to the classic header lines ends in LF, as the
// Content-Type line always has, so that every header still ends in LF LF:
// Apache's mod_proxy_fcgi finds the end of a FastCGI answer's header only at
// LF LF or CR LF CR LF, never at CR LF LF.

std::string_view StatusLine(Status status) {
    switch (status) {
        case Status::PartialContent: return "Status: 206 Partial Content\n";
        case Status::NotModified: return "Status: 304 Not Modified\n";
        case Status::NotFound: return "Status: 404 Not Found\n";
        case Status::MethodNotAllowed: return "Status: 405 Method Not Allowed\n";
        case Status::Conflict: return "Status: 409 Conflict\n";
        case Status::RangeNotSatisfiable: return "Status: 416 Range Not Satisfiable\n";
        case Status::InternalServerError: return "Status: 500 Internal Server Error\n";
        case Status::BadGateway: return "Status: 502 Bad Gateway\n";
        case Status::GatewayTimeout: return "Status: 504 Gateway Timeout\n";
    }
    return "Status: 500 Internal Server Error\n";
}

void AppendDecimal(std::string& out, std::uint64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void AppendValidators(std::string& out, const Validators& validators) {
    out += "Last-Modified: ";
    out += HttpDate(validators.lastModified);
    out += "\nETag: ";
    out += validators.entityTag;
    out += '\n';
}

// "Content-Range: bytes a-b/length", without a line end.
void AppendContentRange(std::string& out, const ByteRange& part, std::uint64_t length) {
    out += "Content-Range: bytes ";
    AppendDecimal(out, part.first);
    out += '-';
    AppendDecimal(out, part.first + part.length - 1);
    out += '/';
    AppendDecimal(out, length);
}

// The value of the Content-Type line of `lines`, and the other lines.
std::pair<std::string_view, std::string> SplitContentType(std::string_view lines) {
    constexpr std::string_view kName = "Content-Type: ";
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size() - 1) + 1;
        if (lines.substr(at).starts_with(kName)) {
            std::string_view value = lines.substr(at + kName.size(), end - at - kName.size());
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
            return {value, std::string(lines.substr(0, at)) + std::string(lines.substr(end))};
        }
        at = end;
    }
    return {{}, std::string(lines)};
}

// The multipart delimiter: made of the entity tag, so that the same answer
// always has the same bytes. A body holds it only by chance, or by the
// design of one who knows the identity of the file the tag hashes.
std::string Boundary(const Validators& validators) {
    std::string boundary = "zipcgi-";
    for (const char c : validators.entityTag) {
        if (c != '"') boundary += c;
    }
    return boundary;
}

constexpr std::string_view kPageType = "Content-Type: text/html; charset=utf-8\n";

// The lines after the status of a multipart/byteranges answer (RFC 9110
// section 14.6), and its parts: each with the body's type and its own
// Content-Range; the other content lines stay in the answer's header.
void AppendMultipart(BodyHead& decided, const BodyAnswer& answer, const std::vector<ByteRange>& parts) {
    const auto [type, otherLines] = SplitContentType(answer.contentLines);
    const std::string boundary = Boundary(answer.validators);
    decided.lines += "Content-Type: multipart/byteranges; boundary=" + boundary + "\n";
    decided.lines += otherLines;
    AppendValidators(decided.lines, answer.validators);
    std::uint64_t length = 0;
    for (const ByteRange& part : parts) {
        std::string lines = "\r\n--" + boundary + "\r\n";
        if (!type.empty()) lines += "Content-Type: " + std::string(type) + "\r\n";
        AppendContentRange(lines, part, answer.length);
        lines += "\r\n\r\n";
        length += lines.size() + part.length;
        decided.parts.push_back({std::move(lines), part});
    }
    decided.closing = "\r\n--" + boundary + "--\r\n";
    length += decided.closing.size();
    decided.lines += TransferHeaders(length);
    decided.part = {parts.front().first, parts.back().first + parts.back().length - parts.front().first};
}

}  // namespace

bool IsAnsweredMethod(const HttpFields& http) {
    return http.method.empty() || http.method == "GET" || http.method == "HEAD";
}

bool IsHeadRequest(const HttpFields& http) { return http.method == "HEAD"; }

std::string ErrorPageHead(Status status) {
    std::string lines(StatusLine(status));
    lines += kPageType;
    lines += '\n';
    return lines;
}

std::string MethodNotAllowedHead() {
    std::string lines(StatusLine(Status::MethodNotAllowed));
    lines += "Allow: GET, HEAD\n";
    lines += kPageType;
    lines += '\n';
    return lines;
}

std::string NotModifiedHead(const Validators& validators, std::string_view varyLines) {
    std::string lines(StatusLine(Status::NotModified));
    lines += varyLines;
    AppendValidators(lines, validators);
    lines += "Date: " + HttpDateNow() + "\n\n";
    return lines;
}

std::string PageHead(const Validators& validators, PageType type) {
    // JSON is UTF-8 by definition (RFC 8259), and takes no charset parameter.
    std::string lines(type == PageType::Json ? "Content-Type: application/json\n" : kPageType);
    AppendValidators(lines, validators);
    lines += '\n';
    return lines;
}

BodyHead DecideBodyHead(const HttpFields& http, const BodyAnswer& answer) {
    const bool head = IsHeadRequest(http);
    // A range is read only when the client's copy (If-Range) is this one.
    RangeAsked asked = IfRangeHolds(http.ifRange, answer.validators) ? ParseRange(http.range, answer.length)
                                                                     : RangeAsked{};
    if (asked.kind == RangeAsked::Kind::Parts && asked.parts.back().first > answer.rangesUpTo) asked = {};
    BodyHead decided;
    switch (asked.kind) {
        case RangeAsked::Kind::Whole:
            decided.lines = answer.contentLines;
            AppendValidators(decided.lines, answer.validators);
            decided.lines += TransferHeaders(answer.length);
            decided.part = {0, answer.length};
            break;
        case RangeAsked::Kind::Parts:
            decided.lines = StatusLine(Status::PartialContent);
            if (asked.parts.size() > 1) {
                AppendMultipart(decided, answer, asked.parts);
                break;
            }
            decided.lines += answer.contentLines;
            AppendValidators(decided.lines, answer.validators);
            AppendContentRange(decided.lines, asked.parts.front(), answer.length);
            decided.lines += '\n';
            decided.lines += TransferHeaders(asked.parts.front().length);
            decided.part = asked.parts.front();
            break;
        case RangeAsked::Kind::Unsatisfiable:
            decided.lines = StatusLine(Status::RangeNotSatisfiable);
            decided.lines += "Content-Range: bytes */";
            AppendDecimal(decided.lines, answer.length);
            decided.lines += '\n';
            decided.lines += kPageType;
            decided.lines += TransferHeaders(0);
            return decided;
    }
    decided.withBody = !head;
    return decided;
}

std::string TransferHeaders(std::uint64_t length) {
    std::string lines = "Date: " + HttpDateNow();
    lines += "\r\nServer: Microsoft-IIS/5.1\nAccept-Ranges: bytes\nContent-Length: ";
    AppendDecimal(lines, length);
    lines += "\r\nConnection: close\n\n";
    return lines;
}

std::string EntryContentLines(const EntryShape& entry) {
    std::string lines;
    if (entry.view) {
        const std::string type = entry.classicView
                                     ? "text/html"
                                     : ViewMediaType(entry.storedName, entry.firstPiece, entry.pieceIsWholeEntry);
        lines = "Content-Type: " + type + "\nX-Content-Type-Options: nosniff\n";
        if (entry.viewSandbox && NeedsSandbox(type)) lines += "Content-Security-Policy: sandbox\n";
    } else {
        lines = "Content-Type: application/octet-stream\nContent-disposition: ";
        lines += SaveDisposition(entry.storedName, entry.utf8Name);
        lines += "\r\n";
    }
    if (entry.coding == ContentCoding::Gzip) lines += "Content-Encoding: gzip\n";
    // Said of every entry, not only of those that have a gzip form: which
    // do is a property of the archive, and the same header for all keeps
    // caches from storing answers that differ for no reason of theirs.
    lines += kEntryVary;
    return lines;
}

std::optional<std::string> NotModifiedFor(const HttpFields& http, const Validators& validators,
                                          std::string_view varyLines, bool answerExists) {
    const bool current =
        answerExists ? ClientCopyIsCurrent(http.ifNoneMatch, http.ifModifiedSince, validators)
                     : TrimOws(http.ifNoneMatch) != "*" && AnyTagMatches(http.ifNoneMatch, validators.entityTag);
    if (!current) return std::nullopt;
    return NotModifiedHead(validators, varyLines);
}
