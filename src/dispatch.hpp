// One request: read it, open the archive, pick the answer. A CGI run makes
// one call; a FastCGI worker one a request, each on a fiber of its own.
#pragma once

// The whole answer: writes one complete CGI response to the answer's output
// (standard output, or the request's FCGI_STDOUT records).
void RunRequest(const char* const* environment);
