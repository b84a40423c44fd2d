// The runner itself: a program that never ends must fail its test within
// the time limit, not hang the suite, and the failure must show what the
// program had written by then.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>

#include "run_program.hpp"

namespace {

using fixture::RunOptions;
using namespace std::chrono_literals;

// exec puts sleep in the shell's place, so the process that holds the output is the one to be
// killed. The third script closes both outputs first: the stream ends while the process lives on,
// and the limit must still apply.
TEST(RunProgram, RunPastItsTimeLimitIsKilledAndFailsTheTest) {
    const struct {
        const char* what;
        RunOptions::Output output;
        const char* script;
        const char* written;
    } cases[] = {
        {"blocks after a partial answer", RunOptions::Output::Pipe, "printf 'half an answer'; exec /bin/sleep 1000",
         "half an answer"},
        {"same, into a file", RunOptions::Output::File, "printf 'half an answer'; exec /bin/sleep 1000",
         "half an answer"},
        {"closes its output, then blocks", RunOptions::Output::Pipe, "exec >&- 2>&-; exec /bin/sleep 1000", ""},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.command = {"/bin/sh", "-c", c.script};
        options.output = c.output;
        options.timeLimit = 300ms;
        fixture::Run run;
        const auto started = std::chrono::steady_clock::now();
        // The macro passes only if the statement records exactly one non-fatal failure with this
        // text, so the runner's failure does not fail this test. The message gives the limit
        // multiplied by TimeScale, and "half an answer" counts 14 bytes.
        EXPECT_NONFATAL_FAILURE(run = fixture::RunZipcgi({}, options),
                                "ran past its time limit of " + std::to_string(static_cast<long>(300 * fixture::TimeScale())) +
                                    " ms and was killed.\nStandard output so far (" +
                                    std::to_string(std::strlen(c.written)) + " bytes):\n" + c.written + "\n");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(run.timedOut) << c.what;
        EXPECT_EQ(run.signal, SIGKILL) << c.what;
        EXPECT_EQ(run.out, c.written) << c.what;
        // Ten seconds allow for a slow machine and are still far below the 1000 seconds of the
        // sleep.
        EXPECT_LT(took, 300ms * fixture::TimeScale() + 10s) << c.what;
    }
}

TEST(RunProgram, RunWithinItsTimeLimitIsUntouched) {
    RunOptions options;
    // Output ends 0.2 seconds before the process does, so the runner must go on waiting to learn
    // status 3.
    options.command = {"/bin/sh", "-c", "printf done; exec >&-; /bin/sleep 0.2; exit 3"};
    options.timeLimit = 10s;
    const fixture::Run run = fixture::RunZipcgi({}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.out, "done");
}

}  // namespace
