// The archive file, opened once by its path and read at offsets; or the
// archive as an object at an HTTP origin, read at offsets by range requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// What tells one version of a file from another: where it lives, how long
// it is and when it was last written (to the nanosecond where the system
// keeps that).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;  // since the epoch
    std::uint32_t modifiedNanoseconds = 0;
    // The inode's last change (a rewrite, a rename onto it, a touch back in
    // time): what the resident mode's kept directories are checked by too.
    // Not in the entity tags, which stay as they were.
    std::int64_t changedSeconds = 0;
    std::uint32_t changedNanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
};

// An archive kept elsewhere (an HTTP origin's object), read at offsets as
// a file is. Its reader is above this folder: this is all a file needs of it.
class RemoteObject {
public:
    virtual ~RemoteObject() = default;
    // The hints of InputFile::Prefetch and Expect.
    virtual bool Prefetch(std::uint64_t offset, std::uint64_t size) = 0;
    virtual void Expect(std::uint64_t offset, std::uint64_t size) = 0;
    // As InputFile::ReadAt.
    virtual std::size_t ReadAt(std::uint64_t offset, std::span<char> out) = 0;
    virtual std::uint64_t size() const = 0;
    // Its validators as a file's identity.
    virtual FileIdentity Identity() const = 0;
    // What the resident mode's kept directory indexes know it by; absent
    // when nothing is kept for it.
    virtual std::optional<FileIdentity> KeptIdentity() const { return std::nullopt; }
};

class InputFile {
public:
    // Opens `path` read-only without ever waiting: a FIFO or a device named
    // like an archive must not hold the request. Only a regular file is kept
    // open; anything else leaves IsOpen() false.
    explicit InputFile(const char* path);
    // The object at an origin, opened already (OriginObject::Open), which
    // must outlive this. It has no descriptor: what needs one (a mapping,
    // the kernel's copy) reads in pieces instead.
    explicit InputFile(RemoteObject& origin) : origin_(&origin), openedAs_(origin.KeptIdentity()) {}
    // The regular file at `path` looked at (one stat) but not opened: what
    // the resident mode needs to tell that a kept directory index still
    // describes it, at a third of the calls of an open. IsOpen() is true.
    // A read, or anything else that needs the descriptor, opens it then,
    // and finds nothing to read (as a failed read) unless the file opened
    // is the one looked at. Absent when there is no regular file there (or
    // on a system without it): the caller opens it as usual, and learns why.
    static std::optional<InputFile> LookedAt(const char* path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;

    bool IsOpen() const { return descriptor_ >= 0 || origin_ != nullptr || !lookedAtPath_.empty(); }
    // Why it is not open: the open's errno, or 0 when something that is not
    // a regular file was opened (and closed again).
    int openError() const { return openError_; }
    int descriptor() const {
        OpenIfLookedAt();
        return descriptor_;
    }

    // The offset of its end, as seeking there tells it (where the file was
    // looked at when it was opened: its size then); absent on failure.
    std::optional<std::uint64_t> Size() const;

    // Its identity as the open descriptor tells it (as it was when opened,
    // where it was looked at then); absent on failure.
    std::optional<FileIdentity> Identity() const;
    // Its identity as the open's own check of its type saw it, at no cost.
    const std::optional<FileIdentity>& IdentityAtOpen() const { return openedAs_; }
    // Its identity as the descriptor tells it now (one more fstat): what
    // tells whether the file changed since it was opened.
    std::optional<FileIdentity> IdentityNow() const;

    // Reads into `out` from `offset`: all of it, or fewer bytes only at the
    // end of the file or on a read error.
    std::size_t ReadAt(std::uint64_t offset, std::span<char> out) const;

    // Hints for an origin, which reads in as few requests as it is told
    // how: the stretch [offset, offset + size) is read now, whole (the
    // directory); the next read there goes no further than its end (an
    // entry). A file on disk needs neither. Prefetch is false when the
    // origin failed.
    bool Prefetch(std::uint64_t offset, std::uint64_t size) const;
    void Expect(std::uint64_t offset, std::uint64_t size) const;
    RemoteObject* origin() const { return origin_; }

private:
    InputFile() = default;
    // A file that LookedAt gave is opened now, once, and kept only if it is
    // still the file looked at.
    void OpenIfLookedAt() const {
        if (!lookedAtPath_.empty()) OpenLookedAt();
    }
    void OpenLookedAt() const;

    mutable int descriptor_ = -1;
    RemoteObject* origin_ = nullptr;
    int openError_ = 0;
    // What the descriptor told when the file was opened: each request asks
    // for it more than once, and a resident worker pays for every call.
    std::optional<FileIdentity> openedAs_;
    // The path of a file looked at and not yet opened (LookedAt).
    mutable std::string lookedAtPath_;
};

// Part of the file seen in place, for a decoder that needs all of its input
// at once: the pages are the page cache's, never copied onto the heap, and
// can be dropped again by the kernel at any time. Unmapped when it goes.
class FileMapping {
public:
    // IsValid() is false when the range cannot be mapped (or not on this
    // system); the caller then reads the file in pieces.
    FileMapping(const InputFile& file, std::uint64_t offset, std::uint64_t size);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    bool IsValid() const { return base_ != nullptr; }
    std::span<const unsigned char> bytes() const { return {static_cast<const unsigned char*>(base_) + skip_, size_}; }

private:
    void* base_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t skip_ = 0;  // from the page boundary to the first byte asked for
    std::size_t size_ = 0;
};
