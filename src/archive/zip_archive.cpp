#include "archive/zip_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include <zlib.h>

#include "archive/byte_reader.hpp"
#include "archive/directory_index.hpp"
#include "archive/index_cache.hpp"
#include "platform/sandbox.hpp"
#include "text/ascii.hpp"

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalFixed = 30;
// Room for a local header's extra field (zip64 sizes, time stamps, a
// Unicode name) beyond the record's name length: more takes a second
// request from an origin.
constexpr std::uint64_t kLocalSlack = 1024;
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kEndFixed = ZipArchive::kSmallestSize;
constexpr std::size_t kZip64EndFixed = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnicodePathId = 0x7075;
constexpr std::uint16_t kUtf8NameFlag = 1u << 11;
// The listing shows at most this many bytes of a name.
constexpr std::size_t kListedName = 255;

// The end record is looked for in this last stretch of the file: the
// record itself and the longest comment that can follow it.
constexpr std::uint64_t kEndSearch = kEndFixed + 0xffff;

// A count that wrapped at 16 bits leaves at least this many records more.
constexpr std::uint64_t kCountWrap = 0x10000;

// Holds a record of the greatest possible size (three 64 KiB fields) with
// room to spare, so that a record never has to be put together from pieces.
constexpr std::size_t kWindow = std::size_t{256} << 10;

// Answers the bytes at `offset`, or fewer when the file ends first.
std::string ReadBytes(const InputFile& file, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    bytes.resize(file.ReadAt(offset, bytes));
    return bytes;
}

// The searched stretch at the end of the file, read once: the end records
// lie in it, and so does the whole of a small archive.
struct Tail {
    const InputFile& file;
    std::uint64_t start;
    std::string bytes;

    // The bytes at `offset`, or fewer when the file ends first.
    std::string Read(std::uint64_t offset, std::size_t size) const {
        if (offset >= start && offset - start <= bytes.size() && size <= bytes.size() - (offset - start)) {
            return bytes.substr(static_cast<std::size_t>(offset - start), size);
        }
        return ReadBytes(file, offset, size);
    }
};

// The last place in the searched stretch before `before` where `signature`
// begins.
std::optional<std::uint64_t> FindBackwards(const Tail& tail, std::uint32_t signature, std::uint64_t before) {
    if (before < tail.start) return std::nullopt;
    const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(before - tail.start, tail.bytes.size()));
    if (end < 4) return std::nullopt;
    for (std::size_t at = end - 4 + 1; at-- > 0;) {
        if (ByteReader(std::string_view(tail.bytes).substr(at, 4)).U32() == signature) return tail.start + at;
    }
    return std::nullopt;
}

bool HasSignature(const Tail& tail, std::uint64_t at, std::uint32_t signature) {
    const std::string bytes = tail.Read(at, 4);
    return bytes.size() == 4 && ByteReader(bytes).U32() == signature;
}

bool IsZip64End(const Tail& tail, std::uint64_t at) { return HasSignature(tail, at, kZip64EndSignature); }

// The zip64 end record that the locator points at; 0 when there is none.
// Only a single-disk archive is accepted.
std::uint64_t FindZip64End(const Tail& tail, std::uint64_t locatorAt) {
    const std::string locatorBytes = tail.Read(locatorAt, kZip64LocatorSize);
    if (locatorBytes.size() < kZip64LocatorSize) return 0;
    ByteReader locator(locatorBytes);
    locator.U32();  // the signature, already found
    const std::uint32_t endDisk = locator.U32();
    const std::uint64_t endAt = locator.U64();
    const std::uint32_t diskCount = locator.U32();
    if (endDisk != 0 || diskCount != 1) return 0;
    return IsZip64End(tail, endAt) ? endAt : 0;
}

struct EndRecord {
    std::uint64_t at = 0;  // where it starts in the file
    std::uint32_t disk = 0, directoryDisk = 0;
    std::uint64_t entries = 0, directoryEntries = 0;
    std::uint64_t directorySize = 0, directoryOffset = 0;
    std::uint16_t commentLength = 0;  // of the classic record only
};

std::optional<EndRecord> ReadZip64End(const Tail& tail, std::uint64_t at) {
    const std::string bytes = tail.Read(at, kZip64EndFixed);
    if (bytes.size() < kZip64EndFixed) return std::nullopt;
    ByteReader record(bytes);
    EndRecord end{.at = at};
    record.U32();  // signature
    record.U64();  // size of the rest of the record
    record.U16();  // version made by
    record.U16();  // version needed
    end.disk = record.U32();
    end.directoryDisk = record.U32();
    end.entries = record.U64();
    end.directoryEntries = record.U64();
    end.directorySize = record.U64();
    end.directoryOffset = record.U64();
    return end;
}

std::optional<EndRecord> ReadEnd(const Tail& tail, std::uint64_t at) {
    const std::string bytes = tail.Read(at, kEndFixed);
    if (bytes.size() < kEndFixed) return std::nullopt;
    ByteReader record(bytes);
    EndRecord end{.at = at};
    record.U32();  // signature
    end.disk = record.U16();
    end.directoryDisk = record.U16();
    end.entries = record.U16();
    end.directoryEntries = record.U16();
    end.directorySize = record.U32();
    end.directoryOffset = record.U32();
    end.commentLength = record.U16();
    return end;
}

// Takes the 64-bit values of a zip64 extra field for the fields whose
// 32-bit (or 16-bit) value is all ones, in the format's fixed order, and
// only as far as the field holds them. Some writers (Python's zipfile) use
// them for values well below 4 GiB, so the placeholder decides, not the size.
void ApplyZip64Extra(ByteReader extra, EntryRecord& entry) {
    const bool needUncompressed = entry.uncompressedSize == 0xffffffff;
    const bool needCompressed = entry.compressedSize == 0xffffffff;
    const bool needOffset = entry.localHeaderOffset == 0xffffffff;
    const bool needDisk = entry.diskNumber == 0xffff;
    while (extra.size() >= 4) {
        const std::uint16_t id = extra.U16();
        ByteReader field = extra.Sub(extra.U16());
        if (id != kZip64ExtraId) continue;
        if (needUncompressed) {
            if (field.size() < 8) return;
            entry.uncompressedSize = field.U64();
        }
        if (needCompressed) {
            if (field.size() < 8) return;
            entry.compressedSize = field.U64();
        }
        if (needOffset) {
            if (field.size() < 8) return;
            entry.localHeaderOffset = field.U64();
        }
        if (needDisk && field.size() >= 4) entry.diskNumber = field.U32();
        return;
    }
}

// Takes the UTF-8 name of a Unicode Path extra field (APPNOTE 4.6.9) as the
// entry's name, when the field was written for the header's name as it
// stands: its CRC-32 is that name's. A field left from a name that a tool
// changed since is not taken. `extra` and the name stay views into the
// record, so the record costs no copy.
void ApplyUnicodePath(ByteReader extra, EntryRecord& entry) {
    while (extra.size() >= 4) {
        const std::uint16_t id = extra.U16();
        ByteReader field = extra.Sub(extra.U16());
        if (id != kUnicodePathId) continue;
        if (field.size() <= 5 || field.U8() != 1) return;
        const std::uint32_t nameCrc = field.U32();
        const std::string_view header = entry.headerName;
        if (nameCrc != crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()))) {
            return;
        }
        entry.name = field.rest();
        entry.flags |= kUtf8NameFlag;
        return;
    }
}

// The name as a C string of at most `limit` bytes would hold it.
std::string_view CutName(std::string_view stored, std::size_t limit) {
    stored = stored.substr(0, limit);
    return stored.substr(0, stored.find('\0'));
}

// Whether the stored name as a C string (up to a NUL) is `name`, ignoring
// ASCII case. `name` holds no NUL, so a longer stored name matches only
// when a NUL ends it right there.
bool NameMatches(std::string_view stored, std::string_view name) {
    if (stored.size() < name.size() || (stored.size() > name.size() && stored[name.size()] != '\0')) return false;
    return EqualsIgnoringAsciiCase(stored.substr(0, name.size()), name);
}

// Whether the stored name matches one of `names`.
bool NameMatchesAny(std::string_view stored, std::span<const std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return NameMatches(stored, name); });
}

// Whether the extra field holds a Unicode Path field, whose name may be
// the entry's.
bool HasUnicodePath(ByteReader extra) {
    while (extra.size() >= 4) {
        if (extra.U16() == kUnicodePathId) return true;
        extra.Sub(extra.U16());
    }
    return false;
}

}  // namespace

namespace {

// The directory an end record describes, or absent when the record is not
// one of a single-disk archive whose directory ends before it. Whatever the
// offsets leave over in front is a prefix (a self-extractor's stub, say)
// that every stored offset is shifted by. Sums wrap as 64-bit offsets do.
std::optional<DirectoryPlace> PlaceOf(const std::optional<EndRecord>& end) {
    if (!end || end->entries != end->directoryEntries || end->disk != 0 || end->directoryDisk != 0) {
        return std::nullopt;
    }
    const std::uint64_t directoryEnd = end->directoryOffset + end->directorySize;
    if (end->at < directoryEnd) return std::nullopt;
    const std::uint64_t prefix = end->at - directoryEnd;
    return DirectoryPlace{end->directoryOffset + prefix, prefix, end->entries, end->directorySize};
}

bool StartsWithRecord(const Tail& tail, const DirectoryPlace& place) {
    return HasSignature(tail, place.firstRecord, kCentralSignature);
}

// Where the zip64 locator stands right before the end record at `endAt`;
// 0 when none does.
std::uint64_t Zip64LocatorBefore(const Tail& tail, std::uint64_t endAt) {
    return endAt >= kZip64LocatorSize && HasSignature(tail, endAt - kZip64LocatorSize, kZip64LocatorSignature)
               ? endAt - kZip64LocatorSize
               : 0;
}

// The directory that the end record at `end.at` describes, through the
// zip64 end record when the zip64 locator stands right before it.
std::optional<DirectoryPlace> PlaceFrom(const Tail& tail, const EndRecord& end) {
    const std::uint64_t locatorAt = Zip64LocatorBefore(tail, end.at);
    std::optional<DirectoryPlace> place;
    if (const std::uint64_t zip64At = locatorAt != 0 ? FindZip64End(tail, locatorAt) : 0; zip64At != 0) {
        place = PlaceOf(ReadZip64End(tail, zip64At));
    } else {
        place = PlaceOf(end);
    }
    // A stub put in front of a zip64 archive shifts its zip64 end record but
    // not the locator's offset of it. When the directory is not found where
    // the records above say, the zip64 end record is taken from where it
    // must then stand: right before its locator.
    if ((!place || !StartsWithRecord(tail, *place)) && locatorAt >= kZip64EndFixed &&
        IsZip64End(tail, locatorAt - kZip64EndFixed)) {
        if (auto shifted = PlaceOf(ReadZip64End(tail, locatorAt - kZip64EndFixed));
            shifted && StartsWithRecord(tail, *shifted)) {
            place = shifted;
        }
    }
    return place;
}

// The directory of the archive, from the end record that fits best. The
// signature may stand inside the comment of the real end record, or in
// junk appended after the archive, so each one found from the end back is
// judged. Best is a record whose directory begins with a record (or is
// empty) and whose comment ends where the file does, as Go's archive/zip
// asks; then the last such directory whatever its comment's length (as
// Python's zipfile, bsdtar and Info-ZIP take the last signature, past junk
// or a comment cut short); last of all any record that describes a
// directory at all.
std::optional<DirectoryPlace> FindDirectory(const Tail& tail, std::uint64_t fileSize) {
    std::optional<DirectoryPlace> best;
    int bestRank = 3;
    for (auto at = FindBackwards(tail, kEndSignature, fileSize); at; at = FindBackwards(tail, kEndSignature, *at)) {
        std::optional<EndRecord> end = ReadEnd(tail, *at);
        // Cut short by the end of the file, it still stands for the zip64
        // end record that its locator points at.
        if (!end && Zip64LocatorBefore(tail, *at) != 0) end = EndRecord{.at = *at};
        if (!end) continue;
        const std::optional<DirectoryPlace> place = PlaceFrom(tail, *end);
        if (!place) continue;
        const bool found = (place->entryCount == 0 && place->size == 0) || StartsWithRecord(tail, *place);
        const int rank = !found ? 2 : *at + kEndFixed + end->commentLength == fileSize ? 0 : 1;
        if (rank < bestRank) {
            best = place;
            bestRank = rank;
        }
        if (rank == 0) break;
    }
    return best;
}

}  // namespace

std::string_view Describe(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::NoSuchFile: return "no such file";
        case OpenFailure::PermissionDenied: return "permission denied";
        case OpenFailure::OutsideRoots: return "outside ZIPCGI_ARCHIVE_ROOTS";
        case OpenFailure::NotRegularFile: return "not a regular file";
        case OpenFailure::Unreadable: return "cannot be read";
        case OpenFailure::Empty: return "empty";
        case OpenFailure::NoEndRecord: return "no zip end record";
    }
    return "cannot be read";
}

namespace {

OpenFailure OpenFailureOf(const InputFile& file, const char* path) {
    switch (file.openError()) {
        case 0: return OpenFailure::NotRegularFile;
        case ENOENT:
        case ENOTDIR: return OpenFailure::NoSuchFile;
        case EACCES: return OutsideArchiveRoots(path) ? OpenFailure::OutsideRoots : OpenFailure::PermissionDenied;
        case EPERM: return OpenFailure::PermissionDenied;
        default: return OpenFailure::Unreadable;
    }
}

}  // namespace

std::optional<ZipArchive> ZipArchive::Open(const char* path, OpenFailure* why) {
    return Open(InputFile(path), path, why);
}

std::optional<ZipArchive> ZipArchive::Open(InputFile file, const char* path, OpenFailure* why) {
    OpenFailure ignored{};
    OpenFailure& failure = why != nullptr ? *why : ignored;
    if (!file.IsOpen()) {
        failure = OpenFailureOf(file, path);
        return std::nullopt;
    }
    const std::optional<std::uint64_t> size = file.Size();
    if (!size) {
        failure = OpenFailure::Unreadable;
        return std::nullopt;
    }
    if (*size == 0) {
        failure = OpenFailure::Empty;
        return std::nullopt;
    }
    // The resident mode knows the directory of an archive it has read
    // before, as long as the file is the same: nothing of it is read here.
    bool keeping = DirectoryIndexesKept() && file.IdentityAtOpen() && file.IdentityAtOpen()->size == *size;
    if (keeping) {
        if (KeptIndex kept = FindKeptIndex(*file.IdentityAtOpen()); kept.index) {
            ZipArchive archive(std::move(file), *size, kept.index->place(), 0, {});
            archive.path_ = path;
            archive.index_ = std::move(kept.index);
            LogAnsweredFromIndex(path);
            return archive;
        } else if (kept.tooLarge) {
            keeping = false;
        }
    }
    failure = OpenFailure::NoEndRecord;
    if (*size < kEndFixed) return std::nullopt;

    const std::uint64_t tailStart = *size - std::min(*size, kEndSearch);
    Tail tail{file, tailStart, ReadBytes(file, tailStart, static_cast<std::size_t>(*size - tailStart))};
    if (tail.bytes.size() != *size - tailStart) {
        failure = OpenFailure::Unreadable;
        return std::nullopt;
    }
    const std::optional<DirectoryPlace> place = FindDirectory(tail, *size);
    if (!place) return std::nullopt;
    if (!file.Prefetch(place->firstRecord, place->size)) {
        failure = OpenFailure::Unreadable;
        return std::nullopt;
    }
    std::string bytes = std::move(tail.bytes);
    ZipArchive archive(std::move(file), *size, *place, tailStart, std::move(bytes));
    if (keeping) {
        archive.path_ = path;
        archive.indexSought_ = false;
    }
    return archive;
}

std::optional<ZipArchive> ZipArchive::OpenFromKeptIndex(const char* path) {
    if (!DirectoryIndexesKept()) return std::nullopt;
    std::optional<InputFile> file = InputFile::LookedAt(path);
    if (!file || !file->IdentityAtOpen()) return std::nullopt;
    std::shared_ptr<const DirectoryIndex> index = FindKeptIndexOpenedAs(*file->IdentityAtOpen(), path);
    if (!index) return std::nullopt;
    const std::uint64_t size = file->IdentityAtOpen()->size;
    ZipArchive archive(std::move(*file), size, index->place(), 0, {});
    archive.path_ = path;
    archive.index_ = std::move(index);
    LogAnsweredFromIndex(path);
    return archive;
}

const DirectoryIndex* ZipArchive::Index() const {
    if (!indexSought_) {
        indexSought_ = true;
        if (const std::optional<FileIdentity>& identity = file_.IdentityAtOpen()) {
            index_ = BuildKeptIndex(*this, *identity, path_);
        }
    }
    return index_.get();
}

std::size_t ZipArchive::ReadAt(std::uint64_t offset, std::span<char> out) const {
    if (offset >= tailStart_ && offset - tailStart_ <= tail_.size() && out.size() <= tail_.size() - (offset - tailStart_)) {
        std::memcpy(out.data(), tail_.data() + (offset - tailStart_), out.size());
        return out.size();
    }
    return file_.ReadAt(offset, out);
}

namespace {

// Records are read from the first one onwards, so no window needs more than
// what follows it: a small archive's directory takes no more memory than
// its bytes (nor a mapping of its own that would be unmapped again).
std::size_t WindowFor(const ZipArchive& archive) {
    const std::uint64_t first = archive.directory().firstRecord, size = archive.fileSize();
    return first < size ? static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size - first)) : 0;
}

}  // namespace

DirectoryWalk::DirectoryWalk(const ZipArchive& archive)
    : archive_(archive),
      windowCapacity_(WindowFor(archive)),
      window_(new (std::nothrow) char[windowCapacity_]),
      position_(archive.directory().firstRecord - archive.directory().prefix),
      directoryEnd_(position_ + std::min(archive.directory().size, ~std::uint64_t{0} - position_)) {
    ended_ = window_ == nullptr || windowCapacity_ == 0;
}

bool DirectoryWalk::Refill(std::uint64_t offset, std::size_t size) {
    const std::uint64_t fileSize = archive_.fileSize();
    if (offset > fileSize || size > fileSize - offset) return false;
    windowStart_ = offset;
    windowSize_ = archive_.ReadAt(
        offset, {window_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(windowCapacity_, fileSize - offset))});
    return size <= windowSize_;
}

// Only what passing over a record needs, in locals that stay in registers:
// a lookup of the last of a million entries costs little more than the
// reads of the directory. Stops at the first record that the general path
// must judge: one that may match, may end the walk, or is not wholly in
// the window.
void DirectoryWalk::SkipUnnamed(std::span<const std::string_view> names) {
    const DirectoryPlace& place = archive_.directory();
    const std::uint64_t at = position_ + place.prefix;
    if (ended_ || at < windowStart_ || at - windowStart_ >= windowSize_) return;
    const std::size_t first = static_cast<std::size_t>(at - windowStart_);
    // Where records may begin: before the stated directory's end once a
    // wrapped count is left behind, and only until the count is reached.
    std::size_t last = windowSize_;
    if (bySize_) {
        if (position_ >= directoryEnd_) return;
        last = first + static_cast<std::size_t>(std::min<std::uint64_t>(directoryEnd_ - position_, last - first));
    }
    std::uint64_t left = ~std::uint64_t{0};
    if (!bySize_ && place.entryCount != 0xffff) left = index_ < place.entryCount ? place.entryCount - index_ : 0;

    const char* const window = window_.get();
    const std::size_t size = windowSize_;
    std::size_t offset = first;
    std::uint64_t skipped = 0;
    for (; skipped < left && offset < last && size - offset >= kCentralFixed; ++skipped) {
        const char* const record = window + offset;
        ByteReader fixed(std::string_view(record, kCentralFixed));
        if (fixed.U32() != kCentralSignature) break;
        fixed.Sub(24);  // up to the lengths
        const std::size_t nameLength = fixed.U16();
        const std::size_t extraLength = fixed.U16();
        const std::size_t commentLength = fixed.U16();
        if (size - offset - kCentralFixed < nameLength + extraLength) break;
        const char* const name = record + kCentralFixed;
        bool may = false;
        for (const std::string_view wanted : names) {
            // The length first: a name longer than the one wanted matches
            // only when a NUL ends it there.
            const std::size_t n = wanted.size();
            if (nameLength < n || (nameLength > n && name[n] != '\0')) continue;
            if (EqualsIgnoringAsciiCase({name, n}, wanted)) may = true;
        }
        if (may || (extraLength > 0 && HasUnicodePath(ByteReader({name + nameLength, extraLength})))) break;
        offset += kCentralFixed + nameLength + extraLength + commentLength;
    }
    position_ += offset - first;
    index_ += skipped;
}

const EntryRecord* DirectoryWalk::Next(std::span<const std::string_view> names) {
    for (;;) {
        SkipUnnamed(names);
        const EntryRecord* entry = Next();
        if (entry == nullptr || NameMatchesAny(entry->name, names) || NameMatchesAny(entry->headerName, names)) {
            return entry;
        }
    }
}

const EntryRecord* DirectoryWalk::Next() {
    const std::uint64_t count = archive_.directory().entryCount;
    if (!ended_ && !bySize_ && index_ > 0 && count != 0xffff && index_ == count) {
        // The count is reached. Only when the stated directory has room for
        // as many records again as a 16-bit count can hold did the count
        // wrap; a count merely wrong is taken as it stands.
        bySize_ = position_ < directoryEnd_ && (directoryEnd_ - position_) / kCentralFixed >= kCountWrap;
        ended_ = !bySize_;
    }
    if (ended_ || (bySize_ && position_ >= directoryEnd_)) {
        ended_ = true;
        return nullptr;
    }
    ended_ = true;  // until this record proves whole
    const std::uint64_t at = position_ + archive_.directory().prefix;
    if (!Load(at, kCentralFixed)) return nullptr;
    ByteReader fixed(std::string_view(window_.get() + (at - windowStart_), kCentralFixed));
    if (fixed.U32() != kCentralSignature) return nullptr;
    // Parsed straight into the record handed out: a copy of a record built
    // on the side costs more than the parsing, a million times over.
    EntryRecord& entry = record_;
    fixed.U16();  // version made by
    fixed.U16();  // version needed
    entry.flags = fixed.U16();
    entry.method = fixed.U16();
    entry.dosDateTime = fixed.U32();
    entry.crc = fixed.U32();
    entry.compressedSize = fixed.U32();
    entry.uncompressedSize = fixed.U32();
    const std::uint16_t nameLength = fixed.U16();
    const std::uint16_t extraLength = fixed.U16();
    const std::uint16_t commentLength = fixed.U16();
    entry.diskNumber = fixed.U16();
    fixed.U16();  // internal attributes
    fixed.U32();  // external attributes
    entry.localHeaderOffset = fixed.U32();

    // A record at the very end of a damaged file may be cut short. It still
    // counts while the part of its name that the listing shows is there; the
    // rest of the name and the extra field are taken as far as they go, and
    // the comment is never read.
    const std::size_t whole = kCentralFixed + nameLength + extraLength;
    const auto present = static_cast<std::size_t>(std::min<std::uint64_t>(whole, archive_.fileSize() - at));
    if (present < kCentralFixed + std::min<std::size_t>(nameLength, kListedName) || !Load(at, present)) return nullptr;
    const std::string_view variable(window_.get() + (at - windowStart_) + kCentralFixed, present - kCentralFixed);
    entry.name = entry.headerName = variable.substr(0, nameLength);
    entry.nameLength = nameLength;
    const ByteReader extra(variable.substr(std::min<std::size_t>(nameLength, variable.size()), extraLength));
    if (entry.uncompressedSize == 0xffffffff || entry.compressedSize == 0xffffffff ||
        entry.localHeaderOffset == 0xffffffff || entry.diskNumber == 0xffff) {
        ApplyZip64Extra(extra, entry);
    }
    if (extraLength > 0 && entry.headerName.size() == nameLength) ApplyUnicodePath(extra, entry);

    position_ += kCentralFixed + nameLength + extraLength + commentLength;
    ++index_;
    ended_ = false;
    return &record_;
}

// The local header's method, CRC, sizes and name may all differ from the
// record's: writers leave them out for a data descriptor, put zip64 values
// or another extra field in one header only, or write the name once in
// UTF-8 and once in a code page. Go's archive/zip, bsdtar and 7-Zip read
// such entries by their record; only the header's place and length count.
std::optional<std::uint64_t> EntryDataStart(const ZipArchive& archive, const EntryRecord& entry) {
    std::size_t none = 0;
    return EntryDataStart(archive, entry, {}, none);
}

std::optional<std::uint64_t> EntryDataStart(const ZipArchive& archive, const EntryRecord& entry, std::span<char> first,
                                            std::size_t& firstGot) {
    firstGot = 0;
    const std::uint64_t at = archive.LocalHeaderAt(entry);
    // The header, its name as the record has it, an extra field of up to
    // kLocalSlack bytes and the data, in one request from an origin.
    archive.file().Expect(at, kLocalFixed + entry.nameLength + kLocalSlack +
                                 std::min<std::uint64_t>(entry.compressedSize, ~std::uint64_t{0} >> 1));
    std::string bytes(kLocalFixed + (first.empty() ? 0 : entry.nameLength + kLocalSlack + first.size()), '\0');
    const std::size_t got = archive.ReadAt(at, bytes);
    if (got < kLocalFixed) return std::nullopt;
    ByteReader header(std::string_view(bytes).substr(0, kLocalFixed));
    if (header.U32() != kLocalSignature) return std::nullopt;
    header.Sub(22);  // version, flags, method, date and time, CRC and sizes
    const std::uint16_t nameLength = header.U16();
    const std::uint16_t extraLength = header.U16();
    const std::uint64_t dataStart = at + kLocalFixed + nameLength + extraLength;
    if (dataStart > archive.fileSize()) return std::nullopt;
    if (const std::size_t skip = kLocalFixed + nameLength + extraLength; skip < got) {
        firstGot = std::min(first.size(), got - skip);
        std::memcpy(first.data(), bytes.data() + skip, firstGot);
    }
    return dataStart;
}

std::string_view ListedName(std::string_view stored) { return CutName(stored, kListedName); }

namespace {

bool Matches(const EntryRecord& entry, std::string_view name) {
    return NameMatches(entry.name, name) ||
           (entry.headerName.data() != entry.name.data() && NameMatches(entry.headerName, name));
}

// The record as found, its names copied into `storedName`.
EntryRecord Found(const EntryRecord& entry, std::string& storedName) {
    storedName.assign(ListedName(entry.name));
    EntryRecord found = entry;
    found.name = found.headerName = storedName;
    return found;
}

}  // namespace

std::optional<EntryRecord> FindEntry(const ZipArchive& archive, std::string_view name, std::string& storedName) {
    return FindEntry(archive, name, std::nullopt, storedName);
}

std::optional<EntryRecord> FindEntry(const ZipArchive& archive, std::string_view name,
                                     std::optional<std::string_view> fallback, std::string& storedName) {
    if (const DirectoryIndex* index = archive.Index()) {
        std::uint32_t found = index->Find(name);
        if (found == DirectoryIndex::kNone && fallback) found = index->Find(*fallback);
        if (found == DirectoryIndex::kNone) return std::nullopt;
        return Found(index->Record(found), storedName);
    }
    // No link carries a name longer than the listing shows, and such a
    // name was never found by this program, so it is not looked for.
    std::string_view names[2];
    std::size_t count = 0;
    const bool first = name.size() <= kListedName;
    if (first) names[count++] = name;
    if (fallback && (fallback->size() > kListedName || (first && *fallback == name))) fallback.reset();
    if (fallback) names[count++] = *fallback;
    if (count == 0) return std::nullopt;
    std::optional<EntryRecord> second;
    DirectoryWalk walk(archive);
    while (const EntryRecord* entry = walk.Next(std::span(names, count))) {
        if (first && Matches(*entry, name)) return Found(*entry, storedName);
        if (!second && fallback && Matches(*entry, *fallback)) {
            second = Found(*entry, storedName);
            // Only an entry of the first name can still take its place.
            if (!first) return second;
            count = 1;
        }
    }
    return second;
}
