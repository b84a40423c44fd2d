#include "request/dispatch.hpp"

#include "archive.hpp"
#include "platform.hpp"
#include "platform/sandbox.hpp"
#include "request/request_info.hpp"
#include "response/headers.hpp"
#include "response/responders.hpp"

RequestMode ChooseMode(const std::optional<std::string>& query) {
    if (!query) return RequestMode::Listing;
    if (*query == "download") return RequestMode::WholeArchive;
    return query->front() == '0' ? RequestMode::ViewEntry : RequestMode::SaveEntry;
}

void RunRequest(const char* const* environment) {
    const RequestInfo info = ReadRequestInfo(environment);
    SetBinaryOutput();

    // The archive is opened before the query is looked at, so even
    // "download" is only ever answered for a file that is a real zip archive.
    Archive archive = info.archivePath ? OpenArchive(info.archivePath->c_str()) : Archive{};
    if (!archive) {
        WriteErrorPage(ErrorPage::NoArchive, info.archivePath);
        return;
    }
    ConfineToAnswering();

    switch (const RequestMode mode = ChooseMode(info.query)) {
        case RequestMode::Listing:
            SendListing(std::move(archive), info);
            break;
        case RequestMode::WholeArchive:
            SendWholeArchive(std::move(archive), info);
            break;
        case RequestMode::ViewEntry:
        case RequestMode::SaveEntry:
            SendEntry(std::move(archive), info, mode);
            break;
    }
}
