// Paths that name something other than a regular file: the program must
// answer at once with the "does not exist or is invalid" page, never wait
// on a FIFO nor read a device.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "program_test.hpp"

namespace {

class InputKinds : public fixture::ProgramTest {};

TEST_F(InputKinds, NonRegularFilesGetTheNoArchivePageAtOnce) {
    const auto fifo = dir / "waiting.zip";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir / "folder.zip";
    std::filesystem::create_directory(folder);
    const auto socketPath = dir / "s.zip";
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    for (const std::filesystem::path& path : {fifo, folder, socketPath, std::filesystem::path("/dev/zero")}) {
        for (const std::optional<std::string>& query :
             {std::optional<std::string>(), std::optional<std::string>("download"), std::optional<std::string>("0a.txt")}) {
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(Request(path, query).out, NoArchivePage()) << path;
            // Not a timing goal: a blocked open would wait forever, and the
            // run's own limit ends it; this names the path if it comes close.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << path;
        }
    }
    close(listening);
}

}  // namespace
