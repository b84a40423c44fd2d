// The form of a query, in one place: the queries the pages' links carry,
// and what an arriving query asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "request/request_info.hpp"

// The query that asks for the archive file itself.
inline constexpr std::string_view kDownloadQuery = "download";

// The queries that show and save an entry: its mode byte, then the name as
// it is to stand in the link.
std::string ViewQuery(std::string_view name);
std::string SaveQuery(std::string_view name);

// The query of a folder's page: '/', the folder's path (empty for the top,
// else ending in '/') and the name after which the page begins (empty for
// the first page; a child's name holds no '/'), percent-encoded.
std::string FolderQuery(std::string_view folderPath, std::string_view after = {});

// The query of a folder's entries as one zip archive: "zip/", then the
// folder's path (empty for the top, else ending in '/'), percent-encoded.
std::string FolderZipQuery(std::string_view folderPath);

// The queries of the listings in JSON: every entry, and a page of a folder
// ("json" and the folder page's query).
inline constexpr std::string_view kJsonQuery = "json";
std::string JsonFolderQuery(std::string_view folderPath, std::string_view after = {});

// How a folder page is ordered: by name (the default), size or date, each
// either way. In name order a page's unit is a child name (a sub-folder and
// an entry of one name share a place, and the first entry of a name stands
// for all); in size and date order every row is its own unit: the
// sub-folders first, by name, then each entry by its size or date, ties
// broken by name and then by its place in the directory.
enum class SortBy { Name, Size, Date };

// A place in a folder's order: the page begins after it or ends before it.
// In name order only `name` counts.
struct FolderCursor {
    bool isFile = false;       // size and date order: an entry's row, else a sub-folder's
    std::uint64_t value = 0;   // the entry's size, or its MS-DOS date and time
    std::uint64_t index = 0;   // the entry's place in the directory, from 0
    std::string name;          // the child's name (no '/')
};

// The new forms of a folder page: "/FOLDER/" then options, each '!' KEY '='
// VALUE: "s" the order (name, size or date, a leading '-' for descending),
// "q" the filter (ASCII case-insensitive part of the name as shown), "a" the
// cursor the page begins after, "b" the one it ends before. A cursor is the
// name in name order, else "d." NAME for a sub-folder or "f." VALUE "."
// INDEX "." NAME for an entry. Every value percent-encoded, '/' too.
struct FolderOptions {
    SortBy sortBy = SortBy::Name;
    bool descending = false;
    std::string filter;
    std::optional<FolderCursor> after, before;

    bool Ordered() const { return sortBy != SortBy::Name || descending; }
};

// The query of a folder page with options: the old form "/FOLDER/NAME"
// when the options are the default order without a filter (with `after`
// its name), else the options' form.
std::string FolderPageQuery(std::string_view folderPath, const FolderOptions& options);
std::string JsonFolderPageQuery(std::string_view folderPath, const FolderOptions& options);

// The order's text as "s=" takes it ("name", "-size", ...).
std::string_view SortText(SortBy by, bool descending);

// The name of the filter form's fields: a query starting with "folder="
// is a folder page asked for by the form (its fields "folder", "s" and "q",
// form-encoded, the folder's path percent-encoded once more).
inline constexpr std::string_view kFolderFormField = "folder";

// No query lists the archive, exactly "download" sends it, a first byte '/'
// shows a folder (so does "folder=", the filter form), "zip/" zips one, "json" and "json/" list in JSON, '0'
// shows an entry and any other first byte saves one.
RequestMode ChooseMode(const std::optional<std::string>& query);

struct QueryForm {
    RequestMode mode = RequestMode::Listing;
    std::string_view entryName;  // ViewEntry and SaveEntry: all after the mode byte
    // FolderView (JsonFolder): after the '/' ("json/"), percent-decoded, up
    // to and including its last '/', and the rest. FolderZip: after "zip/", percent-decoded,
    // with a '/' added when it lacks its last one.
    std::string folderPath;
    std::string after;
    // FolderView: the same parts of the query as it came, undecoded; not
    // looked at when `typedToo` is false (the filter form's query).
    std::string_view typedFolderPath;
    std::string_view typedAfter;
    bool typedToo = true;
    // FolderView, JsonFolder: the options of the new forms (then `after` is
    // empty and the typed parts are the decoded ones).
    FolderOptions options;
};

// The mode and entry name or folder of a query; the entry name and the
// folder's typed parts are views into `query`.
QueryForm ParseQuery(const std::optional<std::string>& query);
