// An entry's compressed bytes, read from the file a piece at a time, so
// that decoding takes a small buffer whatever the entry's size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/input_file.hpp"

class CompressedInput {
public:
    // The bytes from `offset` on, `size` of them or up to the end of the file.
    CompressedInput(const InputFile& file, std::uint64_t offset, std::uint64_t size);

    bool IsValid() const { return buffer_ != nullptr; }

    // The next piece; empty once every byte has been handed out.
    std::span<const unsigned char> Next();

private:
    static constexpr std::size_t kPiece = std::size_t{256} << 10;

    const InputFile& file_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
    std::unique_ptr<char[]> buffer_;
};
