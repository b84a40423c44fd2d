#include "request/query_form.hpp"

#include "http/links.hpp"

namespace {

constexpr char kViewByte = '0';
constexpr char kSaveByte = '1';  // any other first byte saves (but "zip/", "json"); links use this one
constexpr char kFolderByte = '/';
constexpr std::string_view kFolderZipStart = "zip/";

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

std::string FolderQuery(std::string_view folderPath, std::string_view after) {
    std::string query(1, kFolderByte);
    AppendPercentEncoded(query, folderPath);
    AppendPercentEncoded(query, after);
    return query;
}

std::string FolderZipQuery(std::string_view folderPath) {
    std::string query(kFolderZipStart);
    AppendPercentEncoded(query, folderPath);
    return query;
}

std::string JsonFolderQuery(std::string_view folderPath, std::string_view after) {
    return std::string(kJsonQuery) + FolderQuery(folderPath, after);
}

RequestMode ChooseMode(const std::optional<std::string>& query) {
    if (!query) return RequestMode::Listing;
    if (*query == kDownloadQuery) return RequestMode::WholeArchive;
    if (query->front() == kFolderByte) return RequestMode::FolderView;
    if (query->starts_with(kFolderZipStart)) return RequestMode::FolderZip;
    if (*query == kJsonQuery) return RequestMode::JsonListing;
    if (query->starts_with(kJsonQuery) && std::string_view(*query).substr(kJsonQuery.size()).starts_with(kFolderByte)) {
        return RequestMode::JsonFolder;
    }
    return query->front() == kViewByte ? RequestMode::ViewEntry : RequestMode::SaveEntry;
}

QueryForm ParseQuery(const std::optional<std::string>& query) {
    QueryForm form{ChooseMode(query), {}, {}, {}, {}, {}};
    if (form.mode == RequestMode::ViewEntry || form.mode == RequestMode::SaveEntry) {
        form.entryName = std::string_view(*query).substr(1);
    } else if (form.mode == RequestMode::FolderView || form.mode == RequestMode::JsonFolder) {
        // The links carry every name percent-encoded, '%' included, so the
        // whole query is decoded: a folder's bytes are matched exactly.
        const std::size_t start = form.mode == RequestMode::JsonFolder ? kJsonQuery.size() + 1 : 1;
        std::string path = PercentDecode(std::string_view(*query).substr(start));
        const std::size_t cut = path.rfind('/') + 1;  // 0 when there is no '/'
        form.after = path.substr(cut);
        path.resize(cut);
        form.folderPath = std::move(path);
        const std::string_view typed = std::string_view(*query).substr(start);
        const std::size_t typedCut = typed.rfind('/') + 1;
        form.typedFolderPath = typed.substr(0, typedCut);
        form.typedAfter = typed.substr(typedCut);
    } else if (form.mode == RequestMode::FolderZip) {
        form.folderPath = PercentDecode(std::string_view(*query).substr(kFolderZipStart.size()));
        if (!form.folderPath.empty() && form.folderPath.back() != '/') form.folderPath += '/';
    }
    return form;
}
