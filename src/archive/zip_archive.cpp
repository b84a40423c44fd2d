#include "archive/zip_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

#include "archive/byte_reader.hpp"

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalFixed = 30;
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kEndFixed = 22;
constexpr std::size_t kZip64EndFixed = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kDataDescriptor = 1u << 3;  // sizes and CRC follow the data instead
// The listing shows at most this many bytes of a name.
constexpr std::size_t kListedName = 255;

// The end records are looked for in this last stretch of the file: the
// longest archive comment, as zip readers have always searched.
constexpr std::uint64_t kEndSearch = 0xffff;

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

// The last place in the searched stretch where `signature` begins. A find
// at offset 0 counts as none: no archive has its end record first.
std::uint64_t FindBackwards(const Tail& tail, std::uint32_t signature) {
    if (tail.bytes.size() < 4) return 0;
    for (std::size_t at = tail.bytes.size() - 4 + 1; at-- > 0;) {
        if (ByteReader(std::string_view(tail.bytes).substr(at, 4)).U32() == signature) return tail.start + at;
    }
    return 0;
}

// Where the zip64 locator stands, or 0 when there is none.
std::uint64_t FindZip64Locator(const Tail& tail) { return FindBackwards(tail, kZip64LocatorSignature); }

bool IsZip64End(const Tail& tail, std::uint64_t at) {
    const std::string signature = tail.Read(at, 4);
    return signature.size() == 4 && ByteReader(signature).U32() == kZip64EndSignature;
}

// The zip64 end record that the locator points at; 0 when there is none.
// Only a single-disk archive is accepted.
std::uint64_t FindZip64End(const Tail& tail, std::uint64_t locatorAt) {
    if (locatorAt == 0) return 0;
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

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// The name as a C string of at most `limit` bytes would hold it.
std::string_view CutName(std::string_view stored, std::size_t limit) {
    stored = stored.substr(0, limit);
    return stored.substr(0, stored.find('\0'));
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
    return DirectoryPlace{end->directoryOffset + prefix, prefix, end->entries};
}

bool StartsWithRecord(const Tail& tail, const DirectoryPlace& place) {
    const std::string signature = tail.Read(place.firstRecord, 4);
    return signature.size() == 4 && ByteReader(signature).U32() == kCentralSignature;
}

}  // namespace

std::string_view Describe(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::NoSuchFile: return "no such file";
        case OpenFailure::PermissionDenied: return "permission denied";
        case OpenFailure::NotRegularFile: return "not a regular file";
        case OpenFailure::Unreadable: return "cannot be read";
        case OpenFailure::Empty: return "empty";
        case OpenFailure::NoEndRecord: return "no zip end record";
    }
    return "cannot be read";
}

namespace {

OpenFailure OpenFailureOf(const InputFile& file) {
    switch (file.openError()) {
        case 0: return OpenFailure::NotRegularFile;
        case ENOENT:
        case ENOTDIR: return OpenFailure::NoSuchFile;
        case EACCES:
        case EPERM: return OpenFailure::PermissionDenied;
        default: return OpenFailure::Unreadable;
    }
}

}  // namespace

std::optional<ZipArchive> ZipArchive::Open(const char* path, OpenFailure* why) {
    OpenFailure ignored{};
    OpenFailure& failure = why != nullptr ? *why : ignored;
    InputFile file(path);
    if (!file.IsOpen()) {
        failure = OpenFailureOf(file);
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
    failure = OpenFailure::NoEndRecord;
    if (*size <= 4) return std::nullopt;

    const std::uint64_t tailStart = *size - std::min(*size, kEndSearch);
    const Tail tail{file, tailStart, ReadBytes(file, tailStart, static_cast<std::size_t>(*size - tailStart))};
    const std::uint64_t locatorAt = FindZip64Locator(tail);
    std::optional<DirectoryPlace> place;
    if (const std::uint64_t zip64At = FindZip64End(tail, locatorAt); zip64At != 0) {
        place = PlaceOf(ReadZip64End(tail, zip64At));
    } else if (const std::uint64_t endAt = FindBackwards(tail, kEndSignature); endAt != 0) {
        place = PlaceOf(ReadEnd(tail, endAt));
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
    if (!place) return std::nullopt;
    return ZipArchive(std::move(file), *size, *place);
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
      position_(archive.directory().firstRecord - archive.directory().prefix) {
    ended_ = window_ == nullptr || windowCapacity_ == 0;
}

bool DirectoryWalk::Refill(std::uint64_t offset, std::size_t size) {
    const std::uint64_t fileSize = archive_.fileSize();
    if (offset > fileSize || size > fileSize - offset) return false;
    windowStart_ = offset;
    windowSize_ = archive_.file().ReadAt(
        offset, {window_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(windowCapacity_, fileSize - offset))});
    return size <= windowSize_;
}

const EntryRecord* DirectoryWalk::Next() {
    const std::uint64_t count = archive_.directory().entryCount;
    if (ended_ || (index_ > 0 && count != 0xffff && index_ == count)) {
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
    entry.name = variable.substr(0, nameLength);
    entry.nameLength = nameLength;
    if (entry.uncompressedSize == 0xffffffff || entry.compressedSize == 0xffffffff ||
        entry.localHeaderOffset == 0xffffffff || entry.diskNumber == 0xffff) {
        ApplyZip64Extra(ByteReader(variable.substr(std::min<std::size_t>(nameLength, variable.size()), extraLength)),
                        entry);
    }

    position_ += kCentralFixed + nameLength + extraLength + commentLength;
    ++index_;
    ended_ = false;
    return &record_;
}

namespace {

// A value of the local header agrees with the record's when they are equal,
// or when the local header leaves it to a data descriptor or to zip64.
bool Agrees(std::uint32_t local, std::uint64_t central, std::uint16_t localFlags, bool placeholderAllowed) {
    if ((localFlags & kDataDescriptor) != 0) return true;
    if (placeholderAllowed && local == 0xffffffff) return true;
    return local == central;
}

}  // namespace

std::optional<std::uint64_t> EntryDataStart(const ZipArchive& archive, const EntryRecord& entry) {
    const std::uint64_t at = archive.LocalHeaderAt(entry);
    std::string bytes(kLocalFixed, '\0');
    if (archive.file().ReadAt(at, bytes) != kLocalFixed) return std::nullopt;
    ByteReader header(bytes);
    if (header.U32() != kLocalSignature) return std::nullopt;
    header.U16();  // version needed
    const std::uint16_t flags = header.U16();
    const std::uint16_t method = header.U16();
    header.U32();  // date and time
    const std::uint32_t crc = header.U32();
    const std::uint32_t compressed = header.U32();
    const std::uint32_t uncompressed = header.U32();
    const std::uint16_t nameLength = header.U16();
    const std::uint16_t extraLength = header.U16();
    if (method != entry.method || !Agrees(crc, entry.crc, flags, false) ||
        !Agrees(compressed, entry.compressedSize, flags, true) ||
        !Agrees(uncompressed, entry.uncompressedSize, flags, true) || nameLength != entry.nameLength) {
        return std::nullopt;
    }
    return at + kLocalFixed + nameLength + extraLength;
}

std::string_view ListedName(std::string_view stored) { return CutName(stored, kListedName); }

std::optional<EntryRecord> FindEntry(const ZipArchive& archive, std::string_view name, std::string& storedName) {
    // Longer names are refused outright, as zip libraries have long done.
    if (name.size() > kListedName) return std::nullopt;
    DirectoryWalk walk(archive);
    while (const EntryRecord* entry = walk.Next()) {
        // The stored name as a C string: up to a NUL. `name` holds none, so
        // a longer stored name matches only when a NUL ends it right there.
        const std::string_view stored = entry->name;
        if (stored.size() < name.size() || (stored.size() > name.size() && stored[name.size()] != '\0')) continue;
        if (EqualIgnoringAsciiCase(stored.substr(0, name.size()), name)) {
            storedName.assign(name.size() == stored.size() ? stored : stored.substr(0, name.size()));
            EntryRecord found = *entry;
            found.name = storedName;
            return found;
        }
    }
    return std::nullopt;
}
