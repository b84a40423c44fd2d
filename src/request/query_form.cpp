#include "request/query_form.hpp"

namespace {

constexpr char kViewByte = '0';
constexpr char kSaveByte = '1';  // any byte but kViewByte saves; links use this one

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

RequestMode ChooseMode(const std::optional<std::string>& query) {
    if (!query) return RequestMode::Listing;
    if (*query == kDownloadQuery) return RequestMode::WholeArchive;
    return query->front() == kViewByte ? RequestMode::ViewEntry : RequestMode::SaveEntry;
}

QueryForm ParseQuery(const std::optional<std::string>& query) {
    QueryForm form{ChooseMode(query), {}};
    if (form.mode == RequestMode::ViewEntry || form.mode == RequestMode::SaveEntry) {
        form.entryName = std::string_view(*query).substr(1);
    }
    return form;
}
