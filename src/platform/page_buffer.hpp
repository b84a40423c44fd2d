// Zero-filled memory for an entry's data, on pages of its own (a small entry:
// on the heap); released when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class PageBuffer {
public:
    // IsValid() is false when the memory cannot be had.
    explicit PageBuffer(std::uint64_t size);
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    bool IsValid() const { return data_ != nullptr; }
    std::span<char> bytes() const { return {data_, size_}; }

    // Makes every byte zero again. Pages are handed back rather than
    // written, so an entry that claims gigabytes and fails early costs
    // nothing for the pages it never used.
    void Clear();

    // Sends `header` and then the bytes to standard output. Into a pipe the
    // pages themselves are handed over, so they must not change any more:
    // call it last.
    void WriteToOutput(std::string_view header) const;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // bytes mapped, at least one page; 0 on the heap
};
