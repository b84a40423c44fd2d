#include "platform/page_buffer.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/output.hpp"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#ifdef _WIN32

PageBuffer::PageBuffer(std::uint64_t size) {
    if (size >= SIZE_MAX) return;
    data_ = static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 1, 1));
    if (data_ != nullptr) {
        size_ = static_cast<std::size_t>(size);
        mapped_ = size_ + 1;
    }
}

PageBuffer::~PageBuffer() { std::free(data_); }

void PageBuffer::Clear() { std::memset(data_, 0, size_); }

void PageBuffer::WriteToOutput(std::string_view header) const { WriteOutput(header, {data_, size_}); }

#else

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Smaller entries live on the heap: a mapping of their own would cost more
// calls than their copy costs, and they are copied out, never handed over.
constexpr std::uint64_t kMappedFrom = std::uint64_t{64} << 10;

}  // namespace

// Anonymous pages come zero-filled, are committed only once written, and
// belong to this buffer alone; a malloc block could share its pages with
// blocks that change later, so such a block is never handed to a pipe.
PageBuffer::PageBuffer(std::uint64_t size) {
    if (size < kMappedFrom) {
        data_ = static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 1, 1));
        if (data_ != nullptr) size_ = static_cast<std::size_t>(size);
        return;
    }
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) return;
    const auto mapped = static_cast<std::size_t>((size + page) / page * page);
    void* pages = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;
#ifdef MADV_HUGEPAGE
    // Huge pages spare a large entry one page fault every 4 KiB, which
    // costs more than decompressing into them.
    if (mapped >= kHugePage) madvise(pages, mapped, MADV_HUGEPAGE);
#endif
    data_ = static_cast<char*>(pages);
    size_ = static_cast<std::size_t>(size);
    mapped_ = mapped;
}

PageBuffer::~PageBuffer() {
    // A pipe keeps its own references to pages handed to it.
    if (mapped_ == 0) {
        std::free(data_);
    } else {
        munmap(data_, mapped_);
    }
}

// Private anonymous pages read as zeros again once they are given back.
void PageBuffer::Clear() {
    if (data_ == nullptr) return;
    if (mapped_ == 0 || madvise(data_, mapped_, MADV_DONTNEED) != 0) std::memset(data_, 0, size_);
}

void PageBuffer::WriteToOutput(std::string_view header) const {
    if (mapped_ == 0) {
        WriteOutput(header, {data_, size_});
    } else {
        SendPagesToOutput(header, {data_, size_});
    }
}

#endif
