// Runs the built program as a web server would: a fresh process with an
// exact environment list, standard output captured byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

struct Run {
    std::string out;
    std::string err;
    int exitStatus = -1;   // -1 when the process did not exit normally
    int signal = 0;        // the signal that ended it, if any
    long maxRssKiB = 0;    // peak resident memory of the child
    std::uint64_t outSize = 0;  // bytes written to standard output, kept or not
    bool timedOut = false;      // killed for running past its time limit
    std::uint64_t inputWritten = 0;  // bytes of RunOptions::input the child's pipe took
    std::chrono::milliseconds took{0};  // from start to exit
    bool stopped = false;       // killed once it had written RunOptions::stopAfter bytes
};

struct RunOptions {
    std::optional<std::uint64_t> addressSpaceLimit;  // RLIMIT_AS for the child, in bytes
    // Standard output beyond this many bytes is counted (and shown to
    // onOutput) but not kept, so a test can take a response of any size.
    std::optional<std::size_t> keepOutput;
    // Ends the child (SIGKILL, by its id) once this many bytes of standard
    // output have come: for how an answer starts, without waiting for all of
    // a large one.
    std::optional<std::uint64_t> stopAfter;
    // Sees each piece of standard output as it arrives, while the child
    // runs (and waits, once the pipe is full).
    std::function<void(std::string_view)> onOutput;
    // What standard output is: a web server hands over a pipe or a socket,
    // a shell may redirect it to a regular file (read back once the child
    // has ended, and shown to onOutput whole).
    enum class Output { Pipe, Socket, File } output = Output::Pipe;
    // Standard output opened for appending, as a shell's >> does; the
    // kernel's file-to-file copy refuses such a descriptor (not a pipe's).
    bool append = false;
    // Standard output without blocking, as some servers hand it over: a
    // write into a full pipe then fails with EAGAIN instead of waiting.
    bool nonBlocking = false;
    // Standard input: a pipe that these bytes are written to while the
    // child runs, as a web server hands over a request's body (/dev/null
    // when absent). Its end is closed once all is written, or once the child
    // takes no more (then `inputWritten` says how much it took).
    std::optional<std::string> input;
    // The pipe stays open after `input`, until the child has ended: a client
    // that stops sending before the body is whole.
    bool holdInputOpen = false;
    // How long the run may take before it is killed and the test fails with
    // what it wrote so far: kDefaultTimeLimit unless set. Either is
    // multiplied by TimeScale().
    std::optional<std::chrono::milliseconds> timeLimit;
    // Runs this command instead of the runner and the program; for the
    // runner's own tests.
    std::vector<std::string> command;
};

// Long enough for any single request of the tests on a busy machine; a
// program that blocks (on a FIFO, on a full pipe nobody reads) still fails
// its test soon.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{20'000};

// What every time limit is multiplied by: ZIPCGI_TIME_SCALE (a whole number)
// when set, else 10 under a runner (valgrind, wine), else 1.
double TimeScale();

// The program is build/zipcgi unless ZIPCGI_BIN names another; ZIPCGI_RUNNER
// (words separated by spaces; the first is looked up in PATH) is put in front
// of it, for example an emulator. A run that passes its time limit is killed
// and fails the current test, showing its output so far. A run in which the
// runner says it could not start the program (ZIPCGI_RUNNER_START_FAILURE
// matches its standard error; it wrote nothing and exited non-zero) is
// started once more, and the test's output says so.
Run RunZipcgi(const std::vector<std::string>& environment, const RunOptions& options = {});

// The program file itself: ZIPCGI_BIN, else build/zipcgi.
std::string ProgramFile();

// True when the program runs as a Windows program (ZIPCGI_PATH_STYLE=windows),
// so that it is given paths as IIS spells them.
bool WindowsPathStyle();

// A path as the program should be given it in PATH_TRANSLATED.
// ZIPCGI_PATH_STYLE=windows turns /a/b.zip into Z:\a\b.zip.
std::string ProgramPath(const std::filesystem::path& path);

// Checks that the Date line has the expected form and replaces its value by
// "DATE", so a whole response can be compared with a literal.
std::string WithoutDate(const std::string& response);

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace fixture
