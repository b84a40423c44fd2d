#include "request/dispatch.hpp"

#include "archive/zip_archive.hpp"
#include "platform/output.hpp"
#include "request/query_form.hpp"
#include "platform/sandbox.hpp"
#include "request/request_info.hpp"
#include "response/headers.hpp"
#include "response/responders.hpp"

void RunRequest(const char* const* environment) {
    const RequestInfo info = ReadRequestInfo(environment);
    SetBinaryOutput();

    // The archive is opened before the query is looked at, so even
    // "download" is only ever answered for a file that is a real zip archive.
    std::optional<ZipArchive> archive = info.archivePath ? ZipArchive::Open(info.archivePath->c_str()) : std::nullopt;
    if (!archive) {
        WriteErrorPage(ErrorPage::NoArchive, info.archivePath);
        return;
    }
    const RequestMode mode = ChooseMode(info.query);
    // Every answer but the two pages has a Date line.
    if (mode != RequestMode::Listing && mode != RequestMode::FolderView) LoadLocalTimeZone();
    ConfineToAnswering();

    switch (mode) {
        case RequestMode::Listing:
            SendListing(std::move(*archive), info);
            break;
        case RequestMode::FolderView:
            SendFolderView(std::move(*archive), info);
            break;
        case RequestMode::WholeArchive:
            SendWholeArchive(std::move(*archive), info);
            break;
        case RequestMode::ViewEntry:
        case RequestMode::SaveEntry:
            SendEntry(std::move(*archive), info, mode);
            break;
    }
}
