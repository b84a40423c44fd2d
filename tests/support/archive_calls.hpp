// What a traced program did with an archive's descriptor, read from
// strace's output (strace -e trace=file,desc,memory -o FILE): for the test
// that a revisit's 304 reads nothing of the archive.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fixture {

// The calls the strace would trace to see any reading of a file: its
// opening, status, reads, mappings and the kernel's copies.
inline constexpr const char* kArchiveCallsTraced = "trace=file,desc,memory";

// For each time `archive` was opened, the name of every call that took the
// descriptor, from the openat that returned it to its close, in order. The
// argument that names the file is the fifth of mmap, the second of
// sendfile (its source) and the first of every other call.
inline std::vector<std::vector<std::string>> CallsOnArchive(const std::string& trace, const std::string& archive) {
    static const std::regex call("^(?:[0-9]+ +)?([a-z0-9_]+)\\((.*)$");
    static const std::regex around("^ +|\\).*$");
    std::vector<std::vector<std::string>> opens;
    std::string descriptor;  // while the archive is open
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, call)) continue;
        const std::string name = match[1], rest = match[2];
        if (descriptor.empty()) {
            const std::size_t result = line.rfind(") = ");
            if (name == "openat" && rest.find("\"" + archive + "\"") != std::string::npos &&
                result != std::string::npos && line.compare(result + 4, 1, "-") != 0) {
                descriptor = line.substr(result + 4);
                opens.push_back({name});
            }
            continue;
        }
        std::vector<std::string> arguments;
        std::istringstream split(rest);
        for (std::string argument; std::getline(split, argument, ',');) arguments.push_back(argument);
        const std::size_t at = name == "mmap" ? 4 : name == "sendfile" ? 1 : 0;
        if (arguments.size() <= at || std::regex_replace(arguments[at], around, "") != descriptor) continue;
        opens.back().push_back(name);
        if (name == "close") descriptor.clear();
    }
    return opens;
}

// Whether the descriptor was only opened, its status taken and closed.
inline bool OnlyOpenedAndStatted(const std::vector<std::string>& calls) {
    if (calls.empty() || calls.back() != "close") return false;
    for (const std::string& name : calls) {
        if (name != "openat" && name != "newfstatat" && name != "fstat" && name != "statx" && name != "close") {
            return false;
        }
    }
    return true;
}

}  // namespace fixture
