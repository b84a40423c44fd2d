// A folder of the archive as an archive of its own: every entry beneath it,
// its compressed bytes copied as they lie, with new records around them.
// Nothing is decoded or compressed again, so each entry's CRC-32 from the
// directory still holds for its bytes, and the client's extractor checks it.
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_archive.hpp"
#include "archive/zip_writer.hpp"
#include "http/answer_head.hpp"
#include "http/names.hpp"
#include "pages/error_pages.hpp"
#include "pages/page_parts.hpp"
#include "platform/output.hpp"
#include "request/query_form.hpp"
#include "response/body.hpp"
#include "response/conditional.hpp"
#include "response/responders.hpp"

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;
// Data up to this size is read into a piece with the records around it.
constexpr std::uint64_t kGathered = std::uint64_t{64} << 10;
// Bit 6: strong encryption, which bit 0 accompanies in every writer; either
// means the bytes are not the entry without a password.
constexpr std::uint16_t kStrongEncryptionFlag = 1u << 6;

// Which entries go into the folder's archive, and under what name: those
// whose listed name begins with the folder's path, named from the folder's
// own name down ("a/b/" gives "b/..."; the top keeps the names whole).
class FolderMembers {
public:
    explicit FolderMembers(std::string_view folderPath) : prefix_(folderPath) {
        if (!prefix_.empty()) cut_ = prefix_.substr(0, prefix_.size() - 1).rfind('/') + 1;
    }

    bool Holds(const EntryRecord& entry) const { return ListedName(entry.name).starts_with(prefix_); }
    std::string_view WrittenName(const EntryRecord& entry) const { return entry.name.substr(cut_); }
    // The folder's own name, "b" for "a/b/"; empty for the top.
    std::string_view OwnName(std::string_view sampleName) const {
        return prefix_.empty() ? std::string_view{} : sampleName.substr(cut_, prefix_.size() - 1 - cut_);
    }

private:
    std::string_view prefix_;
    std::size_t cut_ = 0;
};

WrittenEntry Written(const FolderMembers& members, const EntryRecord& entry, std::uint64_t offset) {
    return {.name = members.WrittenName(entry),
            .flags = entry.flags,
            .method = entry.method,
            .dosDateTime = entry.dosDateTime,
            .crc = entry.crc,
            .compressedSize = entry.compressedSize,
            .uncompressedSize = entry.uncompressedSize,
            .localHeaderOffset = offset};
}

// Where the entry's compressed bytes lie, or why they cannot be copied.
struct SourceData {
    std::uint64_t start = 0;
    std::string_view refusal;  // empty when the bytes can be copied
};

// Why the record alone says the entry cannot be copied; empty when it can.
std::string_view RecordRefusal(const EntryRecord& entry) {
    if (entry.IsEncrypted() || (entry.flags & kStrongEncryptionFlag) != 0) return "it is encrypted";
    // A record cut short at the end of a damaged file has lost part of its name.
    if (entry.headerName.size() < entry.nameLength) return "its directory record is cut short";
    return {};
}

SourceData FindSourceData(const ZipArchive& archive, const EntryRecord& entry) {
    if (const std::string_view refusal = RecordRefusal(entry); !refusal.empty()) return {0, refusal};
    const std::optional<std::uint64_t> start = EntryDataStart(archive, entry);
    if (!start || *start > archive.fileSize() || entry.compressedSize > archive.fileSize() - *start) {
        return {0, "its data cannot be found in the archive"};
    }
    return {*start, {}};
}

// What the first walk learns: the written archive's layout, the first entry
// that cannot go into it, and a name that shows the folder's.
struct Survey {
    std::uint64_t count = 0;
    std::uint64_t directoryStart = 0;  // the local headers and data before it
    std::uint64_t directorySize = 0;
    std::optional<std::string> sampleName;
    std::uint16_t sampleFlags = 0;
    std::string refusedName;
    std::uint16_t refusedFlags = 0;
    std::string_view refusal;

    std::uint64_t Length() const {
        return directoryStart + directorySize + EndRecordsSize(count, directoryStart, directorySize);
    }
};

Survey SurveyFolder(const ZipArchive& archive, const FolderMembers& members) {
    Survey survey;
    DirectoryWalk walk(archive);
    while (const EntryRecord* entry = walk.Next()) {
        if (!members.Holds(*entry)) continue;
        if (!survey.sampleName) {
            survey.sampleName.emplace(entry->name);
            survey.sampleFlags = entry->flags;
        }
        if (const SourceData data = FindSourceData(archive, *entry); !data.refusal.empty()) {
            survey.refusedName.assign(ListedName(entry->name));
            survey.refusedFlags = entry->flags;
            survey.refusal = data.refusal;
            return survey;
        }
        const WrittenEntry written = Written(members, *entry, survey.directoryStart);
        survey.directoryStart += LocalHeaderSize(written) + entry->compressedSize;
        survey.directorySize += CentralRecordSize(written);
        ++survey.count;
    }
    return survey;
}

// The written archive, made as it is read: one walk of the directory gives
// the local headers and data in turn, a second the central records. Each
// piece's length is known from its record alone, so skipping to a range's
// start walks the directory without reading any entry's data or header.
// Memory is one record and one piece, whatever the folder holds.
class FolderZipBody final : public BodySource {
public:
    FolderZipBody(const ZipArchive& archive, const FolderMembers& members, const Survey& survey)
        : archive_(archive), members_(members), survey_(survey) {
        walk_.emplace(archive_);
    }

    bool Skip(std::uint64_t count) override {
        while (count > 0) {
            if (!Settle()) return false;
            const std::uint64_t step = std::min(count, itemSize_ - offset_);
            offset_ += step;
            count -= step;
        }
        return true;
    }

    std::string_view Next(std::size_t limit) override {
        if (!Settle() || !MakeBuffer()) return {};
        limit = std::min(limit, kPiece);
        // Records and small entries' data are gathered into one piece: a
        // folder of many small entries would otherwise take a write for
        // each record. A large entry's data goes on its own, by the
        // kernel's copy where it can.
        std::size_t used = 0;
        while (used < limit && Settle()) {
            const std::size_t room = limit - used;
            if (InData()) {
                if (used > 0 && DataLeft() > kGathered) break;
                const std::size_t got = ReadData(buffer_.get() + used, room);
                used += got;
                if (got == 0 || phase_ == Phase::Failed) break;
                continue;
            }
            if (!built_) {
                bytes_ = phase_ == Phase::Entries ? LocalHeader(entry_)
                         : phase_ == Phase::Central
                             ? CentralRecord(entry_)
                             : EndRecords(survey_.count, survey_.directoryStart, survey_.directorySize);
                built_ = true;
            }
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes_.size() - offset_));
            std::memcpy(buffer_.get() + used, bytes_.data() + offset_, step);
            offset_ += step;
            used += step;
        }
        return {buffer_.get(), used};
    }

    std::optional<std::uint64_t> SendByKernel(std::uint64_t count) override {
        if (!kernelCopies_ || !Settle() || !InData() || DataLeft() <= kGathered || !FindData()) return std::nullopt;
        const std::uint64_t dataOffset = offset_ - headerSize_;
        const std::uint64_t ask = std::min(count, entry_.compressedSize - dataOffset);
        const std::optional<std::uint64_t> sent = SendFileToOutput(archive_.file(), dataStart_ + dataOffset, ask, kPiece);
        if (!sent) {
            kernelCopies_ = false;
            return std::nullopt;
        }
        offset_ += *sent;  // short only at the file's end, which Next then finds
        return sent;
    }

    bool Finished() const override {
        return phase_ == Phase::Done || (phase_ == Phase::End && offset_ == itemSize_);
    }

    std::string Problem() const override { return problem_.empty() ? "the data ended early" : problem_; }

private:
    enum class Phase { Entries, Central, End, Done, Failed };

    // Moves past a piece that has been handed out whole; false when the
    // body has ended or broke off.
    bool Settle() {
        while (offset_ == itemSize_ && phase_ != Phase::Done && phase_ != Phase::Failed) Advance();
        return phase_ != Phase::Done && phase_ != Phase::Failed;
    }

    void Fail(std::string problem) {
        problem_ = std::move(problem);
        phase_ = Phase::Failed;
    }

    // The next record that belongs to the folder, or null at the walk's end.
    const EntryRecord* NextMember() {
        while (const EntryRecord* entry = walk_->Next()) {
            if (members_.Holds(*entry)) return entry;
        }
        return nullptr;
    }

    // Takes on the next piece: an entry's header and data, a central
    // record, the end records. The walks must meet what the survey found,
    // or the archive changed under them and what follows would be wrong.
    void Advance() {
        offset_ = 0;
        built_ = false;
        dataFound_ = false;
        if (phase_ == Phase::Entries) {
            if (const EntryRecord* entry = NextMember()) {
                // Where the data lies is looked up once it is needed: a
                // range's start is skipped to by the records alone.
                if (!RecordRefusal(*entry).empty()) return Fail(Changed());
                Take(*entry);
                headerSize_ = LocalHeaderSize(entry_);
                itemSize_ = headerSize_ + entry_.compressedSize;
                nextOffset_ += itemSize_;
                ++seen_;
                return;
            }
            if (nextOffset_ != survey_.directoryStart || seen_ != survey_.count) return Fail(Changed());
            phase_ = Phase::Central;
            walk_.reset();
            walk_.emplace(archive_);
            nextOffset_ = 0;
            seen_ = 0;
        }
        if (phase_ == Phase::Central) {
            if (const EntryRecord* entry = NextMember()) {
                Take(*entry);
                nextOffset_ += LocalHeaderSize(entry_) + entry_.compressedSize;
                itemSize_ = CentralRecordSize(entry_);
                directorySeen_ += itemSize_;
                if (++seen_ > survey_.count || nextOffset_ > survey_.directoryStart) return Fail(Changed());
                return;
            }
            if (seen_ != survey_.count || directorySeen_ != survey_.directorySize) return Fail(Changed());
            phase_ = Phase::End;
            itemSize_ = EndRecordsSize(survey_.count, survey_.directoryStart, survey_.directorySize);
            return;
        }
        phase_ = Phase::Done;
        itemSize_ = 0;
    }

    // Copies the record: its name is the walk's only until the walk moves on.
    void Take(const EntryRecord& entry) {
        const std::uint64_t offset = nextOffset_;
        record_ = entry;
        name_.assign(entry.name);
        record_.name = name_;
        record_.headerName = {};
        entry_ = Written(members_, record_, offset);
    }

    std::string Changed() const { return "the archive changed while its folder was sent"; }

    // Looks up where the current entry's data lies, once, when it is first needed.
    bool FindData() {
        if (dataFound_) return true;
        const std::optional<std::uint64_t> start = EntryDataStart(archive_, record_);
        if (!start || *start > archive_.fileSize() || entry_.compressedSize > archive_.fileSize() - *start) {
            Fail(Changed());
            return false;
        }
        dataStart_ = *start;
        dataFound_ = true;
        return true;
    }

    bool InData() const { return phase_ == Phase::Entries && offset_ >= headerSize_; }
    std::uint64_t DataLeft() const { return itemSize_ - offset_; }

    bool MakeBuffer() {
        if (!buffer_) buffer_.reset(new (std::nothrow) char[kPiece]);
        if (!buffer_) Fail("not enough memory for a piece of data");
        return buffer_ != nullptr;
    }

    // Reads up to `room` next bytes of the current entry's data.
    std::size_t ReadData(char* into, std::size_t room) {
        if (!FindData()) return 0;
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(room, DataLeft()));
        const std::size_t got = archive_.file().ReadAt(dataStart_ + (offset_ - headerSize_), {into, ask});
        if (got < ask) Fail("the file ended early (it changed while it was sent)");
        offset_ += got;
        return got;
    }

    const ZipArchive& archive_;
    const FolderMembers& members_;
    const Survey& survey_;
    std::optional<DirectoryWalk> walk_;
    Phase phase_ = Phase::Entries;
    EntryRecord record_;
    std::string name_;
    WrittenEntry entry_;
    std::uint64_t headerSize_ = 0;  // of the entry's local header, before its data
    std::uint64_t itemSize_ = 0, offset_ = 0;
    std::string bytes_;
    bool built_ = false;
    bool dataFound_ = false;
    std::uint64_t dataStart_ = 0;
    std::uint64_t nextOffset_ = 0;  // in the written archive, of the next local header
    std::uint64_t seen_ = 0, directorySeen_ = 0;
    bool kernelCopies_ = true;
    std::unique_ptr<char[]> buffer_;
    std::string problem_;
};

// The name the archive is saved under: the folder's own name, or the
// archive's for the top.
std::string SavedName(const RequestInfo& info, const FolderMembers& members, const Survey& survey) {
    const std::string_view own = survey.sampleName ? members.OwnName(*survey.sampleName) : std::string_view{};
    if (own.empty()) return std::string(ArchiveTitle(info.archivePath.value_or("archive.zip")));
    return std::string(own) + ".zip";
}

}  // namespace

void SendFolderZip(ZipArchive archive, const RequestInfo& info) {
    const QueryForm form = ParseQuery(info.query);
    // Before the folder is known to exist, only its own tag answered 304
    // (RunRequest, before anything was read).
    const Validators validators = FolderZipValidators(archive.file().Identity().value_or(FileIdentity{}), info);
    const FolderMembers members(form.folderPath);
    const Survey survey = SurveyFolder(archive, members);
    if (!form.folderPath.empty() && !survey.sampleName) {
        WriteErrorPage(ErrorPage::NoEntry, info, form.folderPath);
        return;
    }
    if (!survey.refusal.empty()) {
        // A copy without these bytes, or with bytes that are not the entry,
        // would pass for the folder: the whole answer is refused.
        WriteLogLine(info.archivePath.value_or("(null)") + ": " + survey.refusedName + ": " +
                     std::string(survey.refusal) + "; the zip of folder \"" + form.folderPath + "\" is refused");
        WriteErrorPage(ErrorPage::NotCopyable, info, NameAsUtf8(survey.refusedName, HasUtf8NameFlag(survey.refusedFlags)),
                       survey.refusal);
        return;
    }
    if (SentNotModified(info.http, validators)) return;
    const bool utf8 = form.folderPath.empty() || HasUtf8NameFlag(survey.sampleFlags);
    std::string lines = "Content-Type: application/zip\nContent-disposition: ";
    lines += SaveDisposition(SavedName(info, members, survey), utf8);
    lines += "\r\n";
    const BodyHead head = DecideBodyHead(info.http, {std::move(lines), validators, survey.Length()});
    FolderZipBody body(archive, members, survey);
    // The archive no longer holds what the survey found: no archive now.
    if (!SendBody(head, body, info.archivePath.value_or("(null)") + ": folder \"" + form.folderPath + "\"")) {
        WriteErrorPage(ErrorPage::NoArchive, info);
    }
}
