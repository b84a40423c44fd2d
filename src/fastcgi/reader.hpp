// The FastCGI requests of one connection, read from its bytes: a bounded
// buffer, each record's header checked before its content is looked at,
// everything a client sends bounded before it is kept. It answers what the
// protocol asks of it (management records, roles and requests it does not
// take) and hands over one RESPONDER request at a time, whole: its
// parameters and the end of its standard input. It does no input or
// output itself, so any bytes at all can be fed to it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi/records.hpp"

namespace fastcgi {

// All of a request's parameters, and any one name or value, at most.
inline constexpr std::size_t kMaxParams = std::size_t{1} << 20;
inline constexpr std::size_t kMaxParam = std::size_t{64} << 10;

// How one name-value pair list (FCGI_PARAMS, FCGI_GET_VALUES) read.
enum class Pairs { kWhole, kCutShort, kRefused };

// Splits `bytes` into name-value pairs, each appended to `out` as
// "NAME=value" and a NUL, where `starts` gets its offset (one string for
// all: a request's thirty-odd variables cost no allocation each).
// kCutShort when the bytes end inside a pair (the list goes on in another
// record); kRefused when a length beyond kMaxParam is read, or a name holds
// '=' or NUL (it would read as another name). `used` is how far the whole
// pairs go.
Pairs ReadPairs(std::string_view bytes, std::string& out, std::vector<std::size_t>& starts, std::size_t& used);

class RequestReader {
public:
    // `maxConnections`: what FCGI_GET_VALUES reports for FCGI_MAX_CONNS and
    // FCGI_MAX_REQS.
    explicit RequestReader(unsigned maxConnections);

    // Where the connection's next bytes go (empty when the buffer is full:
    // the records in it must be taken first), and how many went there. The
    // buffer starts small (a silent connection costs little) and grows as
    // records need, up to two records of the largest size.
    std::span<char> Space();
    void Received(std::size_t count);

    enum class Step {
        kNeedMore,  // no whole request yet
        kRequest,   // request() is ready to be answered
        kClose,     // end the connection (after sending the replies)
    };

    // Takes the records in the buffer until a request is whole, more bytes
    // are needed, or the connection must end; what must be sent back
    // (management answers, requests refused) is appended to `replies`.
    // Not called again while a request is answered, until Answered().
    Step Next(std::string& replies);

    // The request being answered.
    unsigned requestId() const { return id_; }
    bool keepConnection() const { return keep_; }
    // Its variables, NULL-terminated "NAME=value" strings.
    const char* const* environment() const { return environment_.data(); }

    // While the request is answered: takes the records that have arrived,
    // up to the next request's FCGI_BEGIN_REQUEST (a pipelined request
    // waits for this one's end), answering management records into
    // `replies`; true when the request's FCGI_ABORT_REQUEST was among them.
    bool TakeWhileAnswering(std::string& replies);

    // The request has been answered: the next may be read.
    void Answered();

    // Whether anything of a request has arrived: a record begun, or a
    // request under way.
    bool Holding() const { return state_ != State::kIdle || end_ > start_; }

private:
    enum class State { kIdle, kParams, kStdin, kAnswering };

    // One record, whole in the buffer.
    struct Header {
        unsigned type;
        unsigned id;
        std::size_t length;
        std::size_t padding;
    };
    enum class Peek { kWhole, kPart, kBroken };
    Peek PeekRecord(Header& header) const;
    void Compact();
    Step Take(const Header& header, std::string_view content, std::string& replies);
    Step BeginRequest(unsigned id, std::string_view content, std::string& replies);
    Step Params(std::string_view content, std::string& replies);
    void GetValues(std::string_view content, std::string& replies) const;
    Step Refuse(ProtocolStatus status, std::string& replies);
    // Done with a request's variables.
    void ForgetVariables();

    unsigned maxConnections_;
    static constexpr std::size_t kLargestRecord = kHeaderSize + kMaxRecordContent + kMaxPadding;
    static constexpr std::size_t kMostBuffered = 2 * kLargestRecord;
    std::vector<char> buffer_;
    std::size_t start_ = 0;  // the first byte not taken
    std::size_t end_ = 0;    // after the last byte received

    State state_ = State::kIdle;
    unsigned id_ = 0;
    bool keep_ = false;
    std::string params_;           // the parameters' stream after its whole pairs
    std::size_t paramsTotal_ = 0;  // the stream's length so far
    std::string variables_;               // "NAME=value\0" after one another
    std::vector<std::size_t> variableStarts_;
    std::vector<const char*> environment_;
};

}  // namespace fastcgi
