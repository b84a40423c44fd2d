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
#include "response/conditional.hpp"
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

// Why an entry is known to be damaged before any of it is sent, for the
// error log; empty when it is not.
std::string KnownDamage(const EntryReader& reader) {
    switch (const EntryReader::Ending ending = reader.Foreseen()) {
        case EntryReader::Ending::Short: return std::string(EndingReason(ending));
        case EntryReader::Ending::BadCrc:
            return reader.length() == 0 ? "its stated size is 0, but its CRC-32 is not that of no bytes"
                                        : std::string(EndingReason(ending));
        default: return {};
    }
}

// What the request asks of the entry, and the tags its answers carry.
struct Asked {
    const RequestInfo& info;
    RequestMode mode;
    std::string requested;  // the name as the query holds it
    FileIdentity identity;
    // A client that takes gzip may hold either form; a range is never of it.
    bool gzipWanted;

    Validators ValidatorsFor(ContentCoding coding) const { return EntryValidators(identity, info, coding); }
};

// The gzip form, when the entry has one and its first piece checks (all of
// a small entry); else the identity form tells what is wrong with the
// entry, or gives it whole when only its gzip form cannot be, as for a
// stream that ends before its compressed size.
std::unique_ptr<CheckedGzipMember> GzipForm(const Asked& asked, const ZipArchive& archive, const EntryRecord& entry,
                                            std::string_view storedName) {
    if (!asked.gzipWanted || !HasGzipForm(storedName, entry.method) || entry.IsEncrypted() ||
        entry.uncompressedSize == 0) {
        return nullptr;
    }
    const std::optional<std::uint64_t> dataStart = EntryDataStart(archive, entry);
    if (!dataStart || *dataStart > archive.fileSize() || entry.compressedSize > archive.fileSize() - *dataStart) {
        return nullptr;
    }
    auto member = std::make_unique<CheckedGzipMember>(archive.file(), entry, *dataStart);
    return member->Start() ? std::move(member) : nullptr;
}

// Decodes the first bytes, which decide a view's media type in either
// coding; a decoder that cannot start for lack of memory, and damage found
// before the head goes out, get their page (never a 200 that ends short,
// nor, for an empty entry, a complete one). False when the page was sent.
bool StartReading(const Asked& asked, EntryReader& reader, std::string& first, const std::string& what) {
    if (reader.ending() == EntryReader::Ending::Unsupported) {
        WriteLogLine(what + ": " + std::string(EndingReason(EntryReader::Ending::Unsupported)));
        WriteErrorPage(ErrorPage::Unreadable, asked.info, asked.requested);
        return false;
    }
    if (reader.ending() == EntryReader::Ending::Whole) {
        first.resize(static_cast<std::size_t>(std::min<std::uint64_t>(reader.length(), kTypeSniffBytes)));
        first.resize(reader.Read(first));
    }
    if (reader.ending() == EntryReader::Ending::NoMemory && first.empty()) {
        WriteLogLine(what + ": " + std::string(EndingReason(EntryReader::Ending::NoMemory)));
        WriteErrorPage(ErrorPage::NoMemory, asked.info);
        return false;
    }
    if (const std::string damage = KnownDamage(reader); !damage.empty()) {
        WriteLogLine(what + ": " + damage);
        WriteErrorPage(ErrorPage::Damaged, asked.info, asked.requested);
        return false;
    }
    return true;
}

// The page of an answer that broke off before its first byte went out
// (its log line is written).
void WriteBrokenPage(const Asked& asked, const EntryReader* reader) {
    const bool memory = reader != nullptr && reader->ending() == EntryReader::Ending::NoMemory;
    WriteErrorPage(memory ? ErrorPage::NoMemory : ErrorPage::Damaged, asked.info, asked.requested);
}

// The decoded entry, or a part of it. A compressed entry is decoded from
// its start to reach a range, or in the resident mode from its last seek
// point before it: one that starts deeper than a second's decoding from
// there gets the whole entry. A part of a stored entry that stops short
// of its end is the file's own bytes: only that part is read, by the
// kernel's copy. Whatever reaches the end goes through the reader, which
// reads the entry from its start (or from a seek point, whose CRC-32 of the
// bytes before it was taken as they were decoded) and checks its CRC-32
// before the last byte, so that a download completed by ranges is checked
// as a whole one is.
void SendDecoded(const Asked& asked, const ZipArchive& archive, const EntryRecord& entry, EntryReader& reader,
                 std::string first, const std::string& contentLines, const Validators& validators,
                 const std::string& what) {
    const std::optional<std::uint64_t> stored = reader.StoredDataStart();
    const BodyAnswer answer{contentLines, validators, reader.length(),
                            reader.RangesUpTo(RangeDecodeLimit(entry.method, asked.info.rangeDecodeMilliseconds))};
    const BodyHead head = DecideBodyHead(asked.info.http, answer);
    if (stored && !ReachesEnd(head, answer.length)) {
        FileBytes body(archive.file(), *stored, answer.length);
        if (!SendBody(head, body, what)) WriteBrokenPage(asked, nullptr);
        return;
    }
    DecodedBytes body(reader, std::move(first));
    if (!SendBody(head, body, what)) WriteBrokenPage(asked, &reader);
}

}  // namespace

void SendEntry(ZipArchive archive, const RequestInfo& info, RequestMode mode) {
    const HttpFields& http = info.http;
    const Asked asked{info, mode, std::string(ParseQuery(info.query).entryName),
                      archive.file().Identity().value_or(FileIdentity{}),
                      EntryGzipWanted(http)};
    // A tag of either form was answered before the archive was read (RunRequest).

    std::string storedName;
    const std::optional<EntryRecord> entry = LookUp(archive, asked.requested, storedName);
    if (!entry) {
        WriteErrorPage(ErrorPage::NoEntry, info, asked.requested);
        return;
    }
    const std::string what = info.archivePath.value_or("(null)") + ": " + storedName;
    const std::unique_ptr<CheckedGzipMember> member = GzipForm(asked, archive, *entry, storedName);
    const ContentCoding coding = member ? ContentCoding::Gzip : ContentCoding::Identity;
    // Now that the entry is known to be there, "*" and a date count too.
    const Validators validators = asked.ValidatorsFor(coding);
    if (SentNotModified(http, validators, kEntryVary)) return;

    // The gzip form of a save needs no decoded bytes: its type is fixed.
    std::optional<EntryReader> reader;
    std::string first;
    if (!member || mode == RequestMode::ViewEntry) {
        reader.emplace(archive, *entry);
        if (!StartReading(asked, *reader, first, what)) return;
    }
    const std::string contentLines =
        EntryContentLines({.view = mode == RequestMode::ViewEntry,
                           .classicView = info.classicView,
                           .viewSandbox = info.viewSandbox,
                           .storedName = storedName,
                           .utf8Name = HasUtf8NameFlag(entry->flags),
                           .coding = coding,
                           .firstPiece = first,
                           .pieceIsWholeEntry = reader && first.size() >= reader->length()});
    if (member) {
        const BodyHead head = DecideBodyHead(http, {contentLines, validators, member->length()});
        if (!SendBody(head, *member, what)) WriteBrokenPage(asked, nullptr);
        return;
    }
    SendDecoded(asked, archive, *entry, *reader, std::move(first), contentLines, validators, what);
}
