/*
 * Builds the queries that links carry and turns an arriving query back into a QueryForm. Builders
 * and parsers mirror each other through the same mode bytes, option keys and cursor format, so a
 * change on one side needs its counterpart on the other. ChooseMode picks the mode from the
 * query's exact text or its beginning, and ParseQuery then cuts and decodes the rest as that mode
 * requires. A folder query is first split as a path and a name, and that result is replaced when
 * the text after the last '/' parses as options.
 */
#include "request/query_form.hpp"

#include <charconv>

#include "http/links.hpp"

namespace {

constexpr char kViewByte = '0';
constexpr char kSaveByte = '1';  // any other first byte saves (but "zip/", "json"); links use this one
constexpr char kFolderByte = '/';
constexpr std::string_view kFolderZipStart = "zip/";
constexpr char kOptionByte = '!';

// An option's value: percent-encoded with '/' too, so that the folder's
// path ends at the query's last '/'.
void AppendOptionValue(std::string& out, std::string_view bytes) {
    // Splitting relies on the raw '/' and '!' of the query, so a '/' that the encoder leaves
    // standing is replaced here.
    std::string encoded = PercentEncode(bytes);
    for (const char c : encoded) {
        if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
}

// Size and date order need the row's kind and sort value besides its name: an entry "b" of size
// 1200 at place 7 becomes "f.1200.7.b", a sub-folder "b" becomes "d.b". The name goes last, so
// dots inside it cannot be taken for separators.
void AppendCursor(std::string& out, const FolderCursor& cursor, SortBy by) {
    if (by != SortBy::Name) {
        if (cursor.isFile) {
            out += "f.";
            out += std::to_string(cursor.value);
            out += '.';
            out += std::to_string(cursor.index);
            out += '.';
        } else {
            out += "d.";
        }
    }
    AppendOptionValue(out, cursor.name);
}

// The whole text must be decimal digits that fit 64 bits: from_chars takes no sign or leading
// space for an unsigned type, reports overflow as an error, and stops early on "12x", which the
// end check catches.
std::optional<std::uint64_t> Number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A cursor as AppendCursor writes it, its name decoded.
std::optional<FolderCursor> ParseCursor(std::string_view text, SortBy by) {
    FolderCursor cursor;
    if (by != SortBy::Name) {
        if (text.starts_with("d.")) {
            text.remove_prefix(2);
        } else if (text.starts_with("f.")) {
            text.remove_prefix(2);
            // Only the first two dots separate. In "1200.7.a.b" they stand at 4 and 6, giving
            // value 1200, index 7 and the name "a.b".
            const std::size_t dot1 = text.find('.');
            if (dot1 == std::string_view::npos) return std::nullopt;
            const std::size_t dot2 = text.find('.', dot1 + 1);
            if (dot2 == std::string_view::npos) return std::nullopt;
            const auto value = Number(text.substr(0, dot1));
            const auto index = Number(text.substr(dot1 + 1, dot2 - dot1 - 1));
            if (!value || !index) return std::nullopt;
            cursor.isFile = true;
            cursor.value = *value;
            cursor.index = *index;
            text.remove_prefix(dot2 + 1);
        } else {
            return std::nullopt;
        }
    }
    cursor.name = PercentDecode(text);
    // Checked after decoding, because a "%2F" becomes a '/' only then, and a child's name cannot
    // hold one.
    if (cursor.name.find('/') != std::string::npos) return std::nullopt;
    return cursor;
}

// Matches case-sensitively and strips a single '-', so "--size" leaves "-size" and is refused.
std::optional<std::pair<SortBy, bool>> ParseSort(std::string_view text) {
    const bool descending = text.starts_with('-');
    if (descending) text.remove_prefix(1);
    if (text == "name") return std::pair{SortBy::Name, descending};
    if (text == "size") return std::pair{SortBy::Size, descending};
    if (text == "date") return std::pair{SortBy::Date, descending};
    return std::nullopt;
}

// The options after a folder's path ("!s=size!q=png"), or nothing when a
// key is unknown, given twice, or a value malformed: the text is then the
// old form's name.
std::optional<FolderOptions> ParseOptions(std::string_view text) {
    // An empty text is refused here too, so a plain "/FOLDER/" stays in the old form.
    if (!text.starts_with(kOptionByte)) return std::nullopt;
    FolderOptions options;
    std::optional<std::string_view> sort, filter, after, before;
    while (!text.empty()) {
        // Each round starts with `text` at a '!'. For "!s=size!q=png" the first round takes
        // "s=size" and leaves "!q=png". A '!' at the very end yields an empty option, which the
        // size check below refuses.
        text.remove_prefix(1);  // the '!'
        const std::size_t end = text.find(kOptionByte);
        const std::string_view option = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
        if (option.size() < 2 || option[1] != '=') return std::nullopt;
        std::optional<std::string_view>* slot = option[0] == 's' ? &sort
                                                : option[0] == 'q' ? &filter
                                                : option[0] == 'a' ? &after
                                                : option[0] == 'b' ? &before
                                                                   : nullptr;
        // A slot counts as filled even when its value was empty, so "!q=!q=png" is refused as a
        // repeated key.
        if (!slot || *slot) return std::nullopt;
        *slot = option.substr(2);
    }
    // The order is settled before the cursors, wherever "s" stood in the query, because
    // ParseCursor expects the "d." or "f." prefix only outside name order.
    if (sort) {
        const auto parsed = ParseSort(*sort);
        if (!parsed) return std::nullopt;
        options.sortBy = parsed->first;
        options.descending = parsed->second;
    }
    if (filter) options.filter = PercentDecode(*filter);
    // A page has one anchor: it either begins after a cursor or ends before one.
    if (after && before) return std::nullopt;
    if (after && !(options.after = ParseCursor(*after, options.sortBy))) return std::nullopt;
    if (before && !(options.before = ParseCursor(*before, options.sortBy))) return std::nullopt;
    return options;
}

// application/x-www-form-urlencoded: '+' is a space, then %XX.
std::string FormDecode(std::string_view text) {
    std::string spaced(text);
    // The '+' signs go first, so that an encoded plus survives: "a+b%2Bc" becomes "a b+c".
    for (char& c : spaced) {
        if (c == '+') c = ' ';
    }
    return PercentDecode(spaced);
}

// The filter form's query: "folder=PATH&s=ORDER&q=TEXT", fields in any
// order, unknown ones and malformed orders ignored (a form is all a browser
// sends; it cannot be answered with an error the visitor could fix).
void ParseFormQuery(std::string_view query, QueryForm& form) {
    // Fields are taken from left to right, so a later valid value replaces an earlier one of the
    // same key.
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view field = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = field.substr(0, equals);
        const std::string value = FormDecode(field.substr(equals + 1));
        if (key == kFolderFormField) {
            // The second decoding undoes the path's own encoding: a folder "a%b" is "a%25b" in the
            // field and "a%2525b" in the query.
            form.folderPath = PercentDecode(value);
        } else if (key == "s") {
            if (const auto parsed = ParseSort(value)) {
                form.options.sortBy = parsed->first;
                form.options.descending = parsed->second;
            }
        } else if (key == "q") {
            form.options.filter = value;
        }
    }
    // The path of a folder, as a link's is: empty for the top, else ending
    // in '/'; a leading '/' (typed) is the top's.
    while (form.folderPath.starts_with('/')) form.folderPath.erase(0, 1);
    if (!form.folderPath.empty() && !form.folderPath.ends_with('/')) form.folderPath += '/';
    // The typed views stay empty for a form query, and this flag keeps them from being read as the
    // path that came.
    form.typedToo = false;
}

}  // namespace

std::string ViewQuery(std::string_view name) {
    std::string query(1, kViewByte);
    query += name;
    return query;
}

std::string SaveQuery(std::string_view name) {
    std::string query(1, kSaveByte);
    query += name;
    return query;
}

// The path's closing '/' is what separates it from `after`: "docs/" and "b" give "/docs/b", which
// ParseQuery cuts at the last '/'.
std::string FolderQuery(std::string_view folderPath, std::string_view after) {
    std::string query(1, kFolderByte);
    AppendPercentEncoded(query, folderPath);
    AppendPercentEncoded(query, after);
    return query;
}

// The texts must stay those ParseSort accepts.
std::string_view SortText(SortBy by, bool descending) {
    switch (by) {
        case SortBy::Size: return descending ? "-size" : "size";
        case SortBy::Date: return descending ? "-date" : "date";
        case SortBy::Name: break;
    }
    return descending ? "-name" : "name";
}

std::string FolderPageQuery(std::string_view folderPath, const FolderOptions& options) {
    // The old form can only name a child to begin after, so a `before` cursor needs the options'
    // form even in default order.
    if (!options.Ordered() && options.filter.empty() && !options.before) {
        return FolderQuery(folderPath, options.after ? std::string_view(options.after->name) : std::string_view());
    }
    std::string query = FolderQuery(folderPath);
    if (options.Ordered()) {
        query += "!s=";
        query += SortText(options.sortBy, options.descending);
    }
    if (!options.filter.empty()) {
        query += "!q=";
        AppendOptionValue(query, options.filter);
    }
    // Only one cursor is written, `after` winning, since ParseOptions refuses a query with both.
    if (options.after) {
        query += "!a=";
        AppendCursor(query, *options.after, options.sortBy);
    } else if (options.before) {
        query += "!b=";
        AppendCursor(query, *options.before, options.sortBy);
    }
    return query;
}

std::string JsonFolderPageQuery(std::string_view folderPath, const FolderOptions& options) {
    return std::string(kJsonQuery) + FolderPageQuery(folderPath, options);
}

std::string FolderZipQuery(std::string_view folderPath) {
    std::string query(kFolderZipStart);
    AppendPercentEncoded(query, folderPath);
    return query;
}

std::string JsonFolderQuery(std::string_view folderPath, std::string_view after) {
    return std::string(kJsonQuery) + FolderQuery(folderPath, after);
}

// A present query must hold at least one byte, because front() reads it; TakeQueryString leaves an
// empty one absent. The last line is the fallback, so every special form has to be tested before
// it: "downloads" is not "download" and saves an entry "ownloads".
RequestMode ChooseMode(const std::optional<std::string>& query) {
    if (!query) return RequestMode::Listing;
    if (*query == kDownloadQuery) return RequestMode::WholeArchive;
    if (query->front() == kFolderByte) return RequestMode::FolderView;
    if (query->starts_with(kFolderFormField) && std::string_view(*query).substr(kFolderFormField.size()).starts_with('=')) {
        return RequestMode::FolderView;
    }
    if (query->starts_with(kFolderZipStart)) return RequestMode::FolderZip;
    if (*query == kJsonQuery) return RequestMode::JsonListing;
    if (query->starts_with(kJsonQuery) && std::string_view(*query).substr(kJsonQuery.size()).starts_with(kFolderByte)) {
        return RequestMode::JsonFolder;
    }
    return query->front() == kViewByte ? RequestMode::ViewEntry : RequestMode::SaveEntry;
}

// `query` must outlive the returned form, whose views point into its text.
QueryForm ParseQuery(const std::optional<std::string>& query) {
    QueryForm form;
    form.mode = ChooseMode(query);
    if (form.mode == RequestMode::ViewEntry || form.mode == RequestMode::SaveEntry) {
        form.entryName = std::string_view(*query).substr(1);
    } else if (form.mode == RequestMode::FolderView && query->front() != kFolderByte) {
        ParseFormQuery(*query, form);
    } else if (form.mode == RequestMode::FolderView || form.mode == RequestMode::JsonFolder) {
        // The links carry every name percent-encoded, '%' included, so the
        // whole query is decoded: a folder's bytes are matched exactly.
        const std::size_t start = form.mode == RequestMode::JsonFolder ? kJsonQuery.size() + 1 : 1;
        // "/docs/b" decodes to "docs/b", the cut falls at 5, and the parts are "docs/" and "b".
        // The name is copied out before resize() drops it.
        std::string path = PercentDecode(std::string_view(*query).substr(start));
        const std::size_t cut = path.rfind('/') + 1;  // 0 when there is no '/'
        form.after = path.substr(cut);
        path.resize(cut);
        form.folderPath = std::move(path);
        // The raw text gets a cut of its own, since an encoded '/' counts only after decoding:
        // "/a%2Fb" splits into "a/" and "b" decoded, but into an empty path and "a%2Fb" as typed.
        const std::string_view typed = std::string_view(*query).substr(start);
        const std::size_t typedCut = typed.rfind('/') + 1;
        form.typedFolderPath = typed.substr(0, typedCut);
        form.typedAfter = typed.substr(typedCut);
        // The options follow the query's last '/' (every value in them
        // writes its '/' as %2F); the folder's path before it is decoded as
        // in the old form.
        if (auto options = ParseOptions(form.typedAfter)) {
            form.options = std::move(*options);
            // The path is decoded anew from the typed part, because a '/' inside an option value
            // has misplaced the first cut: "/docs/!q=a%2Fb" gave "docs/!q=a/" there and gives
            // "docs/" here.
            form.folderPath = PercentDecode(form.typedFolderPath);
            form.after.clear();
            form.typedAfter = {};
        }
    } else if (form.mode == RequestMode::FolderZip) {
        form.folderPath = PercentDecode(std::string_view(*query).substr(kFolderZipStart.size()));
        // "zip/docs" names the folder "docs/", while a bare "zip/" keeps the empty path that means
        // the top.
        if (!form.folderPath.empty() && form.folderPath.back() != '/') form.folderPath += '/';
    }
    return form;
}
