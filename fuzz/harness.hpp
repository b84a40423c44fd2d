// What both fuzz targets share: the program's whole run for one crafted
// environment, with standard output captured in memory, and the check that
// its answer is complete. A failed check aborts, so libFuzzer keeps the
// input as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "responses.hpp"

namespace harness {

// Sends standard output to an in-memory file for the rest of the process.
void CaptureStandardOutput();

// What a run wrote to standard output: its first kKeptOutput bytes (a body
// can be as large as a record claims) and its size.
inline constexpr std::size_t kKeptOutput = 16u << 20;
struct Output {
    std::string head;
    std::uint64_t size = 0;
};

// Runs the program's request for `environment` (NAME=value strings).
Output RunRequestCaptured(const std::vector<std::string>& environment);

// A folder of its own for the target's files, made once.
const std::string& WorkFolder();

[[noreturn]] inline void Fail(const std::string& what, const std::string& output) {
    std::fprintf(stderr, "\n==== check failed: %s\n---- output (first 2000 bytes):\n%s\n", what.c_str(),
                 output.substr(0, 2000).c_str());
    std::abort();
}

// Parses the output as the answer to `request`, or fails.
inline fixture::Response Checked(const Output& output, const fixture::RequestShape& request) {
    std::string problem;
    auto response = fixture::ParseResponse(output.head, request, problem, output.size);
    if (!response) Fail("incomplete or malformed response: " + problem, output.head);
    return *response;
}

}  // namespace harness
