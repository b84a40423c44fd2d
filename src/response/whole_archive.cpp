#include <cstdint>
#include <optional>

#include "platform/input_file.hpp"
#include "platform/output.hpp"
#include "http/answer_head.hpp"
#include "response/body.hpp"
#include "response/conditional.hpp"
#include "pages/error_pages.hpp"
#include "response/responders.hpp"

void SendWholeArchive(ZipArchive archive, const RequestInfo& info) {
    // The file that was opened and proved to be a zip archive is the one
    // sent, as plain bytes; its path is not looked up again.
    const InputFile& file = archive.file();
    const Validators validators = WholeArchiveValidators(file.Identity().value_or(FileIdentity{}));
    if (SentNotModified(info.http, validators)) return;
    const std::optional<std::uint64_t> size = file.Size();
    if (!size) {
        WriteLogLine(info.archivePath.value_or("(null)") + ": " + std::string(Describe(OpenFailure::Unreadable)));
        WriteErrorPage(ErrorPage::NoArchive, info);
        return;
    }
    const BodyHead head = DecideBodyHead(info.http, {"Content-Type: application/zip\n", validators, *size});
    // Memory stays bounded by one piece, whatever the archive's size; the
    // kernel copies from the page cache straight into a pipe or socket.
    FileBytes body(file, 0, *size);
    // A file that shrank before its first byte went out is no archive now.
    if (!SendBody(head, body, info.archivePath.value_or("(null)"))) WriteErrorPage(ErrorPage::NoArchive, info);
}
