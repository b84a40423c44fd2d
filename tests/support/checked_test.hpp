// A fixture for requests whose exact answer a test cannot know in advance:
// each run must end normally and give one complete answer of a form the
// request may get, which the test then inspects.
#pragma once

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "program_test.hpp"
#include "responses.hpp"

namespace fixture {

class CheckedTest : public ProgramTest {
protected:
    // A hostile record may claim gigabytes; the program is then meant to
    // find no memory for it. The plain build is held to this much address
    // space; the sanitized build cannot be (ASan reserves far more for
    // itself), nor a runner such as valgrind, and there such an entry may be
    // sent, gigabytes of zeros.
    static constexpr std::uint64_t kAddressSpace = 1ull << 30;

    static bool MemoryIsCapped() {
#ifdef ZIPCGI_SANITIZED
        return false;
#else
        const char* runner = std::getenv("ZIPCGI_RUNNER");
        return runner == nullptr || *runner == '\0';
#endif
    }

    static RunOptions Capped() {
        RunOptions options;
        if (MemoryIsCapped()) options.addressSpaceLimit = kAddressSpace;
        options.keepOutput = 64u << 20;
        return options;
    }

    // The sanitized build's allocator says when it refuses an allocation;
    // that refusal is the expected answer to a huge claim, not a fault.
    static std::string WithoutAllocationWarnings(const std::string& err) {
#ifdef ZIPCGI_SANITIZED
        static const std::regex warning("==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n");
        return std::regex_replace(err, warning, "");
#else
        return err;
#endif
    }

    static RequestShape ShapeOf(const std::filesystem::path& archive, const std::optional<std::string>& query) {
        return {ProgramPath(archive), std::string(kHost) + kPathInfo, query};
    }

    // Runs the request and fails the test, naming `context`, unless the run
    // ended normally with one complete answer.
    static std::optional<Response> Answered(const std::filesystem::path& archive,
                                            const std::optional<std::string>& query, const std::string& context,
                                            const RunOptions& options = Capped(),
                                            const std::vector<std::string>& fields = {}) {
        std::vector<std::string> env = RequestFor(archive, query);
        env.insert(env.end(), fields.begin(), fields.end());
        const fixture::Run run = RunZipcgi(env, options);
        const std::string what = context + ", query " + query.value_or("(none)");
        EXPECT_EQ(run.signal, 0) << what << ": killed by a signal";
        EXPECT_EQ(run.exitStatus, 0) << what;
        const std::string err = WithoutAllocationWarnings(run.err);
        EXPECT_TRUE(OnlyLogLines(err)) << what << ": " << err;
        std::string problem;
        auto response = ParseResponse(run.out, ShapeOf(archive, query), problem, run.outSize);
        if (!response) {
            ADD_FAILURE() << what << ": incomplete or malformed response: " << problem << "\n"
                          << run.out.substr(0, 600);
        } else if (response->answer == Answer::NoArchive || response->answer == Answer::NoMemory ||
                   response->answer == Answer::Damaged || response->answer == Answer::Unreadable ||
                   response->answer == Answer::NotCopyable) {
            // The administrator learns where and why; the visitor does not.
            EXPECT_TRUE(err.starts_with("zipcgi: " + ProgramPath(archive) + ": ")) << what << ": " << err;
        } else if (response->cutShort) {
            // An answer that ends short says so, naming the archive.
            EXPECT_NE(err.find("zipcgi: " + ProgramPath(archive) + ": "), std::string::npos) << what << ": " << err;
        } else {
            EXPECT_EQ(err, "") << what;
        }
        return response;
    }
};

}  // namespace fixture
