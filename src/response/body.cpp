/*
 * Sends an answer's body after its head, pulling the bytes from whichever kind of source holds
 * them. SendBody picks the path: the head alone, one range of the body, or a MultipartBytes
 * wrapped round it; SendPart then skips to the range and drains it. For a large part SendPart
 * tries SendByKernel first and falls back to Next, so both must advance the same position in a
 * source. When a source stops early, SendPart notices the shortfall and asks Problem for the log
 * line. Sources are read forwards only.
 */
#include "response/body.hpp"

#include <algorithm>
#include <new>

#include "platform/output.hpp"

namespace {

// Pieces of at most 1 MiB: memory stays bounded whatever the body's size.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// A body up to this size goes out with the header lines in one write; a
// larger one by the kernel's copy where it can, which touches no memory of
// the program's.
constexpr std::uint64_t kWrittenWithHead = std::uint64_t{64} << 10;

// A buffer for pieces of at most `wanted` bytes, no larger than needed.
std::unique_ptr<char[]> PieceBuffer(std::uint64_t wanted, std::size_t& capacity) {
    // At least one byte is allocated, so a capacity of 0 coming back means only that memory ran
    // out: 300 wanted gives 300, 5 MiB gives 1 MiB, 0 gives 1.
    capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, kPiece));
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
    // Callers limit their reads by the capacity, so 0 leads to an empty read instead of a write
    // through a null pointer.
    if (!buffer) capacity = 0;
    return buffer;
}

}  // namespace

FileBytes::FileBytes(const InputFile& file, std::uint64_t start, std::uint64_t size)
    : file_(file), position_(start), end_(start + size) {}

// The count is compared with what is left, not added to the position first, since that sum could
// wrap round. A refused skip leaves the position where it was. The file is not touched, so one
// that shrank shows only at the next read.
bool FileBytes::Skip(std::uint64_t count) {
    if (count > end_ - position_) return false;
    position_ += count;
    return true;
}

std::string_view FileBytes::Next(std::size_t limit) {
    if (!buffer_) buffer_ = PieceBuffer(end_ - position_, capacity_);
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>({limit, capacity_, end_ - position_}));
    // ask is 0 at the slice's end, but also when no buffer could be had; Finished tells the two
    // apart, as position_ has reached end_ only in the first case.
    if (ask == 0 || fileEnded_) return {};
    const std::size_t got = file_.ReadAt(position_, {buffer_.get(), ask});
    // A short read means the file ends here: it shrank while it was sent.
    if (got < ask) fileEnded_ = true;
    position_ += got;
    return {buffer_.get(), got};
}

std::optional<std::uint64_t> FileBytes::SendByKernel(std::uint64_t count) {
    if (!kernelCopies_ || fileEnded_) return std::nullopt;
    count = std::min(count, end_ - position_);
    const std::optional<std::uint64_t> sent = SendFileToOutput(file_, position_, count, kPiece);
    if (!sent) {
        // One refusal settles it for this source: later calls return at once. position_ is left
        // alone, so Next takes up at the same byte.
        kernelCopies_ = false;
        return std::nullopt;
    }
    if (*sent < count) fileEnded_ = true;
    position_ += *sent;
    return sent;
}

std::string FileBytes::Problem() const { return "the file ended early (it changed while it was sent)"; }

DecodedBytes::DecodedBytes(EntryReader& reader, std::string first) : reader_(reader), first_(std::move(first)) {}

bool DecodedBytes::Skip(std::uint64_t count) {
    // What is left of first_ is used up before the reader is moved. With 512 bytes in first_, none
    // sent, Skip(700) takes those 512 and has the reader skip 188.
    const std::size_t fromFirst = static_cast<std::size_t>(std::min<std::uint64_t>(count, first_.size() - firstSent_));
    firstSent_ += fromFirst;
    if (fromFirst < count && !reader_.Skip(count - fromFirst)) return false;
    given_ += count;
    return true;
}

std::string_view DecodedBytes::Next(std::size_t limit) {
    std::string_view piece;
    // Three places are tried in order: the rest of first_, what ReadHeld gives, then a Read into
    // the buffer, which is allocated only when the other two have nothing.
    if (firstSent_ < first_.size()) {
        piece = std::string_view(first_).substr(firstSent_, limit);
        firstSent_ += piece.size();
    } else if (piece = reader_.ReadHeld(limit); piece.empty()) {
        if (!buffer_) buffer_ = PieceBuffer(reader_.length(), capacity_);
        // Without a buffer capacity_ is 0, so Read gets no room and the piece is empty; the flag
        // makes Problem name the lack of memory instead of the reader's own ending.
        noMemory_ = !buffer_;
        piece = {buffer_.get(), reader_.Read({buffer_.get(), std::min(limit, capacity_)})};
    }
    given_ += piece.size();
    return piece;
}

std::string_view EndingReason(EntryReader::Ending ending) {
    switch (ending) {
        case EntryReader::Ending::Whole: return "the data ended early";
        case EntryReader::Ending::Short: return "the data ends before the stated size, or is damaged";
        case EntryReader::Ending::BadCrc: return "the data does not match its CRC-32";
        case EntryReader::Ending::Unsupported: return "encrypted, or compressed by a method this program does not read";
        case EntryReader::Ending::NoMemory: return "not enough memory to decode it";
    }
    return "the data ended early";
}

std::string DecodedBytes::Problem() const {
    return std::string(EndingReason(noMemory_ ? EntryReader::Ending::NoMemory : reader_.ending()));
}

void JoinedBytes::AddBytes(std::string bytes) { parts_.push_back({std::move(bytes), 0, nullptr}); }

void JoinedBytes::Add(std::unique_ptr<BodySource> part) { parts_.push_back({{}, 0, std::move(part)}); }

// Passes over spent fixed parts, empty ones included, but stops at a source even when it has run
// out: only Next moves beyond a source, after checking that it finished. The pointer goes into
// parts_, so adding a part may invalidate it.
JoinedBytes::Part* JoinedBytes::Current() {
    while (current_ < parts_.size() && !parts_[current_].source && parts_[current_].sent == parts_[current_].bytes.size()) {
        ++current_;
    }
    return current_ < parts_.size() ? &parts_[current_] : nullptr;
}

bool JoinedBytes::Skip(std::uint64_t count) {
    // Only fixed bytes are skipped through here; a source is skipped by itself.
    while (count > 0) {
        Part* part = Current();
        if (part == nullptr) return false;
        // The source gets all of the remaining count and its answer is final. With 10 fixed bytes
        // and then a source, Skip(25) spends the 10 and asks the source for 15.
        if (part->source) return part->source->Skip(count);
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, part->bytes.size() - part->sent));
        part->sent += step;
        count -= step;
    }
    return true;
}

std::string_view JoinedBytes::Next(std::size_t limit) {
    while (Part* part = Current()) {
        if (!part->source) {
            const std::string_view piece = std::string_view(part->bytes).substr(part->sent, limit);
            part->sent += piece.size();
            return piece;
        }
        if (const std::string_view piece = part->source->Next(limit); !piece.empty()) return piece;
        // A source that broke off ends the whole: what follows it must not
        // go out as if it followed whole data.
        if (!part->source->Finished()) {
            problem_ = part->source->Problem();
            // The broken source stays as the last part, so Finished remains false and a further
            // Next asks it again instead of moving on.
            parts_.resize(current_ + 1);
            return {};
        }
        ++current_;
    }
    return {};
}

bool JoinedBytes::Finished() const {
    for (std::size_t i = current_; i < parts_.size(); ++i) {
        const Part& part = parts_[i];
        if (part.source ? !part.source->Finished() : part.sent < part.bytes.size()) return false;
    }
    return true;
}

// Fixed bytes lie in memory, so they are declined here and go through Next, which also does the
// moving on from a finished source.
std::optional<std::uint64_t> JoinedBytes::SendByKernel(std::uint64_t count) {
    Part* part = Current();
    return part != nullptr && part->source ? part->source->SendByKernel(count) : std::nullopt;
}

std::string JoinedBytes::Problem() const { return problem_.empty() ? "the data ended early" : problem_; }

// Keeps references to the body and the parts and a view of the closing text, so all three must
// outlive this object.
MultipartBytes::MultipartBytes(BodySource& body, const std::vector<BodyPart>& parts, std::string_view closing)
    : body_(body), parts_(parts), closing_(closing) {}

// SendPart takes this as the length to send, so it must agree with what Next gives. Two parts with
// 100 bytes of lines each and ranges of 500 and 200, plus a closing of 30, make 930.
std::uint64_t MultipartBytes::size() const {
    std::uint64_t total = closing_.size();
    for (const BodyPart& part : parts_) total += part.lines.size() + part.range.length;
    return total;
}

std::string_view MultipartBytes::Lines() const {
    return index_ < parts_.size() ? std::string_view(parts_[index_].lines) : closing_;
}

std::uint64_t MultipartBytes::DataLeft() const {
    return index_ < parts_.size() ? parts_[index_].range.length - dataSent_ : 0;
}

// After true, unsent lines or unsent data remain at index_, and the lines go first. A caller that
// finds the lines all sent is therefore at a part and not at the closing, which Position relies on
// when it indexes parts_.
bool MultipartBytes::Advance() {
    while (linesSent_ == Lines().size() && DataLeft() == 0) {
        if (index_ == parts_.size()) return false;
        ++index_;
        linesSent_ = 0;
        dataSent_ = 0;
    }
    return true;
}

// For ranges of 100 bytes at 0 and at 500, bodyAt_ is 100 after the first part, so 400 bytes are
// skipped before the second. A range starting before bodyAt_ could not be reached, hence the
// ascending order.
bool MultipartBytes::Position() {
    const std::uint64_t at = parts_[index_].range.first + dataSent_;
    if (!broken_ && bodyAt_ < at) {
        broken_ = !body_.Skip(at - bodyAt_);
        bodyAt_ = at;
    }
    return !broken_;
}

// Both counters move together, so within a part bodyAt_ stays at range.first + dataSent_ and
// Position finds no gap to skip.
void MultipartBytes::Took(std::uint64_t count) {
    dataSent_ += count;
    bodyAt_ += count;
}

bool MultipartBytes::Skip(std::uint64_t count) {
    while (count > 0) {
        if (broken_ || !Advance()) return false;
        if (const std::string_view lines = Lines(); linesSent_ < lines.size()) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, lines.size() - linesSent_));
            linesSent_ += step;
            count -= step;
            continue;
        }
        const std::uint64_t step = std::min(count, DataLeft());
        if (!Position() || !body_.Skip(step)) {
            broken_ = true;
            return false;
        }
        Took(step);
        count -= step;
    }
    return true;
}

std::string_view MultipartBytes::Next(std::size_t limit) {
    joined_.clear();
    while (!broken_ && joined_.size() < limit && Advance()) {
        const std::size_t room = limit - joined_.size();
        if (const std::string_view lines = Lines(); linesSent_ < lines.size()) {
            const std::string_view piece = lines.substr(linesSent_, room);
            joined_ += piece;
            linesSent_ += piece.size();
            continue;
        }
        // A part larger than the room left goes on its own, straight from
        // the body (or by the kernel's copy).
        if (!joined_.empty() && DataLeft() > room) break;
        if (!Position()) break;
        const std::string_view piece = body_.Next(static_cast<std::size_t>(std::min<std::uint64_t>(DataLeft(), room)));
        if (piece.empty()) {
            // What was gathered before the break is still returned below; the next call finds
            // broken_ set and returns an empty piece.
            broken_ = true;
            break;
        }
        Took(piece.size());
        // With nothing gathered, the body's own piece is passed on without a copy.
        if (joined_.empty()) return piece;
        joined_ += piece;
    }
    return joined_;
}

// Position is tested last because it moves the body, which must wait until the lines are out. A
// broken body declines as well, and Next then returns nothing, which ends the loop in SendPart.
std::optional<std::uint64_t> MultipartBytes::SendByKernel(std::uint64_t count) {
    // Only a large part's bytes: small ones go with the lines around them.
    if (broken_ || !Advance() || linesSent_ < Lines().size() || DataLeft() <= kWrittenWithHead || !Position()) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> sent = body_.SendByKernel(std::min(count, DataLeft()));
    if (sent) Took(*sent);
    return sent;
}

bool MultipartBytes::Finished() const { return !broken_ && index_ == parts_.size() && linesSent_ == closing_.size(); }

namespace {

std::string BrokenOff(std::string_view what, const BodySource& body, std::uint64_t sent, std::uint64_t length) {
    return std::string(what) + ": " + body.Problem() + "; the answer ends after " + std::to_string(sent) + " of " +
           std::to_string(length) + " bytes";
}

// A small part, whole, from the body; shorter only when the body broke off.
std::string_view TakeSmall(BodySource& body, std::size_t length, std::string& gathered) {
    std::string_view piece = body.Next(length);
    if (piece.size() == length || piece.empty()) return piece;
    // The next call to the body invalidates piece, so it is copied first. The result is then a
    // view of gathered, which the caller must keep alive.
    gathered.assign(piece);
    while (gathered.size() < length) {
        piece = body.Next(length - gathered.size());
        if (piece.empty()) break;
        gathered += piece;
    }
    return gathered;
}

// False means that not even the head was written, which is why the skip and the reading of a small
// part both come before the first write. Once the head is out the result is true, even for an
// answer that breaks off.
bool SendPart(std::string_view head, const ByteRange& part, BodySource& body, std::string_view what) {
    std::uint64_t left = part.length;
    if (!body.Skip(part.first)) {
        WriteLogLine(BrokenOff(what, body, 0, part.length) + " (nothing was sent)");
        return false;
    }
    if (left <= kWrittenWithHead) {
        std::string gathered;
        const std::string_view whole = TakeSmall(body, static_cast<std::size_t>(left), gathered);
        if (whole.size() < left) {
            WriteLogLine(BrokenOff(what, body, 0, part.length) + " (nothing was sent)");
            return false;
        }
        WriteOutput(head, whole);
        return true;
    }
    // A pipe of 64 KiB would take a 1 MiB piece in sixteen rounds between
    // writer and reader.
    EnlargeOutputPipe();
    WriteOutput(head);
    // By the kernel's copy where the source's bytes are the file's own,
    // else piece by piece; nothing sent means the source is at its end or
    // its file ended early, and Next tells which.
    while (left > 0 && !OutputFailed()) {
        if (const std::optional<std::uint64_t> sent = body.SendByKernel(left); sent && *sent > 0) {
            left -= *sent;
            continue;
        }
        const std::string_view piece = body.Next(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
        if (piece.empty()) break;
        WriteOutput(piece);
        left -= piece.size();
    }
    // Bytes left while the output still works mean that the body ran short. A failed output also
    // stops the loop, but then the body is not to blame and no line is logged here.
    if (left > 0 && !OutputFailed()) {
        WriteLogLine(BrokenOff(what, body, part.length - left, part.length));
        AbandonAnswer();
    }
    return true;
}

}  // namespace

bool SendBody(const BodyHead& decided, BodySource& body, std::string_view what) {
    if (!decided.withBody) {
        WriteOutput(decided.lines);
        return true;
    }
    if (decided.parts.empty()) return SendPart(decided.lines, decided.part, body, what);
    MultipartBytes multipart(body, decided.parts, decided.closing);
    // The ranges are already applied inside the multipart body, so it is sent whole, from its own
    // byte 0.
    return SendPart(decided.lines, {0, multipart.size()}, multipart, what);
}
