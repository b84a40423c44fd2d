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
#include "http/answer_head.hpp"
#include "response/body.hpp"
#include "pages/error_pages.hpp"
#include "response/gzip_member.hpp"
#include "http/field_text.hpp"
#include "http/links.hpp"
#include "http/media_type.hpp"
#include "http/names.hpp"
#include "response/responders.hpp"

namespace {

constexpr std::uint16_t kDeflated = 8;

// The listing's links carry names percent-encoded, every '%' included, so
// the decoded name is looked for first; the name as requested (hand-typed,
// or an older link) only when no entry has the decoded one. One walk looks
// for both. A decoded NUL could never match a stored name. Answers the
// record of the entry found and its stored name.
std::optional<EntryRecord> LookUp(const ZipArchive& archive, std::string_view requested, std::string& storedName) {
    const std::string decoded = PercentDecode(requested);
    if (decoded.size() == requested.size() || decoded.find('\0') != std::string::npos) {
        return FindEntry(archive, requested, storedName);
    }
    return FindEntry(archive, decoded, requested, storedName);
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

// Why an entry is known to be damaged before any of it is sent, for the
// error log; empty when it is not.
std::string KnownDamage(const EntryReader& reader) {
    switch (reader.Foreseen()) {
        case EntryReader::Ending::Short: return "the data ends before the stated size, or is damaged";
        case EntryReader::Ending::BadCrc:
            return reader.length() == 0 ? "its stated size is 0, but its CRC-32 is not that of no bytes"
                                        : "the data does not match its CRC-32";
        default: return {};
    }
}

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
    // The gzip form is offered only when its first piece checks (all of a
    // small entry): else the identity form tells what is wrong with the
    // entry, or gives it whole when only its gzip form cannot be, as for a
    // stream that ends before its compressed size.
    std::unique_ptr<CheckedGzipMember> member;
    if (gzipWanted && HasGzipForm(storedName, entry->method) && !entry->IsEncrypted() && entry->uncompressedSize > 0) {
        const std::optional<std::uint64_t> dataStart = EntryDataStart(archive, *entry);
        if (dataStart && *dataStart <= archive.fileSize() && entry->compressedSize <= archive.fileSize() - *dataStart) {
            member = std::make_unique<CheckedGzipMember>(archive.file(), *entry, *dataStart);
            if (!member->Start()) member.reset();
        }
    }
    const bool gzip = member != nullptr;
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
        // Damage found before the head goes out gets its page, not a 200
        // that ends short, nor, for an empty entry, a complete one.
        if (const std::string damage = KnownDamage(*reader); !damage.empty()) {
            WriteLogLine(what + ": " + damage);
            WriteErrorPage(ErrorPage::Damaged, info, requested);
            return;
        }
    }
    const EntryShape shape{.view = mode == RequestMode::ViewEntry,
                           .classicView = info.classicView,
                           .viewSandbox = info.viewSandbox,
                           .storedName = storedName,
                           .utf8Name = HasUtf8NameFlag(entry->flags),
                           .coding = coding,
                           .firstPiece = first,
                           .pieceIsWholeEntry = reader && first.size() >= reader->length()};

    if (gzip) {
        // The entry's own deflate stream, checked on its way out.
        const BodyHead head = DecideBodyHead(http, {EntryContentLines(shape), validators, member->length()});
        SendBody(head, *member, what);
        return;
    }

    // A compressed entry is decoded from its start to reach a range: one
    // that starts deeper than a second's decoding gets the whole entry.
    const std::optional<std::uint64_t> stored = reader->StoredDataStart();
    const BodyAnswer answer{EntryContentLines(shape), validators, reader->length(),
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
