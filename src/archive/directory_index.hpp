// The central directory of one archive read once into memory, for the
// resident mode: the records in a fixed size each, their names in one
// block, a table for the lookup of a name as FindEntry compares it, and the
// folders as a folder page shows them (each folder's children in name
// order, with the files and bytes beneath each sub-folder). Everything it
// answers is what a walk of the same directory answers, in the same order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/zip_archive.hpp"

class DirectoryIndex {
public:
    static constexpr std::uint32_t kNone = 0xffffffff;

    // What building came to: the index, or the bytes it would have taken
    // at least when that is over `mostBytes` (0 when the directory changed
    // or failed to read alike twice).
    struct Built {
        std::unique_ptr<const DirectoryIndex> index;
        std::uint64_t neededBytes = 0;
    };
    // Walks the directory of `archive` (twice: once to size the index, once
    // to fill it), never holding more than `mostBytes` for it. Once the
    // first walk knows the least it needs, and again whenever it would hold
    // more, `makeRoom` (when given) is asked for that many bytes in all and
    // answers how many the index may take now.
    static Built Build(const ZipArchive& archive, std::uint64_t mostBytes,
                       const std::function<std::uint64_t(std::uint64_t)>& makeRoom = {});

    // The memory it holds, all of its blocks counted.
    std::uint64_t bytes() const { return bytes_; }
    std::size_t size() const { return records_.size(); }
    const DirectoryPlace& place() const { return place_; }
    std::uint64_t fileSize() const { return fileSize_; }

    // The `at`th record of the walk, its names pointing into the index.
    EntryRecord Record(std::size_t at) const;

    // The first record whose name or header's name matches `name` as
    // FindEntry compares them; kNone when there is none.
    std::uint32_t Find(std::string_view name) const;

    // One name directly inside a folder: a sub-folder, the first file of
    // that name, or both.
    struct Child {
        std::uint32_t folder = kNone;  // the sub-folder
        std::uint32_t file = kNone;    // a record
    };
    struct Folder {
        std::uint32_t firstEntry = kNone;  // the first record beneath it (the folder's own entry too)
        std::uint32_t parent = kNone;
        std::uint16_t pathLength = 0;      // its path's, '/' included: the first record's name starts with it
        std::uint64_t files = 0;           // records beneath it not named like a folder ("…/")
        std::uint64_t bytes = 0;           // and their sizes
        std::uint32_t childBegin = 0;
        std::uint32_t childCount = 0;
    };

    // The folder of `path` ("" is the top; else it ends with '/'), as far
    // as a listed name starts with it; kNone when none does.
    std::uint32_t FindFolder(std::string_view path) const;
    const Folder& folder(std::uint32_t at) const { return folders_[at]; }
    // A folder's children in name order (as std::string compares bytes).
    const Child* ChildrenBegin(std::uint32_t folder) const { return children_.data() + folders_[folder].childBegin; }
    const Child* ChildrenEnd(std::uint32_t folder) const {
        return ChildrenBegin(folder) + folders_[folder].childCount;
    }
    // The first child of `folder` whose name is above `after`.
    const Child* ChildrenAfter(std::uint32_t folder, std::string_view after) const;
    std::string_view ChildName(std::uint32_t folder, const Child& child) const;
    // The name as the listing shows it of record `at`.
    std::string_view ListedNameOf(std::uint32_t at) const;

private:
    // A record as the walk gave it, but for its names, which lie in names_.
    struct StoredRecord {
        std::uint64_t compressedSize;
        std::uint64_t uncompressedSize;
        std::uint64_t localHeaderOffset;
        std::uint32_t nameAt;  // in names_: the name, then the header's when it differs
        std::uint32_t crc;
        std::uint32_t dosDateTime;
        std::uint32_t diskNumber;
        std::uint16_t nameSize;  // as the walk gave it (the header's may be cut short)
        std::uint16_t headerSize;  // 0 when the header's name is the name
        std::uint16_t nameLength;
        std::uint16_t flags;
        std::uint16_t method;
        bool ownHeaderName;
    };
    // What docs/servers.md says a record takes.
    static_assert(sizeof(StoredRecord) == 56);

    DirectoryIndex() = default;
    // `fits`: whether the index may hold that many bytes in all.
    bool BuildFolders(const std::function<bool(std::uint64_t)>& fits);

    std::uint64_t CountBytes() const;
    std::string_view NameOf(const StoredRecord& record) const {
        return {names_.data() + record.nameAt, record.nameSize};
    }
    std::string_view HeaderNameOf(const StoredRecord& record) const {
        if (!record.ownHeaderName) return NameOf(record);
        return {names_.data() + record.nameAt + record.nameSize, record.headerSize};
    }
    std::string_view FolderPath(const Folder& folder) const;
    bool RecordMatches(std::uint32_t at, std::string_view name) const;
    void AddKey(std::uint32_t at, std::string_view key);

    DirectoryPlace place_;
    std::uint64_t fileSize_ = 0;
    std::vector<StoredRecord> records_;
    std::vector<char> names_;
    // Open addressing: the high half of a name's hash, then its record + 1
    // (0 for an empty slot), so that most slots of other names are passed
    // over without their records being read.
    using Slot = std::uint64_t;
    std::vector<Slot> lookup_;
    static constexpr std::uint64_t kRecordMask = 0xffffffff;
    std::vector<Folder> folders_;        // the top first
    std::vector<std::uint32_t> folderTable_;  // open addressing: a folder + 1
    std::vector<Child> children_;
    std::uint64_t bytes_ = 0;
};

// Yields the records of the archive's directory in the walk's order: from
// its index when it has one, else from a walk.
class DirectorySource {
public:
    explicit DirectorySource(const ZipArchive& archive);
    const EntryRecord* Next();

private:
    const DirectoryIndex* index_;
    std::optional<DirectoryWalk> walk_;
    std::size_t next_ = 0;
    EntryRecord record_;
};
