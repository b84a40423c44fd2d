#include "archive/decoder_memory.hpp"

#include <cstdlib>
#include <new>

namespace decoder_memory {
namespace {

// One process's decoders run on one thread (a FastCGI worker's answers on
// fibers of it), so plain counters do.
std::optional<std::uint64_t> limit;
std::uint64_t used = 0;
std::uint64_t releases = 0;
Waiter waiter = nullptr;

// Each block starts with its size, so that a free that is not told it
// (the libraries' free functions are not) gives back what was charged.
constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(std::size_t));

bool Fits(std::uint64_t bytes) { return !limit || (bytes <= *limit && used <= *limit - bytes); }

// Charges `bytes`, waiting while the waiter lets it; false when they never fit.
bool Reserve(std::uint64_t bytes, bool wait) {
    while (!Fits(bytes)) {
        // More than the whole bound never fits: no point waiting for it.
        if (!wait || waiter == nullptr || bytes > *limit || !waiter(bytes)) return false;
    }
    used += bytes;
    return true;
}

void Release(std::uint64_t bytes) {
    if (bytes == 0) return;
    used -= bytes;
    ++releases;
}

}  // namespace

void SetLimit(std::optional<std::uint64_t> bytes) { limit = bytes; }
std::optional<std::uint64_t> Limit() { return limit; }
std::uint64_t Used() { return used; }
std::uint64_t Releases() { return releases; }
void SetWaiter(Waiter given) { waiter = given; }

void* Allocate(std::size_t size) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    const std::size_t whole = size + kHeader;
    if (!Reserve(whole, true)) return nullptr;
    void* block = std::malloc(whole);
    if (block == nullptr) {
        Release(whole);
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = whole;
    return static_cast<char*>(block) + kHeader;
}

void Free(void* memory) {
    if (memory == nullptr) return;
    void* block = static_cast<char*>(memory) - kHeader;
    Release(*static_cast<std::size_t*>(block));
    std::free(block);
}

bool Charge::Take(std::uint64_t bytes, bool wait) {
    if (!Reserve(bytes, wait)) return false;
    held_ += bytes;
    return true;
}

void Charge::Drop() {
    Release(held_);
    held_ = 0;
}

}  // namespace decoder_memory
