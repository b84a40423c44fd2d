// The form of a query, in one place: the queries the pages' links carry,
// and what an arriving query asks for.
#pragma once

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

// No query lists the archive, exactly "download" sends it, a first byte '/'
// shows a folder, "zip/" zips one, "json" and "json/" list in JSON, '0'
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
    // FolderView: the same parts of the query as it came, undecoded.
    std::string_view typedFolderPath;
    std::string_view typedAfter;
};

// The mode and entry name or folder of a query; the entry name and the
// folder's typed parts are views into `query`.
QueryForm ParseQuery(const std::optional<std::string>& query);
