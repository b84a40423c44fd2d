// Standard output, where the whole answer goes, or the sink set for the
// request being answered (a FastCGI request's stream). Everything is written
// straight to the descriptor in program order (no stdio buffer in between),
// so that headers, pages and the kernel's copies never overtake each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

class InputFile;

// One system call moves at most this much, well inside every size type.
inline constexpr std::size_t kMaxCall = std::size_t{1} << 30;

// Somewhere other than standard output that an answer is written to.
class OutputSink {
public:
    // Takes all of `bytes`; false once the answer cannot go on.
    virtual bool Write(std::string_view bytes) = 0;

    // The answer ends here, short of what its header promised: the request
    // must end so that its client sees a broken transfer, not a whole one.
    virtual void Abandon() = 0;

    // A line for the server's error log (FastCGI's FCGI_STDERR stream).
    virtual void LogLine(std::string_view line) = 0;

protected:
    ~OutputSink() = default;
};

// From now on every answer goes to `sink`, or to standard output again when
// it is null. Either way a write that failed before is forgotten, so that
// one request's vanished client does not silence the next one.
void SetOutputSink(OutputSink* sink);

// The output of one answer: where it goes, and whether a write has failed.
// Answers that take turns in one process (the FastCGI mode's event loop)
// each keep their own: this puts `state` in place and gives back the one
// it replaces.
struct OutputState {
    OutputSink* sink = nullptr;
    bool failed = false;
    bool written = false;
};
OutputState ExchangeOutputState(OutputState state);

// Puts standard output into binary mode where the C runtime would otherwise
// translate line ends (Windows); does nothing elsewhere.
void SetBinaryOutput();

// Writes all of `bytes`. A web server may hand over a non-blocking pipe:
// then this waits for room instead of dropping the rest. Once a write has
// failed (the client went away) later writes do nothing.
void WriteOutput(std::string_view bytes);

// Writes `first` and then `second`, in one call where the output allows.
void WriteOutput(std::string_view first, std::string_view second);

// Ends the answer short of what its header promised (the data turned out
// to be damaged): nothing more is written, and a sink drops the request so
// that the client sees the transfer break. In CGI mode the program's exit
// does that: the server sees fewer bytes than Content-Length.
void AbandonAnswer();

// Whether a write has failed (the client went away) or the answer was
// abandoned: nothing more goes out for this answer.
bool OutputFailed();

// Whether anything of the answer was written (or tried) since the output
// was set: an answer that wrote nothing yet may still be made again.
bool OutputWritten();

// One line for the administrator, in the server's error log (standard
// error, or the sink's log stream): "zipcgi: " and `line`.
void WriteLogLine(std::string_view line);
#ifndef _WIN32
// A web server may hand over a non-blocking pipe or socket: then every way
// out waits here for room instead of failing. Waits until `fd` takes bytes,
// or, given `readable`, also until it has bytes to read (then sets it);
// false when the wait failed or `timeoutMilliseconds` passed (-1: no limit).
bool WaitForRoom(int fd, int timeoutMilliseconds = -1, bool* readable = nullptr);
#endif

// printf-style output of one piece, through WriteOutput.
[[gnu::format(printf, 1, 2)]] void WriteFormatted(const char* format, ...);

// When standard output is a pipe (and no sink is set), lets it hold 1 MiB instead of 64 KiB, so
// a long answer needs fewer rounds between writer and reader. Failing to do
// so costs only speed.
void EnlargeOutputPipe();

// Sends `size` bytes of `file` from `offset` by the kernel's copy (splice
// into a pipe, sendfile elsewhere), at most `chunk` bytes a call, stopping
// early at the end of the file. Answers how many bytes went out, or absent
// when the kernel cannot copy to this output (always, into a sink); nothing
// has been sent then.
std::optional<std::uint64_t> SendFileToOutput(const InputFile& file, std::uint64_t offset, std::uint64_t size,
                                              std::uint64_t chunk);

