/*
 * Takes over when a piece no longer fits the rest of the block: what was gathered is written out
 * first, so bytes leave in the order they were appended. The fit checks subtract used_ from
 * capacity_, so used_ must never pass capacity_.
 */
#include "pages/output_buffer.hpp"

#include <cstring>
#include <new>

#include "platform/output.hpp"

OutputBuffer::OutputBuffer(std::size_t capacity) : block_(new (std::nothrow) char[capacity]) {
    // After a failed allocation capacity_ stays 0, so no non-empty piece passes a fit check.
    if (block_) capacity_ = capacity;
}

void OutputBuffer::AppendDecimal(std::uint64_t value, int minDigits) {
    // Two digits at a time, written backwards from the last: a listing
    // writes eight numbers a row.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char text[24];  // 20 digits hold any value
    char* first = text + sizeof text;
    // 12345 gives "45", then "23", and leaves 1 for the single digit below.
    while (value >= 100) {
        first -= 2;
        std::memcpy(first, kPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        first -= 2;
        std::memcpy(first, kPairs + 2 * value, 2);
    } else {
        *--first = static_cast<char>('0' + value);
    }
    while (text + sizeof text - first < minDigits && first > text) *--first = '0';
    // Padding stops at the 24 bytes of text, even for a larger minDigits.
    Append(std::string_view(first, static_cast<std::size_t>(text + sizeof text - first)));
}

void OutputBuffer::Flush() {
    if (used_ > 0) WriteOutput({block_.get(), used_});
    used_ = 0;
}

char* OutputBuffer::RoomSlowly(std::size_t size) {
    // Refused before the flush, so the gathered bytes stay put and the caller can still Append.
    if (size > capacity_) return nullptr;
    if (!pipeEnlarged_) EnlargeOutputPipe();
    pipeEnlarged_ = true;
    Flush();
    return block_.get();
}

void OutputBuffer::AppendSlowly(std::string_view bytes) {
    // Only a page longer than one block is worth a larger pipe.
    if (!pipeEnlarged_) EnlargeOutputPipe();
    pipeEnlarged_ = true;
    Flush();
    // The block is empty now, so the whole capacity counts.
    if (bytes.size() <= capacity_) {
        std::memcpy(block_.get(), bytes.data(), bytes.size());
        used_ = bytes.size();
    } else {
        WriteOutput(bytes);
    }
}
