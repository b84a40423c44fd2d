// Gathers a page that is written piece by piece and hands it to standard
// output in large blocks: a row of the listing is a dozen pieces, and one
// printf call for each row would cost more than the rest of the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

class OutputBuffer {
public:
    // Without memory for the block, every piece goes to stdio directly.
    explicit OutputBuffer(std::size_t capacity = std::size_t{128} << 10);
    ~OutputBuffer() { Flush(); }
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    void Append(std::string_view bytes) {
        if (bytes.size() <= capacity_ - used_) {
            std::memcpy(block_.get() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
        } else {
            AppendSlowly(bytes);
        }
    }

    void Append(char byte) {
        if (used_ < capacity_) {
            block_[used_++] = byte;
        } else {
            AppendSlowly(std::string_view(&byte, 1));
        }
    }

    // The number in decimal, with leading zeros up to `minDigits` digits,
    // as printf's "%0*" PRIu64 writes it.
    void AppendDecimal(std::uint64_t value, int minDigits = 1);

    // Hands everything gathered so far to stdio.
    void Flush();

private:
    void AppendSlowly(std::string_view bytes);

    std::unique_ptr<char[]> block_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    bool long_ = false;  // a full block has gone out
};
