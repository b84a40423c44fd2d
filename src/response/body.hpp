// Every answer's body is one of a few kinds of source, and one writer
// drains them all: so HEAD, ranges and honest endings hold for each alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry_data.hpp"
#include "platform/input_file.hpp"
#include "http/answer_head.hpp"

class BodySource {
public:
    virtual ~BodySource() = default;

    // Moves on by `count` bytes without handing them out; false when the
    // body ends first.
    virtual bool Skip(std::uint64_t count) = 0;

    // The next bytes, at most `limit`; empty once no more come. Valid until
    // the next call.
    virtual std::string_view Next(std::size_t limit) = 0;

    // Sends up to `count` next bytes by the kernel's copy, straight from the
    // file; absent when these bytes cannot go that way (they are not the
    // file's own, or the output takes no such copy): then Next gives them.
    virtual std::optional<std::uint64_t> SendByKernel(std::uint64_t count) {
        (void)count;
        return std::nullopt;
    }

    // Whether every byte it holds has been handed out (or skipped).
    virtual bool Finished() const = 0;

    // Why the body ended before the bytes asked of it, for the error log.
    virtual std::string Problem() const = 0;
};

// A slice of the archive file: the whole archive, a stored entry's part,
// an entry's compressed bytes.
class FileBytes final : public BodySource {
public:
    FileBytes(const InputFile& file, std::uint64_t start, std::uint64_t size);

    bool Skip(std::uint64_t count) override;
    std::string_view Next(std::size_t limit) override;
    std::optional<std::uint64_t> SendByKernel(std::uint64_t count) override;
    bool Finished() const override { return position_ == end_; }
    std::string Problem() const override;

private:
    const InputFile& file_;
    std::uint64_t position_, end_;
    bool kernelCopies_ = true;
    bool fileEnded_ = false;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
};

// Why an entry's reader gave no more, for the error log.
std::string_view EndingReason(EntryReader::Ending ending);

// An entry's decoded bytes, from a reader that has already handed out
// `first` (kept here, so that it goes out first).
class DecodedBytes final : public BodySource {
public:
    DecodedBytes(EntryReader& reader, std::string first);

    bool Skip(std::uint64_t count) override;
    std::string_view Next(std::size_t limit) override;
    bool Finished() const override { return given_ == reader_.length(); }
    std::string Problem() const override;

private:
    EntryReader& reader_;
    std::string first_;
    std::size_t firstSent_ = 0;
    std::uint64_t given_ = 0;  // handed out or skipped, `first` included
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    bool noMemory_ = false;  // no buffer for the pieces after `first` could be had
};

// Fixed bytes around other sources, one after another.
class JoinedBytes final : public BodySource {
public:
    void AddBytes(std::string bytes);
    void Add(std::unique_ptr<BodySource> part);

    bool Skip(std::uint64_t count) override;
    std::string_view Next(std::size_t limit) override;
    std::optional<std::uint64_t> SendByKernel(std::uint64_t count) override;
    bool Finished() const override;
    std::string Problem() const override;

private:
    struct Part {
        std::string bytes;  // for fixed bytes
        std::size_t sent = 0;
        std::unique_ptr<BodySource> source;
    };
    Part* Current();

    std::vector<Part> parts_;
    std::size_t current_ = 0;
    std::string problem_;
};

// The parts of a multipart/byteranges body: each part's lines, then its
// bytes of `body`, which is read forwards once (the parts ascending and
// apart), and the closing delimiter. Small parts go out together with the
// lines around them; a large part's bytes by the body's own means.
class MultipartBytes final : public BodySource {
public:
    MultipartBytes(BodySource& body, const std::vector<BodyPart>& parts, std::string_view closing);

    // All its bytes: the lines and the parts' bytes.
    std::uint64_t size() const;

    bool Skip(std::uint64_t count) override;
    std::string_view Next(std::size_t limit) override;
    std::optional<std::uint64_t> SendByKernel(std::uint64_t count) override;
    bool Finished() const override;
    std::string Problem() const override { return body_.Problem(); }

private:
    // The lines before part `index_`, or past the last part the closing.
    std::string_view Lines() const;
    // The bytes of the current part still to go.
    std::uint64_t DataLeft() const;
    // Moves on past what is done; false at the end.
    bool Advance();
    // Skips the body to the current part's next byte; false (broken) when
    // the body ends first.
    bool Position();
    void Took(std::uint64_t count);

    BodySource& body_;
    const std::vector<BodyPart>& parts_;
    std::string_view closing_;
    std::size_t index_ = 0;       // the part under way; parts_.size() for the closing
    std::size_t linesSent_ = 0;   // of its lines
    std::uint64_t dataSent_ = 0;  // of its bytes
    std::uint64_t bodyAt_ = 0;    // bytes of the body handed out or skipped
    bool broken_ = false;
    std::string joined_;          // lines and small parts, gathered into one piece
};

// Writes the head's lines, then its part of `body` when it has one (with
// parts: the multipart body over it). When the body ends before the part
// does, the answer is abandoned, short of its Content-Length, and one line
// naming `what` and the problem goes to the error log. A small answer
// (64 KiB) is one write, taken whole from the body before any of it goes
// out: one that breaks off is then known before its first byte, and nothing
// is written (false; the line is logged), so that the caller answers with a
// page. A short answer sent at once could be taken for whole: Apache's
// mod_proxy_fcgi, given the end of the request with the head, sets
// Content-Length to the bytes it got.
[[nodiscard]] bool SendBody(const BodyHead& head, BodySource& body, std::string_view what);
