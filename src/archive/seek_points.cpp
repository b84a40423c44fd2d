/*
 * Keeps points inside compressed entries from which decoding can restart, at most one per span of
 * output, within one memory budget shared by the entries. Find gives the point set for an entry
 * and makes it the most recently used; Add then puts points into it, and Before picks the one to
 * restart from. The recency list, the index into it and the byte total change together. A set
 * dropped from the cache lives on for whoever still holds its pointer, but takes no more points.
 */
#include "archive/seek_points.hpp"

#include <algorithm>
#include <functional>
#include <limits>


namespace {

constexpr std::uint64_t kLeastSpacing = std::uint64_t{4} << 20;
constexpr std::uint64_t kMostPoints = 256;
// What an entry's record in the cache costs besides its points.
constexpr std::uint64_t kEntryBytes = 256;

std::uint64_t Saturated(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// The + 1 rounds up, so an entry has no more than 256 spans. Lengths below 1 GiB get 4 MiB; 4 GiB
// gets 16 MiB + 1.
std::uint64_t SeekPointSpacing(std::uint64_t entryLength) {
    return std::max(kLeastSpacing, entryLength / kMostPoints + 1);
}

const SeekPoint* EntrySeekPoints::Before(std::uint64_t offset) const {
    // The first point past the offset; its predecessor is the last at or before it, which relies
    // on points_ being sorted by output.
    const auto after = std::upper_bound(points_.begin(), points_.end(), offset,
                                        [](std::uint64_t at, const SeekPoint& point) { return at < point.output; });
    return after == points_.begin() ? nullptr : &*(after - 1);
}

bool EntrySeekPoints::HasPointInSpanOf(std::uint64_t offset) const {
    const std::uint64_t span = offset / spacing_;
    // Searches back from the span's last byte: with spacing 4, offset 9 is in span 2 and the
    // search starts at 11. The sum saturates because the topmost span may end past the 64-bit
    // range.
    const SeekPoint* point = Before(Saturated(span * spacing_, spacing_ - 1));
    return point != nullptr && point->output / spacing_ == span;
}

std::uint64_t EntrySeekPoints::NextWanted(std::uint64_t from) const {
    // Span 0 is skipped, since Add refuses points there: decoding can start from the beginning
    // instead.
    std::uint64_t span = std::max<std::uint64_t>(1, from / spacing_);
    while (span < std::numeric_limits<std::uint64_t>::max() / spacing_) {
        const std::uint64_t start = span * spacing_;
        // With spacing 4 MiB and from at 5 MiB, the result is 5 MiB if span 1 has no point, else 8
        // MiB if span 2 has none.
        if (!HasPointInSpanOf(start)) return std::max(from, start);
        ++span;
    }
    return std::numeric_limits<std::uint64_t>::max();
}

// Follows a chain of hops of at most limit bytes from one point to the next. With limit 10 and
// points at 8, 17 and 40, reach grows from 10 to 18 to 27 and stops, as 40 lies beyond it.
std::uint64_t EntrySeekPoints::ReachUpTo(std::uint64_t limit) const {
    std::uint64_t reach = limit;
    for (const SeekPoint& point : points_) {
        if (point.output > reach) break;
        reach = std::max(reach, Saturated(point.output, limit));
    }
    return reach;
}

SeekPointCache& SeekPointCache::OfProcess() {
    static SeekPointCache cache;
    return cache;
}

void SeekPointCache::SetBudget(std::uint64_t bytes) {
    budget_ = bytes;
    while (used_ > budget_ && !order_.empty()) Drop(std::prev(order_.end()));
}

std::optional<SeekPointKey> SeekPointCache::KeyOf(const InputFile& file, std::uint64_t localHeader) {
    // An origin's object, or a file whose open told no identity, has no key.
    const std::optional<FileIdentity>& identity = file.IdentityAtOpen();
    if (!identity || file.origin() != nullptr) return std::nullopt;
    return SeekPointKey{*identity, localHeader};
}

std::size_t SeekPointCache::KeyHash::operator()(const SeekPointKey& key) const {
    std::size_t hash = 0;
    const auto mix = [&hash](std::uint64_t value) {
        hash ^= std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    };
    mix(key.file.device);
    mix(key.file.inode);
    mix(key.file.size);
    mix(static_cast<std::uint64_t>(key.file.modifiedSeconds));
    mix(key.file.modifiedNanoseconds);
    mix(static_cast<std::uint64_t>(key.file.changedSeconds));
    mix(key.file.changedNanoseconds);
    mix(key.localHeader);
    return hash;
}

std::shared_ptr<EntrySeekPoints> SeekPointCache::Find(const SeekPointKey& key, std::uint64_t entryLength) {
    if (budget_ == 0) return nullptr;
    if (const auto found = index_.find(key); found != index_.end()) {
        // Splicing moves the node without invalidating its iterator, so the index needs no update.
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
    }
    if (kEntryBytes > budget_) return nullptr;
    while (used_ + kEntryBytes > budget_ && !order_.empty()) Drop(std::prev(order_.end()));
    auto points = std::make_shared<EntrySeekPoints>(SeekPointSpacing(entryLength));
    points->bytes_ = kEntryBytes;
    order_.emplace_front(key, points);
    try {
        index_.emplace(key, order_.begin());
    } catch (...) {
        // Undoes the list insertion so that list and index still match; used_ has not been charged
        // yet.
        order_.pop_front();
        throw;
    }
    used_ += kEntryBytes;
    return points;
}

void SeekPointCache::Add(EntrySeekPoints& points, SeekPoint point) {
    if (!points.held_ || points.HasPointInSpanOf(point.output) || point.output < points.spacing_) return;
    point.state.shrink_to_fit();
    const std::uint64_t size = point.bytes();
    // Checked before evicting, so a point that could not fit even alone costs other entries
    // nothing.
    if (points.bytes_ + size > budget_) return;
    // Room from the others, latest used last; this entry stays.
    for (auto at = std::prev(order_.end()); used_ + size > budget_;) {
        const bool first = at == order_.begin();
        // Taken before Drop, which invalidates at.
        const auto before = first ? at : std::prev(at);
        if (at->second.get() != &points) Drop(at);
        if (first) break;
        at = before;
    }
    if (used_ + size > budget_) return;
    const auto place = std::upper_bound(points.points_.begin(), points.points_.end(), point.output,
                                        [](std::uint64_t at, const SeekPoint& p) { return at < p.output; });
    // The insertion may throw, so the byte counts follow it.
    points.points_.insert(place, std::move(point));
    points.bytes_ += size;
    used_ += size;
}

void SeekPointCache::Drop(Order::iterator at) {
    at->second->held_ = false;
    used_ -= at->second->bytes_;
    // The key lives in the list node, so the index entry has to go first.
    index_.erase(at->first);
    order_.erase(at);
}
