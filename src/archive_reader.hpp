// The archive file as minizip reads it. minizip reads its records one byte
// at a time and seeks before every record; through stdio each of those seeks
// throws the buffer away and costs a system call. Here its reads are served
// from a 64 KiB window over the file, refilled only when a read leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <ioapi.h>

#include "platform_file.hpp"

class ArchiveReader {
public:
    // Opens `path`; usable only for a regular file and when the window
    // could be had (see IsUsable), so that anything else can be left to
    // minizip's own stdio functions and behave exactly as it always did.
    explicit ArchiveReader(const char* path);

    bool IsUsable() const { return window_ != nullptr && file_.IsOpen() && file_.IsRegular(); }
    InputFile& file() { return file_; }

    // minizip's file functions, bound to this reader. The reader must
    // outlive the minizip handle opened with them.
    zlib_filefunc64_def Functions();

    // What minizip's stdio functions do, on the reader's position:
    // fread, fseeko (false when it would fail) and ftello.
    std::size_t Read(char* out, std::size_t size) {
        // Most reads are of one byte, well inside the window.
        if (position_ >= windowStart_ && position_ <= windowEnd_ && size <= windowEnd_ - position_) {
            const char* from = window_.get() + (position_ - windowStart_);
            if (size == 1) {
                *out = *from;
            } else if (size != 0) {  // a read of nothing may come with no buffer
                std::memcpy(out, from, size);
            }
            position_ += size;
            return size;
        }
        return ReadOutsideWindow(out, size);
    }
    bool Seek(std::uint64_t offset, int origin);
    std::uint64_t Tell() const { return position_; }

private:
    static constexpr std::size_t kWindow = std::size_t{64} << 10;

    std::size_t ReadOutsideWindow(char* out, std::size_t size);
    void Fill(std::uint64_t offset, std::size_t size);

    InputFile file_;
    std::unique_ptr<char[]> window_;
    std::uint64_t windowStart_ = 0;
    std::uint64_t windowEnd_ = 0;  // one past the last byte held
    // Where a fill found the file to end: minizip may read on past it a byte
    // at a time, tens of thousands of times, which then cost no system call.
    std::uint64_t knownEnd_ = UINT64_MAX;
    std::uint64_t position_ = 0;
};
