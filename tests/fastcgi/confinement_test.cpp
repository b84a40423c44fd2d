// Workers confined beneath their archive root: every archive beneath it is
// answered as the CGI run answers it, and one outside it as the CGI run
// answers a path where nothing is.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fastcgi_client.hpp"
#include "program_test.hpp"
#include "resident.hpp"

namespace {

using fixture::WithoutDate;

class Confinement : public fixture::ProgramTest {};

// One environment goes both to the resident program and to a CGI run, and the two outputs must
// agree once their dates are removed.
TEST_F(Confinement, ArchivesBeneathTheRootAreServedAndOthersDoNotExist) {
    std::filesystem::create_directories(dir / "root" / "sub");
    std::filesystem::create_directories(dir / "outside");
    const std::string archive = fixture::AssembleZip(
        {fixture::MakeStored("a.txt", "hello"), fixture::MakeDeflated("b.html", std::string(5000, 'b'))});
    const std::vector<std::filesystem::path> beneath = {Archive("root/one.zip", archive),
                                                        Archive("root/sub/two.zip", archive)};
    const std::filesystem::path outside = Archive("outside/three.zip", archive);

    fixture::ResidentSettings settings;
    // The root is only one of two sibling directories, so "outside" exists and is a real archive
    // but lies beyond it.
    settings.roots = {dir / "root"};
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    for (const auto& path : beneath) {
        // Absent means no query at all, which asks for the listing. The named queries reach both a
        // stored and a deflated entry.
        for (const std::optional<std::string>& query : {std::optional<std::string>(), std::optional<std::string>("0a.txt"),
                                                        std::optional<std::string>("1b.html"),
                                                        std::optional<std::string>("download")}) {
            const auto environment = RequestFor(path, query);
            const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), environment);
            EXPECT_TRUE(answer.ended);
            // Comparing inside EXPECT_TRUE keeps a failure from printing two whole bodies; the
            // path and query identify the case instead.
            EXPECT_TRUE(WithoutDate(answer.out) == WithoutDate(Request(environment).out))
                << path << " " << query.value_or("(listing)");
        }
    }
    const fixture::FastCgiAnswer refused = fixture::AskFastCgi(resident.socket(), RequestFor(outside, std::nullopt));
    EXPECT_TRUE(refused.ended);
    // The order matters: the resident is asked while the archive still exists, so its refusal
    // comes from the confinement. Only then is the file removed, so that the CGI run finds nothing
    // at the same path and gives the answer to compare with.
    std::filesystem::remove(outside);
    EXPECT_EQ(WithoutDate(refused.out), WithoutDate(Request(outside, std::nullopt).out))
        << "not the answer for a path where nothing is";
    EXPECT_TRUE(resident.Alive());
    // Neither the served requests nor the refused one may leave a line in the error file.
    EXPECT_EQ(fixture::ReadFile(dir / "errors.txt"), "");
}

// Each worker reads its address-space limit before its filter goes on, as
// the CGI run does: every answer's decoder is held to a quarter of it (a
// zstd window of 64 MiB under a 150 MB cap gets the memory page, again and
// again), while what fits is decoded.
TEST_F(Confinement, WorkersHoldEveryAnswersDecoderToAQuarterOfTheirCap) {
#ifdef ZIPCGI_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no cap of 150 MB";
#endif
    constexpr std::uint64_t kCap = 150'000'000;
    const std::string data(60000, 'z');
    const auto path = Archive("t.zip", fixture::AssembleZip({fixture::MakeZstdWithWindow("w26.txt", data, 26),
                                                            fixture::MakeZstdWithWindow("w24.txt", data, 24)}));
    fixture::ResidentSettings settings;
    settings.addressSpaceLimit = kCap;
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    for (const char* query : {"0w26.txt", "0w24.txt", "1w26.txt", "0w26.txt"}) {
        SCOPED_TRACE(query);
        const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), RequestFor(path, query));
        EXPECT_TRUE(answer.ended);
        if (query == std::string("0w24.txt")) {
            EXPECT_TRUE(answer.out.ends_with("\n\n" + data)) << answer.out.substr(0, 300);
            EXPECT_EQ(answer.err, "");
        } else {
            EXPECT_EQ(answer.out, NoMemoryPage(query));
            EXPECT_EQ(answer.err, "zipcgi: " + path.string() + ": w26.txt: not enough memory to decode it\n");
        }
    }
    EXPECT_EQ(resident.WorkersOnceThere(1).size(), 1u);
    EXPECT_TRUE(resident.Alive());
}

// An archive at an HTTP origin is read in the CGI mode only: a worker
// answers 502 without a connection (its confinement has none, and a wait
// for the origin would hold every request on its event loop), and lives on.
// Only a worker started with ZIPCGI_FCGI_ORIGIN fetches (its confinement
// allows the sockets then); another answers the 502 page and says why.
TEST_F(Confinement, AWorkerStartedForNoOriginRefusesOne) {
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt");
    std::vector<std::string> environment = RequestFor(dir / "absent.zip", std::nullopt);
    environment.push_back("ZIPCGI_ORIGIN=http://127.0.0.1:9/");
    const fixture::FastCgiAnswer answer = fixture::AskFastCgi(resident.socket(), environment);
    EXPECT_TRUE(answer.ended);
    EXPECT_TRUE(answer.out.starts_with("Status: 502 Bad Gateway\n")) << answer.out;
    EXPECT_NE(answer.err.find("this worker fetches from no origin (ZIPCGI_FCGI_ORIGIN is not set"), std::string::npos)
        << answer.err;
    EXPECT_TRUE(resident.Alive());
}

bool KernelHasLandlock() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

// The administrator's log line says which of the two refusals it was: the
// archive lies outside the roots (a link beneath a root to a file outside,
// the usual way in), or its own mode keeps this user out.
TEST_F(Confinement, TheLogNamesTheRootsForAnArchiveTheyKeepOut) {
    if (!KernelHasLandlock()) GTEST_SKIP() << "the kernel has no Landlock";
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_directories(dir / "outside");
    const std::string archive = fixture::AssembleZip({fixture::MakeStored("a.txt", "hello")});
    const std::filesystem::path outside = Archive("outside/three.zip", archive);
    std::filesystem::create_symlink(outside, dir / "root" / "link.zip");
    const std::filesystem::path locked = Archive("root/locked.zip", archive);
    std::filesystem::permissions(locked, std::filesystem::perms::none);

    fixture::ResidentSettings settings;
    settings.roots = {dir / "root"};
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    const fixture::FastCgiAnswer linked =
        fixture::AskFastCgi(resident.socket(), RequestFor(dir / "root" / "link.zip", std::nullopt));
    EXPECT_TRUE(linked.ended);
    EXPECT_NE(linked.out.find("does not exist or is invalid"), std::string::npos) << linked.out;
    EXPECT_EQ(linked.err, "zipcgi: " + (dir / "root" / "link.zip").string() + ": outside ZIPCGI_ARCHIVE_ROOTS\n");
    // Root reads any mode; another user is kept out by it.
    if (geteuid() != 0) {
        const fixture::FastCgiAnswer refused = fixture::AskFastCgi(resident.socket(), RequestFor(locked, std::nullopt));
        EXPECT_EQ(refused.err, "zipcgi: " + locked.string() + ": permission denied\n");
    }
    EXPECT_TRUE(resident.Alive());
}

// Workers are not dumpable: no other process of their user may read their
// memory or attach to them. The kernel shows it in who owns their /proc
// files: root, where a dumpable process's are its user's (the
// supervisor's). Tried with the program run as nobody, as root starts it.
TEST_F(Confinement, WorkersAreNotDumpableAndTheSupervisorIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start the program as another user";
    constexpr uid_t kNobody = 65534;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    fixture::ResidentSettings settings;
    settings.workers = 2;
    settings.roots = {dir.path()};
    settings.user = kNobody;
    const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
    const std::vector<pid_t> workers = resident.WorkersOnceThere(2);
    ASSERT_EQ(workers.size(), 2u) << fixture::ReadFile(dir / "errors.txt");
    const auto owner = [](pid_t pid) {
        struct stat status {};
        return stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &status) == 0 ? status.st_uid : ~uid_t{0};
    };
    EXPECT_EQ(owner(resident.pid()), kNobody) << "the supervisor runs as nobody, dumpable";
    // A worker makes itself non-dumpable first thing after the fork, which
    // the list of workers may have seen a moment before.
    for (const pid_t worker : workers) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (owner(worker) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(owner(worker), 0u) << "worker " << worker << " is dumpable";
    }
    EXPECT_TRUE(fixture::AskFastCgi(resident.socket(), RequestFor(dir / "absent.zip", std::nullopt)).ended);
}

// A variable set to nothing is reported as such, not as one never set.
TEST_F(Confinement, StartSaysTheRootsAreSetToNothing) {
    fixture::ResidentSettings settings;
    settings.roots = {""};
    {
        const fixture::Resident resident(dir / "zipcgi.socket", dir / "errors.txt", settings);
        // The line comes before the first answer.
        EXPECT_TRUE(fixture::AskFastCgi(resident.socket(), RequestFor(dir / "absent.zip", std::nullopt)).ended);
    }
    const std::string said = fixture::ReadFile(dir / "errors.txt");
    EXPECT_NE(said.find("zipcgi: ZIPCGI_ARCHIVE_ROOTS is set but names no folder"), std::string::npos) << said;
    EXPECT_EQ(said.find("not set"), std::string::npos) << said;
}

}  // namespace
