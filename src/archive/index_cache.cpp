#include "archive/index_cache.hpp"

#include <algorithm>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>

#include "platform/output.hpp"

namespace {

// A file changed this recently may be written again within the same tick
// of its file system's clock (2 s on FAT) and keep its size and times:
// its index is not kept until it has been still for longer.
constexpr std::int64_t kStillSeconds = 2;

// What keeping one archive costs besides its index: the list's and the
// map's nodes and their bookkeeping.
constexpr std::uint64_t kOverheadBytes = 160;

struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const {
        return std::hash<std::uint64_t>()(key.device * 0x9e3779b97f4a7c15ULL ^ key.inode);
    }
};

struct Kept {
    Key key;
    FileIdentity identity;
    std::shared_ptr<const DirectoryIndex> index;  // null: too large to keep
    std::uint64_t bytes;
    std::string path;  // that the file was opened by when its index was built
};

// Most recently used first.
class Cache {
public:
    IndexCacheSettings settings;

    Kept* Find(const Key& key) {
        const auto found = map_.find(key);
        if (found == map_.end()) return nullptr;
        list_.splice(list_.begin(), list_, found->second);
        return &*found->second;
    }

    void Drop(const Key& key) {
        const auto found = map_.find(key);
        if (found == map_.end()) return;
        bytes_ -= found->second->bytes;
        list_.erase(found->second);
        map_.erase(found);
    }

    // Drops the least recently used until `bytes` more fit; the bytes
    // that are free then.
    std::uint64_t MakeRoom(std::uint64_t bytes) {
        while (!list_.empty() && bytes_ + bytes > settings.mostBytes) Drop(list_.back().key);
        return settings.mostBytes - std::min(settings.mostBytes, bytes_);
    }

    // Keeps `kept` in place of whatever was kept for its file, after
    // dropping the least recently used until it fits.
    void Keep(Kept kept) {
        Drop(kept.key);
        if (kept.bytes > settings.mostBytes) return;
        while (!list_.empty() && bytes_ + kept.bytes > settings.mostBytes) Drop(list_.back().key);
        bytes_ += kept.bytes;
        list_.push_front(std::move(kept));
        map_[list_.front().key] = list_.begin();
    }

    void Clear() {
        map_.clear();
        list_.clear();
        bytes_ = 0;
    }

    std::uint64_t bytes() const { return bytes_; }
    std::size_t count() const { return list_.size(); }

private:
    std::list<Kept> list_;
    std::unordered_map<Key, std::list<Kept>::iterator, KeyHash> map_;
    std::uint64_t bytes_ = 0;
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

Key KeyOf(const FileIdentity& identity) { return {identity.device, identity.inode}; }

void Log(std::string_view path, const std::string& what) {
    if (TheCache().settings.log) WriteLogLine(std::string(path) + ": " + what);
}

}  // namespace

void KeepDirectoryIndexes(const IndexCacheSettings& settings) {
    TheCache().Clear();
    TheCache().settings = settings;
}

bool DirectoryIndexesKept() { return TheCache().settings.mostBytes > 0; }

KeptIndex FindKeptIndex(const FileIdentity& identity) {
    Cache& cache = TheCache();
    Kept* kept = cache.Find(KeyOf(identity));
    if (kept == nullptr) return {};
    if (!(kept->identity == identity)) {
        // Written again, or another file in its place: the next request
        // that needs the directory reads it afresh.
        cache.Drop(kept->key);
        return {};
    }
    return {kept->index, kept->index == nullptr};
}

void ForgetKeptIndex(const FileIdentity& identity) { TheCache().Drop(KeyOf(identity)); }

std::shared_ptr<const DirectoryIndex> FindKeptIndexOpenedAs(const FileIdentity& identity, std::string_view path) {
    Kept* kept = TheCache().Find(KeyOf(identity));
    if (kept == nullptr || !(kept->identity == identity) || kept->path != path) return nullptr;
    return kept->index;
}

std::shared_ptr<const DirectoryIndex> BuildKeptIndex(const ZipArchive& archive, const FileIdentity& identity,
                                                     std::string_view path) {
    Cache& cache = TheCache();
    if (!DirectoryIndexesKept()) return nullptr;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (identity.modifiedSeconds > now - kStillSeconds || identity.changedSeconds > now - kStillSeconds) {
        Log(path, "directory index not kept: the archive changed less than 2 seconds ago");
        return nullptr;
    }
    // What is kept for an earlier version of the file goes first; then as
    // many of the others as the new one needs room for, so that building
    // it stays within the bound too.
    cache.Drop(KeyOf(identity));
    const std::uint64_t most = cache.settings.mostBytes - std::min(cache.settings.mostBytes, kOverheadBytes);
    DirectoryIndex::Built built = DirectoryIndex::Build(archive, most, [&](std::uint64_t least) {
        const std::uint64_t room = cache.MakeRoom(least + kOverheadBytes);
        return room - std::min(room, kOverheadBytes);
    });
    // What was read must be the version that was opened: asked of the
    // descriptor again, Identity() being the open's.
    const std::optional<FileIdentity> after = archive.file().IdentityNow();
    if (!after || !(*after == identity)) {
        Log(path, "directory index not kept: the archive changed while it was read");
        return nullptr;
    }
    if (!built.index) {
        if (built.neededBytes == 0) return nullptr;
        Log(path, "directory index not kept: it needs at least " + std::to_string(built.neededBytes) +
                      " bytes, more than ZIPCGI_INDEX_BYTES");
        // Remembered, so that the next request does not read it twice again.
        cache.Keep({KeyOf(identity), identity, nullptr, kOverheadBytes, {}});
        return nullptr;
    }
    std::shared_ptr<const DirectoryIndex> index = std::move(built.index);
    // The path it is kept with counts too.
    const std::uint64_t bytes = index->bytes() + kOverheadBytes + path.size();
    Log(path, "directory index kept: " + std::to_string(index->size()) + " entries, " + std::to_string(bytes) +
                  " bytes");
    cache.Keep({KeyOf(identity), identity, index, bytes, std::string(path)});
    return index;
}

void LogAnsweredFromIndex(std::string_view path) { Log(path, "answered from the kept directory index"); }

std::uint64_t KeptIndexBytes() { return TheCache().bytes(); }
std::size_t KeptIndexCount() { return TheCache().count(); }
