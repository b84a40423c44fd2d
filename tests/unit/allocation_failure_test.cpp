// When memory for a request string cannot be had, the field must not keep
// claiming a value; the request goes on with the field absent. When memory
// for an entry's next piece cannot be had, the answer ends short and its log
// line says that memory ran out.
#include "request/request_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "archive/zip_archive.hpp"
#include "archives.hpp"
#include "platform/output.hpp"
#include "response/responders.hpp"
#include "run_program.hpp"

namespace {
// Allocations at least this large fail while armed.
std::size_t g_failFrom = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (g_failFrom != 0 && size >= g_failFrom) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

// The other forms go through the one above, as libstdc++'s do; a
// sanitizer's runtime would otherwise answer them by itself.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

TEST(ReadRequestInfo, FieldIsAbsentWhenItsCopyCannotBeAllocated) {
    const std::string longPath = "PATH_TRANSLATED=/" + std::string(4096, 'p');
    const std::string longQuery = "QUERY_STRING=0" + std::string(4096, 'q');
    const std::string longHost = "HTTP_HOST=" + std::string(4096, 'h');
    const char* env[] = {"PATH_TRANSLATED=/small.zip", longPath.c_str(), "QUERY_STRING=0a",
                         longQuery.c_str(), "PATH_INFO=/p", longHost.c_str(), nullptr};

    g_failFrom = 4096;
    const RequestInfo info = ReadRequestInfo(env);
    g_failFrom = 0;

    // The earlier short values are not the request's values any more either.
    EXPECT_EQ(info.archivePath, std::nullopt);
    EXPECT_EQ(info.query, std::nullopt);
    EXPECT_EQ(info.archiveAddress, std::nullopt);
}

TEST(ReadRequestInfo, ShortValuesStillFitWhileLongOnesFail) {
    const char* env[] = {"PATH_TRANSLATED=/small.zip", "QUERY_STRING=0a%20b", nullptr};
    g_failFrom = 4096;
    const RequestInfo info = ReadRequestInfo(env);
    g_failFrom = 0;
    EXPECT_EQ(info.archivePath, "/small.zip");
    EXPECT_EQ(info.query, "0a b");
}

// An answer written to memory, as a FastCGI request's stream takes it.
class CapturedAnswer final : public OutputSink {
public:
    std::string out, log;
    bool abandoned = false;

    // Room made before any allocation can fail: the test's own copy never
    // needs one while the program's are failed.
    CapturedAnswer() {
        out.reserve(std::size_t{8} << 20);
        log.reserve(4096);
    }

    bool Write(std::string_view bytes) override {
        out.append(bytes);
        return true;
    }
    void Abandon() override { abandoned = true; }
    void LogLine(std::string_view line) override { log.append(line); }
};

// The entry's first piece (its media type is judged on it) goes out with the
// header lines; the buffer for the pieces after it is 1 MiB, which cannot be
// had here: the answer ends after the first piece, and the log says why.
TEST(SendEntry, PieceThatCannotBeAllocatedMidBodyIsLoggedAsMemory) {
    fixture::TempDir dir;
    std::string text;
    for (int line = 0; text.size() < (3u << 20); ++line) text += "line " + std::to_string(line) + " of the entry\n";
    const std::string path = (dir / "t.zip").string();
    fixture::WriteFile(path, fixture::AssembleZip({fixture::MakeDeflated("e.txt", text),
                                                   fixture::MakeStored("s.txt", text)}));
    const std::string pathVariable = "PATH_TRANSLATED=" + path;
    // Deflated, and stored (which goes through the same reader when whole).
    for (const char* query : {"QUERY_STRING=0e.txt", "QUERY_STRING=1e.txt", "QUERY_STRING=0s.txt"}) {
        SCOPED_TRACE(query);
        const char* env[] = {pathVariable.c_str(), query, nullptr};
        const RequestInfo info = ReadRequestInfo(env);
        const RequestMode mode = query[13] == '0' ? RequestMode::ViewEntry : RequestMode::SaveEntry;
        const auto answer = [&](std::size_t failFrom) {
            CapturedAnswer captured;
            std::optional<ZipArchive> archive = ZipArchive::Open(path.c_str());
            if (!archive) {
                ADD_FAILURE() << "cannot open " << path;
                return captured;
            }
            SetOutputSink(&captured);
            g_failFrom = failFrom;
            SendEntry(std::move(*archive), info, mode);
            g_failFrom = 0;
            SetOutputSink(nullptr);
            return captured;
        };
        // With the memory, the whole entry.
        const CapturedAnswer whole = answer(0);
        EXPECT_TRUE(whole.out.ends_with("\n\n" + text));
        EXPECT_EQ(whole.log, "");
        EXPECT_FALSE(whole.abandoned);

        const CapturedAnswer cut = answer(std::size_t{1} << 20);
        const std::size_t blank = cut.out.find("\n\n");
        ASSERT_NE(blank, std::string::npos) << cut.out.substr(0, 300);
        const std::size_t sent = cut.out.size() - blank - 2;
        EXPECT_GT(sent, 0u) << "the failure was not in the middle of the body";
        EXPECT_TRUE(text.starts_with(cut.out.substr(blank + 2)));
        EXPECT_TRUE(cut.abandoned);
        EXPECT_EQ(cut.log, "zipcgi: " + path + ": " + std::string(query + 14) + ": not enough memory to decode it; the answer ends after " +
                               std::to_string(sent) + " of " + std::to_string(text.size()) + " bytes\n");
    }
}

}  // namespace
