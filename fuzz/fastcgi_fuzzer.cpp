// The input is what a client sends on a FastCGI connection, fed to the
// record reader in pieces whose sizes the input's first byte chooses. The
// reader must stay within its bounds (no variable beyond 64 KiB a value, no
// request beyond 1 MiB of parameters), answer only with whole version-1
// records, and hand over requests whose variables are NAME=value.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "fastcgi/reader.hpp"

namespace {

constexpr std::size_t kMaxInput = 256 * 1024;

// The replies must be whole records, one after another.
void CheckReplies(std::string_view replies) {
    while (!replies.empty()) {
        if (replies.size() < 8 || static_cast<unsigned char>(replies[0]) != 1) {
            harness::Fail("a reply that is not a version 1 record", std::string(replies.substr(0, 64)));
        }
        const std::size_t length = (std::size_t{static_cast<unsigned char>(replies[4])} << 8) |
                                   static_cast<unsigned char>(replies[5]);
        const std::size_t whole = 8 + length + static_cast<unsigned char>(replies[6]);
        if (replies.size() < whole) harness::Fail("a reply record cut short", "");
        replies.remove_prefix(whole);
    }
}

void CheckRequest(const fastcgi::RequestReader& reader) {
    if (reader.requestId() == 0) harness::Fail("a request of id 0", "");
    std::size_t total = 0;
    for (const char* const* variable = reader.environment(); *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) harness::Fail("a variable without '='", std::string(text.substr(0, 64)));
        if (equals > fastcgi::kMaxParam || text.size() - equals - 1 > fastcgi::kMaxParam) {
            harness::Fail("a name or value beyond its bound", "");
        }
        total += text.size();
    }
    if (total > fastcgi::kMaxParams) harness::Fail("parameters beyond their bound", "");
}

}  // namespace

// Nothing to set up: the reader writes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    // Pieces of 1 to 256 bytes, or all at once.
    const std::size_t piece = data[0] == 0 ? size : data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    fastcgi::RequestReader reader(16);
    std::string replies;
    bool answering = false;
    int answeringTurns = 0;
    const auto feed = [&] {
        const auto space = reader.Space();
        const std::size_t count = std::min({piece, input.size(), space.size()});
        input.copy(space.data(), count);
        reader.Received(count);
        input.remove_prefix(count);
        return count > 0;
    };
    while (true) {
        if (answering) {
            // An answer is under way: records arriving meanwhile are taken
            // (an abort among them, which ends it), for two more pieces.
            const bool aborted = reader.TakeWhileAnswering(replies);
            CheckReplies(replies);
            replies.clear();
            if (!aborted && answeringTurns++ < 2 && !input.empty() && feed()) continue;
            reader.Answered();
            answering = false;
        }
        const fastcgi::RequestReader::Step step = reader.Next(replies);
        CheckReplies(replies);
        replies.clear();
        if (step == fastcgi::RequestReader::Step::kClose) break;
        if (step == fastcgi::RequestReader::Step::kRequest) {
            CheckRequest(reader);
            answering = true;
            answeringTurns = 0;
            continue;
        }
        if (input.empty()) break;
        if (reader.Space().empty()) harness::Fail("no room while a record is incomplete", "");
        feed();
    }
    return 0;
}
