// Runs the built program as a web server would: a fresh process with an
// exact environment list, standard output captured byte for byte.
#pragma once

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
};

struct RunOptions {
    std::optional<std::uint64_t> addressSpaceLimit;  // RLIMIT_AS for the child, in bytes
    // Standard output beyond this many bytes is counted (and shown to
    // onOutput) but not kept, so a test can take a response of any size.
    std::optional<std::size_t> keepOutput;
    // Sees each piece of standard output as it arrives, while the child
    // runs (and waits, once the pipe is full).
    std::function<void(std::string_view)> onOutput;
    // What standard output is: a web server hands over a pipe or a socket,
    // a shell may redirect it to a regular file (read back once the child
    // has ended, and shown to onOutput whole).
    enum class Output { Pipe, Socket, File } output = Output::Pipe;
};

// The program is build/zipcgi unless ZIPCGI_BIN names another; ZIPCGI_RUNNER
// (words separated by spaces) is put in front of it, for example an emulator.
Run RunZipcgi(const std::vector<std::string>& environment, const RunOptions& options = {});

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
