#include "response/conditional.hpp"

#include "platform/output.hpp"

bool SentNotModified(const HttpFields& http, const Validators& validators, std::string_view varyLines,
                     bool answerExists) {
    const std::optional<std::string> notModified = NotModifiedFor(http, validators, varyLines, answerExists);
    if (notModified) WriteOutput(*notModified);
    return notModified.has_value();
}

std::optional<std::string> PageHeadToSend(const ZipArchive& archive, const RequestInfo& info, bool pageExists,
                                          PageType type) {
    const Validators validators =
        MakeValidators(archive.file().Identity().value_or(FileIdentity{}),
                       "page:" + std::string(info.scheme) + info.archiveAddress.value_or("(null)") + "|" +
                           info.archivePath.value_or("(null)") + "|" + (info.query ? "?" + *info.query : ""));
    if (SentNotModified(info.http, validators, {}, pageExists)) return std::nullopt;
    std::string head = PageHead(validators, type);
    if (pageExists && IsHeadRequest(info.http)) {
        WriteOutput(head);
        return std::nullopt;
    }
    return head;
}
