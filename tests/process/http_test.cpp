// The HTTP around the answers: HEAD, methods, validators and conditional
// requests, byte ranges and the gzip form of deflated entries, each asked
// of the program as a server would and checked against the plain GET.
#include <zlib.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "program_test.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::RandomBytes;

struct Answer {
    std::string head;  // every header line, the empty line included
    std::string body;
    std::map<std::string, std::string> fields;  // by name, the last of each

    std::string Field(const std::string& name) const {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    }
};

Answer Split(const std::string& out) {
    Answer answer;
    const std::size_t end = out.find("\n\n");
    if (end == std::string::npos) return answer;
    answer.head = out.substr(0, end + 2);
    answer.body = out.substr(end + 2);
    static const std::regex field("([A-Za-z-]+): ([^\r\n]*)\r?\n");
    for (auto it = std::sregex_iterator(answer.head.begin(), answer.head.end(), field); it != std::sregex_iterator();
         ++it) {
        answer.fields[(*it)[1]] = (*it)[2];
    }
    return answer;
}

// gunzip, as a client's decoder does it: fails on a bad CRC or length.
std::optional<std::string> Gunzip(const std::string& member) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    int result = Z_OK;
    char piece[65536];
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(piece, sizeof piece - stream.avail_out);
    }
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? std::optional<std::string>(out) : std::nullopt;
}

class Http : public fixture::ProgramTest {
protected:
    const std::string text = "hello world, hello world, hello world\n";
    const std::string binary = RandomBytes(300'000);
    const std::string repeated = std::string(200'000, 'r') + RandomBytes(1000);
    std::filesystem::path path;

    void SetUp() override {
        path = Archive("t.zip", AssembleZip({MakeStored("docs/a.txt", text), MakeStored("bin/stored.bin", binary),
                                             MakeDeflated("docs/deflated.txt", repeated),
                                             MakeDeflated("pack.tar.gz", repeated)}));
    }

    Answer Ask(const std::optional<std::string>& query, const std::vector<std::string>& fields = {}) const {
        auto env = RequestFor(path, query);
        env.insert(env.end(), fields.begin(), fields.end());
        return Split(Request(env).out);
    }

    // Every request form that answers from this archive, and one of each error.
    static std::vector<std::optional<std::string>> Queries() {
        return {std::nullopt, "/", "/docs/", "download", "0docs/a.txt", "1bin/stored.bin", "0docs/deflated.txt", "0missing"};
    }
};

TEST_F(Http, HeadGivesTheHeaderLinesOfGetAndNoBody) {
    for (const auto& query : Queries()) {
        const Answer get = Ask(query, {"REQUEST_METHOD=GET"});
        const Answer head = Ask(query, {"REQUEST_METHOD=HEAD"});
        EXPECT_FALSE(get.body.empty()) << query.value_or("(none)");
        EXPECT_EQ(fixture::WithoutDate(head.head), fixture::WithoutDate(get.head)) << query.value_or("(none)");
        EXPECT_EQ(head.body, "") << query.value_or("(none)");
    }
    // A missing archive too.
    auto env = RequestFor(dir / "gone.zip", std::nullopt);
    env.push_back("REQUEST_METHOD=HEAD");
    EXPECT_EQ(Request(env).out, "Status: 404 Not Found\nContent-Type: text/html; charset=utf-8\n\n");
}

TEST_F(Http, OnlyGetAndHeadAreAnswered) {
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        for (const auto& query : Queries()) {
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
        ASSERT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{16}-[0-9a-f]{16}\""))) << context << " " << tag;
        ASSERT_FALSE(modified.empty()) << context;
        // The same request gets the same validators.
        EXPECT_EQ(Ask(query).Field("ETag"), tag) << context;

        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{"HTTP_IF_NONE_MATCH=" + tag}, {"HTTP_IF_NONE_MATCH=\"x\", W/" + tag},
              {"HTTP_IF_NONE_MATCH=*"}, {"HTTP_IF_MODIFIED_SINCE=" + modified}}) {
            const Answer again = Ask(query, fields);
            EXPECT_EQ(again.Field("Status"), "304 Not Modified") << context << " " << fields[0];
            EXPECT_EQ(again.Field("ETag"), tag) << context;
            EXPECT_EQ(again.Field("Last-Modified"), modified) << context;
            EXPECT_EQ(again.Field("Content-Length"), "") << context;
            EXPECT_EQ(again.body, "") << context;
        }
        // Another tag, an older date, or a tag that does not match even
        // with a current date: the whole answer.
        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{"HTTP_IF_NONE_MATCH=\"other\""},
              {"HTTP_IF_MODIFIED_SINCE=Thu, 01 Jan 1970 00:00:00 GMT"},
              {"HTTP_IF_NONE_MATCH=\"other\"", "HTTP_IF_MODIFIED_SINCE=" + modified}}) {
            EXPECT_EQ(Ask(query, fields).body, first.body) << context << " " << fields[0];
        }
    }
    // Different answers have different tags; a changed archive, new ones.
    std::set<std::string> tags;
    for (const auto& query : Queries()) tags.insert(Ask(query).Field("ETag"));
    EXPECT_EQ(tags.size(), Queries().size() - 1 + 1);  // the error page has none
    const std::string before = Ask("0docs/a.txt").Field("ETag");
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
    EXPECT_EQ(Ask("0docs/a.txt", {"HTTP_IF_MODIFIED_SINCE=" + later}).Field("Status"), "304 Not Modified");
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
        // Several ranges, a malformed one, or one for another version: all of it.
        const std::string tag = Ask(b.query).Field("ETag");
        for (const std::vector<std::string>& fields :
             {std::vector<std::string>{"HTTP_RANGE=bytes=0-1,5-6"}, {"HTTP_RANGE=bytes=9-3"}, {"HTTP_RANGE=lines=1-2"},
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

TEST_F(Http, DeflatedEntriesTravelAsGzipToClientsThatTakeIt) {
    const Answer identity = Ask("1docs/deflated.txt");
    const Answer gzip = Ask("1docs/deflated.txt", {"HTTP_ACCEPT_ENCODING=gzip, deflate, br"});
    EXPECT_EQ(gzip.Field("Content-Encoding"), "gzip");
    EXPECT_EQ(gzip.Field("Vary"), "Accept-Encoding");
    EXPECT_EQ(identity.Field("Vary"), "Accept-Encoding");
    EXPECT_EQ(identity.Field("Content-Encoding"), "");
    EXPECT_NE(gzip.Field("ETag"), identity.Field("ETag"));
    EXPECT_EQ(gzip.Field("Content-Length"), std::to_string(gzip.body.size()));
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
    for (const auto& c : identities) {
        const Answer answer = Ask(c.query, c.fields);
        EXPECT_EQ(answer.Field("Content-Encoding"), "") << c.query << " " << c.fields.back();
        EXPECT_FALSE(answer.body.empty()) << c.query;
    }
}

TEST_F(Http, GzipOfACutStreamFailsInTheClientsDecoder) {
    // The deflate stream cut in the middle, its sizes left as they were:
    // the member's trailer then cannot match, so the client notices.
    auto cut = MakeDeflated("cut.txt", repeated + RandomBytes(50'000));
    cut.stored.resize(cut.stored.size() / 2);
    cut.compressedSize = static_cast<std::uint32_t>(cut.stored.size());
    path = Archive("cut.zip", AssembleZip({cut}));
    const Answer gzip = Ask("1cut.txt", {"HTTP_ACCEPT_ENCODING=gzip"});
    ASSERT_EQ(gzip.Field("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(gzip.body), std::nullopt);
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
