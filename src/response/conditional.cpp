#include "response/conditional.hpp"

#include "http/accept_encoding.hpp"
#include "http/field_text.hpp"
#include "platform/output.hpp"
#include "request/query_form.hpp"

Validators PageValidators(const FileIdentity& archive, const RequestInfo& info) {
    return MakeValidators(archive, "page:" + std::string(info.scheme) + info.archiveAddress.value_or("(null)") + "|" +
                                       info.archivePath.value_or("(null)") + "|" +
                                       (info.query ? "?" + *info.query : ""));
}

Validators WholeArchiveValidators(const FileIdentity& archive) { return MakeValidators(archive, "archive"); }

Validators FolderZipValidators(const FileIdentity& archive, const RequestInfo& info) {
    return MakeValidators(archive,
                          "folder-zip:" + info.archivePath.value_or("(null)") + "|" + ParseQuery(info.query).folderPath);
}

Validators EntryValidators(const FileIdentity& archive, const RequestInfo& info, ContentCoding coding) {
    const QueryForm form = ParseQuery(info.query);
    std::string key = form.mode == RequestMode::ViewEntry ? "view:" : "save:";
    if (form.mode == RequestMode::ViewEntry) {
        key += info.classicView ? "classic:" : "typed:";
        key += info.viewSandbox ? "sandbox:" : "open:";
    }
    key += coding == ContentCoding::Gzip ? "gzip:" : "identity:";
    key += form.entryName;
    return MakeValidators(archive, key);
}

bool EntryGzipWanted(const HttpFields& http) { return http.range.empty() && AcceptsGzip(http.acceptEncoding); }

// Sound because a tag is only ever given for an archive that was read and
// found to be one: the tag holds the identity it was read with (device,
// inode, size, modification time to the nanosecond) and the request, and
// the same identity is the same file version, whose answer to the same
// request is the one given then, whether it is a page, an entry in either
// coding or a folder that was found in it. (A file rewritten in place to
// the same size and then set back to its old time, to the nanosecond,
// keeps its tags on every path; archives are replaced by renaming.)
// The program cannot tell a tag it gave from one made up to match a file
// that is no archive, and that gets a 304 too, where reading would find no
// archive. That tells only its sender that the copy it claims to hold is
// current; and to make the tag it must know the file's device, inode, size
// and time to the nanosecond, or guess their hash among 2^64: the 304
// tells it nothing that it did not hold already.
// The tag's own match only: "*" and a date would hold for a file that is no
// archive, an entry or a folder that is not there, and wait until the
// answer is known to exist.
bool SentNotModifiedUnread(const RequestInfo& info, const FileIdentity& archive) {
    // No tag asked about, or a file too short ever to have been opened as an archive.
    if (TrimOws(info.http.ifNoneMatch).empty() || archive.size < ZipArchive::kSmallestSize) return false;
    switch (ChooseMode(info.query)) {
        case RequestMode::Listing:
        case RequestMode::FolderView:
        case RequestMode::JsonListing:
        case RequestMode::JsonFolder: return SentNotModified(info.http, PageValidators(archive, info), {}, false);
        case RequestMode::WholeArchive: return SentNotModified(info.http, WholeArchiveValidators(archive), {}, false);
        case RequestMode::FolderZip: return SentNotModified(info.http, FolderZipValidators(archive, info), {}, false);
        case RequestMode::ViewEntry:
        case RequestMode::SaveEntry:
            // A client that takes gzip may hold either form.
            for (const ContentCoding coding : {ContentCoding::Identity, ContentCoding::Gzip}) {
                if (coding == ContentCoding::Gzip && !EntryGzipWanted(info.http)) break;
                if (SentNotModified(info.http, EntryValidators(archive, info, coding), kEntryVary, false)) return true;
            }
            return false;
    }
    return false;
}

bool SentNotModified(const HttpFields& http, const Validators& validators, std::string_view varyLines,
                     bool answerExists) {
    const std::optional<std::string> notModified = NotModifiedFor(http, validators, varyLines, answerExists);
    if (notModified) WriteOutput(*notModified);
    return notModified.has_value();
}

std::optional<std::string> PageHeadToSend(const ZipArchive& archive, const RequestInfo& info, PageType type) {
    const Validators validators = PageValidators(archive.file().Identity().value_or(FileIdentity{}), info);
    if (SentNotModified(info.http, validators)) return std::nullopt;
    std::string head = PageHead(validators, type);
    if (IsHeadRequest(info.http)) {
        WriteOutput(head);
        return std::nullopt;
    }
    return head;
}
