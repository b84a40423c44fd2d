#include "platform_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace {

// One system call moves at most this much, well inside every size type.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

#ifndef _WIN32
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPipeSize = std::size_t{1} << 20;  // what an unprivileged process may ask for

bool OutputIsPipe() {
    struct stat status {};
    return fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode);
}

// A web server may hand over a non-blocking pipe; the kernel's copies then
// wait here for room instead of failing.
bool WaitForRoom() {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return poll(&output, 1, -1) == 1 && (output.revents & POLLOUT) != 0;
}

// Lets one call move a whole chunk: a pipe holds 64 KiB unless enlarged.
// Failing to enlarge it costs only speed.
void EnlargePipe(std::uint64_t chunk) {
#ifdef F_SETPIPE_SZ
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(std::min<std::uint64_t>(chunk, kMaxCall)));
#else
    (void)chunk;
#endif
}
#endif

}  // namespace

#ifdef _WIN32

InputFile::InputFile(const char* path) : descriptor_(_open(path, _O_RDONLY | _O_BINARY)) {}

InputFile::~InputFile() {
    if (descriptor_ >= 0) _close(descriptor_);
}

bool InputFile::IsRegular() const {
    struct _stati64 status {};
    return _fstati64(descriptor_, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}

std::optional<std::uint64_t> InputFile::Size() const {
    const long long end = _lseeki64(descriptor_, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

// The C runtime has no positioned read: seek, then read.
std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<char> out) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        _lseeki64(descriptor_, static_cast<long long>(offset), SEEK_SET) < 0) {
        return 0;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const auto ask = static_cast<unsigned>(std::min<std::size_t>(out.size() - done, kMaxCall));
        const int got = _read(descriptor_, out.data() + done, ask);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            hadError_ = true;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::optional<std::uint64_t> InputFile::SendToOutput(std::uint64_t, std::uint64_t) { return std::nullopt; }

void EnlargeOutputPipe() {}

PageBuffer::PageBuffer(std::uint64_t size) {
    if (size >= SIZE_MAX) return;
    data_ = static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 1, 1));
    if (data_ != nullptr) size_ = static_cast<std::size_t>(size);
}

PageBuffer::~PageBuffer() { std::free(data_); }

void PageBuffer::WriteToOutput() { std::fwrite(data_, 1, size_, stdout); }

#else

InputFile::InputFile(const char* path) : descriptor_(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}

InputFile::~InputFile() {
    if (descriptor_ >= 0) close(descriptor_);
}

bool InputFile::IsRegular() const {
    struct stat status {};
    return fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::uint64_t> InputFile::Size() const {
    const off_t end = lseek(descriptor_, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        if (at > static_cast<std::uint64_t>(INT64_MAX)) break;
        const ssize_t got = pread(descriptor_, out.data() + done, std::min(out.size() - done, kMaxCall),
                                  static_cast<off_t>(at));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            hadError_ = true;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::optional<std::uint64_t> InputFile::SendToOutput(std::uint64_t size, std::uint64_t chunk) {
    std::fflush(stdout);
    const bool pipe = OutputIsPipe();
    if (pipe) EnlargePipe(chunk);
    off_t offset = 0;
    std::uint64_t sent = 0;
    while (sent < size) {
        const auto ask = static_cast<std::size_t>(std::min({size - sent, chunk, std::uint64_t{kMaxCall}}));
        const ssize_t moved = pipe ? splice(descriptor_, &offset, STDOUT_FILENO, nullptr, ask, SPLICE_F_MORE)
                                   : sendfile(STDOUT_FILENO, descriptor_, &offset, ask);
        if (moved > 0) {
            sent += static_cast<std::uint64_t>(moved);
            continue;
        }
        if (moved == 0) break;  // the file ended early: it shrank
        if (errno == EINTR) continue;
        if (errno == EAGAIN && WaitForRoom()) continue;
        // Before the first byte, any failure leaves the copy to the caller.
        if (sent == 0) return std::nullopt;
        break;
    }
    return sent;
}

void EnlargeOutputPipe() {
    if (OutputIsPipe()) EnlargePipe(kPipeSize);
}

// Anonymous pages come zero-filled and belong to this buffer alone; a
// malloc block could share its pages with blocks that change later.
PageBuffer::PageBuffer(std::uint64_t size) {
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
    if (data_ != nullptr) munmap(data_, mapped_);
}

void PageBuffer::WriteToOutput() {
    std::fflush(stdout);
    std::size_t done = 0;
    if (OutputIsPipe()) {
        EnlargePipe(kPipeSize);
        while (done < size_) {
            iovec piece{data_ + done, std::min(size_ - done, kMaxCall)};
            const ssize_t moved = vmsplice(STDOUT_FILENO, &piece, 1, 0);
            if (moved > 0) {
                done += static_cast<std::size_t>(moved);
                continue;
            }
            if (moved < 0 && errno == EINTR) continue;
            if (moved < 0 && errno == EAGAIN && WaitForRoom()) continue;
            break;  // the rest goes the ordinary way
        }
    }
    std::fwrite(data_ + done, 1, size_ - done, stdout);
}

#endif
