#include "dispatch.hpp"

#include <string>

#include "archive/zip_archive.hpp"
#include "platform/input_file.hpp"
#include "platform/output.hpp"
#include "request/query_form.hpp"
#include "platform/sandbox.hpp"
#include "request/request_info.hpp"
#include "http/answer_head.hpp"
#include "pages/error_pages.hpp"
#include "response/conditional.hpp"
#include "response/responders.hpp"

void RunRequest(const char* const* environment) {
    const RequestInfo info = ReadRequestInfo(environment);
    SetBinaryOutput();
    // Nothing here changes anything: only reading is answered.
    if (!IsAnsweredMethod(info.http)) {
        WriteErrorPage(ErrorPage::MethodNotAllowed, info);
        return;
    }

    // A revisit whose tag still holds is answered from the file's identity
    // alone: nothing of the archive is read, and nothing is parsed that the
    // sandbox would guard against.
    std::optional<InputFile> file;
    if (info.archivePath) {
        file.emplace(info.archivePath->c_str());
        if (const std::optional<FileIdentity> identity = file->IsOpen() ? file->Identity() : std::nullopt;
            identity && SentNotModifiedUnread(info, *identity)) {
            return;
        }
    }
    // The archive is opened before the query is looked at, so even
    // "download" is only ever answered for a file that is a real zip archive.
    OpenFailure why = OpenFailure::NoSuchFile;
    std::optional<ZipArchive> archive =
        file ? ZipArchive::Open(std::move(*file), info.archivePath->c_str(), &why) : std::nullopt;
    if (!archive) {
        // The visitor learns that the archive is not there; the
        // administrator, in the server's error log, where and why.
        WriteLogLine((info.archivePath ? *info.archivePath : std::string("(no PATH_TRANSLATED)")) + ": " +
                     std::string(Describe(why)));
        WriteErrorPage(ErrorPage::NoArchive, info);
        return;
    }
    const RequestMode mode = ChooseMode(info.query);
    ConfineToAnswering();

    switch (mode) {
        case RequestMode::Listing:
            SendListing(std::move(*archive), info);
            break;
        case RequestMode::FolderView:
        case RequestMode::JsonFolder:
            SendFolderView(std::move(*archive), info);
            break;
        case RequestMode::JsonListing:
            SendJsonListing(std::move(*archive), info);
            break;
        case RequestMode::FolderZip:
            SendFolderZip(std::move(*archive), info);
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
