/*
 * Talks FastCGI to a program over a Unix socket, at two levels. Ask, behind both AskFastCgi
 * overloads, sends one complete request without a body and follows the answer record by record,
 * throwing when the protocol's order is broken. RawFastCgi sends whatever bytes it is given and
 * hands records back with few checks, so tests can build their own exchanges from EncodeRecord,
 * BeginBody, EncodePairs and EncodeRequest. Both levels share SendAll and the length encoding, and
 * both close their socket on destruction.
 */
#include "fastcgi_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace fixture {
namespace {

// Record type numbers set by the FastCGI protocol. Of these, Ask accepts the last two and
// kEndRequest in an answer and treats other types as malformed.
enum RecordType : unsigned char {
    kBeginRequest = 1,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
};
// One id is enough because Ask opens a new connection for each request.
constexpr unsigned kRequestId = 1;
constexpr unsigned kResponder = 1;
// The most a record's 16-bit content length can express.
constexpr std::size_t kMaxContent = 65535;

void AppendRecord(std::string& out, RecordType type, std::string_view content) {
    // The body runs at least once, so empty content still writes a bare header, the record that
    // ends a stream. Content of 70,000 bytes becomes records of 65,535 and 4,465, with no empty
    // one added after them.
    do {
        const std::size_t size = std::min(content.size(), kMaxContent);
        const unsigned char header[8] = {1, type, kRequestId >> 8, kRequestId & 0xff,
                                         static_cast<unsigned char>(size >> 8),
                                         static_cast<unsigned char>(size & 0xff), 0, 0};
        out.append(reinterpret_cast<const char*>(header), sizeof header);
        out.append(content.substr(0, size));
        content.remove_prefix(size);
    } while (!content.empty());
}

void AppendLength(std::string& out, std::size_t length) {
    // Lengths below 128 take one byte. Longer ones take four, highest first, with the top bit set
    // as the marker: 300 becomes 80 00 01 2c.
    if (length < 128) {
        out += static_cast<char>(length);
    } else {
        out += static_cast<char>(0x80 | ((length >> 24) & 0x7f));
        out += static_cast<char>((length >> 16) & 0xff);
        out += static_cast<char>((length >> 8) & 0xff);
        out += static_cast<char>(length & 0xff);
    }
}

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the program into an error, and so an
        // exception, where SIGPIPE could end the whole test process. A send may take just part of
        // the bytes, hence the loop.
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw std::runtime_error("FastCGI client: send failed");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// A program that stops answering (a worker hung or crashed without closing
// the connection) fails the read after this long instead of holding the test
// to its own time limit; no answer of the tests pauses for more than a
// fraction of it.
constexpr int kSilenceMs = 60'000;

// Reads exactly `size` bytes; false at the end of the connection. Throws when
// nothing arrives for kSilenceMs.
bool ReadExactly(int fd, char* into, std::size_t size) {
    // Polling before each read restarts the time limit whenever something arrives, so a slow but
    // steady answer may last longer than the limit. Size 0 succeeds at once without touching the
    // socket, as empty records need.
    while (size > 0) {
        pollfd input{fd, POLLIN, 0};
        const int ready = poll(&input, 1, kSilenceMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw std::runtime_error("FastCGI client: nothing arrived for 60 s");
        // Errors from poll and read are reported like the end of the connection.
        if (ready < 0) return false;
        const ssize_t got = read(fd, into, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Owns the socket for the length of one Ask call. Copying is disabled because two owners would
// close the same descriptor twice.
class Connection {
public:
    explicit Connection(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must leave room for its terminating zero, which the copy below includes.
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("FastCGI client: socket");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // A destructor does not run for an object whose constructor throws, so the descriptor
            // is closed here.
            close(fd_);
            throw std::runtime_error("FastCGI client: cannot connect to " + path);
        }
    }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

FastCgiAnswer Ask(const std::string& socket, const std::vector<std::string>& environment,
                  std::optional<std::size_t> hangUpAfter, const std::function<void(std::string_view)>& onStdout) {
    std::string request;
    const char begin[8] = {0, static_cast<char>(kResponder), 0, 0, 0, 0, 0, 0};  // no FCGI_KEEP_CONN
    AppendRecord(request, kBeginRequest, std::string_view(begin, sizeof begin));
    std::string params;
    for (const std::string& variable : environment) {
        // Splits at the first '=', so "A=b=c" gives the value "b=c". A variable without '=' is
        // sent whole as a name with an empty value.
        const std::size_t equals = variable.find('=');
        const std::string_view name = std::string_view(variable).substr(0, equals);
        const std::string_view value =
            equals == std::string::npos ? std::string_view() : std::string_view(variable).substr(equals + 1);
        AppendLength(params, name.size());
        AppendLength(params, value.size());
        params.append(name);
        params.append(value);
    }
    // Skipped when there are no variables, since an empty record would already end the stream that
    // the next line ends.
    if (!params.empty()) AppendRecord(request, kParams, params);
    AppendRecord(request, kParams, {});
    AppendRecord(request, kStdin, {});

    // Leaving the function by any return or exception closes the connection; this is how hanging
    // up early works.
    const Connection connection(socket);
    SendAll(connection.fd(), request);
    FastCgiAnswer answer;
    std::string content;
    bool outEnded = false;
    bool errEnded = false;
    const auto malformed = [](const std::string& what) { throw std::runtime_error("FastCGI client: " + what); };
    // The end of the connection, between records or inside one, ends the loop and returns what has
    // come so far without setting `ended`.
    for (unsigned char header[8]; ReadExactly(connection.fd(), reinterpret_cast<char*>(header), sizeof header);) {
        const std::size_t size = (std::size_t{header[4]} << 8) | header[5];
        // Padding is read along with the content and then cut off; left in the socket, it would be
        // taken for the next header.
        content.resize(size + header[6]);
        if (!ReadExactly(connection.fd(), content.data(), content.size())) break;
        content.resize(size);
        if (header[0] != 1 || ((header[2] << 8) | header[3]) != kRequestId) {
            malformed("a record of another version or request");
        }
        if (header[1] == kStdout) {
            // An empty record ends the stream; nothing of it may follow.
            if (outEnded) malformed("FCGI_STDOUT after its end");
            outEnded = size == 0;
            // With a callback, output is passed on piece by piece and neither gathered nor counted
            // towards `hangUpAfter`. The buffer is reused for the next record, so the callback
            // must copy what it wants to keep.
            if (onStdout) {
                if (size > 0) onStdout(content);
                continue;
            }
            answer.out += content;
            // Tested after whole records, so `out` may run past the limit. A limit of 0 hangs up
            // after the first output record, even an empty one.
            if (hangUpAfter && answer.out.size() >= *hangUpAfter) return answer;
        } else if (header[1] == kStderr) {
            if (errEnded) malformed("FCGI_STDERR after its end");
            errEnded = size == 0;
            answer.err += content;
        } else if (header[1] == kEndRequest) {
            if (size != 8) malformed("an FCGI_END_REQUEST of " + std::to_string(size) + " bytes");
            // The error stream need not have been ended by now, unlike standard output.
            if (!outEnded) malformed("FCGI_END_REQUEST before the end of FCGI_STDOUT");
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(content[i]); };
            // The status is four bytes, highest first: 00 00 01 00 is 256. The casts keep bytes
            // from 0x80 up from being sign-extended.
            answer.appStatus = static_cast<int>((byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3));
            answer.protocolStatus = byte(4);
            answer.ended = true;
            // The program closes the connection (no FCGI_KEEP_CONN) with
            // nothing after the end.
            char more = 0;
            // Success here means a byte too many. A program that keeps the connection open and
            // silent makes this wait run out and throw.
            if (ReadExactly(connection.fd(), &more, 1)) malformed("bytes after FCGI_END_REQUEST");
            return answer;
        } else {
            malformed("a record of type " + std::to_string(header[1]));
        }
    }
    return answer;
}

}  // namespace

// Writes exactly one record, with type and id taken as given. Nothing is split, so `content` must
// fit in 65,535 bytes and `padding` in 255 for the header to match what follows.
std::string EncodeRecord(unsigned type, unsigned id, std::string_view content, unsigned padding) {
    const unsigned char header[8] = {1,
                                     static_cast<unsigned char>(type),
                                     static_cast<unsigned char>(id >> 8),
                                     static_cast<unsigned char>(id),
                                     static_cast<unsigned char>(content.size() >> 8),
                                     static_cast<unsigned char>(content.size()),
                                     static_cast<unsigned char>(padding),
                                     0};
    std::string record(reinterpret_cast<const char*>(header), sizeof header);
    record.append(content);
    record.append(padding, '\xee');  // padding is never read: any bytes
    return record;
}

// The role takes two bytes, highest first, then comes the flag byte, where 1 asks the program to
// keep the connection open, and five reserved zeros.
std::string BeginBody(unsigned role, bool keepConnection) {
    const char body[8] = {static_cast<char>(role >> 8), static_cast<char>(role), keepConnection ? '\1' : '\0',
                          0, 0, 0, 0, 0};
    return std::string(body, sizeof body);
}

// Gives the bare pairs without record headers, so a caller can divide them as it likes: "A=bc"
// becomes 01 02 followed by Abc.
std::string EncodePairs(const std::vector<std::string>& environment) {
    std::string pairs;
    for (const std::string& variable : environment) {
        const std::size_t equals = variable.find('=');
        const std::string_view name = std::string_view(variable).substr(0, equals);
        const std::string_view value =
            equals == std::string::npos ? std::string_view() : std::string_view(variable).substr(equals + 1);
        AppendLength(pairs, name.size());
        AppendLength(pairs, value.size());
        pairs.append(name);
        pairs.append(value);
    }
    return pairs;
}

std::string EncodeRequest(unsigned id, const std::vector<std::string>& environment, bool keepConnection) {
    std::string request = EncodeRecord(kBeginRequest, id, BeginBody(kResponder, keepConnection));
    std::string_view pairs;
    // Held in a named string because `pairs` only points into it; a view of the temporary would
    // dangle.
    const std::string all = EncodePairs(environment);
    pairs = all;
    // A cut may fall in the middle of a pair, which is fine because the records form one
    // continuous stream. With no variables the loop writes nothing, leaving just the empty record
    // that ends it.
    while (!pairs.empty()) {
        const std::size_t size = std::min(pairs.size(), kMaxContent);
        request += EncodeRecord(kParams, id, pairs.substr(0, size));
        pairs.remove_prefix(size);
    }
    request += EncodeRecord(kParams, id, {});
    request += EncodeRecord(kStdin, id, {});
    return request;
}

// The parameter hides the system call's name, hence `::socket`.
RawFastCgi::RawFastCgi(const std::string& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || socket.size() >= sizeof address.sun_path) throw std::runtime_error("FastCGI client: socket");
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        throw std::runtime_error("FastCGI client: cannot connect to " + socket);
    }
}

RawFastCgi::~RawFastCgi() { close(fd_); }

void RawFastCgi::Send(std::string_view bytes) { SendAll(fd_, bytes); }

bool RawFastCgi::ReadExactly(char* into, std::size_t size, int seconds) {
    while (size > 0) {
        pollfd input{fd_, POLLIN, 0};
        const int ready = poll(&input, 1, seconds * 1000);
        // `timedOut_` tells silence apart from a closed connection, as both return false. Bytes
        // read before the timeout are not put back, so after one inside a record the next read
        // does not begin at a header.
        if (ready == 0) {
            timedOut_ = true;
            return false;
        }
        if (ready < 0 && errno == EINTR) continue;
        const ssize_t got = read(fd_, into, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<FastCgiRecord> RawFastCgi::Read(int seconds) {
    // Cleared on each call so that the flag describes the latest read.
    timedOut_ = false;
    unsigned char header[8];
    if (!ReadExactly(reinterpret_cast<char*>(header), sizeof header, seconds)) return std::nullopt;
    if (header[0] != 1) throw std::runtime_error("FastCGI client: a record of version " + std::to_string(header[0]));
    // Type and id go to the caller unchecked, so answers to several requests can be told apart on
    // one connection.
    FastCgiRecord record{header[1], static_cast<unsigned>((header[2] << 8) | header[3]), {}};
    record.content.resize(((std::size_t{header[4]} << 8) | header[5]) + header[6]);
    if (!ReadExactly(record.content.data(), record.content.size(), seconds)) return std::nullopt;
    record.content.resize((std::size_t{header[4]} << 8) | header[5]);
    return record;
}

// True only for an orderly end within the time given. Waiting data gives false and loses one byte,
// so read the expected records first.
bool RawFastCgi::Closed(int seconds) {
    pollfd input{fd_, POLLIN, 0};
    if (poll(&input, 1, seconds * 1000) != 1) return false;
    char byte = 0;
    return read(fd_, &byte, 1) == 0;
}

std::string RawFastCgi::ReadAnswer(FastCgiRecord& end, int seconds) {
    std::string out;
    // Clears what an earlier call left, so `end` keeps its defaults if the connection closes or
    // falls silent before the end record.
    end = {};
    while (const std::optional<FastCgiRecord> record = Read(seconds)) {
        // Other records, error output among them, are dropped, and ids are not compared. The time
        // limit applies to each wait, not to the whole answer.
        if (record->type == kStdout) out += record->content;
        if (record->type == kEndRequest) {
            end = *record;
            break;
        }
    }
    return out;
}

FastCgiAnswer AskFastCgi(const std::string& socket, const std::vector<std::string>& environment,
                         std::optional<std::size_t> hangUpAfter) {
    // The empty callback makes Ask gather the output in the answer.
    return Ask(socket, environment, hangUpAfter, {});
}

FastCgiAnswer AskFastCgi(const std::string& socket, const std::vector<std::string>& environment,
                         const std::function<void(std::string_view)>& onStdout) {
    // Passes no hang-up limit, so the answer is followed to its end while `onStdout` receives the
    // output.
    return Ask(socket, environment, std::nullopt, onStdout);
}

}  // namespace fixture
