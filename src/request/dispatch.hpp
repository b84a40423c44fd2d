// One request per process: read it, open the archive, pick the answer.
#pragma once

#include <optional>
#include <string>

enum class RequestMode {
    Listing,       // no query: the HTML listing of the archive
    WholeArchive,  // "download": the archive file itself
    ViewEntry,     // "0NAME": the entry, shown in the browser
    SaveEntry,     // any other first byte: the entry, as an attachment
};

RequestMode ChooseMode(const std::optional<std::string>& query);

// The whole run: writes one complete CGI response to standard output.
void RunRequest(const char* const* environment);
