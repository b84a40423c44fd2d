#include <locale.h>

#include <regex>

#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeStored;
using fixture::ProgramPath;

class Dispatch : public fixture::ProgramTest {};

TEST_F(Dispatch, ArchivesThatCannotBeOpenedGetTheNoArchivePage) {
    std::filesystem::create_directory(dir / "folder.zip");
    const struct {
        std::string name, bytes;
        bool create;
        std::string shownName;
    } cases[] = {
        {"missing.zip", "", false, "missing.zip"},
        {"empty.zip", "", true, "empty.zip"},
        {"text.zip", "just some text, no archive", true, "text.zip"},
        {"folder.zip", "", false, "folder.zip"},
        {"truncated.zip", AssembleZip({MakeStored("a", "1")}).substr(0, 40), true, "truncated.zip"},
        {"a&b<c>.zip", "x", true, "a&amp;b&lt;c&gt;.zip"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        if (c.create) fixture::WriteFile(path, c.bytes);
        const std::string shownPath = ProgramPath(dir / c.shownName);
        for (const std::optional<std::string>& query :
             {std::optional<std::string>(), std::optional<std::string>("download"),
              std::optional<std::string>("0a"), std::optional<std::string>("1a")}) {
            EXPECT_EQ(Request(path, query).out, NoArchivePage(shownPath))
                << c.name << " query " << query.value_or("(none)");
        }
    }
}

TEST_F(Dispatch, MissingOrEmptyPathTranslated) {
    EXPECT_EQ(Request({"QUERY_STRING=download"}).out, NoArchivePage("(null)"));
    EXPECT_EQ(Request(std::vector<std::string>{}).out, NoArchivePage("(null)"));
    EXPECT_EQ(Request({"PATH_TRANSLATED=", "QUERY_STRING=0a"}).out, NoArchivePage(""));
}

TEST_F(Dispatch, LaterVariablesReplaceEarlierOnes) {
    const auto good = Archive("good.zip", AssembleZip({MakeStored("a.txt", "A")}));
    const auto run = Request({"PATH_TRANSLATED=/nonexistent.zip", "QUERY_STRING=1none",
                              "PATH_TRANSLATED=" + ProgramPath(good), "QUERY_STRING=0a.txt",
                              "QUERY_STRING="});
    EXPECT_TRUE(run.out.starts_with(ViewLines("text/plain; charset=utf-8") + "Date: ")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n\nA"));
}

TEST_F(Dispatch, DateUsesEnglishNamesWhateverTheLocale) {
    // Only a locale that exists can change the names (scripts/install-deps
    // generates these two).
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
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
        EXPECT_NE(fixture::WithoutDate(out), out) << "no English date line in:\n" << out;
    }
}

TEST_F(Dispatch, DateIsLocalTime) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    // A zone given in the variable itself, and one read from its file (which
    // must be read before the process is confined), for both forms with a
    // Date line.
    for (const auto& [tz, abbreviation] : {std::pair{"TZ=XYZ-5", "XYZ"}, std::pair{"TZ=Asia/Tokyo", "JST"}}) {
        for (const char* query : {"0a", "download"}) {
            auto env = RequestFor(path, query);
            env.front() = tz;
            const std::string out = Request(env).out;
            EXPECT_TRUE(std::regex_search(
                out, std::regex(std::string("Date: [A-Z][a-z]{2}, .* [0-9:]{8} ") + abbreviation + "\r\n")))
                << tz << " ?" << query << ":\n"
                << out;
        }
    }
}

TEST_F(Dispatch, HugeVariablesAreHandled) {
    const auto path = Archive("t.zip", AssembleZip({MakeStored("a", "1")}));
    const std::string name(100'000, 'q');
    EXPECT_EQ(Request(path, "0" + name).out, NoEntryPage(name, ProgramPath(path)));
    const auto run = Request({"PATH_TRANSLATED=" + ProgramPath(path), "HTTP_HOST=" + std::string(100'000, 'h')});
    EXPECT_TRUE(run.out.ends_with(fixture::kListingTail));
}

}  // namespace
