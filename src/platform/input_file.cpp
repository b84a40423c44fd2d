#include "platform/input_file.hpp"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// One system call moves at most this much, well inside every size type.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

}  // namespace

bool InputFile::Prefetch(std::uint64_t offset, std::uint64_t size) const {
    return origin_ == nullptr || origin_->Prefetch(offset, size);
}

void InputFile::Expect(std::uint64_t offset, std::uint64_t size) const {
    if (origin_ != nullptr) origin_->Expect(offset, size);
}

InputFile::InputFile(InputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      origin_(std::exchange(other.origin_, nullptr)),
      openError_(other.openError_),
      openedAs_(other.openedAs_),
      lookedAtPath_(std::move(other.lookedAtPath_)) {
    other.lookedAtPath_.clear();
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        InputFile gone(std::move(*this));
        descriptor_ = std::exchange(other.descriptor_, -1);
        origin_ = std::exchange(other.origin_, nullptr);
        openError_ = other.openError_;
        openedAs_ = other.openedAs_;
        lookedAtPath_ = std::move(other.lookedAtPath_);
        other.lookedAtPath_.clear();
    }
    return *this;
}

#ifdef _WIN32

InputFile::InputFile(const char* path) : descriptor_(_open(path, _O_RDONLY | _O_BINARY)) {
    if (descriptor_ < 0) openError_ = errno;
    // The runtime refuses to open a folder with EACCES: it is no regular
    // file, not a file the server may not read.
    struct _stati64 named {};
    if (descriptor_ < 0 && openError_ == EACCES && _stati64(path, &named) == 0 && (named.st_mode & _S_IFMT) == _S_IFDIR) {
        openError_ = 0;
    }
    struct _stati64 status {};
    if (descriptor_ >= 0 && (_fstati64(descriptor_, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG)) {
        _close(std::exchange(descriptor_, -1));
    }
    if (descriptor_ >= 0) openedAs_ = Identity();
}

InputFile::~InputFile() {
    if (descriptor_ >= 0) _close(descriptor_);
}

// Only the resident mode looks before it opens, and it has no Windows form.
std::optional<InputFile> InputFile::LookedAt(const char*) { return std::nullopt; }

void InputFile::OpenLookedAt() const { lookedAtPath_.clear(); }

// The runtime's stat has neither an inode nor a time finer than a second:
// the volume, the file index and the last write time (in 100 ns steps since
// 1601) come from the handle itself.
std::optional<FileIdentity> InputFile::Identity() const {
    if (origin_ != nullptr) return origin_->Identity();
    BY_HANDLE_FILE_INFORMATION info{};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor_));
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return std::nullopt;
    const std::uint64_t written =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns steps since 1601
    const std::int64_t since = static_cast<std::int64_t>(written - kUnixEpoch);
    // The handle tells no change time: the last write stands for it.
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                        since / 10'000'000, static_cast<std::uint32_t>(since % 10'000'000 * 100),
                        since / 10'000'000, static_cast<std::uint32_t>(since % 10'000'000 * 100)};
}

// Identity() asks the handle each time.
std::optional<FileIdentity> InputFile::IdentityNow() const { return Identity(); }

std::optional<std::uint64_t> InputFile::Size() const {
    if (origin_ != nullptr) return origin_->size();
    OpenIfLookedAt();
    const long long end = _lseeki64(descriptor_, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

// The C runtime has no positioned read: seek, then read.
std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<char> out) const {
    if (origin_ != nullptr) return origin_->ReadAt(offset, out);
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        _lseeki64(descriptor_, static_cast<long long>(offset), SEEK_SET) < 0) {
        return 0;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const auto ask = static_cast<unsigned>(std::min<std::size_t>(out.size() - done, kMaxCall));
        const int got = _read(descriptor_, out.data() + done, ask);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

FileMapping::FileMapping(const InputFile&, std::uint64_t, std::uint64_t) {}

FileMapping::~FileMapping() = default;

#else

namespace {

FileIdentity IdentityOf(const struct stat& status) {
    return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                        .inode = static_cast<std::uint64_t>(status.st_ino),
                        .size = static_cast<std::uint64_t>(status.st_size),
                        .modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        .modifiedNanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec),
                        .changedSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
                        .changedNanoseconds = static_cast<std::uint32_t>(status.st_ctim.tv_nsec)};
}

}  // namespace

// O_NONBLOCK makes the open of a FIFO return at once instead of waiting for
// a writer; the type is then checked on the descriptor itself, so what is
// read is what was checked.
InputFile::InputFile(const char* path) : descriptor_(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
    if (descriptor_ < 0) openError_ = errno;
    struct stat status {};
    if (descriptor_ >= 0 && (fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(std::exchange(descriptor_, -1));
    }
    if (descriptor_ >= 0) openedAs_ = IdentityOf(status);
}

InputFile::~InputFile() {
    if (descriptor_ >= 0) close(descriptor_);
}

std::optional<InputFile> InputFile::LookedAt(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    InputFile file;
    file.openedAs_ = IdentityOf(status);
    file.lookedAtPath_ = path;
    return file;
}

// Opened as the constructor opens a path; what is read must be the version
// that was looked at, which the caller's answer was chosen by.
void InputFile::OpenLookedAt() const {
    const std::string path = std::move(lookedAtPath_);
    lookedAtPath_.clear();
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || !(IdentityOf(status) == openedAs_)) {
        close(descriptor);
        return;
    }
    descriptor_ = descriptor;
}

std::optional<FileIdentity> InputFile::Identity() const {
    if (origin_ != nullptr) return origin_->Identity();
    if (openedAs_) return openedAs_;
    struct stat status {};
    if (fstat(descriptor_, &status) != 0) return std::nullopt;
    return IdentityOf(status);
}

std::optional<FileIdentity> InputFile::IdentityNow() const {
    if (origin_ != nullptr) return openedAs_ ? origin_->KeptIdentity() : origin_->Identity();
    OpenIfLookedAt();
    struct stat status {};
    if (descriptor_ < 0 || fstat(descriptor_, &status) != 0) return std::nullopt;
    return IdentityOf(status);
}

std::optional<std::uint64_t> InputFile::Size() const {
    if (origin_ != nullptr) return origin_->size();
    if (openedAs_) return openedAs_->size;
    const off_t end = lseek(descriptor_, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<char> out) const {
    if (origin_ != nullptr) return origin_->ReadAt(offset, out);
    OpenIfLookedAt();
    if (descriptor_ < 0) return 0;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        if (at < offset || at > static_cast<std::uint64_t>(INT64_MAX)) break;
        const ssize_t got = pread(descriptor_, out.data() + done, std::min(out.size() - done, kMaxCall),
                                  static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

FileMapping::FileMapping(const InputFile& file, std::uint64_t offset, std::uint64_t size) {
    if (file.descriptor() < 0) return;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset / page * page;
    const std::uint64_t skip = offset - start;
    if (size == 0 || size > SIZE_MAX - skip || start > static_cast<std::uint64_t>(INT64_MAX)) return;
    const auto length = static_cast<std::size_t>(skip + size);
    void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.descriptor(), static_cast<off_t>(start));
    if (base == MAP_FAILED) return;
    // Read once, front to back.
    madvise(base, length, MADV_SEQUENTIAL);
    base_ = base;
    mapped_ = length;
    skip_ = static_cast<std::size_t>(skip);
    size_ = static_cast<std::size_t>(size);
}

FileMapping::~FileMapping() {
    if (base_ != nullptr) munmap(base_, mapped_);
}

#endif
