#include "platform/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/input_file.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace {

bool outputFailed = false;
bool outputWritten = false;
OutputSink* sink = nullptr;

// Standard output itself, below.
void WriteToDescriptor(std::string_view bytes);
void WriteToDescriptor(std::string_view first, std::string_view second);

}  // namespace

void SetOutputSink(OutputSink* to) {
    sink = to;
    outputFailed = false;
    outputWritten = false;
}

OutputState ExchangeOutputState(OutputState state) {
    const OutputState before{sink, outputFailed, outputWritten};
    sink = state.sink;
    outputFailed = state.failed;
    outputWritten = state.written;
    return before;
}

void WriteOutput(std::string_view bytes) {
    if (outputFailed || bytes.empty()) return;
    outputWritten = true;
    if (sink == nullptr) {
        WriteToDescriptor(bytes);
    } else if (!sink->Write(bytes)) {
        outputFailed = true;
    }
}

void WriteOutput(std::string_view first, std::string_view second) {
    if (outputFailed) return;
    outputWritten = true;
    if (sink != nullptr) {
        if (!sink->Write(first) || !sink->Write(second)) outputFailed = true;
    } else {
        WriteToDescriptor(first, second);
    }
}

void AbandonAnswer() {
    if (!outputFailed && sink != nullptr) sink->Abandon();
    outputFailed = true;
}

bool OutputFailed() { return outputFailed; }

bool OutputWritten() { return outputWritten; }

void WriteLogLine(std::string_view line) {
    std::string text = "zipcgi: ";
    text += line;
    text += '\n';
    if (sink != nullptr) {
        sink->LogLine(text);
        return;
    }
    // One write, so that lines of processes running at once do not mix.
#ifdef _WIN32
    (void)!_write(2, text.data(), static_cast<unsigned>(text.size()));
#else
    (void)!write(STDERR_FILENO, text.data(), text.size());
#endif
}

void WriteFormatted(const char* format, ...) {
    char small[512];
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        WriteOutput({small, static_cast<std::size_t>(length)});
    } else if (length >= 0) {
        std::string large(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(large.data(), large.size(), format, again);
        large.pop_back();
        WriteOutput(large);
    }
    va_end(again);
}

#ifdef _WIN32

void SetBinaryOutput() {
    // The C runtime would otherwise widen every LF to CR LF, breaking both
    // the header block's exact line ends and every binary body.
    _setmode(1, _O_BINARY);
    // The error log's lines end alike on every system.
    _setmode(2, _O_BINARY);
}

namespace {

void WriteToDescriptor(std::string_view bytes) {
    while (!bytes.empty() && !outputFailed) {
        const int wrote = _write(1, bytes.data(), static_cast<unsigned>(std::min(bytes.size(), kMaxCall)));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            outputFailed = true;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void WriteToDescriptor(std::string_view first, std::string_view second) {
    WriteToDescriptor(first);
    WriteToDescriptor(second);
}

}  // namespace

void EnlargeOutputPipe() {}

std::optional<std::uint64_t> SendFileToOutput(const InputFile&, std::uint64_t, std::uint64_t, std::uint64_t) {
    return std::nullopt;  // the caller copies, into standard output or a sink alike
}

#else

namespace {

constexpr std::size_t kPipeSize = std::size_t{1} << 20;  // what an unprivileged process may ask for

bool OutputIsPipe() {
    struct stat status {};
    return fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode);
}

// After a failed call: true when it is worth calling again.
bool MayRetry() {
    return errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom(STDOUT_FILENO));
}

// Lets one call move a whole chunk: a pipe holds 64 KiB unless enlarged.
void EnlargePipe(std::uint64_t chunk) {
#ifdef F_SETPIPE_SZ
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(std::min<std::uint64_t>(chunk, kMaxCall)));
#else
    (void)chunk;
#endif
}

void WriteToDescriptor(std::string_view bytes) {
    while (!bytes.empty() && !outputFailed) {
        const ssize_t wrote = write(STDOUT_FILENO, bytes.data(), std::min(bytes.size(), kMaxCall));
        if (wrote > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
        } else if (wrote == 0 || !MayRetry()) {
            outputFailed = true;
        }
    }
}

// Both pieces with writev, as one write where the descriptor takes it all.
void WriteToDescriptor(std::string_view first, std::string_view second) {
    while (!first.empty() && !outputFailed) {
        const std::size_t fromFirst = std::min(first.size(), kMaxCall);
        iovec pieces[2] = {{const_cast<char*>(first.data()), fromFirst},
                           {const_cast<char*>(second.data()), std::min(second.size(), kMaxCall - fromFirst)}};
        const ssize_t wrote = writev(STDOUT_FILENO, pieces, 2);
        if (wrote > 0) {
            const auto done = static_cast<std::size_t>(wrote);
            const std::size_t doneOfFirst = std::min(done, first.size());
            first.remove_prefix(doneOfFirst);
            second.remove_prefix(done - doneOfFirst);
        } else if (wrote == 0 || !MayRetry()) {
            outputFailed = true;
        }
    }
    WriteToDescriptor(second);
}

}  // namespace

bool WaitForRoom(int fd, int timeoutMilliseconds, bool* readable) {
    pollfd output{fd, static_cast<short>(POLLOUT | (readable != nullptr ? POLLIN : 0)), 0};
    while (true) {
        const int ready = poll(&output, 1, timeoutMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return false;
        if (readable != nullptr) *readable = (output.revents & POLLIN) != 0;
        return (output.revents & POLLOUT) != 0 || (readable != nullptr && *readable);
    }
}

void SetBinaryOutput() {}

void EnlargeOutputPipe() {
    if (sink == nullptr && OutputIsPipe()) EnlargePipe(kPipeSize);
}

std::optional<std::uint64_t> SendFileToOutput(const InputFile& file, std::uint64_t from, std::uint64_t size,
                                              std::uint64_t chunk) {
    // A sink takes bytes, not descriptors, and an origin's object has no
    // descriptor: the caller copies.
    if (sink != nullptr || file.descriptor() < 0) return std::nullopt;
    if (outputFailed) return 0;
    outputWritten = true;
    const bool pipe = OutputIsPipe();
    if (from > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    auto offset = static_cast<off_t>(from);
    std::uint64_t sent = 0;
    while (sent < size) {
        const auto ask = static_cast<std::size_t>(std::min({size - sent, chunk, std::uint64_t{kMaxCall}}));
        const ssize_t moved = pipe ? splice(file.descriptor(), &offset, STDOUT_FILENO, nullptr, ask, SPLICE_F_MORE)
                                   : sendfile(STDOUT_FILENO, file.descriptor(), &offset, ask);
        if (moved > 0) {
            sent += static_cast<std::uint64_t>(moved);
            continue;
        }
        if (moved == 0) break;  // the file ended early: it shrank
        // Before the first byte, a failure may only mean that the kernel
        // cannot copy to this kind of output: the caller copies instead.
        if (sent == 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        if (!MayRetry()) {
            outputFailed = true;
            break;
        }
    }
    return sent;
}

#endif
