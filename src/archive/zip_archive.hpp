// A zip archive as this program reads it: the end records that say where
// its central directory lies, and a walk over that directory's records.
// Every answer about the archive (the listing, the lookup, the entry data)
// comes from this one reader, so what the listing shows can be fetched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/input_file.hpp"

class DirectoryIndex;

// One record of the central directory, with zip64 values already taken
// from its extra field.
struct EntryRecord {
    // The entry's name: the header's, as far as the file holds it, or the
    // UTF-8 name of a Unicode Path extra field that belongs to it. Valid
    // until the walk moves on, as is `headerName`.
    std::string_view name;
    std::string_view headerName;   // the header's own name, which matches too
    std::uint16_t nameLength = 0;  // of the header's name as stored, also once it has been cut
    std::uint16_t flags = 0;       // with the UTF-8 bit set when `name` is the Unicode Path's
    std::uint16_t method = 0;
    std::uint32_t dosDateTime = 0;  // date in the high half, time in the low
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;  // as stored, before the prefix is added
    std::uint32_t diskNumber = 0;

    static constexpr std::uint16_t kEncryptedFlag = 1u << 0;
    // Without a password the data of such an entry is not the entry.
    bool IsEncrypted() const { return (flags & kEncryptedFlag) != 0; }
};

// Where the directory is, as the end record (or the zip64 one) tells it.
struct DirectoryPlace {
    std::uint64_t firstRecord = 0;  // offset in the file of the first record
    std::uint64_t prefix = 0;       // bytes before the archive proper (a stub)
    std::uint64_t entryCount = 0;   // as the end record states it
    std::uint64_t size = 0;         // of the whole directory, as the end record states it
};

// Why a path is not an archive that can be answered from, for the line the
// administrator gets in the server's error log.
enum class OpenFailure {
    NoSuchFile,
    PermissionDenied,
    OutsideRoots,    // readable, but outside the FastCGI mode's ZIPCGI_ARCHIVE_ROOTS
    NotRegularFile,  // a folder, a FIFO, a device, a socket
    Unreadable,      // any other failure to open, size or read it
    Empty,           // a file of 0 bytes
    NoEndRecord,     // no usable end of central directory record
};

// The failure in a few words: "no such file", "permission denied", ...
std::string_view Describe(OpenFailure failure);

class ZipArchive {
public:
    // No file shorter than its end record alone is ever opened as one.
    static constexpr std::uint64_t kSmallestSize = 22;

    // Opens `path` as a zip archive; absent when it is not a regular file or
    // holds no usable end record, and then `why` (when given) says which.
    // Only the end of the file is read here.
    static std::optional<ZipArchive> Open(const char* path, OpenFailure* why = nullptr);
    // The same for a file opened already: by `path`, so that what was
    // checked of it (its identity) is what is read, or an origin's object,
    // `path` naming it in what `why` is made of. An origin's directory is
    // read here too when it is small enough to keep.
    static std::optional<ZipArchive> Open(InputFile file, const char* path, OpenFailure* why = nullptr);
    // The archive at `path` as the resident mode's kept index of it has it,
    // the file looked at and not opened (InputFile::LookedAt), when an
    // index is kept for the file as it stands, built from an open by this
    // same path; absent otherwise, and then Open tells why. For an answer
    // that reads nothing but the index: anything else opens the file then.
    static std::optional<ZipArchive> OpenFromKeptIndex(const char* path);

    const InputFile& file() const { return file_; }
    std::uint64_t fileSize() const { return fileSize_; }
    const DirectoryPlace& directory() const { return directory_; }

    // Where the local header of `entry` lies in the file.
    std::uint64_t LocalHeaderAt(const EntryRecord& entry) const { return entry.localHeaderOffset + directory_.prefix; }

    // The directory read into an index that the resident mode keeps
    // (index_cache.hpp): the one kept for this version of the file, or one
    // built now, at the first call that needs it. Null when none is kept:
    // always in the CGI mode.
    const DirectoryIndex* Index() const;
    // The file's bytes at `offset` as InputFile::ReadAt gives them; those
    // within the end of the file that Open read (up to 64 KiB, where a
    // small archive's directory and headers lie) without reading again.
    std::size_t ReadAt(std::uint64_t offset, std::span<char> out) const;

private:
    ZipArchive(InputFile file, std::uint64_t size, DirectoryPlace directory, std::uint64_t tailStart, std::string tail)
        : file_(std::move(file)), fileSize_(size), directory_(directory), tailStart_(tailStart), tail_(std::move(tail)) {}

    InputFile file_;
    std::uint64_t fileSize_ = 0;
    DirectoryPlace directory_;
    // Kept with the index (and only then): the path for its log lines.
    std::string path_;
    mutable std::shared_ptr<const DirectoryIndex> index_;
    mutable bool indexSought_ = true;  // false until Index() may build one
    std::uint64_t tailStart_ = 0;
    std::string tail_;  // the file's last bytes from tailStart_, as read by Open
};

// Walks the central directory from its first record, in its order. The walk
// ends after the stated number of records or at the first record that is
// damaged or ends before its listed name does. A 16-bit count that writers
// without zip64 let wrap past 65,535 is no limit: when the count reads
// 0xFFFF, or when the directory's stated size leaves room for 65,536 more
// records once the count is reached, the walk goes on to the end of the
// stated directory.
class DirectoryWalk {
public:
    explicit DirectoryWalk(const ZipArchive& archive);

    // The next record, or null at the end of the walk; the record (and the
    // name it points into) stays valid until the next call.
    const EntryRecord* Next();
    // The next record whose name or header's name is one of `names`, as
    // FindEntry compares them, or null where Next() would end the walk.
    // The others are passed over unparsed, as far as they can be.
    const EntryRecord* Next(std::span<const std::string_view> names);

private:
    // Makes the window hold `size` bytes from `offset`; false when the file
    // ends first. Nearly every record is in the window already.
    bool Load(std::uint64_t offset, std::size_t size) {
        return (offset >= windowStart_ && offset - windowStart_ <= windowSize_ &&
                size <= windowSize_ - (offset - windowStart_)) ||
               Refill(offset, size);
    }
    bool Refill(std::uint64_t offset, std::size_t size);
    // Passes over the records in the window that cannot be named `names`.
    void SkipUnnamed(std::span<const std::string_view> names);

    const ZipArchive& archive_;
    std::size_t windowCapacity_;
    std::unique_ptr<char[]> window_;
    std::uint64_t windowStart_ = 0;
    std::size_t windowSize_ = 0;
    std::uint64_t position_;  // of the next record, before the prefix is added
    std::uint64_t directoryEnd_;  // as stated, in the same terms
    std::uint64_t index_ = 0;
    bool bySize_ = false;  // past a count that wrapped: the stated size ends the walk
    bool ended_ = false;
    EntryRecord record_;
};

// Where the data of `entry` begins in the file, from its local header's own
// name and extra lengths; absent when no local header stands where the
// record says or it runs past the end of the file. Nothing else of the
// header is compared with the record: the record is what counts.
std::optional<std::uint64_t> EntryDataStart(const ZipArchive& archive, const EntryRecord& entry);
// The same, reading in the same call what follows the header for `first`
// (a small entry's data, in one read with its header): `firstGot` is how
// many of its bytes came (0 when the data does not lie within what was read).
std::optional<std::uint64_t> EntryDataStart(const ZipArchive& archive, const EntryRecord& entry, std::span<char> first,
                                            std::size_t& firstGot);

// The name as the listing shows it: up to its first NUL, at most 255 bytes.
std::string_view ListedName(std::string_view stored);

// The first entry whose name matches `name` (which holds no NUL), ignoring
// the case of ASCII letters only; a name of 256 bytes or more is never found.
// Stored names are compared up to their first NUL, as C strings; an entry
// with a Unicode Path name matches by it and by its header's name. On
// success the record is returned with the name it is listed under copied
// into `storedName`, which both its names then point to.
std::optional<EntryRecord> FindEntry(const ZipArchive& archive, std::string_view name, std::string& storedName);

// The first entry that matches `name` or, when none does, the first that
// matches `fallback`, in one walk of the directory.
std::optional<EntryRecord> FindEntry(const ZipArchive& archive, std::string_view name,
                                     std::optional<std::string_view> fallback, std::string& storedName);
