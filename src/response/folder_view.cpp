#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

namespace {

// Rows on one page; the next page starts after the last name shown.
constexpr std::size_t kPageRows = 1000;

// A name directly inside the folder: a sub-folder, a file, or both (an
// entry "a/x" beside entries "a/x/..."); both share the name and one page.
struct Child {
    // The sub-folder: the first entry beneath it (whose name and flags say
    // how its name is shown), and the files beneath it and their size.
    bool isFolder = false;
    std::string folderSample;
    std::uint16_t folderSampleFlags = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // The file: the first entry of that name in the directory.
    bool isFile = false;
    EntryRecord file;  // `name` left empty: it is the folder's path and the child's name

    std::size_t Rows() const { return std::size_t{isFolder} + std::size_t{isFile}; }
};

// One walk over the directory picks the page: the kPageRows smallest child
// names after the cursor, kept sorted. The smallest names are kept, so the
// bound below which a name is taken only falls as the walk goes on: a
// sub-folder that is not taken at its first entry is never taken, and one
// that is taken has had every entry beneath it counted since. Memory is
// that of the page's own rows, however many entries the folder holds.
class PageSelection {
public:
    PageSelection(std::string_view folderPath, std::string_view after) : prefix_(folderPath), after_(after) {}

    void Add(const EntryRecord& entry) {
        const std::string_view name = ListedName(entry.name);
        if (!name.starts_with(prefix_)) return;
        if (!sample_) sample_ = Sample{std::string(name), entry.flags};
        const std::string_view rest = name.substr(prefix_.size());
        const std::size_t slash = rest.find('/');
        // The folder's own directory entry shows nothing.
        if (rest.empty()) return;
        const std::string_view childName = rest.substr(0, slash);
        // Entries beneath one folder mostly follow each other: the last
        // child's answer is kept, and so is a refusal.
        if (!cacheValid_ || childName != cachedName_) {
            cachedName_.assign(childName);
            cached_ = Admit(childName);
            cacheValid_ = true;
        }
        if (!cached_) return;
        Child& child = *cached_;
        if (slash == std::string_view::npos) {
            if (!child.isFile) {
                child.isFile = true;
                child.file = entry;
                child.file.name = {};
            }
            return;
        }
        if (!child.isFolder) {
            child.isFolder = true;
            child.folderSample.assign(name);
            child.folderSampleFlags = entry.flags;
        }
        // A directory entry beneath it makes a folder but is no file.
        if (name.back() != '/') {
            ++child.files;
            child.bytes += entry.uncompressedSize;
        }
    }

    // The same from a kept index, which knows each folder's children in
    // name order with their counts: only the page's children are looked at.
    void AddFrom(const DirectoryIndex& index) {
        const std::uint32_t folder = index.FindFolder(prefix_);
        if (folder == DirectoryIndex::kNone) return;
        if (const std::uint32_t first = index.folder(folder).firstEntry; first != DirectoryIndex::kNone) {
            sample_ = Sample{std::string(index.ListedNameOf(first)), index.Record(first).flags};
        }
        // The empty cursor is the first page, which begins with the empty name.
        const DirectoryIndex::Child* it =
            after_.empty() ? index.ChildrenBegin(folder) : index.ChildrenAfter(folder, after_);
        // They come in name order, each new: the page is the first
        // kPageRows of them, each added at the map's end.
        for (; it != index.ChildrenEnd(folder); ++it) {
            if (children_.size() == kPageRows) {
                more_ = true;
                break;
            }
            Child* child = &children_.emplace_hint(children_.end(), index.ChildName(folder, *it), Child{})->second;
            if (it->folder != DirectoryIndex::kNone) {
                const DirectoryIndex::Folder& sub = index.folder(it->folder);
                child->isFolder = true;
                child->folderSample.assign(index.ListedNameOf(sub.firstEntry));
                child->folderSampleFlags = index.Record(sub.firstEntry).flags;
                child->files = sub.files;
                child->bytes = sub.bytes;
            }
            if (it->file != DirectoryIndex::kNone) {
                child->isFile = true;
                child->file = index.Record(it->file);
                child->file.name = {};
            }
        }
    }

    // Drops the names past the page's rows; true when some child follows
    // the page.
    bool Finish() {
        std::size_t rows = 0;
        auto it = children_.begin();
        while (it != children_.end() && rows + it->second.Rows() <= kPageRows) rows += (it++)->second.Rows();
        if (it != children_.end()) more_ = true;
        children_.erase(it, children_.end());
        return more_;
    }

    // Whether any entry lies in the folder: the top always exists.
    bool FolderExists() const { return prefix_.empty() || sample_.has_value(); }
    // An entry in the folder, whose name shows the folder's path.
    const std::string& SampleName() const { return sample_->name; }
    std::uint16_t SampleFlags() const { return sample_->flags; }
    const std::map<std::string, Child, std::less<>>& Children() const { return children_; }

private:
    struct Sample {
        std::string name;
        std::uint16_t flags;
    };

    // The child's place on the page, or null when it is not on it.
    Child* Admit(std::string_view name) {
        // The empty cursor is the first page, which begins with the empty
        // name ("a//b" has a sub-folder "" in "a/").
        if (!after_.empty() && name <= after_) return nullptr;
        if (const auto found = children_.find(name); found != children_.end()) return &found->second;
        if (children_.size() == kPageRows) {
            more_ = true;
            if (name > children_.rbegin()->first) return nullptr;
            children_.erase(std::prev(children_.end()));
        }
        return &children_.emplace(std::string(name), Child{}).first->second;
    }

    std::string_view prefix_;
    std::string_view after_;
    std::optional<Sample> sample_;
    std::map<std::string, Child, std::less<>> children_;
    bool more_ = false;
    bool cacheValid_ = false;
    std::string cachedName_;
    Child* cached_ = nullptr;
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

void AppendLink(OutputBuffer& out, const std::string& archive, std::string_view query, std::string_view escapedText) {
    out.Append("<a href=\"");
    out.Append(Href(archive, query));
    out.Append("\">");
    out.Append(escapedText);
    out.Append("</a>");
}

// The archive's title and each folder on the way down, each a link to its
// first page.
void AppendPathLinks(OutputBuffer& out, const RequestInfo& info, const PageSelection& page,
                     std::string_view folderPath, const std::string& archive, std::string& scratch) {
    AppendLink(out, archive, FolderQuery({}), EscapedArchiveTitle(info));
    if (folderPath.empty()) return;  // the top may have no entry to show a path

    const std::string_view shown = NameAsUtf8(page.SampleName(), HasUtf8NameFlag(page.SampleFlags()), scratch);
    std::size_t end = 0;
    for (std::size_t depth = 0; depth < Depth(folderPath); ++depth) {
        end = folderPath.find('/', end) + 1;
        out.Append(" / ");
        AppendLink(out, archive, FolderQuery(folderPath.substr(0, end)), HtmlEscape(PartAt(shown, depth)));
    }
}

void AppendFolderRow(OutputBuffer& out, const std::string& archive, std::string_view folderPath,
                     const std::string& name, const Child& child, std::string& scratch) {
    std::string path(folderPath);
    path += name;
    path += '/';
    const std::string_view shown =
        NameAsUtf8(child.folderSample, HasUtf8NameFlag(child.folderSampleFlags), scratch);
    out.Append("<tr><td>");
    AppendLink(out, archive, FolderQuery(path), HtmlEscape(PartAt(shown, Depth(folderPath))) + "/");
    out.Append("</td><td colspan=\"3\">");
    out.AppendDecimal(child.files);
    out.Append(child.files == 1 ? " file" : " files");
    out.Append("</td><td>");
    out.AppendDecimal(child.bytes);
    out.Append("</td></tr>");
}

// The page in JSON: the sub-folders, the files, each in name order, and the
// next page's link (null on the last page).
void WriteJsonPage(OutputBuffer& out, const RequestInfo& info, const PageSelection& page, std::string_view folderPath,
                   bool more) {
    out.Append('{');
    AppendJsonArchive(out, info);
    out.Append("\"folder\":");
    AppendJsonString(out, folderPath.empty() ? std::string()
                                             : ShownFolderPath(folderPath, page.SampleName(), page.SampleFlags()));
    out.Append(",\"folders\":[\n");
    JsonObjects objects(out, info);
    std::string path;
    for (const auto& [name, child] : page.Children()) {
        if (!child.isFolder) continue;
        path.assign(folderPath).append(name).append("/");
        objects.Folder(path, child.folderSample, child.folderSampleFlags, child.files, child.bytes);
    }
    out.Append("\n],\"entries\":[\n");
    objects.StartArray();
    for (const auto& [name, child] : page.Children()) {
        if (!child.isFile) continue;
        path.assign(folderPath).append(name);
        EntryRecord file = child.file;
        file.name = path;
        objects.Entry(file);
    }
    out.Append("\n],\"next\":");
    if (more && !page.Children().empty()) {
        out.Append('"');
        out.Append(Href(objects.archiveHref(), JsonFolderQuery(folderPath, page.Children().rbegin()->first)));
        out.Append('"');
    } else {
        out.Append("null");
    }
    out.Append("}\n");
}

}  // namespace

void SendFolderView(ZipArchive archive, const RequestInfo& info) {
    const QueryForm form = ParseQuery(info.query);
    const PageType type = form.mode == RequestMode::JsonFolder ? PageType::Json : PageType::Html;
    // Whether the folder exists is known only after the walk: a client's
    // copy was only current before it (RunRequest) for one of its own tags.
    // The links carry the folder percent-encoded: the decoded folder is the
    // one shown when it exists. The folder as typed (by hand, or by an older
    // link) is picked in the same walk, until the decoded one proves there.
    PageSelection decoded(form.folderPath, form.after);
    std::optional<PageSelection> typed;
    if (form.typedFolderPath != form.folderPath) typed.emplace(form.typedFolderPath, form.typedAfter);
    if (const DirectoryIndex* index = archive.Index()) {
        decoded.AddFrom(*index);
        if (typed && !decoded.FolderExists()) typed->AddFrom(*index);
    } else {
        DirectoryWalk walk(archive);
        while (const EntryRecord* entry = walk.Next()) {
            decoded.Add(*entry);
            if (typed && decoded.FolderExists()) typed.reset();
            if (typed) typed->Add(*entry);
        }
    }
    const bool asTyped = !decoded.FolderExists() && typed && typed->FolderExists();
    if (!asTyped && !decoded.FolderExists()) {
        WriteErrorPage(ErrorPage::NoEntry, info, form.folderPath);
        return;
    }
    PageSelection& page = asTyped ? *typed : decoded;
    const std::string_view folderPath = asTyped ? form.typedFolderPath : std::string_view(form.folderPath);
    const std::optional<std::string> head = PageHeadToSend(archive, info, type);
    if (!head) return;
    const bool more = page.Finish();
    if (type == PageType::Json) {
        OutputBuffer out;
        out.Append(*head);
        WriteJsonPage(out, info, page, folderPath, more);
        return;
    }

    std::string scratch;
    const std::string archiveLink = ArchiveHref(info.scheme, info.archiveAddress);
    OutputBuffer out;
    AppendPageStart(out, *head, info, EscapedArchiveTitle(info) + ShownPath(page, folderPath, scratch));
    out.Append("<br><br>");
    AppendPathLinks(out, info, page, folderPath, archiveLink, scratch);
    out.Append(" | ");
    AppendLink(out, archiveLink, FolderZipQuery(folderPath), "Zip of this folder");
    out.Append("<br><br>");
    out.Append(kEntryTableStart);

    // The page's sub-folders, then its files, each in name order.
    for (const auto& [name, child] : page.Children()) {
        if (child.isFolder) AppendFolderRow(out, archiveLink, folderPath, name, child, scratch);
    }
    RowFrame frame = MakeRowFrame(info);
    std::string fullName;
    for (const auto& [name, child] : page.Children()) {
        if (!child.isFile) continue;
        fullName.assign(folderPath).append(name);
        EntryRecord file = child.file;
        file.name = fullName;
        WriteRow(out, frame, file, true);
    }
    out.Append("</TABLE>");
    if (more && !page.Children().empty()) {
        out.Append("<br>");
        AppendLink(out, archiveLink, FolderQuery(folderPath, page.Children().rbegin()->first), "Next page");
    }
    out.Append("</BODY></HTML>");
}
