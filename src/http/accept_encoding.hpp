// The request's Accept-Encoding field, read.
#pragma once

#include <string_view>

// Whether the field takes gzip (RFC 9110 section 12.5.3: named or through
// "*", with a quality above 0).
bool AcceptsGzip(std::string_view acceptEncoding);
