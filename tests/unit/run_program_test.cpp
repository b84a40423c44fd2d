// The runner itself: a program that never ends must fail its test within
// the time limit, not hang the suite, and the failure must show what the
// program had written by then.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "run_program.hpp"

namespace {

using fixture::RunOptions;
using namespace std::chrono_literals;

// Runs small shell scripts through the runner in place of the real program and checks what the
// returned run reports. Time limits come first: a script that outlives its limit must be killed
// and fail the test with its partial output, while one that ends in time keeps its own exit
// status. Then come restarts, where a file gaining one line per start shows how often the runner
// launched the script, and captured standard output shows whether it said so.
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
    // The exec in each script makes the sleep take over the shell's process, so the kill hits the
    // sleeper itself and leaves no child behind holding the output open.
    for (const auto& c : cases) {
        RunOptions options;
        options.command = {"/bin/sh", "-c", c.script};
        options.output = c.output;
        options.timeLimit = 300ms;
        fixture::Run run;
        const auto started = std::chrono::steady_clock::now();
        // The macro swallows the expected failure and fails if there is none. The limit in the
        // message is the scaled one: with a scale of 2 it reads 600 ms.
        EXPECT_NONFATAL_FAILURE(run = fixture::RunZipcgi({}, options),
                                "ran past its time limit of " + std::to_string(static_cast<long>(300 * fixture::TimeScale())) +
                                    " ms and was killed.\nStandard output so far (" +
                                    std::to_string(std::strlen(c.written)) + " bytes):\n" + c.written + "\n");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(run.timedOut) << c.what;
        EXPECT_EQ(run.signal, SIGKILL) << c.what;
        EXPECT_EQ(run.out, c.written) << c.what;
        // The 10 s of slack absorbs a slow machine yet stays far below the 1000 s sleep, so
        // waiting for the script to end by itself cannot pass.
        EXPECT_LT(took, 300ms * fixture::TimeScale() + 10s) << c.what;
    }
}

TEST(RunProgram, RunWithinItsTimeLimitIsUntouched) {
    RunOptions options;
    // Output closes about 0.2 s before the exit, so a runner that took end of output for the end
    // of the program would miss status 3.
    options.command = {"/bin/sh", "-c", "printf done; exec >&-; /bin/sleep 0.2; exit 3"};
    options.timeLimit = 10s;
    const fixture::Run run = fixture::RunZipcgi({}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.out, "done");
}

// A runner that says it could not start the program (as wine sometimes
// does) gets one more start, said in the test's output; a program that
// fails, or a runner that fails twice, is not hidden.
TEST(RunProgram, RunnerThatDidNotStartTheProgramStartsItOnceMore) {
    const fixture::TempDir dir;
    // The ^ matters: "program: runner: could not start" holds the words but does not begin with
    // them, so that case expects a single start.
    ASSERT_EQ(setenv("ZIPCGI_RUNNER_START_FAILURE", "^runner: could not start", 1), 0);
    const std::string tries = (dir / "tries").string();
    // Each start adds a line to `tries`; the script gets the count so far.
    const auto script = [&](const std::string& body) {
        // The line is added before counting, so n is 1 on the first start and 2 on the second,
        // which is when "fails to start once" prints done.
        return "echo >> '" + tries + "'; n=$(wc -l < '" + tries + "'); " + body;
    };
    const std::string cannotStart = "echo 'runner: could not start it' >&2; exit 1";
    const struct {
        const char* what;
        std::string body;
        int starts, exitStatus;
        std::string out;
        bool noted;
    } cases[] = {
        {"fails to start once", script("[ $n -gt 1 ] && { printf done; exit 0; }; " + cannotStart), 2, 0, "done", true},
        {"fails to start twice", script(cannotStart), 2, 1, "", true},
        {"the program fails", script("echo 'zipcgi: broken' >&2; exit 1"), 1, 1, "", false},
        {"the program fails with the words", script("echo 'program: runner: could not start' >&2; exit 1"), 1, 1, "", false},
        {"wrote output first", script("printf half; " + cannotStart), 1, 1, "half", false},
        {"killed by a signal", script("echo 'runner: could not start' >&2; kill -9 $$"), 1, -1, "", false},
    };
    for (const auto& c : cases) {
        // Every case must count from zero; a leftover file would make n start above 1 and skip the
        // first failure.
        std::filesystem::remove(tries);
        RunOptions options;
        options.command = {"/bin/sh", "-c", c.body};
        // Capture ends before the checks below, so their own failure messages still reach the real
        // output.
        testing::internal::CaptureStdout();
        const fixture::Run run = fixture::RunZipcgi({}, options);
        const std::string said = testing::internal::GetCapturedStdout();
        std::ifstream lines(tries);
        const auto starts = std::count(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>(), '\n');
        EXPECT_EQ(starts, c.starts) << c.what;
        EXPECT_EQ(run.exitStatus, c.exitStatus) << c.what;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(said.find("did not start the program") != std::string::npos, c.noted) << c.what << ": " << said;
        if (c.noted) {
            EXPECT_NE(said.find("runner: could not start it"), std::string::npos) << said;
        }
    }
    // The environment belongs to the whole process, so a pattern left set would reach later tests.
    unsetenv("ZIPCGI_RUNNER_START_FAILURE");
}

}  // namespace
