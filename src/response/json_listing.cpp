/*
 * Writes archive listings as JSON straight into an OutputBuffer, building no document in memory.
 * The small helpers append single members and escaped strings; JsonObjects joins them into one
 * object per entry or folder and keeps the comma state between objects. SendJsonListing settles
 * the page head first, then opens the outer object, feeds each walked record to Entry and closes
 * the brackets. Commas are placed by hand, so the order of the calls decides whether the output
 * parses.
 */
#include "response/json_listing.hpp"

#include "archive/directory_index.hpp"

#include <string>

#include "http/answer_head.hpp"
#include "http/links.hpp"
#include "http/names.hpp"
#include "pages/page_parts.hpp"
#include "request/query_form.hpp"
#include "response/conditional.hpp"
#include "response/responders.hpp"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The MS-DOS date and time as ISO 8601 (no zone: the format keeps none),
// or null when the fields hold no real date (month 0, 30 February, a
// second of 60 or 62).
void AppendIsoTime(OutputBuffer& out, std::uint32_t dosDateTime) {
    if (!IsRealDosDateTime(dosDateTime)) {
        out.Append("null");
        return;
    }
    out.Append('"');
    AppendDosDateTime(out, dosDateTime, 'T');
    out.Append('"');
}

// The key goes out unescaped, so it must hold no quote, backslash or control byte. The caller
// appends the value.
void AppendMember(OutputBuffer& out, std::string_view key) {
    out.Append('"');
    out.Append(key);
    out.Append("\":");
}

// The comma comes first, so this can't write an object's opening member.
void AppendNumberMember(OutputBuffer& out, std::string_view key, std::uint64_t value) {
    out.Append(',');
    AppendMember(out, key);
    out.AppendDecimal(value);
}

// The name as UTF-8, and its stored bytes in hex when they are not UTF-8.
void AppendNames(OutputBuffer& out, std::string_view stored, std::string_view shown) {
    AppendMember(out, "name");
    AppendJsonString(out, shown);
    if (!IsUtf8(stored)) {
        out.Append(',');
        AppendMember(out, "nameBytes");
        out.Append('"');
        for (const char c : stored) {
            // Without the cast, a byte from 0x80 up could be a negative char and index before the
            // table. Byte 0xE9 gives "e9".
            out.Append(kHexDigits[static_cast<unsigned char>(c) >> 4]);
            out.Append(kHexDigits[static_cast<unsigned char>(c) & 15]);
        }
        out.Append('"');
    }
}

}  // namespace

// Bytes that need no escape are copied in runs: `plain` marks where the current run starts, and
// the run is flushed only when an escape interrupts it or the text ends.
void AppendJsonString(OutputBuffer& out, std::string_view text) {
    out.Append('"');
    std::size_t plain = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.Append(text.substr(plain, at - plain));
        if (byte == '"' || byte == '\\') {
            out.Append('\\');
            out.Append(static_cast<char>(byte));
        } else {
            out.Append("\\u00");
            out.Append(kHexDigits[byte >> 4]);
            out.Append(kHexDigits[byte & 15]);
        }
        plain = at + 1;
    }
    out.Append(text.substr(plain));
    out.Append('"');
}

// Ends with a comma, so the caller must write another member next.
void AppendJsonArchive(OutputBuffer& out, const RequestInfo& info) {
    AppendMember(out, "archive");
    AppendJsonString(out, info.archivePath ? NameAsUtf8(ArchiveTitle(*info.archivePath), false) : "(null)");
    out.Append(',');
}

// Cuts the shown name after as many slashes as the stored path has. For "docs/img/" and the sample
// "docs/img/x.png", `end` moves to 5, then 9, which yields "docs/img/". An empty path yields an
// empty string.
std::string ShownFolderPath(std::string_view folderPath, std::string_view sampleName, std::uint16_t sampleFlags) {
    // A name made UTF-8 keeps every '/' where it was, one part for each.
    const std::string shown = NameAsUtf8(sampleName, HasUtf8NameFlag(sampleFlags));
    std::size_t end = 0;
    for (const char c : folderPath) {
        if (c != '/') continue;
        end = shown.find('/', end);
        if (end == std::string::npos) return shown;
        ++end;
    }
    return shown.substr(0, end);
}

// The archive's link is built once here, since every object repeats it. `out` is held by reference
// and must outlive this object.
JsonObjects::JsonObjects(OutputBuffer& out, const RequestInfo& info)
    : out_(out), archive_(ArchiveHref(info.scheme, info.archiveAddress)) {}

void JsonObjects::Separate() {
    if (!first_) out_.Append(",\n");
    first_ = false;
}

void JsonObjects::Link(std::string_view key, std::string_view query) {
    out_.Append(',');
    AppendMember(out_, key);
    // A percent-encoded link holds no byte that JSON would need escaped.
    out_.Append('"');
    out_.Append(Href(archive_, query));
    out_.Append('"');
}

void JsonObjects::Entry(const EntryRecord& entry) {
    Separate();
    const std::string_view name = ListedName(entry.name);
    out_.Append('{');
    AppendNames(out_, name, NameAsUtf8(name, HasUtf8NameFlag(entry.flags), scratch_));
    out_.Append(",\"isFolder\":");
    out_.Append(name.ends_with('/') ? "true" : "false");
    out_.Append(",\"encrypted\":");
    out_.Append(entry.IsEncrypted() ? "true" : "false");
    AppendNumberMember(out_, "size", entry.uncompressedSize);
    AppendNumberMember(out_, "compressedSize", entry.compressedSize);
    AppendNumberMember(out_, "method", entry.method);
    AppendNumberMember(out_, "crc32", entry.crc);
    out_.Append(',');
    AppendMember(out_, "modified");
    AppendIsoTime(out_, entry.dosDateTime);
    const std::string encoded = PercentEncode(name);
    Link("view", ViewQuery(encoded));
    Link("save", SaveQuery(encoded));
    // The folder the entry is in (a directory entry's parent).
    const std::string_view inner = name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
    // For "a/b/" the inner name is "a/b" and its last slash is at 1, so the folder is "a/".
    // Without a slash, rfind gives npos, which plus 1 wraps to 0: the empty path, the top folder.
    Link("folder", FolderQuery(name.substr(0, inner.rfind('/') + 1)));
    out_.Append('}');
}

void JsonObjects::Folder(std::string_view path, std::string_view sample, std::uint16_t sampleFlags,
                         std::uint64_t files, std::uint64_t bytes) {
    Separate();
    out_.Append('{');
    AppendNames(out_, path, ShownFolderPath(path, sample, sampleFlags));
    out_.Append(",\"isFolder\":true");
    AppendNumberMember(out_, "files", files);
    AppendNumberMember(out_, "size", bytes);
    Link("page", FolderQuery(path));
    Link("json", JsonFolderQuery(path));
    Link("zip", FolderZipQuery(path));
    out_.Append('}');
}

void SendJsonListing(ZipArchive archive, const RequestInfo& info) {
    const std::optional<std::string> head = PageHeadToSend(archive, info, PageType::Json);
    // With no head to send, nothing more may be written.
    if (!head) return;
    OutputBuffer out;
    out.Append(*head);
    out.Append('{');
    AppendJsonArchive(out, info);
    out.Append("\"entries\":[\n");
    // Each entry is written as the directory is walked (or its kept index
    // read); nothing is collected.
    JsonObjects objects(out, info);
    DirectorySource walk(archive);
    while (const EntryRecord* entry = walk.Next()) objects.Entry(*entry);
    // The buffer's destructor flushes what remains on return.
    out.Append("\n]}\n");
}
