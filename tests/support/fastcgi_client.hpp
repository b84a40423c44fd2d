// A minimal FastCGI client, as a web server speaks to a FastCGI program: one
// request per connection, its variables as parameters, an empty body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

struct FastCgiAnswer {
    std::string out;         // the FCGI_STDOUT stream, joined
    std::string err;         // the FCGI_STDERR stream, joined
    bool ended = false;      // FCGI_END_REQUEST arrived
    int appStatus = -1;      // its application status
    int protocolStatus = -1;
};

// Sends one request to the program listening on the Unix socket `socket`,
// each "NAME=value" of `environment` a parameter, and reads the answer until
// FCGI_END_REQUEST. With `hangUpAfter`, the connection is closed as soon as
// that many bytes of standard output have arrived (a client that went
// away); the answer so far is returned. Throws when the connection fails.
FastCgiAnswer AskFastCgi(const std::string& socket, const std::vector<std::string>& environment,
                         std::optional<std::size_t> hangUpAfter = std::nullopt);

}  // namespace fixture
