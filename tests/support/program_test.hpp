// A test fixture that owns a temporary folder for its archives and runs the
// program against them with the variables a web server would set.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archives.hpp"
#include "responses.hpp"
#include "run_program.hpp"

namespace fixture {

inline constexpr const char* kHost = "example.org";
inline constexpr const char* kPathInfo = "/files/t.zip";
// What the error pages name: the archive's address, never its path.
inline constexpr const char* kAddress = "example.org/files/t.zip";

// Whether `err` is nothing, or only whole lines for the server's error log.
inline bool OnlyLogLines(const std::string& err) {
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = err.find('\n', at);
        if (err.compare(at, 8, "zipcgi: ") != 0 || end == std::string::npos) return false;
        at = end + 1;
    }
    return true;
}

class ProgramTest : public ::testing::Test {
protected:
    TempDir dir;

    // The environment of a request for `archive` with `query` (none when
    // absent), host and path info set as a server sets them.
    static std::vector<std::string> RequestFor(const std::filesystem::path& archive,
                                               const std::optional<std::string>& query) {
        std::vector<std::string> env = {"TZ=UTC", "PATH_TRANSLATED=" + ProgramPath(archive),
                                        std::string("HTTP_HOST=") + kHost,
                                        std::string("PATH_INFO=") + kPathInfo};
        if (query) env.push_back("QUERY_STRING=" + *query);
        return env;
    }

    // Runs the request and checks what every run must give: a normal exit
    // with status 0 and nothing on standard error but lines for the log.
    static fixture::Run Request(const std::vector<std::string>& env, const RunOptions& options = {}) {
        fixture::Run run = RunZipcgi(env, options);
        EXPECT_EQ(run.signal, 0) << "killed by a signal";
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_TRUE(OnlyLogLines(run.err)) << run.err;
        return run;
    }

    static fixture::Run Request(const std::filesystem::path& archive, const std::optional<std::string>& query) {
        return Request(RequestFor(archive, query));
    }

    std::filesystem::path Archive(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path path = dir / name;
        WriteFile(path, bytes);
        return path;
    }

    static std::string NoArchivePage(const std::string& shownAddress = kAddress) {
        return "Status: 404 Not Found\nContent-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, <b>" +
               shownAddress + "</b> does not exist or is invalid.</BODY></HTML>";
    }

    static std::string NoEntryPage(const std::string& name, const std::string& shownAddress = kAddress) {
        return "Status: 404 Not Found\nContent-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, <b>" + name +
               "</b> is not within <b>" + shownAddress + "</b>.</BODY></HTML>";
    }

    static std::string NoMemoryPage(const std::string& name, const std::string& shownAddress = kAddress) {
        return "Status: 500 Internal Server Error\nContent-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, "
               "not able to allocate enough memory for <b>" +
               name + "</b> within <b>" + shownAddress + "</b>.</BODY></HTML>";
    }

    // The validators and the transfer header block, with the values that
    // change from run to run as WithoutDate leaves them.
    static std::string TransferBlock(std::uint64_t length) {
        return "Last-Modified: DATE\nETag: TAG\nDate: DATE\r\nServer: Microsoft-IIS/5.1\nAccept-Ranges: "
               "bytes\nContent-Length: " +
               std::to_string(length) + "\r\nConnection: close\n\n";
    }

    // The header lines a view announced as `type` begins with: never to be
    // sniffed, and sandboxed when asked.
    static std::string ViewLines(const std::string& type, bool sandboxed = false) {
        return "Content-Type: " + type + "\nX-Content-Type-Options: nosniff\n" +
               (sandboxed ? "Content-Security-Policy: sandbox\n" : "") + "Vary: Accept-Encoding\n";
    }

    // A view's header lines, the transfer block included.
    static std::string ViewHead(const std::string& type, std::uint64_t length) {
        return ViewLines(type) + TransferBlock(length);
    }

    // A viewed entry's whole answer, with the date as WithoutDate leaves it.
    static std::string Viewed(const std::string& type, const std::string& body, bool sandboxed = false) {
        return ViewLines(type, sandboxed) + TransferBlock(body.size()) + body;
    }
};

}  // namespace fixture
