// The HTTP around the answers: HEAD, methods, validators and conditional
// requests, byte ranges and the gzip form of deflated entries, each asked
// of the program as a server would and checked against the plain GET.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "archive_calls.hpp"
#include "command.hpp"
#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::RandomBytes;

// Field names are matched by their exact spelling, case included. Everything stays empty when
// Split finds no end of the header.
struct Answer {
    std::string head;  // every header line, the empty line included
    std::string body;
    std::map<std::string, std::string> fields;  // by name, the last of each

    // An absent field and one with an empty value both read as "", so the tests below compare with
    // "" to require that a field was not sent.
    std::string Field(const std::string& name) const {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    }
};

// The first empty line ends the header; later ones belong to the body, which may be binary. The
// offset end + 2 keeps both newlines in head, so head and body together are exactly the output.
// Output without an empty line gives an empty Answer.
Answer Split(const std::string& out) {
    Answer answer;
    const std::size_t end = out.find("\n\n");
    if (end == std::string::npos) return answer;
    answer.head = out.substr(0, end + 2);
    answer.body = out.substr(end + 2);
    // A carriage return before the newline is accepted but kept out of the value. The iterator
    // points into answer.head, so head must be filled first and left alone during the loop.
    static const std::regex field("([A-Za-z-]+): ([^\r\n]*)\r?\n");
    for (auto it = std::sregex_iterator(answer.head.begin(), answer.head.end(), field); it != std::sregex_iterator();
         ++it) {
        answer.fields[(*it)[1]] = (*it)[2];
    }
    return answer;
}

// gunzip, as a client's decoder does it: fails on a bad CRC or length.
std::optional<std::string> Gunzip(const std::string& member) {
    // The zeroed stream matters: null allocator pointers tell zlib to use its own, and they must
    // be set before inflateInit2.
    z_stream stream{};
    // Adding 16 to the window bits makes zlib demand a gzip header and check the trailer's CRC-32
    // and length. Raw deflate data or a zlib wrapper is refused.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    // The cast is needed because next_in is not a pointer to const by default; inflate does not
    // write to its input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    int result = Z_OK;
    char piece[65536];
    // A stream that stops early cannot loop forever: once the input is used up and nothing more
    // comes out, inflate returns Z_BUF_ERROR, which ends the loop just as a data error or
    // Z_STREAM_END does.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(piece, sizeof piece - stream.avail_out);
    }
    // Reaching the end of the stream is not enough: bytes left after the trailer also make the
    // result nullopt, so the body must be exactly one gzip member.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? std::optional<std::string>(out) : std::nullopt;
}

class Http : public fixture::ProgramTest {
protected:
    const std::string text = "hello world, hello world, hello world\n";
    const std::string binary = RandomBytes(300'000);
    // 201,000 bytes in all: the run of one letter shrinks to very little, while the random tail
    // does not compress. This keeps the gzip form far below the tenth that the gzip test allows.
    const std::string repeated = std::string(200'000, 'r') + RandomBytes(1000);
    std::filesystem::path path;

    void SetUp() override {
        path = Archive("t.zip", AssembleZip({MakeStored("docs/a.txt", text), MakeStored("bin/stored.bin", binary),
                                             MakeDeflated("docs/deflated.txt", repeated),
                                             MakeDeflated("pack.tar.gz", repeated), MakeStored("empty.txt", "")}));
    }

    // Runs the program once. The fields are environment entries in CGI form, such as
    // HTTP_RANGE=bytes=0-0 for a Range header, and are added after those that RequestFor supplies.
    Answer Ask(const std::optional<std::string>& query, const std::vector<std::string>& fields = {}) const {
        auto env = RequestFor(path, query);
        env.insert(env.end(), fields.begin(), fields.end());
        return Split(Request(env).out);
    }

    // Every request form that answers from this archive, and one of each error.
    static std::vector<std::optional<std::string>> Queries() {
        // The error is "0missing"; the validator test skips it by that name and counts on it being
        // the one query here without a tag.
        return {std::nullopt, "/", "/docs/", "download", "0docs/a.txt", "1bin/stored.bin", "0docs/deflated.txt", "0missing"};
    }
};

TEST_F(Http, HeadGivesTheHeaderLinesOfGetAndNoBody) {
    for (const auto& query : Queries()) {
        const Answer get = Ask(query, {"REQUEST_METHOD=GET"});
        const Answer head = Ask(query, {"REQUEST_METHOD=HEAD"});
        // Without a body in the GET answer, the empty HEAD body below would prove nothing. Error
        // pages have one too.
        EXPECT_FALSE(get.body.empty()) << query.value_or("(none)");
        EXPECT_EQ(fixture::WithoutDate(head.head), fixture::WithoutDate(get.head)) << query.value_or("(none)");
        EXPECT_EQ(head.body, "") << query.value_or("(none)");
    }
    // A missing archive too.
    auto env = RequestFor(dir / "gone.zip", std::nullopt);
    env.push_back("REQUEST_METHOD=HEAD");
    // The whole output is compared, so an extra header line or a single body byte would fail here.
    EXPECT_EQ(Request(env).out, "Status: 404 Not Found\nContent-Type: text/html; charset=utf-8\n\n");
}

TEST_F(Http, OnlyGetAndHeadAreAnswered) {
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        for (const auto& query : Queries()) {
            // The missing entry is among the queries and must also give 405, so the method counts
            // before the lookup does.
            const Answer answer = Ask(query, {std::string("REQUEST_METHOD=") + method});
            EXPECT_EQ(answer.Field("Status"), "405 Method Not Allowed") << method;
            EXPECT_EQ(answer.Field("Allow"), "GET, HEAD") << method;
            EXPECT_NE(answer.body.find(std::string("<b>") + method + "</b>"), std::string::npos) << answer.body;
        }
    }
}

TEST_F(Http, StatusOfEachErrorPage) {
    EXPECT_EQ(Ask("0missing").Field("Status"), "404 Not Found");
    EXPECT_EQ(Split(Request(RequestFor(dir / "gone.zip", "download")).out).Field("Status"), "404 Not Found");
    // Answers that are served carry no Status line: 200 is the default.
    for (const auto& query : {std::optional<std::string>(), std::optional<std::string>("download"),
                              std::optional<std::string>("1docs/a.txt")}) {
        EXPECT_EQ(Ask(query).Field("Status"), "") << query.value_or("(none)");
    }
}

TEST_F(Http, ValidatorsAnswerConditionalRequestsWith304) {
    for (const auto& query : Queries()) {
        if (query == "0missing") continue;
        const std::string context = query.value_or("(none)");
        const Answer first = Ask(query);
        const std::string tag = first.Field("ETag"), modified = first.Field("Last-Modified");
        // The pattern must match the whole value, so a weak tag with W/ in front fails. The range
        // test relies on this when it sends the tag in If-Range, where a weak one may not match.
        ASSERT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{16}-[0-9a-f]{16}\""))) << context << " " << tag;
        ASSERT_FALSE(modified.empty()) << context;
        // The same request gets the same validators.
        EXPECT_EQ(Ask(query).Field("ETag"), tag) << context;

        // If-None-Match uses weak comparison: the tag matches inside a list and even with W/ in
        // front. If-Range, tested further down, is stricter.
        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{"HTTP_IF_NONE_MATCH=" + tag}, {"HTTP_IF_NONE_MATCH=\"x\", W/" + tag},
              {"HTTP_IF_NONE_MATCH=*"}, {"HTTP_IF_MODIFIED_SINCE=" + modified}}) {
            const Answer again = Ask(query, fields);
            EXPECT_EQ(again.Field("Status"), "304 Not Modified") << context << " " << fields[0];
            EXPECT_EQ(again.Field("ETag"), tag) << context;
            EXPECT_EQ(again.Field("Last-Modified"), modified) << context;
            // The validators are repeated in a 304, but a length is not sent, as no body follows.
            EXPECT_EQ(again.Field("Content-Length"), "") << context;
            EXPECT_EQ(again.body, "") << context;
        }
        // Another tag, an older date, or a tag that does not match even
        // with a current date: the whole answer.
        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{"HTTP_IF_NONE_MATCH=\"other\""},
              {"HTTP_IF_MODIFIED_SINCE=Thu, 01 Jan 1970 00:00:00 GMT"},
              {"HTTP_IF_NONE_MATCH=\"other\"", "HTTP_IF_MODIFIED_SINCE=" + modified}}) {
            // In the last case the date alone would give 304; If-None-Match takes precedence, so
            // its mismatch decides.
            EXPECT_EQ(Ask(query, fields).body, first.body) << context << " " << fields[0];
        }
    }
    // Different answers have different tags; a changed archive, new ones.
    std::set<std::string> tags;
    for (const auto& query : Queries()) tags.insert(Ask(query).Field("ETag"));
    // Eight queries give seven distinct tags, and the missing entry adds the empty string to the
    // set: 8 - 1 + 1 = 8. Two answers sharing a tag would make it smaller.
    EXPECT_EQ(tags.size(), Queries().size() - 1 + 1);  // the error page has none
    const std::string before = Ask("0docs/a.txt").Field("ETag");
    // Content and size stay the same and the time moves by one microsecond, far less than the
    // whole seconds an HTTP date can express. The tag must therefore reflect the finer part of the
    // file time.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::nanoseconds(1000));
    const Answer changed = Ask("0docs/a.txt", {"HTTP_IF_NONE_MATCH=" + before});
    EXPECT_EQ(changed.Field("Status"), "");
    EXPECT_NE(changed.Field("ETag"), before);
    EXPECT_EQ(changed.body, text);
}

TEST_F(Http, WhatIsNotThereIsNeverNotModified) {
    // "*" and a date hold for any answer that exists; a name or folder that
    // is not in the archive gets its 404, whatever the client holds.
    const std::string later = "Fri, 01 Jan 2100 00:00:00 GMT";
    for (const char* query : {"0missing.txt", "1missing.txt", "/no/such/"}) {
        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{"HTTP_IF_NONE_MATCH=*"}, {"HTTP_IF_MODIFIED_SINCE=" + later},
              {"REQUEST_METHOD=HEAD", "HTTP_IF_MODIFIED_SINCE=" + later}, {"REQUEST_METHOD=HEAD"}}) {
            EXPECT_EQ(Ask(query, fields).Field("Status"), "404 Not Found") << query << " " << fields.back();
        }
    }
    // An entry's 304 carries the Vary its 200 carries.
    const Answer first = Ask("0docs/a.txt");
    const Answer again = Ask("0docs/a.txt", {"HTTP_IF_NONE_MATCH=" + first.Field("ETag")});
    EXPECT_EQ(again.Field("Status"), "304 Not Modified");
    EXPECT_EQ(again.Field("Vary"), "Accept-Encoding");
    // A date in the future is honoured for an entry that exists, which shows that the 404s above
    // come from the missing names and not from the date being ignored.
    EXPECT_EQ(Ask("0docs/a.txt", {"HTTP_IF_MODIFIED_SINCE=" + later}).Field("Status"), "304 Not Modified");
}

// A revisit whose tag holds is answered before anything of the archive is
// read: for every kind of answer, its own tag gets a 304 with the lines its
// 200 carries, and any other tag the whole answer.
class Revisit : public Http {
protected:
    struct Case {
        std::optional<std::string> query;
        std::vector<std::string> fields;
        bool vary;  // an entry's answers carry Vary, the pages and archives none
    };
    static std::vector<Case> Cases() {
        return {{std::nullopt, {}, false},
                {"/", {}, false},
                {"/docs/", {}, false},
                {"json", {}, false},
                {"json/docs/", {}, false},
                {"zip/", {}, false},
                {"zip/docs/", {}, false},
                {"download", {}, false},
                {"0docs/a.txt", {}, true},
                {"1bin/stored.bin", {}, true},
                {"1docs/deflated.txt", {}, true},
                {"0docs/deflated.txt", {"HTTP_ACCEPT_ENCODING=gzip"}, true}};
    }
    static std::string Context(const Case& c) { return c.query.value_or("(none)") + (c.fields.empty() ? "" : " gzip"); }
    Answer AskWith(const Case& c, std::vector<std::string> more) const {
        more.insert(more.end(), c.fields.begin(), c.fields.end());
        return Ask(c.query, more);
    }
    // The whole 304, with its Date's value as WithoutDate leaves it.
    static std::string NotModified(bool vary) {
        return std::string("Status: 304 Not Modified\n") + (vary ? "Vary: Accept-Encoding\n" : "") +
               "Last-Modified: DATE\nETag: TAG\nDate: DATE\n\n";
    }
};

TEST_F(Revisit, EachAnswersOwnTagGetsItsNotModified) {
    for (const Case& c : Cases()) {
        const Answer full = AskWith(c, {});
        const std::string tag = full.Field("ETag");
        ASSERT_FALSE(tag.empty()) << Context(c);
        ASSERT_FALSE(full.body.empty()) << Context(c);
        for (const char* method : {"GET", "HEAD"}) {
            const Answer again = AskWith(c, {"HTTP_IF_NONE_MATCH=W/\"x\", " + tag, std::string("REQUEST_METHOD=") + method});
            EXPECT_EQ(fixture::WithoutDate(again.head), NotModified(c.vary)) << Context(c) << " " << method;
            EXPECT_EQ(again.Field("ETag"), tag) << Context(c);
            EXPECT_EQ(again.Field("Last-Modified"), full.Field("Last-Modified")) << Context(c);
            EXPECT_EQ(again.body, "") << Context(c);
        }
        // Another tag, or the tag of another answer of the same archive.
        for (const std::string& other : {std::string("\"0000000000000000-0000000000000000\""),
                                         Ask(c.query == "download" ? "0docs/a.txt" : "download").Field("ETag")}) {
            const Answer answer = AskWith(c, {"HTTP_IF_NONE_MATCH=" + other});
            EXPECT_EQ(fixture::WithoutDate(answer.head), fixture::WithoutDate(full.head)) << Context(c) << " " << other;
            EXPECT_TRUE(answer.body == full.body) << Context(c) << " " << other;
        }
    }
}

TEST_F(Revisit, AReplacedArchiveNoLongerMatches) {
    const std::vector<Case> cases = Cases();
    std::vector<std::string> tags;
    for (const Case& c : cases) tags.push_back(AskWith(c, {}).Field("ETag"));
    const std::string bytes = fixture::ReadFile(path);
    const auto expectWhole = [&](const std::string& how) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const Answer answer = AskWith(c, {"HTTP_IF_NONE_MATCH=" + tags[i]});
            EXPECT_EQ(answer.Field("Status"), "") << how << " " << Context(c);
            EXPECT_FALSE(answer.body.empty()) << how << " " << Context(c);
            EXPECT_NE(answer.Field("ETag"), tags[i]) << how << " " << Context(c);
        }
    };
    // The same bytes written beside it and renamed over it: a new inode.
    const auto old = std::filesystem::last_write_time(path);
    fixture::WriteFile(dir / "t.zip.new", bytes);
    std::filesystem::last_write_time(dir / "t.zip.new", old);
    std::filesystem::rename(dir / "t.zip.new", path);
    expectWhole("renamed over");
    tags.clear();
    for (const Case& c : cases) tags.push_back(AskWith(c, {}).Field("ETag"));
    // Rewritten in place, one byte longer (after its end record, which
    // readers allow), with its old time put back: a new size.
    const auto before = std::filesystem::last_write_time(path);
    fixture::WriteFile(path, bytes + "\n");
    std::filesystem::last_write_time(path, before);
    expectWhole("one byte longer");
}

// The file's identity is all that is checked: a tag holds for the file
// version it was made of, which was read and found to be an archive when
// it was given. Here the bytes are rewritten in place, as long as before,
// and the time put back, so that the identity is the old one: the 304
// shows that nothing of the file was read. "*", a date or another tag
// still read it, and find no archive.
TEST_F(Revisit, TheIdentityAloneIsChecked) {
    const std::vector<Case> cases = Cases();
    std::vector<std::string> tags;
    for (const Case& c : cases) tags.push_back(AskWith(c, {}).Field("ETag"));
    const std::string modified = Ask(std::nullopt).Field("Last-Modified");
    const auto before = std::filesystem::last_write_time(path);
    fixture::WriteFile(path, std::string(fixture::ReadFile(path).size(), 'x'));
    std::filesystem::last_write_time(path, before);
    ASSERT_EQ(std::filesystem::last_write_time(path), before);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(AskWith(c, {"HTTP_IF_NONE_MATCH=" + tags[i]}).Field("Status"), "304 Not Modified") << Context(c);
        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{"HTTP_IF_NONE_MATCH=*"}, {"HTTP_IF_MODIFIED_SINCE=" + modified},
              {"HTTP_IF_NONE_MATCH=\"other\""}, {}}) {
            auto env = RequestFor(path, c.query);
            env.insert(env.end(), fields.begin(), fields.end());
            env.insert(env.end(), c.fields.begin(), c.fields.end());
            EXPECT_EQ(fixture::WithoutDate(Request(env).out), NoArchivePage()) << Context(c);
        }
    }
}

TEST_F(Revisit, ANotModifiedReadsNothingOfTheArchive) {
    if (const char* runner = std::getenv("ZIPCGI_RUNNER"); runner != nullptr && *runner != '\0') {
        GTEST_SKIP() << "traced in the CGI mode only (ZIPCGI_RUNNER is set); the FastCGI mode's own test traces a worker";
    }
    ASSERT_EQ(fixture::RunCommand("strace -V >/dev/null 2>&1").status, 0) << "strace is missing (scripts/packages.txt)";
    const std::string trace = (dir / "trace").string();
    fixture::RunOptions traced;
    traced.command = {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", fixture::kArchiveCallsTraced,
                      fixture::ProgramFile()};
    const std::string archive = fixture::ProgramPath(path);
    for (const Case& c : Cases()) {
        const Answer full = AskWith(c, {});
        auto env = RequestFor(path, c.query);
        env.insert(env.end(), c.fields.begin(), c.fields.end());
#ifdef ZIPCGI_SANITIZED
        env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
#endif
        // Without the tag the archive is read, and the trace shows it.
        EXPECT_EQ(fixture::WithoutDate(Split(Request(env, traced).out).head), fixture::WithoutDate(full.head))
            << Context(c);
        auto opens = fixture::CallsOnArchive(fixture::ReadFile(trace), archive);
        ASSERT_EQ(opens.size(), 1u) << Context(c) << ": the trace shows no open of " << archive;
        EXPECT_NE(std::ranges::find(opens[0], "pread64"), opens[0].end()) << Context(c);
        env.push_back("HTTP_IF_NONE_MATCH=" + full.Field("ETag"));
        EXPECT_EQ(Split(Request(env, traced).out).Field("Status"), "304 Not Modified") << Context(c);
        opens = fixture::CallsOnArchive(fixture::ReadFile(trace), archive);
        ASSERT_EQ(opens.size(), 1u) << Context(c);
        EXPECT_TRUE(fixture::OnlyOpenedAndStatted(opens[0])) << Context(c) << ": " << ::testing::PrintToString(opens[0]);
    }
}

TEST_F(Http, OneRangeOfEveryKindOfBody) {
    const std::string archive = fixture::ReadFile(path);
    const struct {
        std::string query;
        const std::string* whole;
    } bodies[] = {{"download", &archive}, {"0bin/stored.bin", &binary}, {"1docs/deflated.txt", &repeated}};
    for (const auto& b : bodies) {
        const std::uint64_t size = b.whole->size();
        const struct {
            std::string range;
            std::uint64_t first, last;
        } ranges[] = {
            {"bytes=0-0", 0, 0},
            {"bytes=100-199", 100, 199},
            {"bytes=" + std::to_string(size - 1000) + "-", size - 1000, size - 1},
            {"bytes=-1", size - 1, size - 1},
            {"bytes=-" + std::to_string(size + 5), 0, size - 1},
            {"bytes=150000-99999999999", 150000, size - 1},
        };
        for (const auto& r : ranges) {
            const std::string context = b.query + " " + r.range;
            const Answer part = Ask(b.query, {"HTTP_RANGE=" + r.range});
            EXPECT_EQ(part.Field("Status"), "206 Partial Content") << context;
            EXPECT_EQ(part.Field("Content-Range"), "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                                       "/" + std::to_string(size))
                << context;
            EXPECT_EQ(part.Field("Content-Length"), std::to_string(r.last - r.first + 1)) << context;
            EXPECT_TRUE(part.body == b.whole->substr(r.first, r.last - r.first + 1)) << context;
        }
        const Answer past = Ask(b.query, {"HTTP_RANGE=bytes=" + std::to_string(size) + "-"});
        EXPECT_EQ(past.Field("Status"), "416 Range Not Satisfiable") << b.query;
        EXPECT_EQ(past.Field("Content-Range"), "bytes */" + std::to_string(size)) << b.query;
        EXPECT_EQ(past.body, "") << b.query;
        // A malformed range, or one for another version: all of it.
        const std::string tag = Ask(b.query).Field("ETag");
        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{"HTTP_RANGE=bytes=0-1,9-3"}, {"HTTP_RANGE=bytes=9-3"}, {"HTTP_RANGE=lines=1-2"},
              {"HTTP_RANGE=bytes=0-9", "HTTP_IF_RANGE=\"stale\""},
              {"HTTP_RANGE=bytes=0-9", "HTTP_IF_RANGE=W/" + tag}}) {
            const Answer whole = Ask(b.query, fields);
            EXPECT_EQ(whole.Field("Status"), "") << b.query << " " << fields.back();
            EXPECT_TRUE(whole.body == *b.whole) << b.query << " " << fields.back();
        }
        const Answer resumed = Ask(b.query, {"HTTP_RANGE=bytes=10-", "HTTP_IF_RANGE=" + tag});
        EXPECT_EQ(resumed.Field("Status"), "206 Partial Content") << b.query;
        EXPECT_TRUE(resumed.body == b.whole->substr(10)) << b.query;
    }
}

// A multipart/byteranges body read as RFC 9110 section 14.6 frames it:
// each part its delimiter, its Content-Type and Content-Range lines, an
// empty line and as many bytes as its range holds; then the closing
// delimiter and nothing after it. Absent, with `problem` set, otherwise.
struct BodyPartRead {
    std::string type;
    std::uint64_t first = 0, last = 0, length = 0;
    std::string bytes;
};

std::optional<std::vector<BodyPartRead>> ReadMultipart(std::string_view body, const std::string& boundary,
                                                      std::string& problem) {
    std::vector<BodyPartRead> parts;
    const std::string delimiter = "\r\n--" + boundary;
    for (;;) {
        if (!body.starts_with(delimiter)) {
            problem = "no delimiter at " + std::string(body.substr(0, 40));
            return std::nullopt;
        }
        body.remove_prefix(delimiter.size());
        if (body == "--\r\n") return parts;
        const std::size_t end = body.find("\r\n\r\n");
        if (!body.starts_with("\r\n") || end == std::string_view::npos) {
            problem = "part header malformed";
            return std::nullopt;
        }
        const std::string head(body.substr(2, end));
        body.remove_prefix(end + 4);
        static const std::regex form("Content-Type: ([^\r\n]+)\r\nContent-Range: bytes ([0-9]+)-([0-9]+)/([0-9]+)\r\n");
        std::smatch match;
        if (!std::regex_match(head, match, form)) {
            problem = "part header lines: " + head;
            return std::nullopt;
        }
        BodyPartRead part{match[1], std::stoull(match[2]), std::stoull(match[3]), std::stoull(match[4])};
        if (part.last < part.first || body.size() < part.last - part.first + 1) {
            problem = "part shorter than its range";
            return std::nullopt;
        }
        part.bytes = std::string(body.substr(0, part.last - part.first + 1));
        body.remove_prefix(part.bytes.size());
        parts.push_back(std::move(part));
    }
}

TEST_F(Http, SeveralRangesMakeOneMultipartAnswer) {
    const std::string archive = fixture::ReadFile(path);
    const struct {
        std::string query;
        const std::string* whole;
    } bodies[] = {{"download", &archive}, {"0bin/stored.bin", &binary}, {"1docs/deflated.txt", &repeated}};
    for (const auto& b : bodies) {
        const std::uint64_t size = b.whole->size();
        const std::string type = Ask(b.query).Field("Content-Type");
        const std::string end = std::to_string(size - 1);
        // The parts come ascending, overlapping and adjacent ones merged;
        // those past the end are left out. Some of more than 64 KiB, which
        // go by the kernel's copy from a file.
        const struct {
            std::string range;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // first, last
        } cases[] = {
            {"bytes=0-0,-1", {{0, 0}, {size - 1, size - 1}}},
            {"bytes=-1,0-0", {{0, 0}, {size - 1, size - 1}}},
            {"bytes=100-199,5-5,150000-150099,150050-150199,999999999-", {{5, 5}, {100, 199}, {150000, 150199}}},
            {"bytes=0-99999,100000-100009,120000-", {{0, 100009}, {120000, size - 1}}},
            {"bytes=10-20,30-40,0-9", {{0, 20}, {30, 40}}},
        };
        for (const auto& c : cases) {
            const std::string context = b.query + " " + c.range;
            const Answer answer = Ask(b.query, {"HTTP_RANGE=" + c.range});
            EXPECT_EQ(answer.Field("Status"), "206 Partial Content") << context;
            EXPECT_EQ(answer.Field("Content-Range"), "") << context;
            const std::string multipart = answer.Field("Content-Type");
            static const std::regex form("multipart/byteranges; boundary=([0-9A-Za-z'()+_,./:=?-]{1,70})");
            std::smatch match;
            ASSERT_TRUE(std::regex_match(multipart, match, form)) << context << ": " << multipart;
            EXPECT_EQ(answer.Field("Content-Length"), std::to_string(answer.body.size())) << context;
            std::string problem;
            const auto parts = ReadMultipart(answer.body, match[1], problem);
            ASSERT_TRUE(parts) << context << ": " << problem;
            ASSERT_EQ(parts->size(), c.parts.size()) << context;
            for (std::size_t i = 0; i < parts->size(); ++i) {
                const BodyPartRead& part = (*parts)[i];
                EXPECT_EQ(part.type, type) << context;
                EXPECT_EQ(part.first, c.parts[i].first) << context;
                EXPECT_EQ(part.last, c.parts[i].second) << context;
                EXPECT_EQ(part.length, size) << context;
                EXPECT_TRUE(part.bytes == b.whole->substr(part.first, part.last - part.first + 1)) << context << " part " << i;
            }
            // HEAD: the same header lines, no body.
            const Answer head = Ask(b.query, {"HTTP_RANGE=" + c.range, "REQUEST_METHOD=HEAD"});
            EXPECT_EQ(fixture::WithoutDate(head.head), fixture::WithoutDate(answer.head)) << context;
            EXPECT_EQ(head.body, "") << context;
        }
        // Ranges that merge into one: a plain 206. Too many parts: all of it.
        const Answer merged = Ask(b.query, {"HTTP_RANGE=bytes=0-9,5-20,21-29"});
        EXPECT_EQ(merged.Field("Content-Range"), "bytes 0-29/" + std::to_string(size)) << b.query;
        EXPECT_TRUE(merged.body == b.whole->substr(0, 30)) << b.query;
        std::string many = "bytes=0-0";
        for (int i = 1; i <= 16; ++i) many += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
        const Answer whole = Ask(b.query, {"HTTP_RANGE=" + many});
        EXPECT_EQ(whole.Field("Status"), "") << b.query;
        EXPECT_TRUE(whole.body == *b.whole) << b.query;
    }
}

TEST_F(Http, AnyRangeOfAnEmptyEntryGetsItWhole) {
    // As nginx and Apache answer "bytes=0-" for an empty file: 200, so that
    // a player probing it gets no error.
    for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=5-", "bytes=0-0,-1", "bytes=-0"}) {
        const Answer answer = Ask("0empty.txt", {std::string("HTTP_RANGE=") + range});
        EXPECT_EQ(answer.Field("Status"), "") << range;
        EXPECT_EQ(answer.Field("Content-Range"), "") << range;
        EXPECT_EQ(answer.Field("Content-Length"), "0") << range;
        EXPECT_EQ(answer.body, "") << range;
    }
}

TEST_F(Http, ARangeThatReachesAStoredEntrysEndChecksItsCrc) {
    // The same bytes, once with a CRC-32 that does not match them.
    auto bad = MakeStored("bad.bin", binary);
    bad.crc ^= 1;
    path = Archive("crc.zip", AssembleZip({bad, MakeStored("good.bin", binary)}));
    const std::uint64_t size = binary.size();
    enum class Ends {
        Whole,      // complete, with no log line
        Short,      // every byte but the last, and the log line
        Page,       // known before the first byte: the damaged-entry page
    };
    const struct {
        std::string query, range;
        Ends ends;
    } cases[] = {
        // Parts that reach the end: the entry is read from its start, and
        // the answer ends short, as a whole GET does; a small one is read
        // whole before it goes out, so its damage gets the page.
        {"1bad.bin", "bytes=100-", Ends::Short},
        {"1bad.bin", "bytes=-1", Ends::Page},
        {"1bad.bin", "bytes=-65536", Ends::Page},
        {"1bad.bin", "bytes=-65537", Ends::Short},
        {"1bad.bin", "bytes=" + std::to_string(size - 100000) + "-", Ends::Short},
        {"1bad.bin", "bytes=0-0,-1", Ends::Page},
        {"1bad.bin", "bytes=0-", Ends::Short},
        // Parts that stop before it: only they are read, unchecked.
        {"1bad.bin", "bytes=100-199", Ends::Whole},
        {"1bad.bin", "bytes=100000-" + std::to_string(size - 2), Ends::Whole},
        {"1bad.bin", "bytes=0-0,5-9", Ends::Whole},
        // A sound entry: complete.
        {"1good.bin", "bytes=100-", Ends::Whole},
        {"1good.bin", "bytes=-1", Ends::Whole},
        {"1good.bin", "bytes=0-0,-1", Ends::Whole},
    };
    for (const auto& c : cases) {
        const std::string context = c.query + " " + c.range;
        const fixture::Run run = Request([&] {
            auto env = RequestFor(path, c.query);
            env.push_back("HTTP_RANGE=" + c.range);
            return env;
        }());
        if (c.ends == Ends::Page) {
            EXPECT_EQ(run.out, "Status: 500 Internal Server Error\nContent-Type: text/html; charset=utf-8\n\n"
                               "<HTML><BODY>Error, <b>bad.bin</b> within <b>" + std::string(fixture::kAddress) +
                                   "</b> is damaged.</BODY></HTML>") << context;
            EXPECT_NE(run.err.find("bad.bin: the data does not match its CRC-32"), std::string::npos)
                << context << ": " << run.err;
            continue;
        }
        const Answer answer = Split(run.out);
        EXPECT_EQ(answer.Field("Status"), "206 Partial Content") << context;
        const std::uint64_t length = std::stoull(answer.Field("Content-Length"));
        if (c.ends == Ends::Whole) {
            EXPECT_EQ(answer.body.size(), length) << context;
            EXPECT_EQ(run.err, "") << context;
        } else {
            // Every byte but the last (and for several parts, no closing
            // delimiter), and the log line that says why.
            std::string closing;
            if (const std::string type = answer.Field("Content-Type"); type.starts_with("multipart/")) {
                closing = "\r\n--" + type.substr(type.find('=') + 1) + "--\r\n";
            }
            EXPECT_EQ(answer.body.size() + 1 + closing.size(), length)
                << context;
            EXPECT_NE(run.err.find("bad.bin: the data does not match its CRC-32"), std::string::npos) << context << ": " << run.err;
        }
        if (answer.Field("Content-Range").empty()) continue;
        const std::string tail = binary.substr(std::stoull(answer.Field("Content-Range").substr(6)));
        EXPECT_TRUE(tail.starts_with(answer.body)) << context;
    }
}

TEST_F(Http, RangesDeepInACompressedEntryMayGetTheWholeEntry) {
    // With no decoding allowed before a range, only one that starts at the
    // first byte is honoured in a compressed entry; stored entries and the
    // archive are read where the range starts, and keep every range.
    const auto ask = [&](const std::string& query, const std::string& range, const std::string& seconds) {
        std::vector<std::string> fields{"HTTP_RANGE=" + range};
        if (!seconds.empty()) fields.push_back("ZIPCGI_RANGE_DECODE_SECONDS=" + seconds);
        return Ask(query, fields);
    };
    const struct {
        std::string query, range, seconds;
        bool partial;
    } cases[] = {
        {"1docs/deflated.txt", "bytes=10-", "0", false},
        {"1docs/deflated.txt", "bytes=-1", "0", false},
        {"1docs/deflated.txt", "bytes=0-0,10-10", "0", false},
        {"1docs/deflated.txt", "bytes=0-9", "0", true},
        {"1docs/deflated.txt", "bytes=10-", "", true},     // within the default's second
        {"1docs/deflated.txt", "bytes=-1", "off", true},
        {"0bin/stored.bin", "bytes=-1", "0", true},
        {"download", "bytes=-1", "0", true},
        {"download", "bytes=0-0,-1", "0", true},
    };
    for (const auto& c : cases) {
        const std::string context = c.query + " " + c.range + " " + c.seconds;
        const Answer answer = ask(c.query, c.range, c.seconds);
        EXPECT_EQ(answer.Field("Status"), c.partial ? "206 Partial Content" : "") << context;
        if (!c.partial) {
            EXPECT_TRUE(answer.body == repeated) << context;
        }
    }
}

TEST_F(Http, DeflatedEntriesTravelAsGzipToClientsThatTakeIt) {
    const Answer identity = Ask("1docs/deflated.txt");
    const Answer gzip = Ask("1docs/deflated.txt", {"HTTP_ACCEPT_ENCODING=gzip, deflate, br"});
    EXPECT_EQ(gzip.Field("Content-Encoding"), "gzip");
    EXPECT_EQ(gzip.Field("Vary"), "Accept-Encoding");
    EXPECT_EQ(identity.Field("Vary"), "Accept-Encoding");
    EXPECT_EQ(identity.Field("Content-Encoding"), "");
    // The two forms differ in their bytes, so a shared tag could let a cache confuse them or a
    // client resume one with a piece of the other.
    EXPECT_NE(gzip.Field("ETag"), identity.Field("ETag"));
    EXPECT_EQ(gzip.Field("Content-Length"), std::to_string(gzip.body.size()));
    // The limit is 20,100 bytes, which the uncompressed data could not meet.
    EXPECT_LT(gzip.body.size(), repeated.size() / 10);
    EXPECT_EQ(Gunzip(gzip.body), repeated);
    EXPECT_EQ(gzip.Field("Content-disposition"), identity.Field("Content-disposition"));
    // Each form's tag revalidates that form.
    EXPECT_EQ(Ask("1docs/deflated.txt", {"HTTP_ACCEPT_ENCODING=gzip", "HTTP_IF_NONE_MATCH=" + gzip.Field("ETag")})
                  .Field("Status"),
              "304 Not Modified");

    // Not for stored entries, for names that are gzip files already, for
    // a range, or for a client that refuses gzip.
    const struct {
        std::string query;
        std::vector<std::string> fields;
    } identities[] = {
        {"0docs/a.txt", {"HTTP_ACCEPT_ENCODING=gzip"}},
        {"1pack.tar.gz", {"HTTP_ACCEPT_ENCODING=gzip"}},
        {"1docs/deflated.txt", {"HTTP_ACCEPT_ENCODING=gzip", "HTTP_RANGE=bytes=0-99"}},
        {"1docs/deflated.txt", {"HTTP_ACCEPT_ENCODING=gzip;q=0, identity"}},
        {"download", {"HTTP_ACCEPT_ENCODING=gzip"}},
    };
    // The entry pack.tar.gz is deflated in the archive, so its name alone rules gzip out. A q=0
    // means that the client does not accept the coding, though it names it.
    for (const auto& c : identities) {
        const Answer answer = Ask(c.query, c.fields);
        EXPECT_EQ(answer.Field("Content-Encoding"), "") << c.query << " " << c.fields.back();
        EXPECT_FALSE(answer.body.empty()) << c.query;
    }
}

// Whether the raw deflate stream after a member's 10-byte header comes to
// the end of its final block, as a client's decoder that ignores the
// trailer would take for the whole.
bool HoldsAFinalBlockEnd(const std::string& member) {
    if (member.size() < 10) return false;
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + 10));
    stream.avail_in = static_cast<uInt>(member.size() - 10);
    int result = Z_OK;
    char piece[65536];
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END;
}

// What zlib decodes from a whole raw stream; absent when it does not end.
std::optional<std::string> RawInflate(const std::string& stream, std::size_t limit) {
    const std::string prefix = fixture::RawInflatePrefix(stream, limit + 1);
    return HoldsAFinalBlockEnd(std::string(10, '\0') + stream) ? std::optional<std::string>(prefix) : std::nullopt;
}

// The gzip form is checked as it goes out: the program decodes the stream
// as it sends it and sends the piece where it ends, with the trailer, only
// once it ended at the stated compressed size with the stated CRC-32 and
// length. Damage past the first piece (64 KiB of compressed bytes) ends the
// answer short with its log line, and what went out holds no final block's
// end; the same damage in a small entry is found before the head, and the
// answer is then what the identity form gives.
TEST_F(Http, GzipFormsAreCheckedBeforeTheirEndGoesOut) {
    // Text that compresses to about half (16 letters): its stream spans
    // several pieces.
    std::string letters = RandomBytes(600'000, 3);
    for (char& c : letters) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
    const std::string small = letters.substr(0, 20'000);
    const auto sound = MakeDeflated("sound.txt", letters);
    ASSERT_GT(sound.stored.size(), 200'000u);
    // One flipped bit past the middle that zlib still decodes to the full
    // length: the bytes differ, only the CRC-32 tells.
    const auto flip = [&](const fixture::RawEntry& entry, const std::string& name, const std::string& data) {
        auto flipped = entry;
        flipped.name = name;
        for (std::size_t at = entry.stored.size() * 3 / 4; at < entry.stored.size(); ++at) {
            flipped.stored = entry.stored;
            flipped.stored[at] ^= 0x10;
            const auto decoded = RawInflate(flipped.stored, data.size());
            if (decoded && decoded->size() == data.size() && *decoded != data) return flipped;
        }
        ADD_FAILURE() << "no flip found that still decodes";
        return flipped;
    };
    const auto flipped = flip(sound, "flipped.txt", letters);
    // The stated compressed size cuts the stream in half; its bytes follow.
    auto cut = sound;
    cut.name = "cut.txt";
    cut.compressedSize /= 2;
    // Four bytes after the final block, the CRC-32 right: unzip -t and
    // Python take it whole.
    auto padded = sound;
    padded.name = "padded.txt";
    padded.stored += std::string(4, '\0');
    padded.compressedSize += 4;
    const auto smallSound = MakeDeflated("small.txt", small);
    const auto smallFlipped = flip(smallSound, "small-flipped.txt", small);
    auto smallCut = smallSound;
    smallCut.name = "small-cut.txt";
    smallCut.compressedSize /= 2;
    auto smallPadded = smallSound;
    smallPadded.name = "small-padded.txt";
    smallPadded.stored += std::string(4, '\0');
    smallPadded.compressedSize += 4;
    path = Archive("gzip.zip", AssembleZip({sound, flipped, cut, padded, smallSound, smallFlipped, smallCut, smallPadded}));
    EXPECT_TRUE(fixture::ZipfileRead(path, "padded.txt") == letters);
    EXPECT_EQ(fixture::ZipfileRead(path, "flipped.txt"), std::nullopt);

    const auto ask = [&](const std::string& query, std::vector<std::string> fields = {"HTTP_ACCEPT_ENCODING=gzip"}) {
        auto env = RequestFor(path, query);
        env.insert(env.end(), fields.begin(), fields.end());
        return Request(env);
    };
    // Whole, and the same head for HEAD.
    for (const auto& [name, data] : {std::pair<const char*, const std::string*>{"sound.txt", &letters}, {"small.txt", &small}}) {
        const auto run = ask(std::string("1") + name);
        const Answer gzip = Split(run.out);
        EXPECT_EQ(gzip.Field("Content-Encoding"), "gzip") << name;
        EXPECT_EQ(gzip.Field("Content-Length"), std::to_string(gzip.body.size())) << name;
        EXPECT_TRUE(Gunzip(gzip.body) == *data) << name;
        EXPECT_EQ(run.err, "") << name;
        const Answer head = Split(ask(std::string("1") + name, {"HTTP_ACCEPT_ENCODING=gzip", "REQUEST_METHOD=HEAD"}).out);
        EXPECT_EQ(fixture::WithoutDate(head.head), fixture::WithoutDate(gzip.head)) << name;
        EXPECT_EQ(head.body, "") << name;
    }
    // Damage past the first piece: a gzip answer that ends short.
    const struct {
        std::string name, reason;
    } damaged[] = {
        {"flipped.txt", "the data does not match its CRC-32"},
        {"cut.txt", "the deflate stream does not end within its compressed size"},
        {"padded.txt", "the deflate stream ends 4 bytes before its compressed size"},
    };
    for (const auto& [name, reason] : damaged) {
        for (const char* mode : {"0", "1"}) {
            const auto run = ask(mode + name);
            const Answer gzip = Split(run.out);
            ASSERT_EQ(gzip.Field("Content-Encoding"), "gzip") << name;
            const std::uint64_t length = std::stoull(gzip.Field("Content-Length"));
            EXPECT_LT(gzip.body.size(), length) << name;
            EXPECT_GT(gzip.body.size(), 64u << 10) << name << ": the first pieces go out";
            EXPECT_FALSE(HoldsAFinalBlockEnd(gzip.body)) << name;
            EXPECT_EQ(Gunzip(gzip.body), std::nullopt) << name;
            EXPECT_EQ(run.err, "zipcgi: " + fixture::ProgramPath(path) + ": " + name + ": " + reason +
                                   "; the answer ends after " + std::to_string(gzip.body.size()) + " of " +
                                   std::to_string(length) + " bytes\n")
                << name;
        }
    }
    // The same in a small entry, found before the head: the identity form,
    // which is the damaged-entry page, or the whole entry when only its gzip
    // form could not be whole.
    for (const char* name : {"small-flipped.txt", "small-cut.txt"}) {
        const auto run = ask(std::string("1") + name);
        EXPECT_TRUE(run.out.starts_with("Status: 500 Internal Server Error\n")) << name;
        EXPECT_NE(run.err.find(std::string(name) + ": "), std::string::npos) << name;
    }
    const auto paddedRun = ask("1small-padded.txt");
    const Answer paddedAnswer = Split(paddedRun.out);
    EXPECT_EQ(paddedAnswer.Field("Content-Encoding"), "");
    EXPECT_TRUE(paddedAnswer.body == small);
    EXPECT_EQ(paddedRun.err, "");
}

}  // namespace

namespace {

// Entries that are gzip data already go as they are, whatever the case of
// their name's ending: a second Content-Encoding would make the client undo
// the one the file itself is meant to keep (a saved .tgz must stay one).
TEST_F(Http, EntriesThatAreGzipAlreadyAreNotSentAsGzip) {
    path = Archive("packed.zip", AssembleZip({MakeDeflated("pack.tgz", repeated), MakeDeflated("PACK.TGZ.x", repeated),
                                              MakeDeflated("logo.SVGZ", repeated), MakeDeflated("old.log.Gz", repeated)}));
    for (const char* query : {"1pack.tgz", "1logo.SVGZ", "1old.log.Gz"}) {
        const Answer answer = Ask(query, {"HTTP_ACCEPT_ENCODING=gzip"});
        EXPECT_EQ(answer.Field("Content-Encoding"), "") << query;
        EXPECT_EQ(answer.body, repeated) << query;
    }
    // Only the ending counts.
    EXPECT_EQ(Ask("1PACK.TGZ.x", {"HTTP_ACCEPT_ENCODING=gzip"}).Field("Content-Encoding"), "gzip");
}

}  // namespace
