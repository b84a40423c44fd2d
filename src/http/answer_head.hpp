// The one place that decides an answer's status and header lines, from the
// request and from what is answered; the responders then only make bodies.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/byte_range.hpp"
#include "http/request_fields.hpp"
#include "http/validators.hpp"

enum class Status {
    PartialContent = 206,
    NotModified = 304,
    NotFound = 404,
    MethodNotAllowed = 405,
    Conflict = 409,
    RangeNotSatisfiable = 416,
    InternalServerError = 500,
    BadGateway = 502,
    GatewayTimeout = 504,
};

// GET and HEAD (or no method at all, as a hand-run CGI has) are answered;
// everything else gets 405.
bool IsAnsweredMethod(const HttpFields& http);

// HEAD: the same header lines as GET, and no body.
bool IsHeadRequest(const HttpFields& http);

// The header lines of an error page: its status, then its Content-Type.
std::string ErrorPageHead(Status status);

// The 405 answer's header lines, with the methods that are answered.
std::string MethodNotAllowedHead();

// 304 Not Modified, with the validators and `varyLines`, the Vary line the
// answer's 200 would carry (RFC 9110 section 15.4.5).
std::string NotModifiedHead(const Validators& validators, std::string_view varyLines = {});

// What a page the program makes is written in.
enum class PageType {
    Html,  // the listing, a folder view
    Json,  // the listings for scripts
};

// The header lines of a page the program makes: never ranged, no
// Content-Length, as it is written while the directory is walked.
std::string PageHead(const Validators& validators, PageType type = PageType::Html);

// An answer that is a body of known length: the archive or an entry.
struct BodyAnswer {
    std::string contentLines;  // Content-Type and the lines that go with it, each with its line end
    Validators validators;
    std::uint64_t length = 0;  // of the whole body
    // Ranges are honoured only when none starts past this byte: a body that
    // must be decoded from its start to reach one answers such a request
    // whole (200), as HTTP allows, so that a few bytes never cost long work.
    std::uint64_t rangesUpTo = std::numeric_limits<std::uint64_t>::max();
};

// One part of a multipart/byteranges body: the delimiter and the part's
// header lines, then its bytes of the body.
struct BodyPart {
    std::string lines;
    ByteRange range;
};

struct BodyHead {
    std::string lines;  // every header line and the empty line after them
    bool withBody = false;
    ByteRange part;     // the bytes of the body that follow the lines; with `parts`, the span they lie in
    // Several ranges: the parts of the multipart body, ascending and apart,
    // and the delimiter that closes it.
    std::vector<BodyPart> parts;
    std::string closing;
};

// The status (200, 206 or 416), Content-Range or the multipart type, and
// the transfer lines of a body answer; no body for HEAD.
BodyHead DecideBodyHead(const HttpFields& http, const BodyAnswer& answer);

// Whether the bytes the answer sends reach the body's end (a whole body
// always does, an empty one too).
inline bool ReachesEnd(const BodyHead& head, std::uint64_t length) {
    return head.part.first + head.part.length == length;
}

// The Date, Server, Accept-Ranges, Content-Length and Connection lines and
// the empty line that ends the header, for a body of `length` bytes.
std::string TransferHeaders(std::uint64_t length);

// How an entry's bytes travel.
enum class ContentCoding {
    Identity,  // decoded
    Gzip,      // the entry's own deflate stream in a gzip wrapper
};


// What an entry answer's content lines are made of.
struct EntryShape {
    bool view = true;           // shown in the browser; else saved
    bool classicView = false;   // the site's choice: every view announced as text/html
    bool viewSandbox = true;    // the site's choice: views that can run scripts sandboxed
    std::string_view storedName;
    bool utf8Name = false;
    ContentCoding coding = ContentCoding::Identity;
    std::string_view firstPiece;     // the first decoded bytes (kTypeSniffBytes of them)
    bool pieceIsWholeEntry = false;
};

// The Content-Type line and what goes with it for an entry answer: a view
// announced by what it is and never sniffed, a document that can run
// scripts sandboxed away from the site's origin (every view in the classic
// mode, which announces all as HTML), or the save answer's type and its
// file name; the coding's line, and Vary, as a deflated entry has two
// codings.
std::string EntryContentLines(const EntryShape& entry);

// The 304 answer's header lines when the request's If-None-Match or
// If-Modified-Since says the client's copy (with these validators) is
// current; absent when the answer must be made. Before it is known that
// the answer exists (an entry not yet looked up), only one of its own tags
// counts: "*" and a date hold for what is not there as well.
std::optional<std::string> NotModifiedFor(const HttpFields& http, const Validators& validators,
                                          std::string_view varyLines = {}, bool answerExists = true);

// The Vary line of every entry answer.
inline constexpr std::string_view kEntryVary = "Vary: Accept-Encoding\n";
