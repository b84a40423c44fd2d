// A shell command's standard output, for the tests that hold the program's
// answers against another reader (Python's zipfile, 7-Zip, a checker).
#pragma once

#include <cstdio>
#include <string>

namespace fixture {

struct CommandResult {
    bool ran = false;  // the shell could be started
    int status = -1;   // pclose's status: 0 when the command succeeded
    std::string out;   // its standard output, whole
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    result.ran = true;
    char piece[65536];
    while (const std::size_t got = std::fread(piece, 1, sizeof piece, pipe)) result.out.append(piece, got);
    result.status = pclose(pipe);
    return result;
}

}  // namespace fixture
