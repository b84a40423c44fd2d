// Reads a response back: which of the program's answers it is, and whether
// it is complete and well formed. Used by tests that cannot know the exact
// answer in advance (hostile archives, real-world archives, fuzzing), so it
// accepts every answer the request may get and nothing else. Needs no test
// framework, so that the fuzz targets can use it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

struct RequestShape {
    std::string path;                    // PATH_TRANSLATED
    std::optional<std::string> address;  // HTTP_HOST followed by PATH_INFO
    std::optional<std::string> query;    // QUERY_STRING as given; absent: the listing
    std::string scheme = "http://";      // what the links start with
    std::string method;                  // REQUEST_METHOD; empty counts as GET
    // The request carries HTTP fields (Range, If-None-Match, ...) that may
    // make the status 206, 304 or 416.
    bool httpFields = false;
};

// How every listing page ends, rows or none.
inline const std::string kListingTail = "</TABLE></BODY></HTML>";

enum class Answer {
    NoArchive, NoEntry, NoMemory, Listing, Folder, View, Save, WholeArchive,
    MethodNotAllowed,  // 405: a method but GET and HEAD
    Damaged,           // 500: an entry known damaged before any byte of it went out
    Unreadable,        // 500: an entry encrypted, or of a method not read
    HeadOnly,          // HEAD, or a status an HTTP field decides (206, 304, 416): checked as a header
    FolderZip,         // "zip/FOLDER/": the folder's entries as one zip archive
    NotCopyable,       // 409: an entry of the folder cannot go into its zip
    Json,              // "json", "json/FOLDER/": a listing in JSON (body kept as it is)
};

struct ListedEntry {
    std::string name;   // the stored name (cut at 255 bytes): the link, percent-decoded
    std::string link;   // the view link's query after its mode byte, as written (percent-encoded)
    std::string shown;  // the row's text, unescaped: the name as UTF-8
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
};

// A sub-folder's row on a folder page.
struct ListedFolder {
    std::string path;   // the folder's path, ending in '/': its link, percent-decoded
    std::string link;   // its link's query after the '/', as written
    std::string shown;  // the row's text, unescaped, without the '/' that ends it
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

struct Response {
    Answer answer = Answer::NoArchive;
    std::vector<ListedEntry> rows;   // Listing, Folder (the files, `shown` their last part)
    bool folderLink = false;         // Listing: it links to the top folder
    std::vector<ListedFolder> folders;  // Folder
    std::vector<std::string> pathLinks; // Folder: the path links' queries, decoded ("/", "/docs/", ...)
    std::optional<std::string> next;    // Folder: the next page's query, as written
    std::optional<std::string> previous;  // Folder: the previous page's query, as written
    std::string position;               // Folder: the position line's text ("entries 1–1,000 of ...")
    std::optional<std::string> note;    // Folder: the line that says why the top folder stands in
    std::vector<std::string> sortLinks; // Folder: the Name, Size and Date headings' queries, as written
    std::string zipLink;                // Folder: the query of the folder's zip, as written
    std::uint64_t contentLength = 0; // View, Save, WholeArchive
    std::string disposition;         // Save, FolderZip: the Content-disposition value
    std::string saveName;            // Save, FolderZip: the file name it gives, read as RFC 6266 says
    std::string body;                // View, Save, WholeArchive, Json: as far as it was kept
    std::string contentType;         // View: the Content-Type value
    bool sandboxed = false;          // View: with "Content-Security-Policy: sandbox"
    bool cutShort = false;           // View, Save, FolderZip: the body ended before Content-Length
    bool gzip = false;               // View, Save: with "Content-Encoding: gzip", the body a gzip member
};

// Parses `out`, the whole standard output of a run for `request`. When only
// a head of the output was kept, `totalSize` gives the size of all of it and
// the body is checked by length only. On failure, `problem` says why.
std::optional<Response> ParseResponse(std::string_view out, const RequestShape& request, std::string& problem,
                                      std::optional<std::uint64_t> totalSize = std::nullopt);

// The query a client sends for a link of the listing: the link's text as
// is, or as a browser escapes it (space, bytes outside printable ASCII).
std::string BrowserEscaped(std::string_view link);

// What a link of the listing must hold for these bytes: each byte outside
// A-Z a-z 0-9 - . _ ~ and '/' as %XX with upper-case hex digits; in an
// address's host part (before its first '/') also ':', '[' and ']' as they are.
std::string LinkEncoded(std::string_view bytes);
std::string AddressLinkEncoded(std::string_view address);

// Every %XX (either case of hex digits) as its byte; any other '%' stays.
std::string PercentDecoded(std::string_view text);

// The folder that a filter form's query ("folder=PATH&s=...&q=...") names:
// its last folder field with '+' as a space, decoded twice (the form's field
// holds the folder's link, which the browser encodes once more), without a
// leading '/' and with one at the end unless it is the top.
std::string FormFolder(std::string_view query);

// True when the bytes are well-formed UTF-8.
bool WellFormedUtf8(std::string_view bytes);

// The file name a Content-disposition value gives, read as RFC 6266 and
// RFC 8187 say: the type "attachment", then parameters, each at most once;
// filename* (UTF-8, percent-encoded) wins over filename (a token or a quoted
// string). Absent when the value is malformed, holds any other parameter,
// or gives no name.
std::optional<std::string> DispositionFileName(std::string_view value);

// A name with ASCII letters folded to upper case: two names that the
// program's lookup takes for the same entry fold alike.
std::string Folded(std::string text);

// A size in decimal units as the folder page writes it: "512 B", "1.4 MB",
// "123 kB" (one decimal below 100 of a unit, rounded half up).
std::string ReadableSize(std::uint64_t bytes);

// `text` as a page shows it: & < > and " written as entities.
std::string HtmlEscaped(std::string_view text);

// The attachment name for a name as shown: its last part, control bytes left out.
std::string SaveNameOf(const std::string& name);

// The body is the start of `truth`: what an entry whose data ends early
// may give, never other bytes.
bool IsTruePrefix(std::string_view body, std::string_view truth);

}  // namespace fixture
