#include "harness.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <thread>

#include "platform/output.hpp"
#include "dispatch.hpp"

namespace harness {

void CaptureStandardOutput() {
    const int memory = memfd_create("zipcgi-fuzz-stdout", 0);
    if (memory < 0 || dup2(memory, STDOUT_FILENO) < 0) {
        std::perror("capturing standard output");
        std::exit(1);
    }
    close(memory);
}

Output RunRequestCaptured(const std::vector<std::string>& environment) {
    std::vector<const char*> pointers;
    for (const std::string& variable : environment) pointers.push_back(variable.c_str());
    pointers.push_back(nullptr);
    // On a thread of its own: the program confines the thread that answers
    // (seccomp filters bind a thread and those it starts, not the process),
    // so each run answers under the filter as the program does, while
    // libFuzzer's thread stays free to write its corpus and crash files. A
    // sanitizer report inside the run is printed from the confined thread,
    // which can no longer create libFuzzer's crash file: the input is then
    // kept as the run's own files below (scripts/fuzz saves them).
    // An answer that the last run abandoned must not silence this one.
    SetOutputSink(nullptr);
    std::thread run([&pointers] {
        // Each run is a request of its own, as a server's are: an answer
        // abandoned before must not silence this one.
        SetOutputSink(nullptr);
        try {
            RunRequest(pointers.data());
        } catch (const std::exception&) {
            // As in main(): whatever was written stays written.
        }
        std::fflush(stdout);
    });
    run.join();

    Output output;
    const off_t size = lseek(STDOUT_FILENO, 0, SEEK_END);
    if (size < 0) Fail("cannot take the output's size", "");
    output.size = static_cast<std::uint64_t>(size);
    output.head.resize(std::min<std::uint64_t>(output.size, kKeptOutput));
    if (pread(STDOUT_FILENO, output.head.data(), output.head.size(), 0) != static_cast<ssize_t>(output.head.size())) {
        Fail("cannot read back the output", "");
    }
    // Empty again for the next run.
    if (ftruncate(STDOUT_FILENO, 0) != 0 || std::fseek(stdout, 0, SEEK_SET) != 0) {
        Fail("cannot reset the output", "");
    }
    return output;
}

const std::string& WorkFolder() {
    // Never destroyed: the handler that removes it runs after static
    // destructors may have run.
    static const std::string* const folder = [] {
        const char* temp = std::getenv("TMPDIR");
        std::string pattern = std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/zipcgi-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(WorkFolder(), ignored);
        });
        return new std::string(pattern);
    }();
    return *folder;
}

}  // namespace harness
