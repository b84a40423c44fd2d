// When memory for a request string cannot be had, the field must not keep
// claiming a value; the request goes on with the field absent.
#include "request/request_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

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

}  // namespace
