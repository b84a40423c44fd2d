// A folder as one zip archive ("?zip/FOLDER/"): read back by Python's
// zipfile, unzip, bsdtar and 7z (support/folder_zip_check.py), every entry's
// compressed bytes, method, sizes and CRC-32 as the source has them; ranges
// that are slices of the whole; refusals of what cannot be copied faithfully.
#include "checked_test.hpp"
#include "folder_zip_check.hpp"

namespace {

using fixture::Answer;
using fixture::AssembleZip;
using fixture::LinkEncoded;
using fixture::MakeDeflated;
using fixture::MakeStored;

constexpr std::uint16_t kUtf8Flag = 0x0800;

// The status line's code, 200 when there is none.
int StatusOf(const std::string& out) {
    return out.starts_with("Status: ") ? std::stoi(out.substr(8, 3)) : 200;
}

std::string HeadOf(const std::string& out) { return out.substr(0, out.find("\n\n") + 2); }
std::string BodyOf(const std::string& out) { return out.substr(out.find("\n\n") + 2); }

std::string LineValue(const std::string& head, const std::string& name) {
    const std::size_t at = head.find("\n" + name + ": ");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 3;
    std::string value = head.substr(start, head.find('\n', start) - start);
    if (value.ends_with('\r')) value.pop_back();
    return value;
}

class FolderZip : public fixture::CheckedTest {
protected:
    // A folder of the archive as its zip, checked as an answer and then
    // read back; `saveName` the name it is to be saved under.
    void ExpectFaithful(const std::filesystem::path& archive, const std::string& folder, std::size_t entries,
                        const std::string& saveName, const std::string& context) {
        const std::string where = context + ", folder \"" + folder + "\"";
        const auto response = Answered(archive, "zip/" + LinkEncoded(folder), where);
        ASSERT_TRUE(response) << where;
        ASSERT_EQ(response->answer, Answer::FolderZip) << where;
        EXPECT_FALSE(response->cutShort) << where;
        EXPECT_EQ(response->saveName, saveName) << where;
        const auto result = dir / "result.zip";
        fixture::WriteFile(result, response->body);
        EXPECT_EQ(fixture::FolderZipChecked(archive, folder, result), "checked " + std::to_string(entries) + " entries\n") << where;
    }
};

std::vector<fixture::Entry> NestedEntries() {
    return {
        {"docs/", ""},
        {"docs/a.txt", "hello, folder\n", true},
        {"docs/img/r.bin", fixture::RandomBytes(200'000, 7)},
        {"docs/img/x.txt", std::string(50'000, 'x'), true},
        {"docs/50% off #1 & more.txt", "odd name", true},
        {"docs/a.txt", "the same name again", true},
        {"other/o.txt", "o"},
        {"docsier/not-in-docs.txt", "n"},
        {"top.txt", "t"},
    };
}

TEST_F(FolderZip, EveryEntryComesOutAsItLiesInTheSource) {
    const auto nested = dir / "nested.zip";
    fixture::WriteZip(nested, NestedEntries());

    // Names in a code page, flagged UTF-8, in a Unicode Path field, and an
    // entry written with a data descriptor.
    auto cp437 = MakeStored("dossier/caf\x82.txt", "cp437");
    auto utf8 = MakeDeflated("dossier/Gr\xc3\xbc\xc3\x9f" "e.txt", std::string(3000, 'g'));
    utf8.flags = kUtf8Flag;
    auto unicodePath = MakeStored("dossier/x?.txt", "unicode path");
    unicodePath.centralExtra = fixture::UnicodePathExtra("dossier/x?.txt", "dossier/\xc3\xbc.txt");
    auto described = MakeDeflated("dossier/dd.bin", fixture::RandomBytes(5000, 2) + std::string(5000, 'd'));
    described.flags = 0x08;
    const auto names = Archive("names.zip", AssembleZip({cp437, utf8, unicodePath, described}));

    // A self-extractor's stub before the archive, and an archive whose
    // source records carry zip64 fields for every size and offset.
    const auto stub = Archive("stub.zip", AssembleZip({MakeStored("f/one", "1"), MakeDeflated("f/g/two", "22222222")},
                                                      {.prefix = std::string(4096, 'S')}));
    const auto zip64 = dir / "zip64.zip";
    fixture::WriteLargeZip(zip64, {fixture::MakeLargeStored("big/z.bin", 100'000, "end of z"),
                                   fixture::MakeLargeDeflated("big/d.bin", 3'000'000, "end of d"),
                                   fixture::MakeLargeStored("small.bin", 10, "s")},
                           0);

    struct Case {
        std::filesystem::path archive;
        std::string folder;
        std::size_t entries;
        std::string saveName;
    };
    const std::vector<Case> cases = {
        {nested, "", 9, "nested.zip"},
        {nested, "docs/", 6, "docs.zip"},
        {nested, "docs/img/", 2, "img.zip"},
        {nested, "other/", 1, "other.zip"},
        {names, "", 4, "names.zip"},
        {names, "dossier/", 4, "dossier.zip"},
        {stub, "f/", 2, "f.zip"},
        {stub, "f/g/", 1, "g.zip"},
        {zip64, "big/", 2, "big.zip"},
        {zip64, "", 3, "zip64.zip"},
    };
    for (const Case& c : cases) ExpectFaithful(c.archive, c.folder, c.entries, c.saveName, c.archive.filename().string());

    // The folder named without its last '/' is the same folder.
    const auto withSlash = Answered(nested, "zip/docs/", "nested.zip");
    const auto without = Answered(nested, "zip/docs", "nested.zip");
    ASSERT_TRUE(withSlash && without);
    EXPECT_EQ(without->body, withSlash->body);
}

TEST_F(FolderZip, RangesAreSlicesOfTheWholeAnswer) {
    const auto nested = dir / "nested.zip";
    fixture::WriteZip(nested, NestedEntries());
    const fixture::Run whole = Request(RequestFor(nested, "zip/docs/"));
    ASSERT_EQ(StatusOf(whole.out), 200);
    const std::string body = BodyOf(whole.out);
    const std::string tag = LineValue(HeadOf(whole.out), "ETag");
    ASSERT_EQ(LineValue(HeadOf(whole.out), "Content-Length"), std::to_string(body.size()));
    const std::size_t directory = body.find("PK\x01\x02");
    const std::size_t image = body.find("docs/img/r.bin");
    ASSERT_NE(directory, std::string::npos);
    ASSERT_LT(image, directory);

    struct Part {
        std::uint64_t first, last;
    };
    const std::uint64_t n = body.size();
    const std::vector<Part> parts = {
        {0, 0},                                   // the first byte
        {3, 40},                                  // inside the first local header
        {image + 100, image + 150'000},           // inside a large entry's data
        {image - 20, directory + 10},             // across entries and into the directory
        {directory, n - 1},                       // the directory and the end records
        {n - 22, n - 1},                          // the end record alone
        {n - 1, n - 1},                           // the last byte
    };
    for (const Part& part : parts) {
        auto env = RequestFor(nested, "zip/docs/");
        env.push_back("HTTP_RANGE=bytes=" + std::to_string(part.first) + "-" + std::to_string(part.last));
        const fixture::Run run = Request(env);
        const std::string where = std::to_string(part.first) + "-" + std::to_string(part.last);
        ASSERT_EQ(StatusOf(run.out), 206) << where << "\n" << HeadOf(run.out);
        EXPECT_EQ(LineValue(HeadOf(run.out), "Content-Range"), "bytes " + where + "/" + std::to_string(n)) << where;
        EXPECT_TRUE(BodyOf(run.out) == body.substr(part.first, part.last - part.first + 1)) << where;
    }

    // Past the end: 416, with the whole length.
    auto past = RequestFor(nested, "zip/docs/");
    past.push_back("HTTP_RANGE=bytes=" + std::to_string(n) + "-");
    const fixture::Run unsatisfiable = Request(past);
    EXPECT_EQ(StatusOf(unsatisfiable.out), 416);
    EXPECT_EQ(LineValue(HeadOf(unsatisfiable.out), "Content-Range"), "bytes */" + std::to_string(n));
    EXPECT_EQ(BodyOf(unsatisfiable.out), "");

    // A resumed download: the rest after a byte, only while the tag holds.
    auto resumed = RequestFor(nested, "zip/docs/");
    resumed.push_back("HTTP_RANGE=bytes=" + std::to_string(image) + "-");
    resumed.push_back("HTTP_IF_RANGE=" + tag);
    const fixture::Run rest = Request(resumed);
    EXPECT_EQ(StatusOf(rest.out), 206);
    EXPECT_TRUE(BodyOf(rest.out) == body.substr(image));
    resumed.back() = "HTTP_IF_RANGE=\"another\"";
    const fixture::Run changed = Request(resumed);
    EXPECT_EQ(StatusOf(changed.out), 200);
    EXPECT_TRUE(BodyOf(changed.out) == body);

    // HEAD gives GET's lines alone; the tag gives 304.
    auto head = RequestFor(nested, "zip/docs/");
    head.push_back("REQUEST_METHOD=HEAD");
    const fixture::Run headRun = Request(head);
    EXPECT_EQ(fixture::WithoutDate(headRun.out), fixture::WithoutDate(HeadOf(whole.out)));
    auto conditional = RequestFor(nested, "zip/docs/");
    conditional.push_back("HTTP_IF_NONE_MATCH=" + tag);
    EXPECT_EQ(StatusOf(Request(conditional).out), 304);
    // Another folder has a tag of its own.
    EXPECT_NE(LineValue(HeadOf(Request(RequestFor(nested, "zip/docs/img/")).out), "ETag"), tag);
}

TEST_F(FolderZip, WhatCannotBeCopiedFaithfullyIsRefusedWhole) {
    auto encrypted = MakeStored("locked/secret.txt", "ciphertext");
    encrypted.flags = 0x01;
    auto lost = MakeStored("lost/gone.txt", "data");
    lost.localOffset = 3;  // no local header stands there
    auto past = MakeStored("past/long.txt", "short");
    past.compressedSize = 1'000'000;  // the data would run past the end of the file
    const auto path = Archive("t.zip", AssembleZip({MakeStored("locked/open.txt", "open"), encrypted, lost, past,
                                                    MakeStored("fine/ok.txt", "ok")}));
    struct Case {
        std::string folder, entry, reason;
    };
    for (const Case& c : {Case{"locked/", "locked/secret.txt", "it is encrypted"},
                          Case{"lost/", "lost/gone.txt", "its data cannot be found in the archive"},
                          Case{"past/", "past/long.txt", "its data cannot be found in the archive"},
                          Case{"", "locked/secret.txt", "it is encrypted"}}) {
        const fixture::Run run = Request(RequestFor(path, "zip/" + c.folder));
        EXPECT_EQ(run.out, "Status: 409 Conflict\nContent-Type: text/html; charset=utf-8\n\n<HTML><BODY>Error, <b>" +
                               c.entry + "</b> within <b>" + fixture::kAddress +
                               "</b> cannot be copied into a zip of its folder: " + c.reason + ".</BODY></HTML>")
            << c.folder;
        EXPECT_EQ(run.err, "zipcgi: " + fixture::ProgramPath(path) + ": " + c.entry + ": " + c.reason +
                               "; the zip of folder \"" + c.folder + "\" is refused\n")
            << c.folder;
    }
    // A folder beside them is whole, and a folder no name makes is no entry.
    ExpectFaithful(path, "fine/", 1, "fine.zip", "t.zip");
    EXPECT_EQ(Request(RequestFor(path, "zip/nowhere/")).out, NoEntryPage("nowhere/"));
}

TEST_F(FolderZip, OtherQueriesKeepTheirMeaning) {
    const auto path = dir / "t.zip";
    fixture::WriteZip(path, {{"ipper.txt", "saved as before"}, {"docs/a b.txt", "a"}, {"ip", "ip"}});
    // Only "zip/" starts the new form: any other first byte 'z' still saves.
    const auto saved = Answered(path, "zipper.txt", "t.zip");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->answer, Answer::Save);
    EXPECT_EQ(saved->body, "saved as before");
    const auto ip = Answered(path, "zip", "t.zip");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->answer, Answer::Save);
    EXPECT_EQ(ip->body, "ip");
    // Each folder page links to its folder's zip, the top's included.
    const auto top = Answered(path, "/", "t.zip");
    const auto docs = Answered(path, "/docs/", "t.zip");
    ASSERT_TRUE(top && docs);
    EXPECT_EQ(top->zipLink, "zip/");
    EXPECT_EQ(docs->zipLink, "zip/docs/");
}

}  // namespace
