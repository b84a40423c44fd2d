// Reading the archive file and moving its bytes to standard output: the
// kernel's shortcuts where POSIX has them, plain reads and writes elsewhere.
// Every difference between the systems stays in platform_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// A file opened read-only by its path; closed exactly once, when it goes.
class InputFile {
public:
    // Opens `path` without waiting (a FIFO would block); IsOpen() tells
    // whether that worked.
    explicit InputFile(const char* path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool IsOpen() const { return descriptor_ >= 0; }

    // A regular file: its bytes stay at their offsets and its size is its
    // length, so it can be read at any offset.
    bool IsRegular() const;

    // The offset of its end, as seeking there tells it; absent on failure.
    std::optional<std::uint64_t> Size() const;

    // Reads into `out` from `offset`: all of it, or fewer bytes only at the
    // end of the file or on a read error (which HadError() then reports).
    std::size_t ReadAt(std::uint64_t offset, std::span<char> out);
    bool HadError() const { return hadError_; }

    // Sends `size` bytes from offset 0 to standard output by the kernel's
    // copy (splice into a pipe, sendfile elsewhere), at most `chunk` bytes a
    // call, stopping early at the end of the file. Whatever stdio holds is
    // flushed first. Answers how many bytes went out, or absent when the
    // kernel cannot copy to this output; nothing has been sent then.
    std::optional<std::uint64_t> SendToOutput(std::uint64_t size, std::uint64_t chunk);

private:
    int descriptor_ = -1;
    bool hadError_ = false;
};

// When standard output is a pipe, lets it hold 1 MiB instead of 64 KiB, so
// that a long answer needs fewer rounds between writer and reader. Failing
// to do so costs only speed.
void EnlargeOutputPipe();

// Zero-filled memory on pages of its own, for an entry's data; released
// when it goes. Nothing but its owner ever writes to these pages, so on
// POSIX they can be handed to a pipe as they are instead of being copied.
class PageBuffer {
public:
    // IsValid() is false when the memory cannot be had.
    explicit PageBuffer(std::uint64_t size);
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    bool IsValid() const { return data_ != nullptr; }
    std::span<char> bytes() const { return {data_, size_}; }

    // Writes the bytes to standard output after whatever stdio holds. Into
    // a pipe the pages themselves are handed over (vmsplice), so they must
    // not change any more: call it last.
    void WriteToOutput();

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // pages taken, at least one
};
