#include "response/gzip_member.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "archive/crc32.hpp"

namespace {

constexpr std::uint16_t kDeflated = 8;
constexpr std::size_t kHeaderSize = 10, kTrailerSize = 8;
constexpr char kHeader[kHeaderSize] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\x03'};

// The first piece is checked before the header lines go out: small, so
// that a HEAD or a damaged entry costs little, yet all of most pages.
constexpr std::size_t kFirstPiece = std::size_t{64} << 10;
// Later pieces: memory stays bounded whatever the entry's size.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// Decoded bytes are dropped in turns of this size.
constexpr std::size_t kScratch = std::size_t{256} << 10;

void PutLittleEndian(char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i, value >>= 8) out[i] = static_cast<char>(value & 0xff);
}

}  // namespace

CheckedGzipMember::CheckedGzipMember(const InputFile& file, const EntryRecord& entry, std::uint64_t dataStart)
    : file_(file),
      start_(dataStart),
      size_(entry.compressedSize),
      statedCrc_(entry.crc),
      statedLength_(entry.uncompressedSize) {}

bool CheckedGzipMember::Start() {
    decoder_ = MakeDecoder(kDeflated, statedLength_, DecoderMemoryBudget());
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kPiece));
    buffer_.reset(new (std::nothrow) char[kHeaderSize + piece + kTrailerSize]);
    scratch_.reset(new (std::nothrow) char[kScratch]);
    if (!decoder_ || !buffer_ || !scratch_) {
        problem_ = "not enough memory to check its gzip form";
        return false;
    }
    CheckPiece(kFirstPiece);
    return problem_.empty();
}

void CheckedGzipMember::CheckPiece(std::size_t size) {
    // The header leads the first piece, so that a small member goes out in
    // one write.
    const std::size_t head = read_ == 0 ? kHeaderSize : 0;
    if (head > 0) std::memcpy(buffer_.get(), kHeader, kHeaderSize);
    char* const piece = buffer_.get() + head;
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - read_));
    if (file_.ReadAt(start_ + read_, {piece, ask}) < ask) {
        problem_ = "the file ended early (it changed while it was sent)";
        return;
    }
    read_ += ask;

    std::span<const unsigned char> input(reinterpret_cast<const unsigned char*>(piece), ask);
    StreamDecoder::Status status = StreamDecoder::Status::Progress;
    while (status == StreamDecoder::Status::Progress) {
        std::span<char> output(scratch_.get(), kScratch);
        status = decoder_->Decode(input, output);
        const std::size_t count = kScratch - output.size();
        crc_ = UpdateCrc(crc_, {scratch_.get(), count});
        decoded_ += count;
        if (decoded_ > statedLength_) {
            problem_ = "the data holds more than its stated size";
            return;
        }
        // A decoder with room left and nothing more to read waits for input.
        if (input.empty() && !output.empty()) break;
    }
    switch (status) {
        case StreamDecoder::Status::Progress:
            if (read_ == size_) {
                problem_ = "the deflate stream does not end within its compressed size";
                return;
            }
            readyStart_ = 0;
            readyEnd_ = head + ask;
            return;
        case StreamDecoder::Status::End:
            break;
        case StreamDecoder::Status::Error:
            problem_ = "the deflate stream is damaged";
            return;
        case StreamDecoder::Status::NoMemory:
            problem_ = "not enough memory to check its gzip form";
            return;
    }
    // The stream has ended: the member is whole only if it ended where the
    // directory says and gave what it says. A stream followed by padding
    // is sound, but its member cannot be (the trailer must follow the
    // stream, and Content-Length was sent): found in the first piece, the
    // entry goes in its identity form; later, the answer ends short. Real
    // archives hold no such stream, and knowing in advance would take a
    // second decode of every gzip answer.
    if (const std::uint64_t left = input.size() + (size_ - read_); left > 0) {
        problem_ = "the deflate stream ends " + std::to_string(left) + " bytes before its compressed size";
    } else if (decoded_ != statedLength_) {
        problem_ = "the data ends before the stated size";
    } else if (crc_ != statedCrc_) {
        problem_ = "the data does not match its CRC-32";
    }
    if (!problem_.empty()) return;
    PutLittleEndian(piece + ask, statedCrc_);
    PutLittleEndian(piece + ask + 4, static_cast<std::uint32_t>(statedLength_));
    readyStart_ = 0;
    readyEnd_ = head + ask + kTrailerSize;
}

std::string_view CheckedGzipMember::Next(std::size_t limit) {
    if (readyStart_ == readyEnd_ && problem_.empty() && !Finished() && buffer_) CheckPiece(kPiece);
    const std::size_t count = std::min(limit, readyEnd_ - readyStart_);
    const std::string_view piece(buffer_.get() + readyStart_, count);
    readyStart_ += count;
    handedOut_ += count;
    return piece;
}

bool CheckedGzipMember::Skip(std::uint64_t count) {
    // Skipped bytes are checked as well: the end still waits for the whole.
    while (count > 0) {
        const std::string_view piece = Next(static_cast<std::size_t>(std::min<std::uint64_t>(count, kPiece)));
        if (piece.empty()) return false;
        count -= piece.size();
    }
    return true;
}

std::string CheckedGzipMember::Problem() const { return problem_.empty() ? "the data ended early" : problem_; }
