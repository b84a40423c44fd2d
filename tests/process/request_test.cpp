#include <locale.h>
#include <time.h>

#include <ctime>
#include <regex>

#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::ProgramPath;

class Dispatch : public fixture::ProgramTest {};

TEST_F(Dispatch, ArchivesThatCannotBeOpenedGetTheNoArchivePage) {
    std::filesystem::create_directory(dir / "folder.zip");
    // A one-byte entry "a" takes 30 + 1 + 1 = 32 bytes without extra fields, so cutting at 40 ends
    // inside the central directory, before the end record.
    const struct {
        std::string name, bytes;
        bool create;
        std::string reason;
        // Must stay declared after reason: members are initialised in order, and this default
        // copies the one above.
        std::string windowsReason = reason;  // Windows names hold no '<' or '>': that one cannot be opened
    } cases[] = {
        {"missing.zip", "", false, "no such file"},
        {"empty.zip", "", true, "empty"},
        {"text.zip", "just some text, no archive", true, "no zip end record"},
        {"folder.zip", "", false, "not a regular file"},
        {"truncated.zip", AssembleZip({MakeStored("a", "1")}).substr(0, 40), true, "no zip end record"},
        {"a&b<c>.zip", "x", true, "no zip end record", "cannot be read"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        // The folder case must skip this, since its name is already taken by the directory made
        // above.
        if (c.create) fixture::WriteFile(path, c.bytes);
        for (const std::optional<std::string>& query :
             {std::optional<std::string>(), std::optional<std::string>("download"),
              std::optional<std::string>("0a"), std::optional<std::string>("1a")}) {
            // The visitor is told the address asked for; the error log gets
            // the path and the reason.
            const auto run = Request(path, query);
            EXPECT_EQ(run.out, NoArchivePage()) << c.name << " query " << query.value_or("(none)");
            EXPECT_EQ(run.err, "zipcgi: " + ProgramPath(path) + ": " +
                                   (fixture::WindowsPathStyle() ? c.windowsReason : c.reason) + "\n")
                << c.name;
        }
    }
}

// With neither HTTP_HOST nor PATH_INFO set there is no address to show, and the page says "(null)"
// in its place.
TEST_F(Dispatch, MissingOrEmptyPathTranslated) {
    EXPECT_EQ(Request({"QUERY_STRING=download"}).out, NoArchivePage("(null)"));
    EXPECT_EQ(Request(std::vector<std::string>{}).out, NoArchivePage("(null)"));
    EXPECT_EQ(Request({"PATH_TRANSLATED=", "QUERY_STRING=0a"}).out, NoArchivePage("(null)"));
}

TEST_F(Dispatch, LaterVariablesReplaceEarlierOnes) {
    const auto good = Archive("good.zip", AssembleZip({MakeStored("a.txt", "A")}));
    // The last PATH_TRANSLATED wins, but the empty QUERY_STRING at the end does not displace
    // 0a.txt: the answer expected is still the view of that entry.
    const auto run = Request({"PATH_TRANSLATED=/nonexistent.zip", "QUERY_STRING=1none",
                              "PATH_TRANSLATED=" + ProgramPath(good), "QUERY_STRING=0a.txt",
                              "QUERY_STRING="});
    EXPECT_TRUE(run.out.starts_with(ViewLines("text/plain; charset=utf-8") + "Last-Modified: ")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n\nA"));
}

TEST_F(Dispatch, DateUsesEnglishNamesWhateverTheLocale) {
    // Only a locale that exists can change the names (scripts/install-deps
    // generates these two).
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
        // Only probes for the locale; the test's own locale stays as it was.
        const locale_t installed = newlocale(LC_ALL_MASK, name, nullptr);
        EXPECT_NE(installed, nullptr) << name << " is not installed, so this test cannot fail; "
                                      << "scripts/install-deps generates it";
        if (installed != nullptr) freelocale(installed);
    }
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    for (const std::vector<std::string>& locale :
         {std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=fr_FR.UTF-8", "LC_TIME=ja_JP.UTF-8"},
          std::vector<std::string>{"LANG=de_DE.UTF-8"}}) {
        auto env = RequestFor(path, "0a");
        env.insert(env.end(), locale.begin(), locale.end());
        const std::string out = Request(env).out;
        // WithoutDate changes the output only where it finds an English date line, so equal
        // strings mean there was none.
        EXPECT_NE(fixture::WithoutDate(out), out) << "no English date line in:\n" << out;
    }
}

// The seconds of the precise clock. time() gives those of the clock as the
// kernel's last tick left it, which lags behind (by up to 31 ms here, a
// virtual machine under load) and for that long still says the second
// before: a program that reads the precise clock (wine does, for zipcgi.exe's
// Windows clock) can state a second that a later time() has not yet
// reached. A run is bounded by time() before it and the precise clock after.
std::time_t PreciseNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST_F(Dispatch, DateIsTheCurrentTimeInGmtWhateverTheZone) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    // Another runtime (Windows') keeps and rounds a clock of its own: a
    // second either side of the run. A zone read by mistake is hours off.
    const std::time_t slack = fixture::WindowsPathStyle() ? 1 : 0;
    // A zone given in the variable itself and one with a file of its own:
    // neither is read, the Date line is an HTTP date.
    for (const char* tz : {"TZ=XYZ-5", "TZ=Asia/Tokyo"}) {
        for (const char* query : {"0a", "download"}) {
            auto env = RequestFor(path, query);
            env.front() = tz;
            const std::time_t before = std::time(nullptr);
            const std::string out = Request(env).out;
            const std::time_t after = PreciseNow();
            std::smatch date;
            ASSERT_TRUE(std::regex_search(out, date, std::regex("\nDate: ([^\r\n]*) GMT\r\n"))) << tz << "\n" << out;
            std::tm fields{};
            ASSERT_NE(strptime(date[1].str().c_str(), "%a, %d %b %Y %H:%M:%S", &fields), nullptr) << date[1];
            const std::time_t stated = timegm(&fields);
            EXPECT_LE(before - slack, stated) << tz << " " << date[1];
            EXPECT_LE(stated, after + slack) << tz << " " << date[1];
        }
    }
}

TEST_F(Dispatch, HugeVariablesAreHandled) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    // Stays below the 131,072 bytes Linux usually allows one environment string; beyond that the
    // program could not be started.
    const std::string name(100'000, 'q');
    EXPECT_EQ(Request(path, "0" + name).out, NoEntryPage(name));
    const auto run = Request({"PATH_TRANSLATED=" + ProgramPath(path), "HTTP_HOST=" + std::string(100'000, 'h')});
    EXPECT_TRUE(run.out.ends_with(fixture::kListingTail));
}

}  // namespace
