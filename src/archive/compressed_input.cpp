/*
 * Next() refills one buffer from an advancing file offset, so its span holds only until the
 * following call.
 */
#include "archive/compressed_input.hpp"

#include <algorithm>
#include <new>

// A failed allocation leaves the buffer null, so IsValid() comes before Next().
CompressedInput::CompressedInput(const InputFile& file, std::uint64_t offset, std::uint64_t size)
    : file_(file), offset_(offset), remaining_(size), buffer_(new (std::nothrow) char[kPiece]) {}

std::span<const unsigned char> CompressedInput::Next() {
    // 600 KiB is asked for as 256, 256, then 88.
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPiece));
    const std::size_t got = ask == 0 ? 0 : file_.ReadAt(offset_, {buffer_.get(), ask});
    // A short read means the file ends here: nothing follows.
    remaining_ = got < ask ? 0 : remaining_ - got;
    offset_ += got;
    return {reinterpret_cast<const unsigned char*>(buffer_.get()), got};
}
