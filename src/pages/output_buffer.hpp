// Gathers a page that is written piece by piece and hands it to standard
// output in blocks of 1 MiB: a row of the listing is a dozen pieces, and a
// write for each would cost more than the rest of the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

class OutputBuffer {
public:
    // Without memory for the block, every piece is written directly.
    explicit OutputBuffer(std::size_t capacity = std::size_t{1} << 20);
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

    // As a string appends: so that the one HTML escaper writes here too.
    void append(std::string_view bytes) { Append(bytes); }

    // The number in decimal, with leading zeros up to `minDigits` digits,
    // as printf's "%0*" PRIu64 writes it.
    void AppendDecimal(std::uint64_t value, int minDigits = 1);

    // Room for `size` bytes written in place and ended by Commit, so that a
    // row of the folder page is one reservation rather than a dozen appends;
    // nothing when the block cannot hold them (then Append them instead).
    char* Room(std::size_t size) {
        if (size <= capacity_ - used_) return block_.get() + used_;
        return RoomSlowly(size);
    }
    // Ends what was written from Room's answer up to `end`.
    void Commit(const char* end) { used_ = static_cast<std::size_t>(end - block_.get()); }

    // Writes everything gathered so far.
    void Flush();

private:
    void AppendSlowly(std::string_view bytes);
    char* RoomSlowly(std::size_t size);

    std::unique_ptr<char[]> block_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    bool pipeEnlarged_ = false;  // done once the page outgrows one block
};
