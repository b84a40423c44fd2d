#include <algorithm>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/directory_index.hpp"
#include "archive/zip_archive.hpp"
#include "request/query_form.hpp"
#include "pages/error_pages.hpp"
#include "pages/html_escape.hpp"
#include "http/links.hpp"
#include "http/names.hpp"
#include "pages/output_buffer.hpp"
#include "pages/page_parts.hpp"
#include "response/json_listing.hpp"
#include "response/conditional.hpp"
#include "response/responders.hpp"
#include "text/ascii.hpp"

namespace {

// Rows on one page; the next page starts after the last row shown.
constexpr std::size_t kPageRows = 1000;

// The position line counts the folder's rows by their names' hashes; past
// this many the counts would cost more memory than the page (512 KiB of
// hashes), and the line says only "more than".
constexpr std::size_t kCountedRowsMost = 50'000;

// A set of 64-bit hashes, open addressing in one array that doubles up to
// the room kCountedRowsMost needs: a few hundred bytes for a small folder.
class HashSet {
public:
    // True when `hash` was not in the set.
    bool Insert(std::uint64_t hash) {
        if (hash == 0) hash = 1;  // 0 marks an empty slot
        if ((used_ + 1) * 5 > slots_.size() * 4) Grow();  // at most 80 % full
        if (Place(slots_, hash)) {
            ++used_;
            return true;
        }
        return false;
    }
    std::size_t Size() const { return used_; }
    void Clear() {
        slots_ = {};
        used_ = 0;
    }

private:
    static bool Place(std::vector<std::uint64_t>& slots, std::uint64_t hash) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(hash * 0x9e3779b97f4a7c15u >> 7) & mask;; at = (at + 1) & mask) {
            if (slots[at] == hash) return false;
            if (slots[at] == 0) {
                slots[at] = hash;
                return true;
            }
        }
    }
    void Grow() {
        std::vector<std::uint64_t> larger(slots_.empty() ? 64 : slots_.size() * 2, 0);
        for (const std::uint64_t hash : slots_) {
            if (hash != 0) Place(larger, hash);
        }
        slots_ = std::move(larger);
    }

    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
};

// A unit of the page's order as its cursor has it (see FolderCursor); the
// name a view of the entry's bytes while a walk looks at it.
struct KeyView {
    bool isFile = false;
    std::uint64_t value = 0;
    std::uint64_t index = 0;
    std::string_view name;
};

KeyView ViewOf(const FolderCursor& cursor) { return {cursor.isFile, cursor.value, cursor.index, cursor.name}; }

template <typename T>
int Compare3(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The page order: in name order by the name alone; in size and date order
// the sub-folders first, by name (their sizes are known only at the walk's
// end), then the entries by value, name and place. Descending turns the
// order of names, or of the entries, around.
int Compare(const KeyView& a, const KeyView& b, const FolderOptions& options) {
    if (options.sortBy != SortBy::Name && a.isFile != b.isFile) return a.isFile ? 1 : -1;
    int order = 0;
    if (options.sortBy == SortBy::Name) {
        order = Compare3(a.name, b.name);
    } else if (!a.isFile) {
        return Compare3(a.name, b.name);
    } else {
        order = Compare3(a.value, b.value);
        if (order == 0) order = Compare3(a.name, b.name);
        if (order == 0) order = Compare3(a.index, b.index);
    }
    return options.descending ? -order : order;
}

// A unit on the page: a sub-folder, a file, or in name order both (an
// entry "a/x" beside entries "a/x/..."), which share the name and one page.
struct Child {
    // The sub-folder: the first entry beneath it (whose name and flags say
    // how its name is shown), and the files beneath it and their size.
    bool isFolder = false;
    std::string folderSample;
    std::uint16_t folderSampleFlags = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // The file: the first entry of that name in the directory (in size and
    // date order: this entry).
    bool isFile = false;
    EntryRecord file;  // `name` left empty: it is the folder's path and the child's name
    bool fileUtf8 = false;  // whether its name reads as UTF-8 (FileNameIsUtf8)

    std::size_t Rows() const { return std::size_t{isFolder} + std::size_t{isFile}; }
};

// What the walk counts beside the page, for the position line.
struct Counts {
    std::uint64_t rows = 0;    // every row the filter lets through
    std::uint64_t behind = 0;  // of them, those on the cursor's far side
    std::uint64_t bytes = 0;   // the files beneath those rows
    bool overflowed = false;   // more distinct names than kCountedRowsMost
    bool anyBehind = false;    // some row lies on the cursor's far side
};

// One walk over the directory picks the page: the kPageRows units nearest
// after the cursor (or before it, paging back). Candidates gather in a
// buffer of twice the page; a full buffer keeps its kPageRows first
// (nth_element), and the last of those becomes the bound past which no unit
// is taken. A unit's key is fixed at its first entry, so the bound only
// tightens as the walk goes on: a unit not taken at its first entry is never
// taken, and one that is taken has had every entry beneath it counted since.
// Each candidate costs a push and its share of a selection, whatever the
// order of the directory against the page's. Memory is that of two pages'
// rows and of the bounded row count, however many entries the folder holds.
class PageSelection {
public:
    PageSelection(std::string_view folderPath, const FolderOptions& options)
        : prefix_(folderPath),
          depth_(static_cast<std::size_t>(std::count(folderPath.begin(), folderPath.end(), '/'))),
          options_(options),
          backward_(options.before.has_value()),
          less_{&options_, backward_} {
        units_.reserve(2 * kPageRows);  // never moved before a selection: byName_ views its names
        if (options_.after) cursor_ = ViewOf(*options_.after);
        if (options_.before) cursor_ = ViewOf(*options_.before);
        for (char& c : filter_.assign(options_.filter)) c = AsciiLower(c);
    }
    PageSelection(const PageSelection&) = delete;
    PageSelection& operator=(const PageSelection&) = delete;

    void Add(const EntryRecord& entry, std::uint64_t index) {
        const std::string_view name = ListedName(entry.name);
        if (!name.starts_with(prefix_)) return;
        if (!sample_) sample_ = Sample{std::string(name), entry.flags};
        const std::string_view rest = name.substr(prefix_.size());
        // The folder's own directory entry shows nothing.
        if (rest.empty()) return;
        const std::size_t slash = rest.find('/');
        const std::string_view childName = rest.substr(0, slash);
        // Entries beneath one folder mostly follow each other: the last
        // child's answers are kept, a refusal too.
        if (!cacheValid_ || childName != cachedName_) {
            cachedName_.assign(childName);
            cacheValid_ = true;
            cachedMatch_ = Matches(entry, name);
            cachedFolderCounted_ = cachedFileCounted_ = false;
            cachedUnitValid_ = false;
            cached_ = nullptr;
        }
        if (!cachedMatch_) return;
        if (name.back() != '/') counts_.bytes += entry.uncompressedSize;
        const bool fileRow = slash == std::string_view::npos;
        const bool perEntry = options_.sortBy != SortBy::Name && fileRow;
        KeyView key{perEntry, 0, 0, childName};
        if (perEntry) {
            key.value = options_.sortBy == SortBy::Size ? entry.uncompressedSize : entry.dosDateTime;
            key.index = index;
        }
        Count(key, fileRow);

        Child* child = nullptr;
        if (perEntry) {
            child = Admit(key);
        } else {
            if (!cachedUnitValid_) {
                cached_ = Admit(key);
                cachedUnitValid_ = true;
            }
            child = cached_;
        }
        if (!child) return;
        if (fileRow) {
            if (!child->isFile) {
                child->isFile = true;
                child->file = entry;
                child->file.name = {};
                child->fileUtf8 = FileNameIsUtf8(entry, childName);
            }
            return;
        }
        if (!child->isFolder) {
            child->isFolder = true;
            child->folderSample.assign(name);
            child->folderSampleFlags = entry.flags;
        }
        // A directory entry beneath it makes a folder but is no file.
        if (name.back() != '/') {
            ++child->files;
            child->bytes += entry.uncompressedSize;
        }
    }

    // Whether a kept index can give this page without a walk: it knows each
    // folder's children in name order, with their counts, so the first
    // pages of the default order are its own. Filters, other orders and
    // pages back are picked by the walk.
    bool IndexCanGive() const { return options_.sortBy == SortBy::Name && !options_.descending && !backward_ && filter_.empty(); }

    // The same page from a kept index: only the page's children are looked
    // at, and the counts come from the folder's. As the walk gives them:
    // rows counted by name up to kCountedRowsMost, a unit of both a folder
    // and a file counting twice.
    void AddFrom(const DirectoryIndex& index) {
        const std::uint32_t folder = index.FindFolder(prefix_);
        if (folder == DirectoryIndex::kNone) return;
        if (const std::uint32_t first = index.folder(folder).firstEntry; first != DirectoryIndex::kNone) {
            sample_ = Sample{std::string(index.ListedNameOf(first)), index.Record(first).flags};
        }
        const DirectoryIndex::Child* const begin = index.ChildrenBegin(folder);
        const DirectoryIndex::Child* const end = index.ChildrenEnd(folder);
        const DirectoryIndex::Child* const start = cursor_ ? index.ChildrenAfter(folder, cursor_->name) : begin;
        const auto rowsOf = [](const DirectoryIndex::Child& c) {
            return std::uint64_t{c.folder != DirectoryIndex::kNone} + std::uint64_t{c.file != DirectoryIndex::kNone};
        };
        for (const DirectoryIndex::Child* it = begin; it != end; ++it) {
            counts_.rows += rowsOf(*it);
            if (it < start) counts_.behind += rowsOf(*it);
        }
        counts_.anyBehind = start != begin;
        counts_.overflowed = counts_.rows > kCountedRowsMost;
        counts_.bytes = index.folder(folder).bytes;
        // One unit past the page's rows, if there is one, tells Finish more follow.
        std::uint64_t rows = 0;
        for (const DirectoryIndex::Child* it = start; it != end && rows <= kPageRows; ++it) {
            rows += rowsOf(*it);
            units_.emplace_back(FolderCursor{false, 0, 0, std::string(index.ChildName(folder, *it))}, Child{});
            Child& child = units_.back().second;
            if (it->folder != DirectoryIndex::kNone) {
                const DirectoryIndex::Folder& sub = index.folder(it->folder);
                child.isFolder = true;
                child.folderSample.assign(index.ListedNameOf(sub.firstEntry));
                child.folderSampleFlags = index.Record(sub.firstEntry).flags;
                child.files = sub.files;
                child.bytes = sub.bytes;
            }
            if (it->file != DirectoryIndex::kNone) {
                child.isFile = true;
                child.file = index.Record(it->file);
                child.fileUtf8 = FileNameIsUtf8(child.file, units_.back().first.name);
                child.file.name = {};
            }
        }
    }

    // Drops the units past the page's rows; true when some unit follows the
    // page in the walk's direction.
    bool Finish() {
        // A kept index gives the units in order already.
        const auto before = [this](const Unit& a, const Unit& b) { return less_(a.first, b.first); };
        if (!std::is_sorted(units_.begin(), units_.end(), before)) std::sort(units_.begin(), units_.end(), before);
        byName_.clear();
        std::size_t rows = 0;
        auto it = units_.begin();
        while (it != units_.end() && rows + it->second.Rows() <= kPageRows) rows += (it++)->second.Rows();
        if (it != units_.end()) more_ = true;
        units_.erase(it, units_.end());
        rows_ = rows;
        return more_;
    }

    // Whether any entry lies in the folder: the top always exists.
    bool FolderExists() const { return prefix_.empty() || sample_.has_value(); }
    // An entry in the folder, whose name shows the folder's path.
    const std::string& SampleName() const { return sample_->name; }
    std::uint16_t SampleFlags() const { return sample_->flags; }
    bool Backward() const { return backward_; }
    std::size_t PageRows() const { return rows_; }
    const Counts& Counted() const { return counts_; }

    // The units in page order.
    template <typename Visit>
    void ForEach(Visit visit) const {
        if (backward_) {
            for (auto it = units_.rbegin(); it != units_.rend(); ++it) visit(it->first, it->second);
        } else {
            for (const auto& [key, child] : units_) visit(key, child);
        }
    }
    bool Empty() const { return units_.empty(); }
    const FolderCursor& First() const { return backward_ ? units_.back().first : units_.front().first; }
    const FolderCursor& Last() const { return backward_ ? units_.front().first : units_.back().first; }

private:
    struct Sample {
        std::string name;
        std::uint16_t flags;
    };

    // The walk's order: the page order, or paging back its reverse, so the
    // units kept are always the map's first.
    struct Less {
        using is_transparent = void;
        const FolderOptions* options;
        bool reversed;
        bool operator()(const KeyView& a, const KeyView& b) const {
            const int order = Compare(a, b, *options);
            return reversed ? order > 0 : order < 0;
        }
        bool operator()(const FolderCursor& a, const FolderCursor& b) const { return (*this)(ViewOf(a), ViewOf(b)); }
        bool operator()(const FolderCursor& a, const KeyView& b) const { return (*this)(ViewOf(a), b); }
        bool operator()(const KeyView& a, const FolderCursor& b) const { return (*this)(a, ViewOf(b)); }
    };

    // Whether a file row's name reads as UTF-8: flagged so, or, when the
    // name listed (the folder's path and the child's name) stops short of
    // the name stored, the whole stored name is, since a name cut at 255
    // bytes may end inside a character.
    bool FileNameIsUtf8(const EntryRecord& entry, std::string_view childName) const {
        if (HasUtf8NameFlag(entry.flags)) return true;
        const std::string_view stored = entry.name.substr(0, entry.name.find('\0'));
        return prefix_.size() + childName.size() < stored.size() && IsUtf8(stored);
    }

    // The child's name as the page shows it (UTF-8, as the rows show it)
    // holds the filter, ASCII letters of either case alike.
    bool Matches(const EntryRecord& entry, std::string_view name) {
        if (filter_.empty()) return true;
        const bool utf8 = HasUtf8NameFlag(entry.flags) ||
                          (name.size() < entry.name.size() && IsUtf8(entry.name.substr(0, entry.name.find('\0'))));
        std::string_view shown = NameAsUtf8(name, utf8, scratch_);
        for (std::size_t depth = depth_; depth > 0; --depth) shown.remove_prefix(shown.find('/') + 1);
        shown = shown.substr(0, shown.find('/'));
        lowered_.assign(shown);
        for (char& c : lowered_) c = AsciiLower(c);
        return lowered_.find(filter_) != std::string::npos;
    }

    // Counts a row once: in size and date order each entry is a row of its
    // own; any other row is known by its name's hash, up to a bound.
    void Count(const KeyView& key, bool fileRow) {
        const bool behind = cursor_ && (backward_ ? Compare(key, *cursor_, options_) >= 0
                                                  : Compare(key, *cursor_, options_) <= 0);
        if (behind) counts_.anyBehind = true;
        if (key.isFile) {
            ++counts_.rows;
            if (behind) ++counts_.behind;
            return;
        }
        bool& counted = fileRow ? cachedFileCounted_ : cachedFolderCounted_;
        if (counted) return;
        counted = true;
        if (counts_.overflowed) return;
        const std::uint64_t hash = std::hash<std::string_view>{}(key.name) ^ (fileRow ? 0x9e3779b97f4a7c15u : 0u);
        if (!seen_.Insert(hash)) return;
        if (seen_.Size() > kCountedRowsMost) {
            counts_.overflowed = true;
            seen_.Clear();
            return;
        }
        ++counts_.rows;
        if (behind) ++counts_.behind;
    }

    // The unit's place among the candidates, or null when it is not on the
    // page. Valid until the next call.
    Child* Admit(const KeyView& key) {
        if (cursor_) {
            const int order = Compare(key, *cursor_, options_);
            if (backward_ ? order >= 0 : order <= 0) return nullptr;
        }
        // Past the bound: not on the page (the common answer, told without
        // a lookup).
        if (bound_ && less_(*bound_, key)) {
            more_ = true;
            return nullptr;
        }
        // An entry's own unit (size and date order) is new: its place in the
        // directory is part of its key. Any other is known by its name.
        if (!key.isFile) {
            if (const auto found = byName_.find(key.name); found != byName_.end()) return &units_[found->second].second;
        }
        if (units_.size() == 2 * kPageRows) {
            Select();
            if (less_(*bound_, key)) return nullptr;
        }
        units_.emplace_back(FolderCursor{key.isFile, key.value, key.index, std::string(key.name)}, Child{});
        if (!key.isFile) byName_.emplace(units_.back().first.name, units_.size() - 1);
        return &units_.back().second;
    }

    // Keeps the kPageRows first candidates; the last of them is the bound.
    void Select() {
        const auto cut = units_.begin() + static_cast<std::ptrdiff_t>(kPageRows - 1);
        std::nth_element(units_.begin(), cut, units_.end(),
                         [this](const Unit& a, const Unit& b) { return less_(a.first, b.first); });
        units_.erase(cut + 1, units_.end());
        bound_ = units_.back().first;
        more_ = true;
        byName_.clear();
        for (std::size_t at = 0; at < units_.size(); ++at) {
            if (!units_[at].first.isFile) byName_.emplace(units_[at].first.name, at);
        }
        // Units moved: the next entry of the current child looks its unit up.
        cachedUnitValid_ = false;
        cached_ = nullptr;
    }

    std::string_view prefix_;
    std::size_t depth_;
    const FolderOptions& options_;
    bool backward_;
    std::optional<KeyView> cursor_;
    std::string filter_;
    std::optional<Sample> sample_;
    using Unit = std::pair<FolderCursor, Child>;
    Less less_;
    std::vector<Unit> units_;
    std::unordered_map<std::string_view, std::size_t> byName_;  // units of no entry of their own: by name
    std::optional<FolderCursor> bound_;
    bool more_ = false;
    std::size_t rows_ = 0;
    Counts counts_;
    HashSet seen_;
    bool cacheValid_ = false;
    std::string cachedName_;
    bool cachedMatch_ = false;
    bool cachedFolderCounted_ = false;
    bool cachedFileCounted_ = false;
    bool cachedUnitValid_ = false;
    Child* cached_ = nullptr;
    std::string scratch_, lowered_;
};

// The `depth`th part (from 0) of a name made UTF-8, whose '/' stand where
// the stored name's do.
std::string_view PartAt(std::string_view name, std::size_t depth) {
    for (; depth > 0; --depth) {
        const std::size_t slash = name.find('/');
        if (slash == std::string_view::npos) return {};
        name.remove_prefix(slash + 1);
    }
    return name.substr(0, name.find('/'));
}

std::size_t Depth(std::string_view folderPath) {
    return static_cast<std::size_t>(std::count(folderPath.begin(), folderPath.end(), '/'));
}

// The folder's path as shown, from an entry inside it: "docs / img".
std::string ShownPath(const PageSelection& page, std::string_view folderPath, std::string& scratch) {
    // The top has no path, and may have no entry to show one.
    if (folderPath.empty()) return {};
    const std::string_view shown = NameAsUtf8(page.SampleName(), HasUtf8NameFlag(page.SampleFlags()), scratch);
    std::string path;
    for (std::size_t depth = 0; depth < Depth(folderPath); ++depth) {
        path += " / ";
        path += HtmlEscape(PartAt(shown, depth));
    }
    return path;
}

// A link's start, as Href writes the link: `<a href="ARCHIVE?QUERY`.
void AppendLinkStart(OutputBuffer& out, std::string_view archive, std::string_view query) {
    out.Append("<a href=\"");
    out.Append(archive);
    out.Append('?');
    out.Append(query);
}

void AppendLink(OutputBuffer& out, const std::string& archive, std::string_view query, std::string_view escapedText,
                std::string_view attributes = {}) {
    AppendLinkStart(out, archive, query);
    out.Append('"');
    if (!attributes.empty()) out.Append(attributes);  // a default view may point nowhere
    out.Append('>');
    out.Append(escapedText);
    out.Append("</a>");
}

// The options a link into another folder keeps: the order, not the filter
// or the place.
FolderOptions OrderOnly(const FolderOptions& options) {
    FolderOptions kept;
    kept.sortBy = options.sortBy;
    kept.descending = options.descending;
    return kept;
}

// The archive's title and each folder on the way down, each a link to its
// first page.
void AppendPathLinks(OutputBuffer& out, const RequestInfo& info, const PageSelection& page,
                     std::string_view folderPath, const FolderOptions& order, const std::string& archive,
                     std::string& scratch) {
    AppendLink(out, archive, FolderPageQuery({}, order), EscapedArchiveTitle(info));
    if (folderPath.empty()) return;  // the top may have no entry to show a path

    const std::string_view shown = NameAsUtf8(page.SampleName(), HasUtf8NameFlag(page.SampleFlags()), scratch);
    std::size_t end = 0;
    for (std::size_t depth = 0; depth < Depth(folderPath); ++depth) {
        end = folderPath.find('/', end) + 1;
        out.Append(" / ");
        AppendLink(out, archive, FolderPageQuery(folderPath.substr(0, end), order), HtmlEscape(PartAt(shown, depth)));
    }
}

// What the rows of a page reuse: the file rows' pieces up to their names
// (the folder's part percent-encoded once for the page, as each byte is
// encoded alone), and room for a row's names, so that a row costs no
// allocation of its own.
struct RowWriter {
    RowWriter(const std::string& archiveLink, std::string_view folderPath)
        : archive(archiveLink),
          viewStart("<tr><th scope=\"row\"><a href=\"" + archiveLink + '?' + ViewQuery({}) + PercentEncode(folderPath)),
          saveStart("</td><td class=\"save\"><a href=\"" + archiveLink + '?' + SaveQuery({}) +
                    PercentEncode(folderPath)),
          folderUtf8(IsUtf8(folderPath)) {}
    const std::string& archive;
    const std::string viewStart, saveStart;
    // A folder's path ends in '/', so a name in it is UTF-8 as a whole
    // exactly when the folder's part is and its own part is.
    const bool folderUtf8;
    std::string path, shown;
};

char* Put(char* to, std::string_view bytes) {
    std::memcpy(to, bytes.data(), bytes.size());
    return to + bytes.size();
}

// A sub-folder's row: its link and how many files lie beneath it, their
// size, and its zip in the Save column.
void AppendFolderRow(OutputBuffer& out, RowWriter& rows, std::string_view folderPath, const FolderOptions& order,
                     std::string_view name, const Child& child) {
    std::string& path = rows.path;
    path.assign(folderPath).append(name).append(1, '/');
    const std::string_view shown =
        NameAsUtf8(child.folderSample, HasUtf8NameFlag(child.folderSampleFlags), rows.shown);
    out.Append("<tr class=\"folder\"><th scope=\"row\">");
    AppendLinkStart(out, rows.archive, FolderPageQuery(path, order));
    out.Append("\">");
    AppendHtmlEscaped(out, PartAt(shown, Depth(folderPath)));
    out.Append("/</a> <span class=\"files\">");
    AppendGrouped(out, child.files);
    out.Append(child.files == 1 ? " file" : " files");
    out.Append("</span></th><td class=\"num\"");
    AppendSizeCell(out, child.bytes);
    out.Append("</td><td class=\"num packed\"></td><td class=\"date\"></td><td class=\"save\">");
    AppendLink(out, rows.archive, FolderZipQuery(path), "Zip", " title=\"this folder as one zip archive\"");
    out.Append("</td></tr>");
}

// An entry's row: the view link (its last part as UTF-8), sizes, date and
// the Save link; the links are the listing's.
// Written in one pass into room reserved for its longest form: a page of
// long names is mostly these rows.
void AppendFileRow(OutputBuffer& out, RowWriter& rows, std::string_view folderPath, std::string_view name,
                   const Child& child) {
    std::string_view shown = name;
    if (!rows.folderUtf8 || !IsUtf8(name)) {
        std::string& fullName = rows.path;
        fullName.assign(folderPath).append(name);
        shown = NameAsUtf8(fullName, child.fileUtf8, rows.shown);
        shown.remove_prefix(shown.rfind('/') + 1);  // all of it when there is no '/'
    }
    static constexpr std::string_view kAfterLink = "\">", kAfterName = "</a></th><td class=\"num\"",
                                      kBeforePacked = "</td><td class=\"num packed\"",
                                      kBeforeDate = "</td><td class=\"date\">", kEnd = "\">Save</a></td></tr>";
    const std::size_t most = rows.viewStart.size() + 3 * name.size() + kAfterLink.size() +
                             kHtmlEntityMost * shown.size() + kAfterName.size() + kSizeCellMost +
                             kBeforePacked.size() + kSizeCellMost + kBeforeDate.size() + kIsoDateCellMost +
                             rows.saveStart.size() + 3 * name.size() + kEnd.size();
    std::string spilled;  // only when the page buffer cannot hold the row
    char* const room = out.Room(most);
    char* const first = room ? room : (spilled.resize(most), spilled.data());
    char* to = Put(first, rows.viewStart);
    char* const encodedName = to;
    to = WritePercentEncoded(to, name);
    const std::string_view encoded(encodedName, to);
    to = Put(to, kAfterLink);
    to = WriteHtmlEscaped(to, shown);
    to = Put(to, kAfterName);
    to = WriteSizeCell(to, child.file.uncompressedSize);
    to = Put(to, kBeforePacked);
    to = WriteSizeCell(to, child.file.compressedSize);
    to = Put(to, kBeforeDate);
    to = WriteIsoDateCell(to, child.file.dosDateTime);
    to = Put(to, rows.saveStart);
    to = Put(to, encoded);
    to = Put(to, kEnd);
    if (room) {
        out.Commit(to);
    } else {
        out.Append(std::string_view(first, to));
    }
}

// A column heading that sorts: a link to the folder's first page in that
// order (the other way round when the page is in it already), marked with
// aria-sort when it is the page's order.
void AppendSortHeading(OutputBuffer& out, const std::string& archive, std::string_view folderPath,
                       const FolderOptions& options, SortBy by, bool firstDescending, std::string_view label,
                       std::string_view classes) {
    const bool current = options.sortBy == by;
    out.Append("<th scope=\"col\"");
    out.Append(classes);
    if (current) out.Append(options.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"");
    out.Append('>');
    FolderOptions target;
    target.sortBy = by;
    target.descending = current ? !options.descending : firstDescending;
    target.filter = options.filter;
    std::string text(label);
    if (current) text += options.descending ? " \xe2\x96\xbc" : " \xe2\x96\xb2";  // ▼ ▲
    AppendLink(out, archive, FolderPageQuery(folderPath, target), text);
    out.Append("</th>");
}

std::string_view OrderWords(const FolderOptions& options) {
    switch (options.sortBy) {
        case SortBy::Size: return options.descending ? "largest first" : "smallest first";
        case SortBy::Date: return options.descending ? "newest first" : "oldest first";
        case SortBy::Name: break;
    }
    return options.descending ? "by name, Z to A" : "by name";
}

// "entries 1,001–2,000 of 13,500 · 2.1 GB": the rows' place among those the
// filter lets through, and the size of the files beneath them.
void AppendPosition(OutputBuffer& out, const PageSelection& page) {
    const Counts& counts = page.Counted();
    out.Append("<p class=\"where\">");
    if (counts.overflowed) {
        AppendGrouped(out, page.PageRows());
        out.Append(page.PageRows() == 1 ? " entry shown, of more than " : " entries shown, of more than ");
        AppendGrouped(out, kCountedRowsMost);
    } else if (page.PageRows() == 0) {
        out.Append(counts.rows == 0 ? "no entries" : "no entries here, of ");
        if (counts.rows != 0) AppendGrouped(out, counts.rows);
    } else {
        const std::uint64_t first =
            page.Backward() ? counts.rows - counts.behind - page.PageRows() + 1 : counts.behind + 1;
        out.Append(page.PageRows() == 1 ? "entry " : "entries ");
        AppendGrouped(out, first);
        if (page.PageRows() > 1) {
            out.Append("\xe2\x80\x93");  // en dash
            AppendGrouped(out, first + page.PageRows() - 1);
        }
        out.Append(" of ");
        AppendGrouped(out, counts.rows);
    }
    out.Append(" \xc2\xb7 ");  // middle dot
    out.Append(ReadableSize(counts.bytes));
    out.Append("</p>");
}

// The links to the page before and after this one, as their cursors.
struct PageLinks {
    std::optional<std::string> previous, next;
};

PageLinks LinksOf(const PageSelection& page, std::string_view folderPath, const FolderOptions& options, bool more,
                  bool json) {
    PageLinks links;
    FolderOptions around = options;
    around.after.reset();
    around.before.reset();
    const bool haveBehind = page.Counted().anyBehind;
    const bool previous = page.Backward() ? more : haveBehind;
    const bool next = page.Backward() ? haveBehind : more;
    const auto query = [&](const FolderOptions& o) {
        return json ? JsonFolderPageQuery(folderPath, o) : FolderPageQuery(folderPath, o);
    };
    if (previous) {
        FolderOptions o = around;
        o.before = page.Empty() ? *(options.after ? options.after : options.before) : page.First();
        links.previous = query(o);
    }
    if (next) {
        FolderOptions o = around;
        o.after = page.Empty() ? *(options.before ? options.before : options.after) : page.Last();
        links.next = query(o);
    }
    return links;
}

// The page in JSON: the sub-folders, the files, each in page order, and the
// pages before and after (null at either end).
void WriteJsonPage(OutputBuffer& out, const RequestInfo& info, const PageSelection& page, std::string_view folderPath,
                   const PageLinks& links) {
    out.Append('{');
    AppendJsonArchive(out, info);
    out.Append("\"folder\":");
    AppendJsonString(out, folderPath.empty() ? std::string()
                                             : ShownFolderPath(folderPath, page.SampleName(), page.SampleFlags()));
    out.Append(",\"folders\":[\n");
    JsonObjects objects(out, info);
    std::string path;
    page.ForEach([&](const FolderCursor& key, const Child& child) {
        if (!child.isFolder) return;
        path.assign(folderPath).append(key.name).append("/");
        objects.Folder(path, child.folderSample, child.folderSampleFlags, child.files, child.bytes);
    });
    out.Append("\n],\"entries\":[\n");
    objects.StartArray();
    page.ForEach([&](const FolderCursor& key, const Child& child) {
        if (!child.isFile) return;
        path.assign(folderPath).append(key.name);
        EntryRecord file = child.file;
        file.name = path;
        objects.Entry(file);
    });
    const auto link = [&](const std::optional<std::string>& query) {
        if (!query) {
            out.Append("null");
            return;
        }
        out.Append('"');
        out.Append(Href(objects.archiveHref(), *query));
        out.Append('"');
    };
    out.Append("\n],\"next\":");
    link(links.next);
    out.Append(",\"previous\":");
    link(links.previous);
    out.Append("}\n");
}

}  // namespace

void SendFolderView(ZipArchive archive, const RequestInfo& info, std::uint64_t standsInAbove) {
    QueryForm form = ParseQuery(info.query);
    const PageType type = form.mode == RequestMode::JsonFolder ? PageType::Json : PageType::Html;
    // Whether the folder exists is known only after the walk: a client's
    // copy was only current before it (RunRequest) for one of its own tags.
    // The old form's name is the cursor of the default order.
    FolderOptions decodedOptions = form.options;
    if (!form.after.empty()) decodedOptions.after = FolderCursor{false, 0, 0, form.after};
    FolderOptions typedOptions = form.options;
    if (!form.typedAfter.empty()) typedOptions.after = FolderCursor{false, 0, 0, std::string(form.typedAfter)};
    // The links carry the folder percent-encoded: the decoded folder is the
    // one shown when it exists. The folder as typed (by hand, or by an older
    // link) is picked in the same walk, until the decoded one proves there.
    PageSelection decoded(form.folderPath, decodedOptions);
    std::optional<PageSelection> typed;
    if (form.typedToo && form.typedFolderPath != form.folderPath) typed.emplace(form.typedFolderPath, typedOptions);
    const DirectoryIndex* index = decoded.IndexCanGive() ? archive.Index() : nullptr;
    if (index) {
        decoded.AddFrom(*index);
        if (typed && !decoded.FolderExists()) typed->AddFrom(*index);
    } else {
        DirectoryWalk walk(archive);
        std::uint64_t at = 0;
        while (const EntryRecord* entry = walk.Next()) {
            decoded.Add(*entry, at);
            if (typed && decoded.FolderExists()) typed.reset();
            if (typed) typed->Add(*entry, at);
            ++at;
        }
    }
    const bool asTyped = !decoded.FolderExists() && typed && typed->FolderExists();
    if (!asTyped && !decoded.FolderExists()) {
        WriteErrorPage(ErrorPage::NoEntry, info, form.folderPath);
        return;
    }
    PageSelection& page = asTyped ? *typed : decoded;
    const FolderOptions& options = asTyped ? typedOptions : decodedOptions;
    const std::string_view folderPath = asTyped ? form.typedFolderPath : std::string_view(form.folderPath);
    const std::optional<std::string> head = PageHeadToSend(archive, info, type);
    if (!head) return;
    const bool more = page.Finish();
    const PageLinks links = LinksOf(page, folderPath, options, more, type == PageType::Json);
    if (type == PageType::Json) {
        OutputBuffer out;
        out.Append(*head);
        WriteJsonPage(out, info, page, folderPath, links);
        return;
    }

    std::string scratch;
    const std::string archiveLink = ArchiveHref(info.scheme, info.archiveAddress);
    const FolderOptions order = OrderOnly(options);
    const std::string shownPath = ShownPath(page, folderPath, scratch);
    OutputBuffer out;
    AppendModernPageStart(out, *head, EscapedArchiveTitle(info) + shownPath);
    out.Append("<header><h1>");
    AppendPathLinks(out, info, page, folderPath, order, archiveLink, scratch);
    out.Append("</h1><p class=\"tools\">");
    AppendLink(out, archiveLink, kDownloadQuery, "Download the whole archive");
    out.Append(" \xc2\xb7 ");
    AppendLink(out, archiveLink, FolderZipQuery(folderPath), "Zip of this folder");
    out.Append(" \xc2\xb7 ");
    AppendLink(out, archiveLink, JsonFolderPageQuery(folderPath, OrderOnly(options)), "JSON");
    out.Append("</p>");
    if (standsInAbove != 0) {
        out.Append("<p class=\"note\">This archive holds more than ");
        AppendGrouped(out, standsInAbove);
        out.Append(" entries, too many for one page: its address shows the top folder, ");
        AppendGrouped(out, kPageRows);
        out.Append(" rows a page.</p>");
    }
    // The filter: a form a browser sends as "folder=...&s=...&q=...".
    out.Append("<form action=\"");
    out.Append(archiveLink);
    out.Append("\" method=\"get\" role=\"search\"><input type=\"hidden\" name=\"");
    out.Append(kFolderFormField);
    out.Append("\" value=\"");
    out.Append(PercentEncode(folderPath));
    out.Append("\">");
    if (options.Ordered()) {
        out.Append("<input type=\"hidden\" name=\"s\" value=\"");
        out.Append(SortText(options.sortBy, options.descending));
        out.Append("\">");
    }
    out.Append("<label for=\"q\">Names containing</label><input type=\"search\" id=\"q\" name=\"q\" value=\"");
    AppendHtmlEscaped(out, options.filter);
    out.Append("\"><button type=\"submit\">Filter</button>");
    if (!options.filter.empty()) AppendLink(out, archiveLink, FolderPageQuery(folderPath, order), "Show all");
    out.Append("</form></header><main>");
    AppendPosition(out, page);

    out.Append("<table><caption>");
    out.Append(folderPath.empty() ? std::string_view("Top folder") : std::string_view("Folder"));
    if (!folderPath.empty()) out.Append(shownPath.substr(2));  // " / docs / img" without its first " /"
    out.Append(": sub-folders, then entries, ");
    out.Append(OrderWords(options));
    if (!options.filter.empty()) {
        out.Append(", names containing \xe2\x80\x9c");
        AppendHtmlEscaped(out, options.filter);
        out.Append("\xe2\x80\x9d");
    }
    out.Append("</caption><thead><tr>");
    AppendSortHeading(out, archiveLink, folderPath, options, SortBy::Name, false, "Name", "");
    AppendSortHeading(out, archiveLink, folderPath, options, SortBy::Size, true, "Size", " class=\"num\"");
    out.Append("<th scope=\"col\" class=\"num nosort\">Compressed</th>");
    AppendSortHeading(out, archiveLink, folderPath, options, SortBy::Date, true, "Modified", "");
    out.Append("<th scope=\"col\" class=\"nosort\">Save</th></tr></thead><tbody>");

    // The page's sub-folders, then its files, each in page order.
    RowWriter rows(archiveLink, folderPath);
    page.ForEach([&](const FolderCursor& key, const Child& child) {
        if (child.isFolder) AppendFolderRow(out, rows, folderPath, order, key.name, child);
    });
    page.ForEach([&](const FolderCursor& key, const Child& child) {
        if (child.isFile) AppendFileRow(out, rows, folderPath, key.name, child);
    });
    out.Append("</tbody></table>");
    if (links.previous || links.next) {
        out.Append("<nav class=\"pages\" aria-label=\"pages\">");
        if (links.previous) AppendLink(out, archiveLink, *links.previous, "\xe2\x86\x90 Previous page", " rel=\"prev\"");
        if (links.next) AppendLink(out, archiveLink, *links.next, "Next page \xe2\x86\x92", " rel=\"next\"");
        out.Append("</nav>");
    }
    out.Append("</main></body></html>\n");
}
