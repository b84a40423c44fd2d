#include "platform/request_body.hpp"

#include <algorithm>
#include <string_view>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = std::size_t{64} << 10;

#ifdef _WIN32
// A pipe cannot be waited on with a time limit here (an anonymous pipe
// takes no overlapped reads, and wine's take no PeekNamedPipe either), so
// a thread of its own reads, and the answer waits for it only up to the
// limit. A thread still reading then reads on while the answer is written,
// and ends with the process.
struct Discarding {
    HANDLE input;
    std::uint64_t left;
    char buffer[kPiece];
};

DWORD WINAPI DiscardInput(void* job) {
    Discarding& discarding = *static_cast<Discarding*>(job);
    while (discarding.left > 0) {
        DWORD got = 0;
        const auto ask = static_cast<DWORD>(std::min<std::uint64_t>(discarding.left, kPiece));
        if (!ReadFile(discarding.input, discarding.buffer, ask, &got, nullptr) || got == 0) break;
        discarding.left -= got;
    }
    return 0;
}

void Discard(std::uint64_t left, Clock::time_point deadline) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
    const DWORD type = GetFileType(input);
    if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) return;  // a console: no server's body
    // Outlives this call, as the thread may.
    static Discarding job;
    job.input = input;
    job.left = left;
    const HANDLE thread = CreateThread(nullptr, 0, DiscardInput, &job, 0, nullptr);
    if (thread == nullptr) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    WaitForSingleObject(thread, static_cast<DWORD>(std::max<long long>(wait, 0)));
    CloseHandle(thread);
}
#else
// Each read comes only once poll has said that bytes (or the end) arrived,
// so none waits past the limit.
void Discard(std::uint64_t left, Clock::time_point deadline) {
    char buffer[kPiece];
    while (left > 0) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (wait <= 0) return;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, static_cast<int>(std::min<long long>(wait, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (input.revents & POLLNVAL) != 0) return;
        const ssize_t got = read(STDIN_FILENO, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)));
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return;  // the body ended early, or cannot be read
        left -= static_cast<std::uint64_t>(got);
    }
}
#endif

}  // namespace

std::optional<std::uint64_t> ContentLength(const char* const* environment) {
    constexpr std::string_view kName = "CONTENT_LENGTH=";
    std::optional<std::string_view> text;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        if (const std::string_view variable(*entry); variable.starts_with(kName)) text = variable.substr(kName.size());
    }
    if (!text || text->empty() || text->size() > 19) return std::nullopt;  // 19 digits always fit
    std::uint64_t length = 0;
    for (const char digit : *text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    return length;
}

void DiscardRequestBody(const char* const* environment) {
    const std::optional<std::uint64_t> length = ContentLength(environment);
    if (!length || *length == 0) return;
    Discard(std::min(*length, kMostBodyRead), Clock::now() + kBodyReadTime);
}
