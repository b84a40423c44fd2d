// The request as the web server hands it over: three strings gathered from
// the CGI variables, each absent until its variable has been seen.
#pragma once

#include <optional>
#include <string>

struct RequestInfo {
    std::optional<std::string> archivePath;     // PATH_TRANSLATED
    std::optional<std::string> query;           // QUERY_STRING, "%20" decoded
    std::optional<std::string> archiveAddress;  // HTTP_HOST then PATH_INFO
};

// Reads the null-terminated "NAME=value" list that main() receives, in its
// order, duplicates included.
RequestInfo ReadRequestInfo(const char* const* environment);

// Turns every "%20" into one space, in place; no other escape is touched.
void DecodeSpaces(std::string& text);
