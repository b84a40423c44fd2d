// The request as the web server hands it over: three strings gathered from
// the CGI variables, each absent until its variable has been seen, and the
// scheme the site was reached by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_fields.hpp"
#include "origin/origin.hpp"

// What the query asks for.
enum class RequestMode {
    Listing,       // no query: the HTML listing of the archive
    WholeArchive,  // "download": the archive file itself
    ViewEntry,     // "0NAME": the entry, shown in the browser
    SaveEntry,     // any other first byte: the entry, as an attachment
    FolderView,    // "/FOLDER/": one folder's sub-folders and entries, a page of them
    FolderZip,     // "zip/FOLDER/": the folder's entries as one zip archive, their bytes copied
    JsonListing,   // "json": every entry, in JSON
    JsonFolder,    // "json/FOLDER/": a page of one folder, in JSON
};

struct RequestInfo {
    std::optional<std::string> archivePath;     // PATH_TRANSLATED
    std::optional<std::string> query;           // QUERY_STRING, "%20" decoded
    std::optional<std::string> archiveAddress;  // HTTP_HOST then PATH_INFO
    std::optional<std::string> requestPath;     // PATH_INFO alone
    // ZIPCGI_ORIGIN: the URL prefix of archives kept at an HTTP origin, in
    // place of PATH_TRANSLATED; ZIPCGI_ORIGIN_CONNECT_SECONDS and
    // ZIPCGI_ORIGIN_WAIT_SECONDS its limits, ZIPCGI_ORIGIN_CA_FILE the
    // certificates an https origin is checked against.
    std::optional<std::string> origin;
    OriginSettings originSettings;
    // The object the archive is read from, once opened: an error page
    // about the archive or its entry says the origin failed when it did.
    const OriginObject* originObject = nullptr;
    std::string_view scheme = "http://";        // "https://" when HTTPS says TLS
    HttpFields http;
    bool classicView = false;                   // ZIPCGI_CLASSIC_VIEW: every view announced as text/html
    bool viewSandbox = true;                    // ZIPCGI_VIEW_SANDBOX=off: no sandbox for active views
    // ZIPCGI_RANGE_DECODE_SECONDS: how much decoding a range's start in a
    // compressed entry may cost before it is answered whole; the largest
    // value for "off", no bound.
    std::uint64_t rangeDecodeMilliseconds = 1000;
};

// Reads the null-terminated "NAME=value" list that main() receives, in its
// order, duplicates included.
RequestInfo ReadRequestInfo(const char* const* environment);

// Turns every "%20" into one space, in place; no other escape is touched.
void DecodeSpaces(std::string& text);
