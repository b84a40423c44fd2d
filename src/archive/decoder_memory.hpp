// The memory the decoders of one process hold for their windows, tables
// and buffers, all answers together, and a bound on it. A CGI run has one
// answer and no bound here (its budget is DecoderMemoryBudget()); a FastCGI
// worker's answers share one bound, so that many answers with large windows
// cannot together take more than the worker was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace decoder_memory {

// The bound on all decoders' memory together; none until one is set.
void SetLimit(std::optional<std::uint64_t> bytes);
std::optional<std::uint64_t> Limit();
// Held now.
std::uint64_t Used();
// How many times memory was given back so far: what a waiter watches.
std::uint64_t Releases();

// Called when `wanted` bytes do not fit beneath the bound: it may switch
// to other work until memory was given back, and answers true to have the
// allocation tried again, false to have it fail. Without one it fails at
// once.
using Waiter = bool (*)(std::uint64_t wanted);
void SetWaiter(Waiter waiter);

// `size` bytes charged to the bound, aligned as malloc's; null when they
// do not fit (and the waiter gave up) or malloc has none.
void* Allocate(std::size_t size);
// Memory from Allocate, or null.
void Free(void* memory);

// A charge for memory a decoder holds otherwise (its own buffers), given
// back when the charge ends.
class Charge {
public:
    Charge() = default;
    ~Charge() { Drop(); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Charges `bytes` more; false when they do not fit, after the waiter
    // (only when `wait`) gave up.
    bool Take(std::uint64_t bytes, bool wait);
    void Drop();

private:
    std::uint64_t held_ = 0;
};

}  // namespace decoder_memory
