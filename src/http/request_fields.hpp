// The request's HTTP fields that decide an answer's status and header lines.
#pragma once

#include <string_view>

// The method and the request header fields, as the server passes them on.
// Each is a view into the environment (which outlives the request); empty
// when the field was not sent.
struct HttpFields {
    std::string_view method;           // REQUEST_METHOD; empty counts as GET
    std::string_view range;            // HTTP_RANGE
    std::string_view ifRange;          // HTTP_IF_RANGE
    std::string_view ifNoneMatch;      // HTTP_IF_NONE_MATCH
    std::string_view ifModifiedSince;  // HTTP_IF_MODIFIED_SINCE
    std::string_view acceptEncoding;   // HTTP_ACCEPT_ENCODING
};
