// The order every responder keeps: a 304 known before the archive's
// directory is read (only the answer's own tags count then, as "*" and a
// date would hold for what is not there), a 304 once the answer is known to
// exist, then HEAD, whose lines go out without a body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_archive.hpp"
#include "http/answer_head.hpp"
#include "request/request_info.hpp"

// Writes the 304 when the client's copy with these validators is current;
// true when it did, and nothing more is to be written. `answerExists`
// false: the answer is not yet known to be there.
bool SentNotModified(const HttpFields& http, const Validators& validators, std::string_view varyLines = {},
                     bool answerExists = true);

// The page's header lines for this request, or absent when nothing more is
// to be written: the 304 for a client whose copy is current, or the lines
// alone for HEAD, are then written already. Decided before the directory
// is read: a page is made of the archive, the title from its path, the
// links from the scheme and address, and the query.
// A page that may not exist (a folder no name makes) passes `pageExists`
// false: then only one of its own tags answers 304 and HEAD is left to the
// second call, once the page is known to exist.
std::optional<std::string> PageHeadToSend(const ZipArchive& archive, const RequestInfo& info, bool pageExists = true,
                                          PageType type = PageType::Html);
