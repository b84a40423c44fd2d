#include "dispatch.hpp"

#include <memory>
#include <string>

#include "archive/zip_archive.hpp"
#include "platform/input_file.hpp"
#include "fastcgi/fastcgi.hpp"
#include "platform/output.hpp"
#include "request/query_form.hpp"
#include "platform/sandbox.hpp"
#include "request/request_info.hpp"
#include "http/answer_head.hpp"
#include "pages/error_pages.hpp"
#include "response/conditional.hpp"
#include "response/responders.hpp"
#include "origin/origin.hpp"
#include "origin/origin_url.hpp"

namespace {

// The archive at the origin, opened once more if it was replaced while it
// was opened. `object` holds what the archive reads from; on failure the
// visitor gets the page the failure calls for, the log its reason.
std::optional<ZipArchive> OpenAtOrigin(const RequestInfo& info, std::unique_ptr<OriginObject>& object) {
    const std::string address = info.archiveAddress.value_or("(no address)");
    // A worker fetches only from the origin it was started for: its
    // confinement was made once, for that origin's port, and its loop
    // drives the transfers.
    if (ServingFastCgi() && !origin_events::Started()) {
        WriteLogLine(address + ": this worker fetches from no origin (ZIPCGI_FCGI_ORIGIN is not set, or libcurl "
                               "could not be had when it started: see the log's line of then)");
        WriteErrorPage(ErrorPage::OriginFailed, info);
        return std::nullopt;
    }
    if (ServingFastCgi() && !origin_events::SameOrigin(*info.origin)) {
        WriteLogLine(address + ": ZIPCGI_ORIGIN names another scheme, host or port than ZIPCGI_FCGI_ORIGIN, "
                               "the only origin this worker fetches from");
        WriteErrorPage(ErrorPage::OriginFailed, info);
        return std::nullopt;
    }
    const std::optional<std::string> url = OriginUrl(*info.origin, info.requestPath.value_or(""));
    if (!url) {
        WriteLogLine(address + ": the path cannot name an object beneath ZIPCGI_ORIGIN (or ZIPCGI_ORIGIN is no http(s) URL)");
        WriteErrorPage(ErrorPage::NoArchive, info);
        return std::nullopt;
    }
    OpenFailure why = OpenFailure::NoEndRecord;
    for (int attempt = 0; attempt < 2; ++attempt) {
        object = std::make_unique<OriginObject>(*url, info.originSettings);
        if (object->Open()) {
            std::optional<ZipArchive> archive = ZipArchive::Open(InputFile(*object), address.c_str(), &why);
            if (archive) {
                object->Opened();
                return archive;
            }
        }
        if (object->failure() != OriginFailure::Changed) break;
        // What the worker kept of it is of an older version.
        object->Forget();
    }
    const OriginFailure failure = object->failure();
    WriteLogLine(address + " (at " + OriginHostOf(*info.origin) + "): " +
                 (failure == OriginFailure::None ? std::string(Describe(why)) : object->reason()));
    switch (failure) {
        case OriginFailure::None:
        case OriginFailure::NotFound: WriteErrorPage(ErrorPage::NoArchive, info); break;
        case OriginFailure::TimedOut: WriteErrorPage(ErrorPage::OriginTimedOut, info); break;
        default: WriteErrorPage(ErrorPage::OriginFailed, info); break;
    }
    return std::nullopt;
}

void Answer(ZipArchive archive, const RequestInfo& info, RequestMode mode) {
    switch (mode) {
        case RequestMode::Listing:
            SendListing(std::move(archive), info);
            break;
        case RequestMode::FolderView:
        case RequestMode::JsonFolder:
            SendFolderView(std::move(archive), info);
            break;
        case RequestMode::JsonListing:
            SendJsonListing(std::move(archive), info);
            break;
        case RequestMode::FolderZip:
            SendFolderZip(std::move(archive), info);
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

}  // namespace

void RunRequest(const char* const* environment) {
    RequestInfo info = ReadRequestInfo(environment);
    // An archive at an origin is named by its path beneath the prefix: the
    // title, the log lines and the validators take it where they take a
    // file's path. No file is opened by it.
    if (info.origin) info.archivePath = info.requestPath;
    SetBinaryOutput();
    // Nothing here changes anything: only reading is answered.
    if (!IsAnsweredMethod(info.http)) {
        WriteErrorPage(ErrorPage::MethodNotAllowed, info);
        return;
    }

    // A revisit whose tag still holds is answered from the file's identity
    // alone: nothing of the archive is read, and nothing is parsed that the
    // sandbox would guard against. An origin's object has no such identity
    // without asking the origin, so it takes the usual path.
    // Declared before the archive, which reads from it.
    std::unique_ptr<OriginObject> origin;
    std::optional<ZipArchive> archive;
    std::optional<InputFile> file;
    if (info.archivePath && !info.origin) {
        // A listing that a resident worker's kept index answers reads
        // nothing of the file: one look at it tells that the index still
        // holds, with no open (the costliest call of such a request).
        const RequestMode early = ChooseMode(info.query);
        if (early == RequestMode::Listing || early == RequestMode::JsonListing) {
            archive = ZipArchive::OpenFromKeptIndex(info.archivePath->c_str());
        }
        if (!archive) file.emplace(info.archivePath->c_str());
        const InputFile& opened = archive ? archive->file() : *file;
        if (const std::optional<FileIdentity> identity = opened.IsOpen() ? opened.Identity() : std::nullopt;
            identity && SentNotModifiedUnread(info, *identity)) {
            return;
        }
    }
    // The archive is opened before the query is looked at, so even
    // "download" is only ever answered for a file that is a real zip archive.
    OpenFailure why = OpenFailure::NoSuchFile;
    if (info.origin) {
        archive = OpenAtOrigin(info, origin);
        if (!archive) return;
    } else if (file) {
        archive = ZipArchive::Open(std::move(*file), info.archivePath->c_str(), &why);
    }
    if (!archive) {
        // The visitor learns that the archive is not there; the
        // administrator, in the server's error log, where and why.
        WriteLogLine((info.archivePath ? *info.archivePath : std::string("(no PATH_TRANSLATED)")) + ": " +
                     std::string(Describe(why)));
        WriteErrorPage(ErrorPage::NoArchive, info);
        return;
    }
    info.originObject = origin.get();
    const RequestMode mode = ChooseMode(info.query);
    if (info.origin) {
        ConfineToFetching(static_cast<std::uint16_t>(OriginPort(*info.origin)));
    } else {
        ConfineToAnswering();
    }

    Answer(std::move(*archive), info, mode);
    // The resident mode read an object it had described before, which a
    // request since found replaced (412) before anything went out: the
    // answer is made once more from the object as it is now, never from
    // the old directory and the new bytes.
    if (origin && origin->AnswerAgain() && !OutputWritten()) {
        WriteLogLine(info.archiveAddress.value_or("(no address)") +
                     ": replaced at the origin since the worker read its directory; answered from the new object");
        origin->Forget();
        info.originObject = nullptr;
        archive = OpenAtOrigin(info, origin);
        if (!archive) return;
        info.originObject = origin.get();
        Answer(std::move(*archive), info, mode);
    }
    // A read that failed once the answer had begun was told as the file's
    // (the answer ended short, or a page said the entry cannot be read):
    // the origin's own reason follows.
    if (origin && origin->failure() != OriginFailure::None) {
        WriteLogLine(info.archiveAddress.value_or("(no address)") + ": the origin: " + origin->reason());
    }
    // The resident mode: what the answer's requests confirmed is kept; an
    // object found replaced is not read by the next request as it was.
    if (origin && origin->failure() == OriginFailure::Changed) {
        origin->Forget();
    } else if (origin) {
        origin->Remember();
    }
}
