#include "response/output_buffer.hpp"

#include <cstring>
#include <new>

#include "platform/output.hpp"

OutputBuffer::OutputBuffer(std::size_t capacity) : block_(new (std::nothrow) char[capacity]) {
    if (block_) capacity_ = capacity;
}

void OutputBuffer::AppendDecimal(std::uint64_t value, int minDigits) {
    // Dates are made of two-digit fields, the most frequent case by far.
    if (minDigits == 2 && value < 100 && capacity_ - used_ >= 2) {
        block_[used_++] = static_cast<char>('0' + value / 10);
        block_[used_++] = static_cast<char>('0' + value % 10);
        return;
    }
    // Written backwards from the last digit; 20 digits hold any value.
    char text[24];
    char* first = text + sizeof text;
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (text + sizeof text - first < minDigits && first > text) *--first = '0';
    Append(std::string_view(first, static_cast<std::size_t>(text + sizeof text - first)));
}

void OutputBuffer::Flush() {
    if (used_ > 0) WriteOutput({block_.get(), used_});
    used_ = 0;
}

void OutputBuffer::AppendSlowly(std::string_view bytes) {
    // Only a page longer than one block is worth a larger pipe.
    if (!pipeEnlarged_) EnlargeOutputPipe();
    pipeEnlarged_ = true;
    Flush();
    if (bytes.size() <= capacity_) {
        std::memcpy(block_.get(), bytes.data(), bytes.size());
        used_ = bytes.size();
    } else {
        WriteOutput(bytes);
    }
}
