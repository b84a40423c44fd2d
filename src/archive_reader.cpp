#include "archive_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

ArchiveReader& ReaderOf(voidpf stream) { return *static_cast<ArchiveReader*>(stream); }

// The stream minizip "opens" is the reader itself, already open; closing it
// is left to the reader's owner.
voidpf ZCALLBACK OpenStream(voidpf opaque, const void* /*path*/, int mode) {
    return (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ ? opaque : nullptr;
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* out, uLong size) {
    return static_cast<uLong>(ReaderOf(stream).Read(static_cast<char*>(out), size));
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) { return ReaderOf(stream).Tell(); }

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    return ReaderOf(stream).Seek(offset, origin) ? 0 : -1;
}

int ZCALLBACK CloseStream(voidpf, voidpf) { return 0; }

int ZCALLBACK StreamError(voidpf, voidpf stream) { return ReaderOf(stream).file().HadError() ? 1 : 0; }

}  // namespace

ArchiveReader::ArchiveReader(const char* path)
    : file_(path), window_(new (std::nothrow) char[kWindow]) {}

zlib_filefunc64_def ArchiveReader::Functions() {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenStream;
    functions.zread_file = ReadStream;
    functions.zwrite_file = WriteStream;
    functions.ztell64_file = TellStream;
    functions.zseek64_file = SeekStream;
    functions.zclose_file = CloseStream;
    functions.zerror_file = StreamError;
    functions.opaque = this;
    return functions;
}

std::size_t ArchiveReader::ReadOutsideWindow(char* out, std::size_t size) {
    if (size == 0 || position_ >= knownEnd_) return 0;
    // minizip's 16 KiB data reads gain nothing from the window.
    if (size >= kWindow / 4) {
        const std::size_t got = file_.ReadAt(position_, {out, size});
        position_ += got;
        return got;
    }
    Fill(position_, size);
    // Near the end of the file the window may hold less than was asked for.
    if (position_ < windowStart_ || position_ >= windowEnd_) return 0;
    const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(size, windowEnd_ - position_));
    std::memcpy(out, window_.get() + (position_ - windowStart_), got);
    position_ += got;
    return got;
}

// As fseeko: the offset is taken as signed, and no position before the
// start of the file is accepted; one past the end is.
bool ArchiveReader::Seek(std::uint64_t offset, int origin) {
    std::int64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: break;
        case ZLIB_FILEFUNC_SEEK_CUR: base = static_cast<std::int64_t>(position_); break;
        case ZLIB_FILEFUNC_SEEK_END: {
            const auto end = file_.Size();
            if (!end) return false;
            base = static_cast<std::int64_t>(*end);
            break;
        }
        default: return false;
    }
    const auto delta = static_cast<std::int64_t>(offset);
    if (delta > 0 && base > std::numeric_limits<std::int64_t>::max() - delta) return false;
    if (base + delta < 0) return false;
    position_ = static_cast<std::uint64_t>(base + delta);
    return true;
}

// Reads forward from `offset`, except just below the window, where the end
// record search walks backwards a kilobyte at a time: there the new window
// ends where the read does, so the walk finds its bytes already read.
void ArchiveReader::Fill(std::uint64_t offset, std::size_t size) {
    std::uint64_t start = offset;
    if (windowEnd_ > windowStart_ && offset < windowStart_ && windowStart_ - offset <= kWindow) {
        start = offset + size > kWindow ? offset + size - kWindow : 0;
    }
    windowStart_ = start;
    windowEnd_ = start + file_.ReadAt(start, {window_.get(), kWindow});
    if (windowEnd_ - windowStart_ < kWindow) knownEnd_ = std::min(knownEnd_, windowEnd_);
}
