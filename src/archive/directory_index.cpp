#include "archive/directory_index.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "text/ascii.hpp"

namespace {

// FindEntry never finds a name longer than the listing shows.
constexpr std::size_t kLongestFound = 255;

// FNV-1a over the bytes with ASCII letters folded, then mixed so that the
// low bits a table takes are spread well.
std::uint64_t HashFolded(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(AsciiLower(c));
        hash *= 0x100000001b3ULL;
    }
    return hash ^ (hash >> 29);
}

std::uint64_t HashBytes(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash ^ (hash >> 29);
}

// A stored name as a C string holds it, which is what FindEntry compares.
std::string_view UpToNul(std::string_view stored) { return stored.substr(0, stored.find('\0')); }

// Slots for `keys` at most half full: a power of two.
std::size_t TableSize(std::uint64_t keys) {
    std::size_t size = 16;
    while (size < keys * 2) size *= 2;
    return size;
}

template <typename T>
std::uint64_t BytesOf(const std::vector<T>& v) {
    return static_cast<std::uint64_t>(v.capacity()) * sizeof(T);
}

}  // namespace

EntryRecord DirectoryIndex::Record(std::size_t at) const {
    const StoredRecord& r = records_[at];
    EntryRecord entry;
    entry.name = NameOf(r);
    entry.headerName = HeaderNameOf(r);
    entry.nameLength = r.nameLength;
    entry.flags = r.flags;
    entry.method = r.method;
    entry.dosDateTime = r.dosDateTime;
    entry.crc = r.crc;
    entry.compressedSize = r.compressedSize;
    entry.uncompressedSize = r.uncompressedSize;
    entry.localHeaderOffset = r.localHeaderOffset;
    entry.diskNumber = r.diskNumber;
    return entry;
}

std::string_view DirectoryIndex::ListedNameOf(std::uint32_t at) const { return ListedName(NameOf(records_[at])); }

bool DirectoryIndex::RecordMatches(std::uint32_t at, std::string_view name) const {
    const StoredRecord& r = records_[at];
    return EqualsIgnoringAsciiCase(UpToNul(NameOf(r)), name) ||
           (r.ownHeaderName && EqualsIgnoringAsciiCase(UpToNul(HeaderNameOf(r)), name));
}

// Records are added in the walk's order, and a key that an earlier record
// holds already is not added again: the first match is the one found.
// Every slot before a record's in a probe sequence was filled before it, by
// an earlier record (or by this one's other name), so a lookup that stops
// at the first slot whose record matches finds the first record that does.
void DirectoryIndex::AddKey(std::uint32_t at, std::string_view key) {
    if (key.size() > kLongestFound) return;
    const std::uint64_t hash = HashFolded(key);
    const std::uint64_t tag = hash >> 32 << 32;
    const std::size_t mask = lookup_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t held = lookup_[slot];
        if (held == 0) {
            lookup_[slot] = tag | (std::uint64_t{at} + 1);
            return;
        }
        const auto record = static_cast<std::uint32_t>(held & kRecordMask) - 1;
        if ((held & ~kRecordMask) == tag && RecordMatches(record, key)) return;
    }
}

std::uint32_t DirectoryIndex::Find(std::string_view name) const {
    if (name.size() > kLongestFound || name.find('\0') != std::string_view::npos || lookup_.empty()) return kNone;
    const std::uint64_t hash = HashFolded(name);
    const std::uint64_t tag = hash >> 32 << 32;
    const std::size_t mask = lookup_.size() - 1;
    for (std::size_t slot = hash & mask; lookup_[slot] != 0; slot = (slot + 1) & mask) {
        const std::uint64_t held = lookup_[slot];
        const auto at = static_cast<std::uint32_t>(held & kRecordMask) - 1;
        if ((held & ~kRecordMask) == tag && RecordMatches(at, name)) return at;
    }
    return kNone;
}

std::string_view DirectoryIndex::FolderPath(const Folder& folder) const {
    if (folder.firstEntry == kNone) return {};
    return ListedNameOf(folder.firstEntry).substr(0, folder.pathLength);
}

std::uint32_t DirectoryIndex::FindFolder(std::string_view path) const {
    if (path.empty()) return folders_.empty() ? kNone : 0;
    if (folderTable_.empty() || path.size() > kLongestFound) return kNone;
    const std::size_t mask = folderTable_.size() - 1;
    for (std::size_t slot = HashBytes(path) & mask; folderTable_[slot] != 0; slot = (slot + 1) & mask) {
        if (FolderPath(folders_[folderTable_[slot] - 1]) == path) return folderTable_[slot] - 1;
    }
    return kNone;
}

std::string_view DirectoryIndex::ChildName(std::uint32_t folder, const Child& child) const {
    const std::size_t from = folders_[folder].pathLength;
    if (child.file != kNone) return ListedNameOf(child.file).substr(from);
    const Folder& sub = folders_[child.folder];
    return ListedNameOf(sub.firstEntry).substr(from, sub.pathLength - from - 1);
}

const DirectoryIndex::Child* DirectoryIndex::ChildrenAfter(std::uint32_t folder, std::string_view after) const {
    return std::upper_bound(ChildrenBegin(folder), ChildrenEnd(folder), after,
                            [&](std::string_view name, const Child& child) { return name < ChildName(folder, child); });
}

std::uint64_t DirectoryIndex::CountBytes() const {
    return sizeof(DirectoryIndex) + BytesOf(records_) + BytesOf(names_) + BytesOf(lookup_) + BytesOf(folders_) +
           BytesOf(folderTable_) + BytesOf(children_);
}

DirectoryIndex::Built DirectoryIndex::Build(const ZipArchive& archive, std::uint64_t mostBytes,
                                            const std::function<std::uint64_t(std::uint64_t)>& makeRoom) {
    // The first walk only counts, so that nothing is held for a directory
    // that would not fit, however it lies about itself.
    std::uint64_t records = 0, nameBytes = 0, keys = 0;
    {
        DirectoryWalk walk(archive);
        while (const EntryRecord* entry = walk.Next()) {
            ++records;
            nameBytes += entry->name.size();
            keys += 1;
            if (entry->headerName.data() != entry->name.data()) {
                nameBytes += entry->headerName.size();
                keys += 1;
            }
            const std::uint64_t least = records * sizeof(StoredRecord) + nameBytes + TableSize(0) * sizeof(Slot);
            if (least > mostBytes) return {nullptr, least};
        }
    }
    constexpr std::uint64_t kMostRecords = std::numeric_limits<std::uint32_t>::max() - 1;
    const std::uint64_t least =
        sizeof(DirectoryIndex) + records * sizeof(StoredRecord) + nameBytes + TableSize(keys) * sizeof(Slot);
    if (least > mostBytes || records > kMostRecords || nameBytes > std::numeric_limits<std::uint32_t>::max()) {
        return {nullptr, std::max<std::uint64_t>(least, 1)};
    }

    // What it may take: as much as room is made for, up to `mostBytes`.
    std::uint64_t allowed = makeRoom ? std::min(mostBytes, makeRoom(least)) : mostBytes;
    if (least > allowed) return {nullptr, least};
    const auto fits = [&](std::uint64_t bytes) {
        if (bytes > allowed && makeRoom && bytes <= mostBytes) allowed = std::min(mostBytes, makeRoom(bytes));
        return bytes <= allowed;
    };

    std::unique_ptr<DirectoryIndex> index(new (std::nothrow) DirectoryIndex);
    if (!index) return {nullptr, least};
    try {
        index->place_ = archive.directory();
        index->fileSize_ = archive.fileSize();
        index->records_.reserve(static_cast<std::size_t>(records));
        index->names_.reserve(static_cast<std::size_t>(nameBytes));
        DirectoryWalk walk(archive);
        while (const EntryRecord* entry = walk.Next()) {
            const bool ownHeader = entry->headerName.data() != entry->name.data();
            const std::size_t need = entry->name.size() + (ownHeader ? entry->headerName.size() : 0);
            // The file changed between the walks.
            if (index->records_.size() == records || index->names_.size() + need > nameBytes) return {nullptr, 0};
            const auto nameAt = static_cast<std::uint32_t>(index->names_.size());
            index->names_.insert(index->names_.end(), entry->name.begin(), entry->name.end());
            if (ownHeader) {
                index->names_.insert(index->names_.end(), entry->headerName.begin(), entry->headerName.end());
            }
            index->records_.push_back({entry->compressedSize, entry->uncompressedSize, entry->localHeaderOffset, nameAt,
                                       entry->crc, entry->dosDateTime, entry->diskNumber,
                                       static_cast<std::uint16_t>(entry->name.size()),
                                       static_cast<std::uint16_t>(ownHeader ? entry->headerName.size() : 0),
                                       entry->nameLength, entry->flags, entry->method, ownHeader});
        }
        if (index->records_.size() != records) return {nullptr, 0};
        // Sized by the names the second walk found, so that the table can
        // never fill up even had the file changed between the walks.
        std::size_t filled = 0;
        for (const StoredRecord& r : index->records_) filled += r.ownHeaderName ? 2 : 1;
        if (filled != keys) return {nullptr, 0};
        index->lookup_.assign(TableSize(filled), 0);
        for (std::uint32_t at = 0; at < index->records_.size(); ++at) {
            const StoredRecord& r = index->records_[at];
            index->AddKey(at, UpToNul(index->NameOf(r)));
            if (r.ownHeaderName) index->AddKey(at, UpToNul(index->HeaderNameOf(r)));
        }
        if (!index->BuildFolders(fits)) return {nullptr, std::max(index->CountBytes(), mostBytes + 1)};
    } catch (const std::bad_alloc&) {
        return {nullptr, std::max<std::uint64_t>(least, mostBytes + 1)};
    }
    index->bytes_ = index->CountBytes();
    if (!fits(index->bytes_)) return {nullptr, index->bytes_};
    return {std::move(index), 0};
}

// The folders as the folder page finds them: each path ending in '/' that
// a listed name starts with, its first record, and the records beneath it
// counted. Then each folder's children: its sub-folders, and the first
// record of each name directly inside it, merged and sorted by name.
bool DirectoryIndex::BuildFolders(const std::function<bool(std::uint64_t)>& fitsInAll) {
    const auto fits = [&](std::uint64_t more) { return fitsInAll(CountBytes() + more); };
    folders_.push_back(Folder{});
    folders_[0].firstEntry = records_.empty() ? kNone : 0;
    folderTable_.assign(TableSize(0), 0);
    std::size_t filesDirectlyInside = 0;

    const auto findOrAdd = [&](std::string_view path, std::uint32_t record, std::uint32_t parent) -> std::uint32_t {
        std::size_t mask = folderTable_.size() - 1;
        std::size_t slot = HashBytes(path) & mask;
        for (; folderTable_[slot] != 0; slot = (slot + 1) & mask) {
            if (FolderPath(folders_[folderTable_[slot] - 1]) == path) return folderTable_[slot] - 1;
        }
        if (folders_.size() + 1 > folderTable_.size() / 2) {
            // Grown before it is half full, if the bound lets it.
            const std::size_t size = folderTable_.size() * 2;
            if (!fits(size * 4)) return kNone;
            std::vector<std::uint32_t> table(size, 0);
            mask = size - 1;
            for (const std::uint32_t held : folderTable_) {
                if (held == 0) continue;
                std::size_t at = HashBytes(FolderPath(folders_[held - 1])) & mask;
                while (table[at] != 0) at = (at + 1) & mask;
                table[at] = held;
            }
            folderTable_ = std::move(table);
            slot = HashBytes(path) & mask;
            while (folderTable_[slot] != 0) slot = (slot + 1) & mask;
        }
        // While it grows, the old block and the new one, twice as large, are both held.
        if (folders_.size() == folders_.capacity() &&
            !fits(2 * std::max<std::size_t>(folders_.capacity(), 8) * sizeof(Folder))) {
            return kNone;
        }
        const auto added = static_cast<std::uint32_t>(folders_.size());
        folders_.push_back(Folder{record, parent, static_cast<std::uint16_t>(path.size())});
        folderTable_[slot] = added + 1;
        return added;
    };

    for (std::uint32_t at = 0; at < records_.size(); ++at) {
        const std::string_view name = ListedNameOf(at);
        // A name that lists as nothing (empty, or a NUL first) stands where
        // the top's own entry would: the folder page shows and counts none.
        const bool isFile = !name.empty() && !name.ends_with('/');
        const std::uint64_t size = records_[at].uncompressedSize;
        std::uint32_t folder = 0;
        if (isFile) {
            ++folders_[0].files;
            folders_[0].bytes += size;
        }
        for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
            folder = findOrAdd(name.substr(0, slash + 1), at, folder);
            if (folder == kNone) return false;
            if (isFile) {
                ++folders_[folder].files;
                folders_[folder].bytes += size;
            }
        }
        // A name directly inside its folder; the folder's own entry is none.
        if (isFile) ++filesDirectlyInside;
    }

    // Every sub-folder and every file record, by folder and name; the first
    // record of a name comes first among its equals.
    struct Pending {
        std::string_view name;
        std::uint32_t folder;  // the one it is inside
        std::uint32_t id;      // a sub-folder, or a record with kRecordBit
    };
    constexpr std::uint32_t kRecordBit = 0x80000000;
    if (records_.size() >= kRecordBit || folders_.size() >= kRecordBit) return false;
    const std::size_t pendingCount = folders_.size() - 1 + filesDirectlyInside;
    if (!fits(pendingCount * (sizeof(Pending) + sizeof(Child)))) return false;
    std::vector<Pending> pending;
    pending.reserve(pendingCount);
    for (std::uint32_t at = 1; at < folders_.size(); ++at) {
        const Folder& folder = folders_[at];
        const std::size_t from = folders_[folder.parent].pathLength;
        const std::string_view name = ListedNameOf(folder.firstEntry).substr(from, folder.pathLength - from - 1);
        pending.push_back({name, folder.parent, at});
    }
    for (std::uint32_t at = 0; at < records_.size(); ++at) {
        const std::string_view name = ListedNameOf(at);
        if (name.empty() || name.ends_with('/')) continue;
        const std::size_t slash = name.rfind('/');
        const std::uint32_t folder = slash == std::string_view::npos ? 0 : FindFolder(name.substr(0, slash + 1));
        if (folder == kNone) return false;
        pending.push_back({name.substr(slash + 1), folder, at | kRecordBit});
    }
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        if (a.folder != b.folder) return a.folder < b.folder;
        if (const int order = a.name.compare(b.name); order != 0) return order < 0;
        return a.id < b.id;  // sub-folders before records, records in the walk's order
    });
    children_.reserve(pending.size());
    for (std::size_t at = 0; at < pending.size(); ++at) {
        const Pending& p = pending[at];
        const bool sameAsLast = at > 0 && pending[at - 1].folder == p.folder && pending[at - 1].name == p.name;
        if (!sameAsLast) {
            Folder& folder = folders_[p.folder];
            if (folder.childCount == 0) folder.childBegin = static_cast<std::uint32_t>(children_.size());
            ++folder.childCount;
            children_.push_back(Child{});
        }
        Child& child = children_.back();
        if ((p.id & kRecordBit) == 0) {
            child.folder = p.id;
        } else if (child.file == kNone) {
            child.file = p.id & ~kRecordBit;
        }
    }
    return true;
}

DirectorySource::DirectorySource(const ZipArchive& archive) : index_(archive.Index()) {
    if (index_ == nullptr) walk_.emplace(archive);
}

const EntryRecord* DirectorySource::Next() {
    if (walk_) return walk_->Next();
    if (next_ >= index_->size()) return nullptr;
    record_ = index_->Record(next_++);
    return &record_;
}
