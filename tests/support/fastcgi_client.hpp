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
// FCGI_END_REQUEST before FCGI_STDOUT has ended, or anything after it; and
// when nothing arrives for 60 s.
FastCgiAnswer AskFastCgi(const std::string& socket, const std::vector<std::string>& environment,
                         std::optional<std::size_t> hangUpAfter = std::nullopt);

// The same, each piece of FCGI_STDOUT handed to `onStdout` as it arrives
// instead of kept in `out`, as a web server passes an answer on.
FastCgiAnswer AskFastCgi(const std::string& socket, const std::vector<std::string>& environment,
                         const std::function<void(std::string_view)>& onStdout);

// Raw records, for a client that sends what no web server would.
struct FastCgiRecord {
    unsigned type = 0;
    unsigned id = 0;
    std::string content;
};

// One record (content up to 65,535 bytes) with `padding` bytes after it.
std::string EncodeRecord(unsigned type, unsigned id, std::string_view content, unsigned padding = 0);
// FCGI_BEGIN_REQUEST's content for `role` (1: RESPONDER), with FCGI_KEEP_CONN or not.
std::string BeginBody(unsigned role, bool keepConnection);
// "NAME=value" strings as a name-value pair stream.
std::string EncodePairs(const std::vector<std::string>& environment);
// A whole RESPONDER request: begin, the parameters in records, their end,
// and the end of an empty standard input.
std::string EncodeRequest(unsigned id, const std::vector<std::string>& environment, bool keepConnection);

// A connection to a FastCGI program on a Unix socket that sends any bytes
// and reads records one at a time.
class RawFastCgi {
public:
    explicit RawFastCgi(const std::string& socket);
    ~RawFastCgi();
    RawFastCgi(const RawFastCgi&) = delete;
    RawFastCgi& operator=(const RawFastCgi&) = delete;

    void Send(std::string_view bytes);
    // The next record, or none when the connection ended or nothing came
    // within `seconds` (then timedOut()).
    std::optional<FastCgiRecord> Read(int seconds = 20);
    bool timedOut() const { return timedOut_; }
    // True when the program closed the connection within `seconds`.
    bool Closed(int seconds = 20);
    // Reads one request's answer: FCGI_STDOUT joined until FCGI_END_REQUEST,
    // whose record is returned as `end` (type 0 when it never came).
    std::string ReadAnswer(FastCgiRecord& end, int seconds = 20);

private:
    bool ReadExactly(char* into, std::size_t size, int seconds);
    int fd_;
    bool timedOut_ = false;
};

}  // namespace fixture
