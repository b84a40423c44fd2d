// One request per process: read it, open the archive, pick the answer.
#pragma once

// The whole run: writes one complete CGI response to standard output.
void RunRequest(const char* const* environment);
