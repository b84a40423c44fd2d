#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "archive/decoders.hpp"
#include "archive/entry_data.hpp"
#include "archive/zip_archive.hpp"
#include "platform/output.hpp"
#include "request/query_form.hpp"
#include "response/answer_head.hpp"
#include "response/body.hpp"
#include "response/error_pages.hpp"
#include "response/field_text.hpp"
#include "response/links.hpp"
#include "response/media_type.hpp"
#include "response/names.hpp"
#include "response/responders.hpp"

namespace {

constexpr std::uint16_t kDeflated = 8;

// Looks the name up as requested, then, if that finds nothing, fully
// decoded: the listing's links carry names percent-encoded. A decoded NUL
// could never match a stored name. Answers the record of the entry found
// and its stored name.
std::optional<EntryRecord> LookUp(const ZipArchive& archive, std::string_view requested, std::string& storedName) {
    if (auto entry = FindEntry(archive, requested, storedName)) return entry;
    const std::string decoded = PercentDecode(requested);
    if (decoded.size() == requested.size() || decoded.find('\0') != std::string::npos) return std::nullopt;
    return FindEntry(archive, decoded, storedName);
}

bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && EqualsIgnoringAsciiCase(name.substr(name.size() - suffix.size()), suffix);
}

// A deflated entry has a second form: its own deflate stream in a gzip
// wrapper. Not for names that are gzip files already, which a browser
// would then unpack on saving.
bool HasGzipForm(std::string_view name, std::uint16_t method) {
    return method == kDeflated && !EndsWithIgnoringCase(name, ".gz") && !EndsWithIgnoringCase(name, ".tgz") &&
           !EndsWithIgnoringCase(name, ".svgz");
}

// What shapes the answer's bytes besides the archive: its form, the query
// that names the entry, the coding and, for a view, the site's settings.
std::string AnswerKey(const RequestInfo& info, RequestMode mode, std::string_view requested, ContentCoding coding) {
    std::string key = mode == RequestMode::ViewEntry ? "view:" : "save:";
    if (mode == RequestMode::ViewEntry) {
        key += info.classicView ? "classic:" : "typed:";
        key += info.viewSandbox ? "sandbox:" : "open:";
    }
    key += coding == ContentCoding::Gzip ? "gzip:" : "identity:";
    key += requested;
    return key;
}

void AppendLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i, value >>= 8) out += static_cast<char>(value & 0xff);
}

// The entry's compressed bytes as one gzip member (RFC 1952): a header with
// no name and no time, the raw deflate stream from the archive, and the
// CRC-32 and size the directory states, which the client's decoder checks.
std::unique_ptr<BodySource> GzipMember(const ZipArchive& archive, const EntryRecord& entry, std::uint64_t dataStart) {
    auto member = std::make_unique<JoinedBytes>();
    member->AddBytes(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    member->Add(std::make_unique<FileBytes>(archive.file(), dataStart, entry.compressedSize));
    std::string trailer;
    AppendLittleEndian(trailer, entry.crc);
    AppendLittleEndian(trailer, static_cast<std::uint32_t>(entry.uncompressedSize));
    member->AddBytes(std::move(trailer));
    return member;
}
constexpr std::uint64_t kGzipFraming = 18;

}  // namespace

void SendEntry(ZipArchive archive, const RequestInfo& info, RequestMode mode) {
    const std::string requested(ParseQuery(info.query).entryName);
    const HttpFields& http = info.http;
    const FileIdentity identity = archive.file().Identity().value_or(FileIdentity{});
    // The client's copy is judged before the directory is read: the same
    // archive and query always give the same answer. A client that takes
    // gzip may hold either form.
    const bool gzipWanted = http.range.empty() && AcceptsGzip(http.acceptEncoding);
    for (const ContentCoding coding : {ContentCoding::Identity, ContentCoding::Gzip}) {
        if (coding == ContentCoding::Gzip && !gzipWanted) break;
        if (auto notModified = NotModifiedFor(http, MakeValidators(identity, AnswerKey(info, mode, requested, coding)),
                                              kEntryVary, false)) {
            WriteOutput(*notModified);
            return;
        }
    }

    std::string storedName;
    const std::optional<EntryRecord> entry = LookUp(archive, requested, storedName);
    if (!entry) {
        WriteErrorPage(ErrorPage::NoEntry, info, requested);
        return;
    }
    const std::string what = info.archivePath.value_or("(null)") + ": " + storedName;
    const bool hasGzipForm = HasGzipForm(storedName, entry->method) && !entry->IsEncrypted();
    std::optional<std::uint64_t> dataStart;
    if (hasGzipForm && gzipWanted) dataStart = EntryDataStart(archive, *entry);
    const bool gzip = dataStart && *dataStart <= archive.fileSize() &&
                      entry->compressedSize <= archive.fileSize() - *dataStart;
    const ContentCoding coding = gzip ? ContentCoding::Gzip : ContentCoding::Identity;
    // Now that the entry is known to be there, "*" and a date count too.
    const Validators validators = MakeValidators(identity, AnswerKey(info, mode, requested, coding));
    if (auto notModified = NotModifiedFor(http, validators, kEntryVary)) {
        WriteOutput(*notModified);
        return;
    }

    // The first decoded bytes: they decide a view's media type in either
    // coding, and a decoder that cannot start for lack of memory still gets
    // its page before any byte went out. The gzip form of a save needs none.
    std::optional<EntryReader> reader;
    std::string first;
    if (!gzip || mode == RequestMode::ViewEntry) {
        reader.emplace(archive, *entry);
        if (reader->ending() == EntryReader::Ending::Whole) {
            first.resize(static_cast<std::size_t>(std::min<std::uint64_t>(reader->length(), kTypeSniffBytes)));
            first.resize(reader->Read(first));
        }
        if (reader->ending() == EntryReader::Ending::NoMemory && first.empty()) {
            WriteLogLine(what + ": not enough memory to decode it");
            WriteErrorPage(ErrorPage::NoMemory, info);
            return;
        }
    }
    const EntryShape shape{mode, storedName, HasUtf8NameFlag(entry->flags), coding, first,
                           reader && first.size() >= reader->length()};

    if (gzip) {
        // The entry's own bytes, never decoded: the client's decoder checks them.
        const BodyHead head = DecideBodyHead(http, {EntryContentLines(info, shape),
                                                    validators, entry->compressedSize + kGzipFraming});
        const std::unique_ptr<BodySource> body = GzipMember(archive, *entry, *dataStart);
        SendBody(head, *body, what);
        return;
    }

    // A compressed entry is decoded from its start to reach a range: one
    // that starts deeper than a second's decoding gets the whole entry.
    const std::optional<std::uint64_t> stored = reader->StoredDataStart();
    const BodyAnswer answer{EntryContentLines(info, shape), validators, reader->length(),
                            stored ? std::numeric_limits<std::uint64_t>::max()
                                   : RangeDecodeLimit(entry->method, info.rangeDecodeMilliseconds)};
    const BodyHead head = DecideBodyHead(http, answer);
    // A part of a stored entry that stops short of its end is the file's
    // own bytes: read only that part, by the kernel's copy. Whatever reaches
    // the end goes through the reader, which reads the entry from its start
    // and checks its CRC-32 before the last byte, so that a download
    // completed by ranges is checked as a whole one is.
    if (stored && !ReachesEnd(head, answer.length)) {
        FileBytes body(archive.file(), *stored, answer.length);
        SendBody(head, body, what);
        return;
    }
    DecodedBytes body(*reader, std::move(first));
    SendBody(head, body, what);
}
