// The input is an environment: NAME=value strings separated by NUL bytes.
// The request reader, the mode choice, the escaping and the space decoding
// must agree with simple models of them, and the whole run, against a fixed
// archive with awkward names, must give one complete answer.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archives.hpp"
#include "harness.hpp"
#include "dispatch.hpp"
#include "request/query_form.hpp"
#include "request/request_info.hpp"
#include "pages/html_escape.hpp"

namespace {

// An input of exactly this size still runs; a longer one is passed over before anything is built
// or checked.
constexpr std::size_t kMaxInput = 64 * 1024;

// Gives one string more than there are NULs, so an empty input yields one empty string and
// "a\0\0b" yields "a", "" and "b". No part holds a NUL, so c_str() later shows each one whole.
std::vector<std::string> SplitAtNul(std::string_view input) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\0', start);
        // On the last part `end` is npos, and substr() cuts the huge length down to what is left.
        parts.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Built anew rather than with replace(), which g++ 12 warns about wrongly
// (-Wrestrict, its bug 105329).
std::string ModelDecodeSpaces(const std::string& text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size();) {
        // compare() clamps at the end of the text, so a tail such as "%2" is unequal and is copied
        // as it stands. Decoded output is not scanned again: "%2%200" becomes "%2 0", which then
        // stays.
        if (text.compare(at, 3, "%20") == 0) {
            decoded += ' ';
            at += 3;
        } else {
            decoded += text[at++];
        }
    }
    return decoded;
}

// The request as its variables say, worked out the plain way.
RequestInfo Model(const std::vector<std::string>& env) {
    RequestInfo info;
    std::string hosts, paths;
    bool address = false;
    for (const std::string& variable : env) {
        const auto value = [&](std::string_view name) { return variable.substr(name.size()); };
        if (variable.starts_with("PATH_TRANSLATED=")) {
            // The last one wins, even when empty: a path that is set but empty differs from no
            // path.
            info.archivePath = value("PATH_TRANSLATED=");
        } else if (variable.starts_with("QUERY_STRING=")) {
            // 13 is the length of "QUERY_STRING=". An empty value is skipped, so it neither sets
            // the query nor clears one taken from an earlier variable.
            if (variable.size() > 13) info.query = ModelDecodeSpaces(value("QUERY_STRING="));
        } else if (variable.starts_with("HTTP_HOST=")) {
            // Repeated hosts are put in front while repeated paths are added behind: hosts "a"
            // then "b" with paths "/x" then "/y" give "ba/x/y", however the two kinds are
            // interleaved.
            hosts = value("HTTP_HOST=") + hosts;
            address = true;
        } else if (variable.starts_with("PATH_INFO=")) {
            paths += value("PATH_INFO=");
            address = true;
        } else if (variable.starts_with("HTTPS=")) {
            std::string flag = value("HTTPS=");
            // The cast matters: tolower() is undefined for the negative values a plain char can
            // have.
            for (char& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            info.scheme = flag == "on" || flag == "1" ? "https://" : "http://";
        }
    }
    // Set as soon as either variable appeared, so an empty HTTP_HOST= gives an empty address
    // rather than none.
    if (address) info.archiveAddress = hosts + paths;
    return info;
}

// Undoes the escaping and compares with the original. A text "&lt;" must therefore come out as
// "&amp;lt;": left alone it would pass the byte checks but turn back into "<".
void CheckEscape(const std::string& text) {
    const std::string escaped = HtmlEscape(std::string_view(text));
    std::string back;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '<' || c == '>' || c == '"') harness::Fail("HtmlEscape left a markup byte", escaped);
        if (c != '&') {
            back += c;
            continue;
        }
        bool known = false;
        for (const auto& [entity, plain] : {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'},
                                            std::pair{"&gt;", '>'}, std::pair{"&quot;", '"'}}) {
            if (std::string_view(escaped).substr(i).starts_with(entity)) {
                back += plain;
                // The loop's own ++i takes the last step: for "&amp;" at 1, i moves to 5 here and
                // to 6 for the next byte.
                i += std::string_view(entity).size() - 1;
                known = true;
                break;
            }
        }
        if (!known) harness::Fail("HtmlEscape left a bare '&'", escaped);
    }
    if (back != text) harness::Fail("HtmlEscape lost or changed bytes", escaped);
}

// The archive each run is pointed at. `path` is initialised before the constructor's body runs,
// which needs it to write the file.
struct Fixture {
    std::string path = harness::WorkFolder() + "/names.zip";
    Fixture() {
        using fixture::MakeDeflated;
        using fixture::MakeStored;
        fixture::WriteFile(path, fixture::AssembleZip({
                                     MakeStored("a.txt", "A"),
                                     MakeStored("docs/", ""),
                                     MakeStored("docs/Read Me.txt", "spaced"),
                                     MakeStored("caf\xc3\xa9 #1.txt", "hash"),
                                     MakeStored("100%.txt", "percent"),
                                     MakeStored("a%41.txt", "literal escape"),
                                     MakeStored("dir/x\r\nSet-Cookie: a=1.txt", "header break"),
                                     MakeStored("<b>&\".htm", "markup"),
                                     MakeDeflated("z/deflated.bin", std::string(3000, 'z')),
                                 }));
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Has to come before the first run, which seeks, reads back and truncates standard output as a
    // file.
    harness::CaptureStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    static const Fixture archive;
    std::vector<std::string> env = SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));

    std::vector<const char*> pointers;
    // These point into env's strings, so env must stay unchanged until ReadRequestInfo has
    // returned.
    for (const std::string& variable : env) pointers.push_back(variable.c_str());
    pointers.push_back(nullptr);
    const RequestInfo info = ReadRequestInfo(pointers.data());
    const RequestInfo model = Model(env);
    if (info.archivePath != model.archivePath || info.query != model.query ||
        info.archiveAddress != model.archiveAddress || info.scheme != model.scheme) {
        harness::Fail("ReadRequestInfo disagrees with the model", "");
    }
    if (info.query) {
        // Also guards the front() calls below, which need at least one character.
        if (info.query->empty()) harness::Fail("an empty query was taken", "");
        const RequestMode mode = ChooseMode(info.query);
        // Whole words and prefixes are kept apart: "json" is the listing, "json/docs" a folder,
        // and "jsonx" falls through to SaveEntry, as does "zip" without its slash.
        const RequestMode expected = *info.query == "download" ? RequestMode::WholeArchive
                                     : info.query->front() == '/' || info.query->starts_with("folder=")
                                         ? RequestMode::FolderView
                                     : info.query->starts_with("zip/") ? RequestMode::FolderZip
                                     : *info.query == "json" ? RequestMode::JsonListing
                                     : info.query->starts_with("json/") ? RequestMode::JsonFolder
                                     : info.query->front() == '0' ? RequestMode::ViewEntry
                                                                  : RequestMode::SaveEntry;
        if (mode != expected) harness::Fail("ChooseMode picked another mode", *info.query);
    }
    for (const std::string& variable : env) {
        // The whole string is used, name included, so bytes in variables the reader ignores are
        // tried too.
        CheckEscape(variable);
        std::string decoded = variable;
        DecodeSpaces(decoded);
        if (decoded != ModelDecodeSpaces(variable)) harness::Fail("DecodeSpaces disagrees with the model", decoded);
    }

    // The whole run, with every archive path pointing at the fixture.
    for (std::string& variable : env) {
        // Only the value changes; whether a path was given stays as the input had it, so
        // info.archivePath can still tell that below.
        if (variable.starts_with("PATH_TRANSLATED=")) variable = "PATH_TRANSLATED=" + archive.path;
    }
    // Taken again from env because info.query already has its spaces decoded. As in Model, the
    // last non-empty one counts.
    std::optional<std::string> rawQuery;
    for (const std::string& variable : env) {
        if (variable.starts_with("QUERY_STRING=") && variable.size() > 13) rawQuery = variable.substr(13);
    }
    // Kept for a sanitizer report from the confined run (see harness.cpp).
    static const std::string kept = harness::WorkFolder() + "/input.env";
    // Written before the run, which may not return, and from the raw input rather than the changed
    // env, so the file can be fed back as an input.
    fixture::WriteFile(kept, std::string(reinterpret_cast<const char*>(data), size));
    const harness::Output output = harness::RunRequestCaptured(env);
    const HttpFields& http = info.http;
    // Reading info here is sound because its path, address, query and scheme were compared with
    // the model above. The last value tells the parser that a range or a conditional header was
    // sent.
    harness::Checked(output, {info.archivePath ? archive.path : "(null)", info.archiveAddress, rawQuery,
                              std::string(model.scheme), std::string(http.method),
                              !http.range.empty() || !http.ifNoneMatch.empty() || !http.ifModifiedSince.empty()});
    return 0;
}
