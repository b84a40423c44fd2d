// The program as a server runs it is confined while it answers: caught while
// it waits to write a large entry into a pipe that is not read yet.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/sandbox.hpp"
#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::RandomBytes;

// The fields of /proc/PID/status that tell its seccomp mode.
std::string SeccompStatus(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string fields;
    while (std::getline(status, line)) {
        if (line.starts_with("Seccomp:") || line.starts_with("NoNewPrivs:")) fields += line + "\n";
    }
    return fields;
}

// The children of this thread (the runner forks from it): the program.
std::vector<pid_t> Children() {
    std::ifstream list("/proc/self/task/" + std::to_string(gettid()) + "/children");
    std::vector<pid_t> children;
    for (pid_t pid; list >> pid;) children.push_back(pid);
    return children;
}

class Confinement : public fixture::ProgramTest {};

TEST_F(Confinement, ProgramAnswersUnderTheFilter) {
    if (!ConfinementBuiltIn()) GTEST_SKIP() << "built without the seccomp filter";
    // Far more than the pipe holds, so the program is still writing when
    // the first bytes arrive.
    const std::string body = RandomBytes(16u << 20, 7);
    const auto path = Archive("t.zip", AssembleZip({MakeStored("big.bin", body)}));

    std::vector<std::string> seen;
    fixture::RunOptions options;
    options.keepOutput = 0;
    options.onOutput = [&](std::string_view) {
        if (!seen.empty()) return;
        const std::vector<pid_t> children = Children();
        seen.push_back(children.size() == 1 ? SeccompStatus(children[0]) : "children: " + std::to_string(children.size()));
    };
    const fixture::Run run = Request(RequestFor(path, "1big.bin"), options);

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "NoNewPrivs:\t1\nSeccomp:\t2\n");
    EXPECT_GT(run.outSize, body.size());
}

}  // namespace
