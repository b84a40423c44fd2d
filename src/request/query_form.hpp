// The form of a query, in one place: the three queries a listing's links
// carry, and what an arriving query asks for.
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

// No query lists the archive, exactly "download" sends it, a first byte '0'
// shows an entry and any other first byte saves one.
RequestMode ChooseMode(const std::optional<std::string>& query);

struct QueryForm {
    RequestMode mode = RequestMode::Listing;
    std::string_view entryName;  // ViewEntry and SaveEntry: all after the mode byte
};

// The mode and entry name of a query; the name is a view into `query`.
QueryForm ParseQuery(const std::optional<std::string>& query);
