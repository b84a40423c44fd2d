// Places inside a compressed entry from which decoding can start again,
// kept by the resident mode for the entries it decoded, so that a range
// deep into an entry decodes from the nearest one before it rather than
// from the entry's start. The CGI mode keeps none: its budget stays 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/input_file.hpp"

// One place in an entry's decoded bytes, and what its decoder needs to go
// on from there.
struct SeekPoint {
    std::uint64_t output = 0;    // decoded bytes before it
    std::uint64_t inputBit = 0;  // bits of the compressed data before it
    std::uint32_t crc = 0;       // CRC-32 of the `output` bytes before it
    std::vector<unsigned char> state;  // the decoder's own: block state and window

    std::size_t bytes() const { return sizeof(SeekPoint) + state.capacity(); }
};

// The points of one entry, ascending, at most one in each span of
// `spacing` decoded bytes (none in the first: the entry's start is one).
class EntrySeekPoints {
public:
    explicit EntrySeekPoints(std::uint64_t spacing) : spacing_(spacing) {}

    // The last point at or before decoded byte `offset`; null when none is.
    // Valid until the next change of the cache.
    const SeekPoint* Before(std::uint64_t offset) const;

    // The first offset at or after `from` past which a point is still
    // wanted: the start of the first span from there that has none.
    std::uint64_t NextWanted(std::uint64_t from) const;

    // How deep a range may start for the decoding up to it, from the
    // nearest place before it that decoding can start from, to be no more
    // than `limit` decoded bytes.
    std::uint64_t ReachUpTo(std::uint64_t limit) const;

    const std::vector<SeekPoint>& points() const { return points_; }
    std::uint64_t spacing() const { return spacing_; }

private:
    friend class SeekPointCache;
    bool HasPointInSpanOf(std::uint64_t offset) const;

    std::uint64_t spacing_;
    std::vector<SeekPoint> points_;
    std::uint64_t bytes_ = 0;
    bool held_ = true;  // still in the cache: points added to it count
};

// What a set of points belongs to: the archive as its descriptor told it
// when it was opened (device, inode, size, modification and change times)
// and the entry's local header. A file rewritten or replaced has another key.
struct SeekPointKey {
    FileIdentity file;
    std::uint64_t localHeader = 0;

    bool operator==(const SeekPointKey&) const = default;
};

// The process's points, of every entry it decoded lately, held to a budget
// in bytes (the windows they keep and their records); the entries used
// longest ago go first. One process's answers take turns (fibers switch
// only where an answer writes or waits for decoder memory, never inside a
// call of this cache), so it takes no lock.
class SeekPointCache {
public:
    static SeekPointCache& OfProcess();

    // 0, the default, keeps nothing (the CGI mode).
    void SetBudget(std::uint64_t bytes);
    std::uint64_t budget() const { return budget_; }
    std::uint64_t used() const { return used_; }

    // The key of `entry`'s points in `file`; absent when the file's times
    // cannot be had.
    static std::optional<SeekPointKey> KeyOf(const InputFile& file, std::uint64_t localHeader);

    // The points of `key`, made (empty) when there are none yet, and now the
    // latest used; null when the budget is 0.
    std::shared_ptr<EntrySeekPoints> Find(const SeekPointKey& key, std::uint64_t entryLength);

    // Keeps `point` among `points` when its span has none yet, making room
    // by dropping the entries used longest ago; dropped when the entry is
    // no longer held or would alone pass the budget.
    void Add(EntrySeekPoints& points, SeekPoint point);

private:
    struct KeyHash {
        std::size_t operator()(const SeekPointKey& key) const;
    };
    using Order = std::list<std::pair<SeekPointKey, std::shared_ptr<EntrySeekPoints>>>;

    void Drop(Order::iterator at);

    std::uint64_t budget_ = 0;
    std::uint64_t used_ = 0;
    Order order_;  // latest used first
    std::unordered_map<SeekPointKey, Order::iterator, KeyHash> index_;
};

// Decoded bytes between an entry's points: a few MiB, and wider for a
// large entry so that it has at most 256.
std::uint64_t SeekPointSpacing(std::uint64_t entryLength);
