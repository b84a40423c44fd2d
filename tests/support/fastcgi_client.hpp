// A minimal FastCGI client, as a web server speaks to a FastCGI program: one
// request per connection, its variables as parameters, an empty body.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// away); the answer so far is returned. Throws when the connection fails
// and when the records are not a well-formed answer: another version or
// request id, an unknown type, a stream record after that stream's end,
// FCGI_END_REQUEST before FCGI_STDOUT has ended, or anything after it.
FastCgiAnswer AskFastCgi(const std::string& socket, const std::vector<std::string>& environment,
                         std::optional<std::size_t> hangUpAfter = std::nullopt);

// The same, each piece of FCGI_STDOUT handed to `onStdout` as it arrives
// instead of kept in `out`, as a web server passes an answer on.
FastCgiAnswer AskFastCgi(const std::string& socket, const std::vector<std::string>& environment,
                         const std::function<void(std::string_view)>& onStdout);

}  // namespace fixture
