#include "fastcgi/reader.hpp"

#include <algorithm>
#include <cstring>

namespace fastcgi {
namespace {

// A length of a name-value pair: one byte below 128, else four with the top
// bit set. False when the bytes end first.
bool ReadLength(std::string_view& bytes, std::size_t& length) {
    if (bytes.empty()) return false;
    const auto byte = [&](std::size_t i) { return std::size_t{static_cast<unsigned char>(bytes[i])}; };
    if (byte(0) < 0x80) {
        length = byte(0);
        bytes.remove_prefix(1);
        return true;
    }
    if (bytes.size() < 4) return false;
    length = ((byte(0) & 0x7f) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    bytes.remove_prefix(4);
    return true;
}

void AppendLength(std::string& out, std::size_t length) {
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(0x80 | (length >> 24));
    out += static_cast<char>(length >> 16);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
}

void AppendPair(std::string& out, std::string_view name, std::string_view value) {
    AppendLength(out, name.size());
    AppendLength(out, value.size());
    out.append(name);
    out.append(value);
}

}  // namespace

Pairs ReadPairs(std::string_view bytes, std::string& out, std::vector<std::size_t>& starts, std::size_t& used) {
    used = 0;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        std::string_view at = rest;
        std::size_t nameLength = 0;
        std::size_t valueLength = 0;
        // Each length is checked as soon as it is read: a claim of a
        // gigabyte is refused before anything waits for it.
        if (!ReadLength(at, nameLength)) return Pairs::kCutShort;
        if (nameLength > kMaxParam) return Pairs::kRefused;
        if (!ReadLength(at, valueLength)) return Pairs::kCutShort;
        if (valueLength > kMaxParam) return Pairs::kRefused;
        if (at.size() < nameLength + valueLength) return Pairs::kCutShort;
        const std::string_view name = at.substr(0, nameLength);
        // A name holding '=' or NUL would read as another name, or as none,
        // once it is a "NAME=value" string.
        if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return Pairs::kRefused;
        starts.push_back(out.size());
        out.append(name).append(1, '=').append(at.substr(nameLength, valueLength)).append(1, '\0');
        rest = at.substr(nameLength + valueLength);
        used = bytes.size() - rest.size();
    }
    return Pairs::kWhole;
}

RequestReader::RequestReader(unsigned maxConnections) : maxConnections_(maxConnections) {}

void RequestReader::ForgetVariables() {
    // The room of a usual request's variables stays for the next one; the
    // room of a large one (up to kMaxParams) is not held by an idle
    // connection.
    constexpr std::size_t kKeptRoom = std::size_t{16} << 10;
    if (variables_.capacity() > kKeptRoom) {
        std::string().swap(variables_);
    } else {
        variables_.clear();
    }
    variableStarts_.clear();
    environment_.clear();
}

void RequestReader::Compact() {
    // Room for one whole record of the largest size after what is held.
    if (buffer_.size() - end_ >= kLargestRecord) return;
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // Grown only when little room is left: a connection that sends small
    // records keeps a small buffer.
    constexpr std::size_t kFirstSize = 4096;
    if (buffer_.size() - end_ < kFirstSize / 2 && buffer_.size() < kMostBuffered) {
        buffer_.resize(std::min(kMostBuffered, std::max(kFirstSize, 2 * buffer_.size())));
    }
}

std::span<char> RequestReader::Space() {
    Compact();
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void RequestReader::Received(std::size_t count) { end_ += std::min(count, buffer_.size() - end_); }

RequestReader::Peek RequestReader::PeekRecord(Header& header) const {
    const std::size_t held = end_ - start_;
    const auto byte = [&](std::size_t i) { return std::size_t{static_cast<unsigned char>(buffer_[start_ + i])}; };
    // Another version cannot be read at all: its records may be framed
    // otherwise.
    if (held >= 1 && byte(0) != kVersion) return Peek::kBroken;
    if (held < kHeaderSize) return Peek::kPart;
    header.type = static_cast<unsigned>(byte(1));
    header.id = static_cast<unsigned>((byte(2) << 8) | byte(3));
    header.length = (byte(4) << 8) | byte(5);
    header.padding = byte(6);
    return held >= kHeaderSize + header.length + header.padding ? Peek::kWhole : Peek::kPart;
}

RequestReader::Step RequestReader::Next(std::string& replies) {
    while (true) {
        Header header{};
        const Peek peek = PeekRecord(header);
        if (peek == Peek::kBroken) return Step::kClose;
        if (peek == Peek::kPart) return Step::kNeedMore;
        const std::string_view content(buffer_.data() + start_ + kHeaderSize, header.length);
        start_ += kHeaderSize + header.length + header.padding;
        if (const Step step = Take(header, content, replies); step != Step::kNeedMore) return step;
    }
}

RequestReader::Step RequestReader::Take(const Header& header, std::string_view content, std::string& replies) {
    // Request id 0: a management record.
    if (header.id == 0) {
        if (header.type == kGetValues) {
            GetValues(content, replies);
        } else {
            const char body[8] = {static_cast<char>(header.type), 0, 0, 0, 0, 0, 0, 0};
            replies += Record(kUnknownType, 0, {body, sizeof body});
        }
        return Step::kNeedMore;
    }
    const bool ours = state_ != State::kIdle && header.id == id_;
    switch (header.type) {
        case kBeginRequest: return BeginRequest(header.id, content, replies);
        case kAbortRequest:
            if (!ours) return Step::kNeedMore;
            replies += EndRequest(id_, 0, kRequestComplete);
            state_ = State::kIdle;
            return keep_ ? Step::kNeedMore : Step::kClose;
        case kParams:
            if (!ours || state_ != State::kParams) return Step::kNeedMore;
            return Params(content, replies);
        case kStdin:
            // A request body is not read by any answer: it is passed over,
            // and the end of the stream makes the request whole.
            if (!ours || state_ != State::kStdin || !content.empty()) return Step::kNeedMore;
            state_ = State::kAnswering;
            return Step::kRequest;
        default:
            // Records of requests not taken, FCGI_DATA (the FILTER role's),
            // and the types only an application sends.
            return Step::kNeedMore;
    }
}

RequestReader::Step RequestReader::BeginRequest(unsigned id, std::string_view content, std::string& replies) {
    if (content.size() < 8) return Step::kClose;
    if (state_ != State::kIdle) {
        // One request at a time on a connection; the one begun goes on.
        if (id == id_) return Step::kClose;
        replies += EndRequest(id, 0, kCantMultiplex);
        return Step::kNeedMore;
    }
    const unsigned role = (static_cast<unsigned char>(content[0]) << 8) | static_cast<unsigned char>(content[1]);
    const bool keep = (static_cast<unsigned char>(content[2]) & kKeepConnection) != 0;
    if (role != kResponder) {
        replies += EndRequest(id, 0, kUnknownRole);
        return keep ? Step::kNeedMore : Step::kClose;
    }
    id_ = id;
    keep_ = keep;
    state_ = State::kParams;
    params_.clear();
    paramsTotal_ = 0;
    ForgetVariables();
    return Step::kNeedMore;
}

RequestReader::Step RequestReader::Params(std::string_view content, std::string& replies) {
    if (content.empty()) {
        // The end of the stream: a pair cut short there is malformed.
        if (!params_.empty()) return Refuse(kOverloaded, replies);
        for (const std::size_t start : variableStarts_) environment_.push_back(variables_.data() + start);
        environment_.push_back(nullptr);
        state_ = State::kStdin;
        return Step::kNeedMore;
    }
    paramsTotal_ += content.size();
    if (paramsTotal_ > kMaxParams) return Refuse(kOverloaded, replies);
    params_.append(content);
    std::size_t used = 0;
    if (ReadPairs(params_, variables_, variableStarts_, used) == Pairs::kRefused) return Refuse(kOverloaded, replies);
    params_.erase(0, used);
    return Step::kNeedMore;
}

void RequestReader::GetValues(std::string_view content, std::string& replies) const {
    std::string asked;
    std::vector<std::size_t> starts;
    std::size_t used = 0;
    ReadPairs(content, asked, starts, used);
    // Each name known is answered once, however often it is asked: the
    // answer fits one record.
    struct Known {
        std::string_view name;
        std::string value;
        bool given;
    };
    Known known[] = {{"FCGI_MAX_CONNS", std::to_string(maxConnections_), false},
                     {"FCGI_MAX_REQS", std::to_string(maxConnections_), false},
                     {"FCGI_MPXS_CONNS", "0", false}};
    std::string result;
    for (const std::size_t start : starts) {
        const std::string_view pair(asked.data() + start);
        const std::string_view name = pair.substr(0, pair.find('='));
        for (Known& value : known) {
            if (value.given || name != value.name) continue;
            AppendPair(result, value.name, value.value);
            value.given = true;
        }
    }
    replies += Record(kGetValuesResult, 0, result);
}

RequestReader::Step RequestReader::Refuse(ProtocolStatus status, std::string& replies) {
    replies += EndRequest(id_, 1, status);
    state_ = State::kIdle;
    return Step::kClose;
}

bool RequestReader::TakeWhileAnswering(std::string& replies) {
    if (state_ != State::kAnswering) return false;
    Header header{};
    // A broken record is left for Next, which ends the connection once
    // this answer is over.
    while (PeekRecord(header) == Peek::kWhole && header.type != kBeginRequest) {
        const std::string_view content(buffer_.data() + start_ + kHeaderSize, header.length);
        start_ += kHeaderSize + header.length + header.padding;
        if (header.id == 0) {
            Take(header, content, replies);
        } else if (header.id == id_ && header.type == kAbortRequest) {
            return true;
        }
        // Anything else of this request (more FCGI_STDIN) or of none is
        // passed over, as Next would.
    }
    return false;
}

void RequestReader::Answered() {
    state_ = State::kIdle;
    ForgetVariables();
}

}  // namespace fastcgi
