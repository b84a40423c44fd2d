// A deflated entry's gzip form, checked on its way out: a client's decoder
// need not check a gzip trailer (Chromium's does not), so the program
// itself decodes the stream as it sends it and holds the member's end back
// until the stream has proved whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/decoders.hpp"
#include "archive/zip_archive.hpp"
#include "platform/input_file.hpp"
#include "response/body.hpp"

// One gzip member (RFC 1952): a header with no name and no time, the
// entry's raw deflate stream as the archive holds it, and a trailer with
// the CRC-32 and size the directory states. Each piece of the stream is
// read and decoded (the decoded bytes are only counted and CRC'd) before
// any of it goes out, and the piece in which the stream ends goes out, with
// the trailer, only once the stream has ended exactly at the stated
// compressed size, with the stated CRC-32 and length. So whatever fails,
// no client holds the end of the final block: its member can never look
// complete, whether its decoder checks the trailer or not.
class CheckedGzipMember final : public BodySource {
public:
    // The header and trailer around the compressed bytes.
    static constexpr std::uint64_t kFraming = 18;

    // `file` must outlive it; the entry's data starts at `dataStart` and
    // must lie in the file.
    CheckedGzipMember(const InputFile& file, const EntryRecord& entry, std::uint64_t dataStart);

    // Reads and checks the first piece (all of a small entry), before any
    // header line is decided: false when the member cannot be whole, or
    // there is no memory for it; then Problem() says why.
    bool Start();

    std::uint64_t length() const { return size_ + kFraming; }

    bool Skip(std::uint64_t count) override;
    std::string_view Next(std::size_t limit) override;
    bool Finished() const override { return handedOut_ == length(); }
    std::string Problem() const override;

private:
    // Reads the next piece of up to `size` compressed bytes and decodes it;
    // what checked goes into `ready`.
    void CheckPiece(std::size_t size);

    const InputFile& file_;
    std::uint64_t start_, size_;  // of the compressed bytes in the file
    std::uint32_t statedCrc_;
    std::uint64_t statedLength_;

    std::unique_ptr<StreamDecoder> decoder_;
    std::unique_ptr<char[]> scratch_;  // where decoded bytes are dropped
    std::uint32_t crc_ = 0;            // of the bytes decoded so far
    std::uint64_t decoded_ = 0;

    std::unique_ptr<char[]> buffer_;  // room for the header, a piece and the trailer
    std::size_t readyStart_ = 0, readyEnd_ = 0;  // checked bytes not yet handed out
    std::uint64_t read_ = 0;       // compressed bytes read and checked
    std::uint64_t handedOut_ = 0;  // of the member
    std::string problem_;
};
